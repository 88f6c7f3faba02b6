import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { calls, launchBrowser, openPage, waitForCall } from './harness.mjs';

// The feedback entry point lives on pages other views own, so this suite
// builds a one-component fixture page around it.
const here = dirname(fileURLToPath(import.meta.url));
const KEY = `fbpk_${'0123456789abcdef'.repeat(3)}`;
const SERVICE = 'https://feedback.test';
const buildInfo = (publishableKey) => ({
	version: '0.9.38',
	commit: 'abc1234',
	buildDate: '2026-12-19',
	isReleaseBuild: false,
	cockpitPrivileged: false,
	bundleIdentifier: 'com.tavix.app',
	feedback: { publishableKey, origin: SERVICE, privacyUrl: `${SERVICE}/privacy` }
});

let out;
let server;
let origin;
let browser;
const shots = process.env.TAVIX_SCREENSHOTS;
before(async () => {
	out = await mkdtemp(join(tmpdir(), 'tavix-feedback-'));
	await build({
		root: join(here, 'fixtures/feedback'),
		configFile: false,
		logLevel: 'error',
		plugins: [svelte({ configFile: false })],
		build: { outDir: out, emptyOutDir: true, target: 'chrome102', reportCompressedSize: false }
	});
	const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.woff': 'font/woff' };
	server = createServer(async (req, res) => {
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
	origin = `http://127.0.0.1:${server.address().port}`;
	browser = await launchBrowser();
	if (shots) await mkdir(shots, { recursive: true });
});
after(async () => {
	await browser?.close();
	await new Promise((ok) => (server ? server.close(ok) : ok()));
	if (out) await rm(out, { recursive: true, force: true });
});

/** The fixture page with the mock core and a stand-in for the feedback service. */
async function open({ key = KEY, replies = {}, seed, status = 201 } = {}) {
	const context = await browser.newContext({ viewport: { width: 400, height: 640 }, reducedMotion: 'reduce' });
	const submissions = [];
	await context.route(`${SERVICE}/**`, async (route) => {
		const request = route.request();
		const cors = { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*', 'access-control-allow-methods': 'POST' };
		if (request.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
		submissions.push({ headers: request.headers(), body: request.postData() });
		return route.fulfill({ status, headers: { ...cors, 'content-type': 'application/json' }, body: '{"id":"s1"}' });
	});
	const page = await openPage(context, `${origin}/`, {
		bridge: { label: 'main', replies: { get_build_info: buildInfo(key), shared_window_ids: [], ...replies } },
		localStorage: seed
	});
	page.submissions = submissions;
	page.done = () => context.close();
	return page;
}

const dialog = (page) => page.getByRole('dialog', { name: 'Send feedback' });

describe('feedback dialog', () => {
	it('is offered only by a build that carries a valid key', async () => {
		for (const [key, offered] of [
			['', false],
			['fbpk_short', false],
			[KEY, true]
		]) {
			const page = await open({ key });
			await page.waitForFunction(() => window.__tavixMock.callsOf('get_build_info').length > 0);
			await page.waitForTimeout(100);
			assert.equal(await page.getByRole('button', { name: 'Send feedback' }).count(), offered ? 1 : 0, key);
			await page.done();
		}
	});

	it('sends the bare address and the normalised message, remembers the address, and refills it', async () => {
		const page = await open();
		await page.getByRole('button', { name: 'Send feedback' }).click();
		await dialog(page).waitFor();
		assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'TEXTAREA');
		const send = page.getByRole('button', { name: 'Send', exact: true });
		assert.equal(await send.isDisabled(), true);
		await page.getByLabel("What's on your mind?").fill('The pill\nis great');
		const address = page.getByLabel('Your email');
		await address.fill('ada lovelace@example.com');
		await address.blur();
		assert.equal(await page.locator('#feedback-email-error').textContent(), 'Enter a valid email address, like name@example.com.');
		assert.equal(await address.getAttribute('aria-invalid'), 'true');
		await address.fill('<mailto:Ada@Example.com>');
		if (shots) await page.screenshot({ path: join(shots, 'feedback-dialog.png') });
		await send.click();
		await page.getByText('Feedback sent. Thank you!').waitFor();
		assert.equal(page.submissions.length, 1);
		assert.equal(page.submissions[0].headers['x-api-key'], KEY);
		assert.deepEqual(JSON.parse(page.submissions[0].body), { type: 'feedback', subject: 'Tavix feedback', email: 'Ada@Example.com', message: 'The pill is great' });
		assert.equal(await page.getByLabel("What's on your mind?").inputValue(), '');
		await page.keyboard.press('Escape');
		await dialog(page).waitFor({ state: 'detached' });
		assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Send feedback');
		await page.getByRole('button', { name: 'Send feedback' }).click();
		assert.equal(await page.getByLabel('Your email').inputValue(), 'Ada@Example.com');
		await page.done();
	});

	it('fails the attachment on this platform and sends nothing', async () => {
		const page = await open({ seed: { 'tavix.feedbackEmail.v1': 'ada@example.com' } });
		await page.getByRole('button', { name: 'Send feedback' }).click();
		await page.getByLabel("What's on your mind?").fill('with a log');
		await page.getByRole('checkbox').check();
		await page.getByRole('button', { name: 'Send', exact: true }).click();
		const alert = page.getByRole('alert');
		assert.equal(await alert.textContent(), 'Could not prepare the diagnostic attachment. You can uncheck it and submit without one.');
		assert.equal(page.submissions.length, 0);
		await page.done();
	});

	it('keeps a control-character message sendable, then reports the failed send', async () => {
		const page = await open({ seed: { 'tavix.feedbackEmail.v1': 'ada@example.com' } });
		await page.getByRole('button', { name: 'Send feedback' }).click();
		await page.getByLabel("What's on your mind?").fill('\u0001\u0002\u0003');
		await page.getByRole('button', { name: 'Send', exact: true }).click();
		assert.equal(await page.getByRole('alert').textContent(), 'Could not send feedback. Please try again later.');
		assert.equal(page.submissions.length, 0);
		await page.done();
	});

	it('reports a refused submission and keeps the message', async () => {
		const page = await open({ status: 500, seed: { 'tavix.feedbackEmail.v1': 'ada@example.com' } });
		await page.getByRole('button', { name: 'Send feedback' }).click();
		await page.getByLabel("What's on your mind?").fill('hello');
		await page.getByLabel('Your email').press('Enter');
		assert.equal(await page.getByRole('alert').textContent(), 'Could not send feedback. Please try again later.');
		assert.equal(await page.getByLabel("What's on your mind?").inputValue(), 'hello');
		await page.done();
	});

	it('closes itself within 2 seconds once a window share starts', async () => {
		const page = await open();
		await page.getByRole('button', { name: 'Send feedback' }).click();
		await dialog(page).waitFor();
		await page.evaluate(() => window.__tavixMock.reply('shared_window_ids', () => [7]));
		const started = Date.now();
		await dialog(page).waitFor({ state: 'detached', timeout: 4000 });
		assert.ok(Date.now() - started < 2600, `closed after ${Date.now() - started} ms`);
		assert.ok((await calls(page, 'shared_window_ids')).length >= 2);
		await page.done();
	});

	it('opens the privacy policy through the shell opener, not a new window', async () => {
		const page = await open({ replies: { 'plugin:opener|open_url': null } });
		const popups = [];
		page.context().on('page', (p) => popups.push(p.url()));
		await page.getByRole('button', { name: 'Send feedback' }).click();
		await page.getByRole('link', { name: 'Privacy policy' }).click();
		assert.deepEqual(await waitForCall(page, 'plugin:opener|open_url'), [{ url: `${SERVICE}/privacy` }]);
		await page.waitForTimeout(200);
		assert.deepEqual(popups, []);
		assert.equal(page.url(), `${origin}/`);
		assert.equal(await dialog(page).count(), 1);
		await page.done();
	});

	it('keeps Tab inside the dialog and closes on a backdrop click', async () => {
		const page = await open();
		await page.getByRole('button', { name: 'Send feedback' }).click();
		await dialog(page).waitFor();
		await page.getByRole('button', { name: 'Cancel' }).focus();
		// Send is disabled, so Cancel is the last focusable element: Tab wraps to the first.
		await page.keyboard.press('Tab');
		assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Close');
		await page.keyboard.press('Shift+Tab');
		assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel');
		await page.mouse.click(5, 5);
		await dialog(page).waitFor({ state: 'detached' });
		await page.done();
	});
});
