// Page-test harness: serves the built front end on 127.0.0.1 with the asset
// store's path rules, and drives Debian's Chromium through playwright-core.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.TAVIX_WEB_BUILD ?? join(here, '../../build');
const mockSource = (await readFile(join(here, '../../src/lib/bridge/mock-bridge.js'), 'utf8')).replace(/^export /m, '');

const TYPES = { html: 'text/html', js: 'text/javascript', css: 'text/css', json: 'application/json', png: 'image/png', woff: 'font/woff', woff2: 'font/woff2' };

async function lookup(key) {
	const file = join(buildDir, key);
	if (!file.startsWith(buildDir)) return null;
	try {
		return { key, body: await readFile(file) };
	} catch {
		return null;
	}
}

// The same path-to-key rule as the shell's asset protocol: trailing slash off,
// percent-decoded, then the key, key.html, key/index.html, /index.html.
async function resolve(pathname) {
	let path = pathname.endsWith('/') ? pathname.slice(0, -1) : pathname;
	try {
		path = decodeURIComponent(path);
	} catch {
		/* keep it */
	}
	path = path === '' ? 'index.html' : path.replace(/^\//, '');
	const key =
		'/' +
		path
			.split(/[/\\]/)
			.filter((c) => c !== '' && c !== '.')
			.join('/');
	return (await lookup(key)) ?? (await lookup(`${key}.html`)) ?? (await lookup(`${key}/index.html`)) ?? (await lookup('/index.html'));
}

export async function startServer() {
	if (!existsSync(join(buildDir, 'index.html'))) throw new Error(`no front-end build in ${buildDir}; run npm run build`);
	const server = createServer(async (req, res) => {
		const url = new URL(req.url, 'http://127.0.0.1');
		const found = await resolve(url.pathname);
		if (!found) {
			res.writeHead(404).end();
			return;
		}
		const ext = found.key.split('.').pop();
		res.writeHead(200, { 'content-type': TYPES[ext] ?? 'application/octet-stream', 'cache-control': 'no-store' });
		res.end(found.body);
	});
	await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
	return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

// A page call that never returns would otherwise hold its test until the
// runner's five-minute limit, with nothing to say which call it was: Playwright
// bounds its waits, but not evaluate, the keyboard and mouse, or closing a
// context. Every call is watched; one that the browser leaves unanswered for
// longer than any of the tests' own waits ends the browser with a reason that
// names it, so the call, the rest of its test and the file fail at once.
const STEP_LIMIT_MS = 90000;

function watchSteps(limitMs, onStuck) {
	const open = new Map();
	let stuck = null;
	const logger = {
		isEnabled: (name) => name === 'api',
		log: (_name, _severity, message) => {
			const m = /^(=>|<=) (\S+) (started|succeeded|failed)$/.exec(String(message));
			if (!m) return;
			const started = open.get(m[2]) ?? [];
			if (m[3] === 'started') started.push(Date.now());
			else started.shift();
			if (started.length > 0) open.set(m[2], started);
			else open.delete(m[2]);
		}
	};
	const timer = setInterval(() => {
		if (stuck) return;
		const now = Date.now();
		for (const [step, starts] of open) {
			if (now - starts[0] < limitMs()) continue;
			stuck = `${step} had no answer from the browser for ${Math.round((now - starts[0]) / 1000)} s`;
			onStuck(stuck);
			return;
		}
	}, 500);
	timer.unref();
	return { logger, stop: () => clearInterval(timer) };
}

// Every page a test leaves open keeps its renderer, and the pages of a whole
// file add up to gigabytes: a machine short of memory kills renderers first,
// and a test then ends in "Target crashed". So the contexts a test opened are
// closed when it ends, and only those: contexts from a file's before hook are
// shared by its tests.
const browsers = new Set();
const openBefore = new Map();
beforeEach(() => {
	for (const browser of browsers) openBefore.set(browser, new Set(browser.contexts()));
});
afterEach(async () => {
	for (const browser of browsers) {
		const kept = openBefore.get(browser) ?? new Set();
		if (!browser.isConnected()) continue;
		for (const context of browser.contexts()) if (!kept.has(context)) await context.close();
	}
});

/** Debian's Chromium; its pageCallLimitMs is the limit for each page call. */
export async function launchBrowser(extraArgs = []) {
	const executablePath = process.env.TAVIX_CHROMIUM ?? '/usr/bin/chromium';
	let browser = null;
	const watch = watchSteps(
		() => browser?.pageCallLimitMs ?? STEP_LIMIT_MS,
		(reason) => {
			process.stderr.write(`page step stuck: ${reason}; closing the browser\n`);
			browser?.close({ reason }).catch(() => undefined);
		}
	);
	browser = await chromium.launch({
		executablePath,
		headless: true,
		args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', ...extraArgs],
		logger: watch.logger
	});
	browser.pageCallLimitMs = STEP_LIMIT_MS;
	browsers.add(browser);
	browser.on('disconnected', () => {
		watch.stop();
		browsers.delete(browser);
	});
	return browser;
}

/**
 * A new page with the mock bridge installed before any page script, as the
 * desktop shell would present it. Pass bridge: null for a page outside the shell.
 */
export async function openPage(context, url, { bridge = { label: 'main' }, localStorage: seed } = {}) {
	const page = await context.newPage();
	await page.addInitScript(() => {
		window.__initialHistoryLength = history.length;
	});
	if (seed) {
		await page.addInitScript((entries) => {
			// Init scripts run in every frame; a sandboxed plug-in frame has no storage.
			if (window !== window.top) return;
			for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
		}, seed);
	}
	if (bridge) {
		// As in the shell, only the page itself gets the bridge, never a frame inside it.
		await page.addInitScript(`${mockSource}\nif (window === window.top) installMockBridge(window, ${JSON.stringify(bridge)});`);
	}
	const errors = [];
	page.on('pageerror', (e) => errors.push(e));
	// An error event without an exception is the engine's own report, such as a
	// resize observer's loop, which the pageerror event does not carry.
	await page.exposeBinding('__tavixPageError', ({ frame }, message) => {
		if (frame === page.mainFrame()) errors.push(new Error(message));
	});
	await page.addInitScript(() => {
		window.addEventListener('error', (e) => {
			if (!e.error) window.__tavixPageError?.(String(e.message));
		});
	});
	await page.goto(url);
	page.errors = errors;
	return page;
}

// A browser's first page can take long on a loaded machine; should the route
// never show, say where the page stood and what it threw.
export async function waitForRoute(page, route, what = route) {
	await page.waitForSelector(`[data-route="${route}"]`, { timeout: 60000 }).catch(async (error) => {
		const where = await page.evaluate(() => `${location.href} ${document.body?.innerHTML.slice(0, 300)}`).catch(() => '');
		throw new Error(`${what}: ${error.message}; page ${where}; errors ${page.errors.map(String).join(' | ')}`);
	});
}

export const calls = (page, name) => page.evaluate((n) => window.__tavixMock.callsOf(n), name);

export async function waitForCall(page, name, timeout = 20000) {
	await page.waitForFunction((n) => window.__tavixMock && window.__tavixMock.callsOf(n).length > 0, name, { timeout });
	return calls(page, name);
}
