// The hover tab page against a mock core: it shows the presentation it is
// given, shares with one click, drags along the window's edge through the
// drag command and puts the tab back when the commit fails.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const presentation = (extra = {}) => ({
	windowId: 7,
	frame: { x: 100, y: 100, width: 400, height: 300 },
	sourceOwnerPid: 4242,
	tabX: 500,
	tabY: 230,
	perimeterPosition: 0.375,
	side: 'right',
	attachment: 'outside',
	verticalOffset: 130,
	shared: false,
	displayLike: false,
	presentationGeneration: 4,
	...extra
});
const onboarded = { 'tavix:onboarding-session:v1': JSON.stringify({ onboardingComplete: true, name: 'Ann', identity: 'blue' }) };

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

const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/139.0.0.0 Safari/537.36';

async function tab(replies = {}, userAgent = undefined) {
	const context = await browser.newContext({ viewport: { width: 40, height: 40 }, ...(userAgent ? { userAgent } : {}) });
	const page = await openPage(context, `${server.origin}/hover-tab.html`, {
		bridge: {
			label: 'hover-tab',
			replies: { hover_tab_page_mounted: presentation(), get_share_priority: 'automatic', ai_chat_settings: { error: 'not loaded' }, ...replies }
		},
		localStorage: onboarded
	});
	await page.getByRole('group', { name: 'Window sharing controls' }).waitFor();
	return page;
}

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__tavixMock.emit(n, p), [name, payload]);
const dataset = (page) => page.evaluate(() => ({ ...document.querySelector('main').dataset }));

describe('hover tab page', () => {
	it('shows the mounted presentation, ignores an older one and shares with the local colour', async () => {
		const page = await tab({ toggle_window_share: true });
		const button = page.getByRole('button', { name: 'Share this window. Drag vertically to move; right-click for options' });
		await button.waitFor();
		assert.equal((await dataset(page)).side, 'right');
		await emit(page, 'hover-tab-update', presentation({ side: 'top', perimeterPosition: 0.1, presentationGeneration: 3 }));
		await page.waitForTimeout(50);
		assert.equal((await dataset(page)).side, 'right', 'generation 3 after 4 is stale');

		await button.click();
		assert.deepEqual(await waitForCall(page, 'toggle_window_share'), [{ windowId: 7, frame: { x: 100, y: 100, width: 400, height: 300 }, color: '#6e8bff' }]);
		await page.getByRole('button', { name: /^Stop sharing\. Drag vertically/ }).waitFor();
		await emit(page, 'hover-tab-hide', null);
		await page.waitForFunction(() => document.querySelector('main').dataset.visible === 'false');
	});

	it('a drag goes through begin, updates and commit with one token; a failed commit restores the start', async () => {
		// The browser's screen starts at the page's corner: the window lies
		// left of it, so the tab (on its right edge) sits at (0, 0).
		const page = await tab({ hover_tab_page_mounted: presentation({ frame: { x: -400, y: -130, width: 400, height: 300 }, tabX: 0, tabY: 0 }) });
		await page.evaluate(() =>
			window.__tavixMock.reply('hover_tab_drag', (a) => {
				if (a.phase === 'commit') throw 'hover-tab target is stale';
				return a.perimeterPosition;
			})
		);
		await page.mouse.move(20, 20);
		await page.mouse.down();
		await page.mouse.move(20, 24); // under 6 px: nothing yet
		await page.mouse.move(20, 60, { steps: 4 });
		await page.waitForFunction(() => document.querySelector('main').dataset.dragging === 'true');
		const during = Number((await dataset(page)).position);
		assert.ok(during > 0.375, `moved down the right edge: ${during}`);
		await page.mouse.up();
		await page.waitForFunction(() => window.__tavixMock.callsOf('hover_tab_drag').some((a) => a.phase === 'cancel'));
		const drags = await page.evaluate(() => window.__tavixMock.callsOf('hover_tab_drag'));
		const phases = drags.map((a) => a.phase);
		assert.equal(phases[0], 'begin');
		assert.ok(phases.includes('update'));
		assert.deepEqual(phases.slice(-2), ['commit', 'cancel']);
		assert.ok(drags.filter((a) => a.phase !== 'cancel').every((a) => a.dragToken === 1));
		assert.equal(Number((await dataset(page)).position), 0.375, 'back where the drag began');
		assert.equal(await waitForCall(page, 'toggle_window_share', 300).catch(() => null), null, 'the drag was no click');
	});
});

describe('hover tab options menu', () => {
	const capture = { windowId: 7, choices: [15, 30, 60].map((fps) => ({ fps, enabled: fps !== 60 })), selectedFps: 30, cursorInVideo: false };
	// The shell's menus: the popup records the items it was built from and
	// answers with the given item id.
	async function scriptMenu(page, answer) {
		await page.evaluate((choice) => {
			let rid = 0;
			window.__items = {};
			window.__tavixMock.reply('plugin:menu|new', (a) => {
				window.__items[++rid] = a;
				return { rid };
			});
			window.__tavixMock.reply('plugin:menu|popup', (a) => {
				window.__shown = window.__items[a.rid].options.items.map((r) => window.__items[r]).map((m) => `${m.kind}:${m.options.text ?? ''}`);
				return choice;
			});
			window.__tavixMock.reply('plugin:resources|close', () => null);
		}, answer);
	}

	it('opens with the frame rates, the pointer and the control mode, and a chosen rate goes to the core', async () => {
		const page = await tab({ share_capture_options: capture, share_audio_state: { windowId: 7, enabled: false, available: true }, set_share_fps: capture });
		const button = page.getByRole('button', { name: /^Share this window/ });
		assert.equal(await button.getAttribute('title'), 'Share this window — drag vertically to move; right-click for options');
		assert.equal(await button.getAttribute('data-allow-native-tooltip'), '');
		await scriptMenu(page, 'share-fps-15');
		await button.click({ button: 'right' });
		assert.deepEqual(await waitForCall(page, 'set_share_fps'), [{ windowId: 7, fps: 15 }]);
		assert.deepEqual(await calls(page, 'share_capture_options'), [{ windowId: 7 }]);
		const shown = await page.evaluate(() => window.__shown);
		for (const row of ['MenuItem:Share frame rate', 'Check:Up to 15 fps', 'MenuItem:Remote control', 'Check:Full control', 'Check:Show system cursor'])
			assert.ok(shown.includes(row), `${row} in ${JSON.stringify(shown)}`);
		assert.equal(shown.includes('MenuItem:Screen sharing priority'), false);
		// The core hears that the menu is open only while it is.
		await page.waitForFunction(() => window.__tavixMock.callsOf('set_hover_tab_menu_open').length === 2);
		assert.deepEqual(
			(await calls(page, 'set_hover_tab_menu_open')).map((a) => a.open),
			[true, false]
		);
	});

	it('on a Mac: the priority section, no control mode, no native tooltip', async () => {
		const page = await tab({ share_capture_options: capture, share_audio_state: { windowId: 7, enabled: false, available: false } }, MAC);
		const button = page.getByRole('button', { name: /^Share this window/ });
		assert.equal(await button.getAttribute('title'), null);
		await scriptMenu(page, null);
		await button.click({ button: 'right' });
		await page.waitForFunction(() => window.__shown);
		const shown = await page.evaluate(() => window.__shown);
		assert.ok(shown.includes('MenuItem:Screen sharing priority'), JSON.stringify(shown));
		assert.equal(shown.includes('MenuItem:Remote control'), false);
		assert.deepEqual(await calls(page, 'share_capture_options'), []);
	});
});
