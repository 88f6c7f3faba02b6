// The settings window against a mock core: the section index and its scroll
// following, each section's loads and failures, the server origins, the debug
// switch and the reset. Set TAVIX_PAGE_SHOTS=<dir> to keep screenshots.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const SESSION_KEY = 'tavix:onboarding-session:v1';
const CHIPS = ['Devices', 'Privacy', 'AI chat', 'Plugins', 'Diagnostics', 'Server', 'Account', 'About'];
const HEADINGS = ['Devices', 'Privacy & Sharing', 'AI chat', 'Plugins', 'Diagnostics', 'Server', 'Account', 'About'];
const view = (over = {}) => ({
	backendUrl: null,
	inviteOrigin: null,
	effectiveBackendUrl: 'https://build.tavix.example',
	effectiveInviteOrigin: 'https://meet.tavix.app',
	backendSource: 'build',
	...over
});
const core = {
	frontend_ready: null,
	check_camera: 'authorized',
	debug_mode_settings: { enabled: false },
	server_settings: view(),
	get_build_info: { version: '0.9.38', commit: 'a1b2c3d', buildDate: '2026-12-01', isReleaseBuild: false, cockpitPrivileged: false, bundleIdentifier: 'com.tavix.app' },
	set_sentry_enabled: null,
	set_usage_stats_enabled: null
};

let server;
let browser;
before(async () => {
	server = await startServer();
	browser = await launchBrowser();
});
after(async () => {
	await browser?.close();
	await server?.close();
});

async function settings(replies = {}, { reducedMotion = 'no-preference', storage = {}, bridge = true, height = 720 } = {}) {
	const context = await browser.newContext({ viewport: { width: 480, height }, reducedMotion });
	const page = await openPage(context, `${server.origin}/settings.html`, {
		bridge: bridge ? { label: 'settings', replies: { ...core, ...replies } } : null,
		localStorage: { [SESSION_KEY]: JSON.stringify({ onboardingComplete: true, name: 'Ada', identity: 'blue' }), ...storage }
	});
	await page.getByRole('navigation', { name: 'Settings sections' }).waitFor();
	page.shot = async (name) => {
		if (process.env.TAVIX_PAGE_SHOTS) await page.screenshot({ path: `${process.env.TAVIX_PAGE_SHOTS}/settings-${name}.png` });
	};
	return page;
}

const current = (page) => page.evaluate(() => [...document.querySelectorAll('nav [aria-current="true"]')].map((e) => e.textContent));
const metrics = (page, i) =>
	page.evaluate((index) => {
		const body = document.querySelector('[data-settings-body]');
		const sections = [...body.children].filter((e) => e.tagName === 'SECTION');
		return { scrollTop: body.scrollTop, max: body.scrollHeight - body.clientHeight, top: sections[index].offsetTop };
	}, i);

