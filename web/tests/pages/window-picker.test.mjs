// The window picker page against a mock core: a card starts and stops the
// share of its window with the user's colour, re-checks the shared state
// first, runs one toggle at a time, and tells the other windows.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall, waitForRoute } from './harness.mjs';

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

const WINDOWS = [
	{ windowId: 11, title: 'Tavix test pattern', appName: 'pattern' },
	{ windowId: 12, title: '  ', appName: 'xterm' }
];
const onboarded = { 'tavix:onboarding-session:v1': JSON.stringify({ onboardingComplete: true, name: 'Ann', identity: 'green' }) };

async function picker(replies = {}, { windows = WINDOWS, userAgent } = {}) {
	const context = await browser.newContext({ viewport: { width: 820, height: 700 }, ...(userAgent ? { userAgent } : {}) });
	const page = await openPage(context, `${server.origin}/window-picker.html`, {
		bridge: { label: 'window-picker', replies: { list_shareable_windows: windows, shared_window_ids: [], capture_window_thumbnail: 'iVBORw0KGgo=', ...replies } },
		localStorage: onboarded
	});
	await waitForRoute(page, '/window-picker');
	await page.locator(`[data-window-id="${windows.at(-1).windowId}"]`).waitFor();
	// The core keeps the shared set: share_window toggles it, shared_window_ids reads it.
	await page.evaluate(() => {
		window.__shared = new Set();
		window.__tavixMock.reply('shared_window_ids', () => [...window.__shared]);
		window.__tavixMock.reply('share_window', ({ windowId }) => {
			if (window.__shared.has(windowId)) window.__shared.delete(windowId);
			else window.__shared.add(windowId);
			return window.__shared.has(windowId);
		});
	});
	return page;
}

const card = (page, id) => page.locator(`[data-window-id="${id}"]`);
const emitted = (page, name) => page.evaluate((n) => window.__tavixMock.callsOf('plugin:event|emit').filter((a) => a.event === n), name);

describe('window picker', () => {
	it('a card starts the share with the user colour, and stops it again', async () => {
		const page = await picker();
		assert.equal((await card(page, 12).locator('.card-title').textContent()).trim(), 'xterm');
		assert.deepEqual(await emitted(page, 'share-picker-visibility-changed'), [{ event: 'share-picker-visibility-changed', payload: { open: true } }]);
		await card(page, 11).click();
		await page.locator('[data-window-id="11"][aria-pressed="true"]').waitFor();
		assert.equal((await card(page, 11).locator('.chip').textContent()).trim(), 'Stop sharing');
		assert.deepEqual(await calls(page, 'share_window'), [{ windowId: 11, color: '#7ff0a3' }]);
		await card(page, 11).click();
		await page.locator('[data-window-id="11"][aria-pressed="false"]').waitFor();
		assert.equal((await calls(page, 'share_window')).length, 2);
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:event|emit').filter((a) => a.event === 'share-picker-changed').length === 2);
		assert.deepEqual(page.errors, []);
	});

	it('a share stopped elsewhere is only adopted; two quick clicks make one toggle; a refusal changes nothing', async () => {
		const page = await picker();
		await page.evaluate(() => window.__shared.add(12));
		await card(page, 12).click();
		await page.locator('[data-window-id="12"][aria-pressed="true"]').waitFor();
		assert.deepEqual(await calls(page, 'share_window'), []);

		// Two clicks in one go: the second finds the first still pending.
		await page.evaluate(() => {
			const el = document.querySelector('[data-window-id="11"]');
			el.click();
			el.click();
		});
		await page.locator('[data-window-id="11"][aria-pressed="true"]:not([disabled])').waitFor();
		assert.equal((await calls(page, 'share_window')).length, 1);

		// The core refuses (four shares already): the card stays as it was.
		await page.evaluate(() =>
			window.__tavixMock.reply('share_window', () => {
				throw { kind: 'tooManyShares' };
			})
		);
		await page.evaluate(() => window.__shared.delete(12));
		await page.evaluate(() => window.__tavixMock.emit('share-state-changed', { windowId: 12, shared: false }));
		await page.locator('[data-window-id="12"][aria-pressed="false"]').waitFor();
		await card(page, 12).click();
		await page.waitForFunction(() => window.__tavixMock.callsOf('share_window').length === 2);
		await page.locator('[data-window-id="12"][aria-pressed="false"]:not([disabled])').waitFor();
	});

	it('a stop gives the window a new id: the card takes it before it can be clicked again, and shares by it', async () => {
		const page = await picker();
		// As the core does: a stopped share releases its id, and the next list
		// registers the window afresh under another.
		await page.evaluate(() => {
			window.__tavixMock.reply('share_window', ({ windowId }) => {
				if (!window.__shared.has(windowId)) {
					window.__shared.add(windowId);
					return true;
				}
				window.__shared.delete(windowId);
				window.__tavixMock.reply('list_shareable_windows', () => [{ windowId: 21, title: 'Tavix test pattern', appName: 'pattern' }]);
				return false;
			});
		});
		await card(page, 11).click();
		await page.locator('[data-window-id="11"][aria-pressed="true"]').waitFor();
		await card(page, 11).click();
		await page.locator('[data-window-id="21"][aria-pressed="false"]:not([disabled])').waitFor();
		assert.equal(await card(page, 11).count(), 0);
		await card(page, 21).click();
		await page.locator('[data-window-id="21"][aria-pressed="true"]').waitFor();
		assert.deepEqual(
			(await calls(page, 'share_window')).map((c) => c.windowId),
			[11, 11, 21]
		);

		// A share that ended elsewhere: its event brings the list with the new id.
		await page.evaluate(() => {
			window.__shared.clear();
			window.__tavixMock.reply('list_shareable_windows', () => [{ windowId: 31, title: 'Tavix test pattern', appName: 'pattern' }]);
			window.__tavixMock.emit('share-state-changed', { windowId: 21, shared: false });
		});
		await page.locator('[data-window-id="31"][aria-pressed="false"]').waitFor();

		// An id gone stale without a word: the refusal brings the list.
		await page.evaluate(() => {
			window.__tavixMock.reply('list_shareable_windows', () => [{ windowId: 41, title: 'Tavix test pattern', appName: 'pattern' }]);
			window.__tavixMock.reply('share_window', () => {
				throw { kind: 'windowNotFound' };
			});
		});
		await card(page, 31).click();
		await page.locator('[data-window-id="41"][aria-pressed="false"]:not([disabled])').waitFor();
		assert.deepEqual(page.errors, []);
	});
});

