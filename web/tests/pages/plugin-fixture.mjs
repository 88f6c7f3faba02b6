// Serves the plug-in fixture page (the broker, frames and host over the
// meeting page's own content policy) on 127.0.0.1 for the plug-in page tests.
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));

export async function startPluginFixture() {
	const out = await mkdtemp(join(tmpdir(), 'tavix-plugin-frames-'));
	await build({
		root: join(here, 'fixtures/plugin-frames'),
		configFile: false,
		logLevel: 'error',
		resolve: { alias: { $lib: join(here, '../../src/lib') } },
		build: { outDir: out, emptyOutDir: true, target: 'chrome102', reportCompressedSize: false }
	});
	const types = { '.html': 'text/html', '.js': 'text/javascript' };
	const server = createServer(async (req, res) => {
		const path = new URL(req.url, 'http://x').pathname;
		const file = join(out, path === '/' ? 'index.html' : path);
		try {
			const body = await readFile(file);
			res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body);
		} catch {
			res.writeHead(404).end();
		}
	});
	await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
	return {
		origin: `http://127.0.0.1:${server.address().port}`,
		close: async () => {
			await new Promise((ok) => server.close(ok));
			await rm(out, { recursive: true, force: true });
		}
	};
}

/** A new page on the fixture, ready for the test's own set-up. */
export async function openFixture(browser, origin, viewport = { width: 800, height: 600 }) {
	const context = await browser.newContext({ viewport });
	const page = await context.newPage();
	const errors = [];
	page.on('pageerror', (e) => errors.push(e));
	await page.goto(`${origin}/`);
	await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
	page.errors = errors;
	page.done = () => context.close();
	return page;
}