describe('settings frame', () => {
	it('lists the sections and their chips in order, and opens on the first', async () => {
		const page = await settings();
		const chips = await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button').allTextContents();
		assert.deepEqual(chips, CHIPS);
		const headings = await page.locator('[data-settings-body] > section h2').allTextContents();
		assert.deepEqual(headings, HEADINGS);
		assert.deepEqual(await current(page), ['Devices']);
		assert.equal(await page.locator('header h1').textContent(), 'Settings');
		await page.shot('top');
		assert.deepEqual(page.errors, []);
	});

	it('jumps to a section at once under reduced motion, clamped to the end', async () => {
		const page = await settings({}, { reducedMotion: 'reduce' });
		await page.getByRole('button', { name: 'Server', exact: true }).click();
		const m = await metrics(page, 5);
		assert.equal(m.scrollTop, Math.min(m.top - 6, m.max));
		assert.deepEqual(await current(page), ['Server']);
		await page.getByRole('button', { name: 'About', exact: true }).click();
		const a = await metrics(page, 7);
		assert.equal(a.scrollTop, a.max, 'the last section is clamped to the scroll range');
		assert.deepEqual(await current(page), ['About']);
	});

	it('keeps the clicked chip current through a smooth scroll, then follows the hand', async () => {
		const page = await settings();
		// Record the current chip on every scroll event while the smooth scroll runs.
		await page.evaluate(() => {
			window.__seen = [];
			document
				.querySelector('[data-settings-body]')
				.addEventListener('scroll', () =>
					requestAnimationFrame(() =>
						window.__seen.push([document.querySelector('nav [aria-current="true"]')?.textContent, document.querySelector('[data-settings-body]').scrollTop])
					)
				);
		});
		await page.getByRole('button', { name: 'Diagnostics', exact: true }).click();
		const target = await metrics(page, 4);
		await page.waitForFunction((t) => Math.abs(document.querySelector('[data-settings-body]').scrollTop - t) <= 1, Math.min(target.top - 6, target.max));
		await page.waitForTimeout(100);
		const seen = await page.evaluate(() => window.__seen);
		assert.ok(seen.length > 2, `a smooth scroll of several steps (${seen.length})`);
		assert.deepEqual([...new Set(seen.map((s) => s[0]))], ['Diagnostics']);

		// By hand to the very end: About is current, though its top never reaches the line.
		await page.evaluate(() => {
			const body = document.querySelector('[data-settings-body]');
			body.scrollTop = body.scrollHeight;
		});
		await page.waitForFunction(() => document.querySelector('nav [aria-current="true"]')?.textContent === 'About');
		// And back by hand into the Privacy section.
		await page.evaluate(() => {
			const body = document.querySelector('[data-settings-body]');
			const privacy = [...body.children].filter((e) => e.tagName === 'SECTION')[1];
			body.scrollTop = privacy.offsetTop + 10;
		});
		await page.waitForFunction(() => document.querySelector('nav [aria-current="true"]')?.textContent === 'Privacy');
	});

	it('leaves a target pending when the body is already there; the next scroll clears it without moving the chip', async () => {
		const page = await settings({}, { reducedMotion: 'reduce' });
		await page.evaluate(() => (document.querySelector('[data-settings-body]').scrollTop = 1e6));
		await page.waitForFunction(() => document.querySelector('nav [aria-current="true"]')?.textContent === 'About');
		const account = await metrics(page, 6);
		assert.ok(account.top - 6 >= account.max, 'the Account target is clamped to where the body already is');
		// No scroll happens, so the target stays pending and Account stays current.
		await page.getByRole('button', { name: 'Account', exact: true }).click();
		await page.waitForTimeout(100);
		assert.deepEqual(await current(page), ['Account']);
		// The next scroll event clears the target and is ignored itself, though the end rule would pick About.
		await page.evaluate(() => document.querySelector('[data-settings-body]').dispatchEvent(new Event('scroll')));
		await page.waitForTimeout(50);
		assert.deepEqual(await current(page), ['Account']);
		// The one after follows the position again.
		await page.evaluate(() => document.querySelector('[data-settings-body]').dispatchEvent(new Event('scroll')));
		await page.waitForFunction(() => document.querySelector('nav [aria-current="true"]')?.textContent === 'About');
	});

	it('drags the window from the header and closes it with the close button', async () => {
		const page = await settings();
		await page.locator('header h1').dispatchEvent('mousedown', { button: 0 });
		await waitForCall(page, 'plugin:window|start_dragging');
		await page.getByRole('button', { name: 'Close' }).click();
		assert.deepEqual(await waitForCall(page, 'plugin:window|close'), [{ label: 'settings' }]);
		assert.equal((await calls(page, 'plugin:window|start_dragging')).length, 1, 'the close button starts no drag');
	});

	it('maps the camera permission, and logs a failed read', async () => {
		const page = await settings({ check_camera: { error: 'no camera service' } });
		const logged = [];
		page.on('console', (m) => logged.push(m.text()));
		await waitForCall(page, 'check_camera');
		await page.reload();
		await page.waitForFunction(() => window.__tavixMock.callsOf('check_camera').length > 0);
		await page.waitForTimeout(100);
		assert.ok(logged.includes('Failed to load permission statuses on /settings'), logged.join('\n'));
	});
});