describe('window picker: a shared display', () => {
	const DISPLAY = { windowId: 21, title: 'Screen 1', appName: 'Display', kind: 'display' };
	const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/139.0.0.0 Safari/537.36';
	const gear = (page) => page.getByRole('button', { name: 'Open sharing settings for Screen 1' });

	// The shell's menus: the popup answers `choice` once the test lets it,
	// or null when the menu is released while it is open.
	async function scriptMenus(page, draw) {
		await page.evaluate((drawing) => {
			let rid = 0;
			window.__items = {};
			window.__shown = null;
			window.__tavixMock.reply('share_overlay_draw_active', () => drawing);
			window.__tavixMock.reply('share_overlay_set_draw_active', () => null);
			window.__tavixMock.reply('plugin:menu|new', (a) => {
				window.__items[++rid] = a;
				return { rid };
			});
			window.__tavixMock.reply('plugin:menu|popup', (a) => {
				window.__shown = { rid: a.rid, at: a.at, items: window.__items[a.rid].options.items.map((r) => window.__items[r]) };
				return new Promise((answer) => (window.__answer = answer));
			});
			window.__tavixMock.reply('plugin:resources|close', ({ rid }) => {
				if (window.__shown?.rid === rid) window.__answer(null);
				return null;
			});
		}, draw);
	}
	const shownTexts = (page) =>
		page.evaluate(() =>
			window.__shown.items.map((m) => (m.kind === 'Predefined' ? '—' : `${m.options.text}${m.options.checked ? ' ✓' : ''}${m.options.enabled === false ? ' (off)' : ''}`))
		);

	it('its gear opens the sharing settings: drawing goes on, and stopping the share closes the menu', async () => {
		const page = await picker({}, { windows: [...WINDOWS, DISPLAY] });
		assert.equal(await gear(page).count(), 0, 'no gear before the display is shared');
		await card(page, 21).click();
		await page.locator('[data-window-id="21"][aria-pressed="true"]').waitFor();
		await card(page, 11).click();
		await page.locator('[data-window-id="11"][aria-pressed="true"]').waitFor();
		assert.equal(await page.getByRole('button', { name: /^Open sharing settings/ }).count(), 1, 'only the display has one');
		assert.equal(await gear(page).getAttribute('title'), 'Sharing settings');

		await scriptMenus(page, false);
		await gear(page).click();
		await page.waitForFunction(() => window.__shown);
		assert.deepEqual(await shownTexts(page), ['Full control enabled (off)', '—', 'Draw on shared display']);
		const box = await gear(page).boundingBox();
		const at = await page.evaluate(() => window.__shown.at);
		assert.deepEqual(at, { x: Math.round(box.x), y: Math.round(box.y + box.height) }, "at the gear's lower left corner");
		assert.equal((await calls(page, 'share_window')).length, 2, 'the gear is not a click on the card');
		await page.evaluate(() => window.__answer('display-draw-21'));
		assert.deepEqual(await waitForCall(page, 'share_overlay_set_draw_active'), [{ windowId: 21, active: true }]);

		// Open again (now drawing), then the share stops elsewhere: the menu goes.
		await scriptMenus(page, true);
		await gear(page).click();
		await page.waitForFunction(() => window.__shown);
		assert.deepEqual((await shownTexts(page)).at(-1), 'Stop drawing on display ✓');
		await page.evaluate(() => {
			window.__shared.delete(21);
			window.__tavixMock.emit('share-state-changed', { windowId: 21, shared: false });
		});
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:resources|close').some((a) => a.rid === window.__shown.rid));
		await gear(page).waitFor({ state: 'detached' });
		assert.equal((await calls(page, 'share_overlay_set_draw_active')).length, 1, 'a closed menu applies nothing');
		assert.deepEqual(page.errors, []);
	});

	it('a Mac gets no gear', async () => {
		const page = await picker({ shared_window_ids: [21] }, { windows: [DISPLAY], userAgent: MAC });
		await page.locator('[data-window-id="21"][aria-pressed="true"]').waitFor();
		assert.equal(await gear(page).count(), 0);
	});
});
