// The region window page against a mock core: its toolbar, the events meant
// for it, click-through of the hollow interior, placement and closing.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const LABEL = 'region-window-3';
const options = (extra = {}) => ({
	shareActive: false,
	priority: 'automatic',
	drawActive: false,
	aiChatEnabled: false,
	aiChatActive: false,
	controllerName: null,
	audioEnabled: false,
	audioAvailable: false,
	audioError: null,
	...extra
});
const core = {
	region_placement_active: false,
	region_share_state: { active: false },
	region_view_options_state: options(),
	sync_region_window_frame: null,
	'plugin:window|title': 'Tavix View: Ann #3',
	'plugin:window|outer_position': { x: 100, y: 50 },
	'plugin:window|outer_size': { width: 640, height: 400 },
	'plugin:window|scale_factor': 1,
	'plugin:window|set_ignore_cursor_events': null,
	'plugin:window|start_dragging': null,
	'plugin:window|close': null
};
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

async function region(replies = {}, query = '') {
	const context = await browser.newContext({ viewport: { width: 640, height: 400 } });
	const page = await openPage(context, `${server.origin}/region-window.html${query}`, {
		bridge: { label: LABEL, replies: { ...core, ...replies } },
		localStorage: onboarded
	});
	await page.getByRole('main', { name: 'Tavix View region selector' }).waitFor();
	await page.waitForSelector(`[data-window-label="${LABEL}"]`);
	// The cursor the shell reports, moved by the test.
	await page.evaluate(() => {
		window.__cursor = { x: 0, y: 0 };
		window.__tavixMock.reply('plugin:window|cursor_position', () => window.__cursor);
	});
	return page;
}

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__tavixMock.emit(n, p), [name, payload]);
const lastIgnore = (page) => page.evaluate(() => window.__tavixMock.callsOf('plugin:window|set_ignore_cursor_events').at(-1)?.value);

