import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const SHELLS = [
	['index.html', 'main', null],
	['main.html', 'main', '/main'],
	['settings.html', 'settings', '/settings'],
	['window-picker.html', 'window-picker', '/window-picker'],
	['region-window.html', 'region-window-1', '/region-window'],
	['hover-tab.html', 'hover-tab', '/hover-tab'],
	['menubar-popover.html', 'menubar-popover', '/menubar-popover'],
	['network-cockpit.html', 'network-cockpit', '/network-cockpit'],
	['control-consent.html', 'control-consent', '/control-consent'],
	['ai-chat-panel.html', 'ai-chat-panel', '/ai-chat-panel'],
	['relocate.html', 'main', '/relocate'],
	['share-border.html', 'share-bar-1', '/share-border'],
	['share-notice.html', 'share-bar-2', '/share-notice'],
	['compositor/surface.html?windowId=7', 'tavix-remote-ada-7', '/compositor/surface'],
	['compositor/control.html?windowId=7', 'tavix-control-ada-7', '/compositor/control'],
	['compositor/pointer.html?windowId=7&shareBorder=1&shareBorderColor=%23f06cc9', 'tavix-sharer-pointer-7', '/compositor/pointer'],
	['compositor/ai-chat.html', 'tavix-remote-ada-8', '/compositor/ai-chat']
];

const onboarded = { 'tavix:onboarding-session:v1': JSON.stringify({ onboardingComplete: true, name: 'Ada', identity: 'plum' }) };
const granted = { launch_location_class: 'other', check_screen_recording: true, check_microphone: 'authorized', check_accessibility: true, list_rooms: [] };

let server;
let browser;
let context;
before(async () => {
	server = await startServer();
	browser = await launchBrowser();
});
after(async () => {
	await browser?.close();
	await server?.close();
});

async function fresh() {
	await context?.close();
	context = await browser.newContext();
	return context;
}

describe('every shell', () => {
	for (const [path, label, route] of SHELLS) {
		it(`${path} reports frontend_ready once for ${label}`, async () => {
			const page = await openPage(await fresh(), `${server.origin}/${path}`, { bridge: { label, replies: { frontend_ready: null, ...granted } }, localStorage: onboarded });
			assert.deepEqual(await waitForCall(page, 'frontend_ready'), [{ windowLabel: label }]);
			if (route) {
				await page.waitForSelector(`[data-route="${route}"]`);
				assert.equal(await page.evaluate(() => document.documentElement.dataset.platform), 'other');
				assert.equal(await page.evaluate(() => typeof window.__tavixNavigate), 'function');
			}
			const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
			assert.equal(csp, "frame-src 'none'");
			await page.waitForTimeout(50);
			assert.equal((await calls(page, 'frontend_ready')).length, 1);
			assert.deepEqual(page.errors, []);
		});
	}
});

describe('first frame', () => {
	// What a window's engine paints before any script of its page has run: the
	// overlays lie over other windows and must never paint the page's opaque
	// base background, not even once (the shell's engine keeps that colour).
	const TRANSPARENT = 'rgba(0, 0, 0, 0)';
	const cases = [
		['compositor/control.html?windowId=7', TRANSPARENT],
		['compositor/pointer?windowId=7&ownerIdentity=ada', TRANSPARENT],
		['compositor/surface.html?windowId=7', TRANSPARENT],
		['hover-tab.html', TRANSPARENT],
		['share-border.html', TRANSPARENT],
		['region-window.html', TRANSPARENT],
		['control-consent.html', TRANSPARENT],
		['window-picker.html', 'rgb(10, 10, 11)']
	];
	for (const [path, background] of cases) {
		it(`${path} paints ${background === TRANSPARENT ? 'a transparent' : 'its opaque'} page before its scripts run`, async () => {
			await context?.close();
			context = await browser.newContext({ javaScriptEnabled: false });
			const page = await context.newPage();
			await page.goto(`${server.origin}/${path}`);
			const painted = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor]);
			assert.deepEqual(painted, [TRANSPARENT, background]);
		});
	}
});

describe('routing', () => {
	it('loads the pointer overlay without a file ending, query intact, as an overlay', async () => {
		const page = await openPage(await fresh(), `${server.origin}/compositor/pointer?windowId=3&ownerIdentity=ada`, { bridge: { label: 'tavix-pointer-ada-3' } });
		await page.waitForSelector('[data-route="/compositor/pointer"]');
		assert.equal(new URL(page.url()).search, '?windowId=3&ownerIdentity=ada');
		assert.equal(await page.evaluate(() => document.documentElement.dataset.routeClass), 'overlay');
	});

	it('serves a deep meeting path from index.html and decodes the room', async () => {
		const page = await openPage(await fresh(), `${server.origin}/meeting/Design%20Review`, { bridge: null });
		await page.waitForSelector('[data-route="/meeting"]');
		assert.equal(await page.locator('[data-route="/meeting"]').getAttribute('data-room'), 'Design Review');
	});

	it('shows the error page for a route that does not exist', async () => {
		const page = await openPage(await fresh(), `${server.origin}/no/such/page`, { bridge: null });
		await page.waitForSelector('h1');
		assert.equal(await page.locator('h1').textContent(), '404');
	});

	it('navigates in place through window.__tavixNavigate', async () => {
		const page = await openPage(await fresh(), `${server.origin}/main.html`, { bridge: { label: 'main', replies: granted }, localStorage: onboarded });
		await page.waitForSelector('[data-route="/main"]');
		await page.evaluate(() => window.__tavixNavigate('/meeting/room-abc'));
		await page.waitForSelector('[data-route="/meeting"][data-room="room-abc"]');
		assert.equal((await calls(page, 'frontend_ready')).length, 1);
	});
});

describe('launch route', () => {
	const cases = [
		['goes to /main with the bridge, onboarding done and every permission', { replies: granted }, onboarded, '/main'],
		['goes to /onboarding when a permission is missing', { replies: { ...granted, check_microphone: 'denied' } }, onboarded, '/onboarding'],
		['goes to /onboarding before the identity set-up', { replies: granted }, undefined, '/onboarding'],
		['goes to /relocate from a read-only location', { replies: { ...granted, launch_location_class: 'disk_image' } }, onboarded, '/relocate'],
		['goes to /main outside the shell once onboarded', null, onboarded, '/main']
	];
	for (const [name, bridge, seed, target] of cases) {
		it(name, async () => {
			const page = await openPage(await fresh(), `${server.origin}/`, { bridge, localStorage: seed });
			await page.waitForSelector(`[data-route="${target}"]`);
			assert.equal(new URL(page.url()).pathname, target);
			const [initial, now] = await page.evaluate(() => [window.__initialHistoryLength, history.length]);
			assert.equal(now, initial, 'the launch route replaces its history entry');
		});
	}

	it('makes no call outside the shell', async () => {
		const page = await openPage(await fresh(), `${server.origin}/`, { bridge: null });
		await page.waitForSelector('[data-route="/onboarding"]');
		assert.equal(await page.evaluate(() => window.__tavixMock), undefined);
	});
});