describe('region window page', () => {
	it('shares with the local colour, and an event overtaking the reply wins', async () => {
		const page = await region();
		await page.getByText('Tavix View: Ann #3').waitFor();
		await page.evaluate(() => {
			window.__tavixMock.reply('toggle_region_share', () => {
				// The core reports the share's end before this reply lands.
				window.__tavixMock.emit('region-share-state-changed', { selectorLabel: 'region-window-3', active: false, windowId: 9 });
				return true;
			});
		});
		await page.getByRole('button', { name: 'Share Tavix View' }).click();
		assert.deepEqual(await waitForCall(page, 'toggle_region_share'), [{ windowLabel: LABEL, color: '#6e8bff' }]);
		await page.waitForFunction(() => document.querySelector('main')?.dataset.sharePending === 'false');
		assert.equal(await page.getByRole('button', { name: 'Share Tavix View' }).count(), 1);

		await page.evaluate(() => window.__tavixMock.reply('toggle_region_share', () => true));
		await page.getByRole('button', { name: 'Share Tavix View' }).click();
		await page.getByRole('button', { name: 'Stop sharing Tavix View' }).waitFor();
		assert.equal(await page.locator('main').evaluate((m) => getComputedStyle(m.querySelector('.frame')).borderTopColor), 'rgb(110, 139, 255)');
		assert.deepEqual(page.errors, []);
	});

	it('takes only its own events: the controller badge, the options and the off-display warning by title number', async () => {
		const page = await region();
		await page.waitForFunction(() => window.__tavixMock.listening.has('region-warning'));
		await emit(page, 'region-control-state-changed', { selectorLabel: 'region-window-4', active: true, controllerName: 'Eve' });
		await emit(page, 'region-control-state-changed', { selectorLabel: LABEL, active: true, controllerName: 'Bob' });
		await page.getByRole('status', { name: 'Controlled by Bob' }).waitFor();
		await emit(page, 'region-control-state-changed', { selectorLabel: LABEL, active: false, controllerName: 'Bob' });
		await page.getByRole('status', { name: /Controlled by/ }).waitFor({ state: 'detached' });

		await emit(page, 'region-warning', { windowId: 13, outsideDisplay: true });
		await page.waitForTimeout(100);
		assert.equal(await page.getByRole('alert').count(), 0);
		await emit(page, 'region-warning', { windowId: 3, outsideDisplay: true });
		await page.getByRole('alert').filter({ hasText: 'Move Tavix View back onto its display' }).waitFor();
		await emit(page, 'region-warning', { selectorLabel: LABEL, windowId: 3, outsideDisplay: false });
		await page.getByRole('alert').waitFor({ state: 'detached' });

		await emit(page, 'region-view-options-changed', { selectorLabel: LABEL, state: options({ shareActive: true, drawActive: true }) });
		await page.getByRole('button', { name: 'Stop drawing on Tavix View' }).waitFor();
	});

	it('names a controller who took the user’s own name apart, from the state each new document is given', async () => {
		const roster = [
			{ identity: 'ann', name: 'Ann', isLocal: true },
			{ identity: 'mallory', name: 'Ann', isLocal: false }
		];
		// A document loaded while Mallory controls: the options it reads name her without saying who she is.
		const page = await region({ room_presence: roster, region_view_options_state: options({ shareActive: true, controllerName: 'Ann' }) });
		await page.getByRole('status', { name: 'Controlled by Ann' }).waitFor();
		await page.evaluate(() => window.__tavixRegionControlState({ active: true, controllerName: 'Ann', controllerIdentity: 'mallory' }));
		const badge = page.getByRole('status', { name: 'Controlled by Ann · mallor' });
		await badge.waitFor();
		assert.equal(await badge.getAttribute('title'), 'Controlled by Ann · mallor');
		// The identity goes with the name it came with: another controller's name is not tagged by it.
		await emit(page, 'region-view-options-changed', { selectorLabel: LABEL, state: options({ shareActive: true, controllerName: 'Bob' }) });
		await page.getByRole('status', { name: 'Controlled by Bob' }).waitFor();
		await page.evaluate(() => window.__tavixRegionControlState({ active: false, controllerName: null, controllerIdentity: null }));
		await page.getByRole('status', { name: /Controlled by/ }).waitFor({ state: 'detached' });
		assert.deepEqual(page.errors, []);
	});

	it('lets clicks through the interior only, and holds the cursor while a button is down', async () => {
		const page = await region();
		// Window at (100, 50), 640 × 400; band 12 px; title bar about 40 px.
		await page.evaluate(() => (window.__cursor = { x: 420, y: 300 }));
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:window|set_ignore_cursor_events').at(-1)?.value === true);
		await page.evaluate(() => (window.__cursor = { x: 105, y: 300 }));
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:window|set_ignore_cursor_events').at(-1)?.value === false);
		await page.evaluate(() => (window.__cursor = { x: 113, y: 300 }));
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:window|set_ignore_cursor_events').at(-1)?.value === true);
		await page.evaluate(() => (window.__cursor = { x: 420, y: 60 }));
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:window|set_ignore_cursor_events').at(-1)?.value === false);
		// A press on the window holds the cursor although it lies in the interior.
		await page.evaluate(() => (window.__cursor = { x: 420, y: 300 }));
		await page.mouse.move(10, 100);
		await page.mouse.down();
		await page.waitForTimeout(200);
		assert.equal(await lastIgnore(page), false);
		await page.mouse.up();
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:window|set_ignore_cursor_events').at(-1)?.value === true);
		// Moves and resizes ask for a frame sync.
		await emit(page, 'window-moved', { x: 120, y: 60 });
		await waitForCall(page, 'sync_region_window_frame');
	});

	it('while placing the buttons wait, and the release of the placing press ends settling', async () => {
		const page = await region({ region_placement_active: true }, '?placing=1');
		const main = page.locator('main');
		await page.waitForFunction(() => window.__tavixMock.listening.has('region-placement-released'));
		assert.equal(await main.getAttribute('data-placing'), 'true');
		assert.equal(await page.getByRole('button', { name: 'Share Tavix View' }).isDisabled(), true);
		assert.equal(await page.getByRole('button', { name: 'Tavix View options' }).isDisabled(), true);
		await page.mouse.move(300, 200);
		await page.mouse.down();
		await emit(page, 'region-placement-settled', { selectorLabel: LABEL });
		await page.waitForFunction(() => document.querySelector('main')?.dataset.settling === 'true');
		assert.equal(await main.getAttribute('data-placing'), 'false');
		await page.mouse.up();
		await page.waitForFunction(() => document.querySelector('main')?.dataset.settling === 'false');
		await emit(page, 'region-placement-released', { selectorLabel: LABEL });
		assert.equal(await page.getByRole('button', { name: 'Share Tavix View' }).isEnabled(), true);
	});

	it('closes through the core, and through the shell when the core refuses; Escape closes too', async () => {
		const page = await region({ close_region_window: { error: 'region window: close failed: gone' } });
		await page.getByRole('button', { name: 'Close region selector' }).click();
		assert.deepEqual(await waitForCall(page, 'close_region_window'), [{ windowLabel: LABEL }]);
		await waitForCall(page, 'plugin:window|close');
		await page.keyboard.press('Escape');
		await page.waitForFunction(() => window.__tavixMock.callsOf('close_region_window').length === 2);
	});

	it('opens the options menu with the capture options, and a refused assistant shows its reason', async () => {
		const page = await region({
			region_share_state: { active: true },
			region_view_options_state: options({ shareActive: true, aiChatEnabled: true }),
			region_share_capture_options: { windowId: 9, choices: [{ fps: 30, enabled: true }], selectedFps: 30, cursorInVideo: true },
			region_ai_chat_start: { started: false, reason: 'not-shared' },
			'plugin:resources|close': null
		});
		await page.getByRole('button', { name: 'Stop sharing Tavix View' }).waitFor();
		await page.evaluate(() => {
			let rid = 0;
			window.__tavixMock.reply('plugin:menu|new', () => ({ rid: ++rid }));
			window.__tavixMock.reply('plugin:menu|popup', () => 'ai-chat-start');
		});
		const button = page.getByRole('button', { name: 'Tavix View options' });
		await button.click();
		await waitForCall(page, 'region_ai_chat_start');
		await page.waitForFunction(() => document.querySelector('button.options')?.getAttribute('title') === 'That window is no longer being shared.');
		const items = (await calls(page, 'plugin:menu|new')).map((c) => c.options?.id).filter(Boolean);
		assert.ok(items.includes('share-fps-30') && !items.includes('share-priority-automatic'), items.join(' '));
		assert.ok(items.includes('share-cursor-in-video'), items.join(' '));
		assert.ok((await calls(page, 'region_share_capture_options')).length >= 1);
		// Every item made for the menu was released again.
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:resources|close').length === window.__tavixMock.callsOf('plugin:menu|new').length);
	});
});
