// The remote window's header page and the share border and notice pages
// against a mock core: what they show from their query, the control request
// as the core answers it, and the commands they send (unbuilt ones fail).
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

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__tavixMock.emit(n, p), [name, payload]);
const LABEL = 'tavix-remote-ann-7';

const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/139.0.0.0 Safari/537.36';

async function surface(query, replies = {}, width = 1300, userAgent = undefined) {
	const context = await browser.newContext({ viewport: { width, height: 44 }, ...(userAgent ? { userAgent } : {}) });
	const page = await openPage(context, `${server.origin}/compositor/surface.html${query}`, {
		bridge: { label: LABEL, replies: { room_presence: [{ identity: 'me', isLocal: true }], ...replies } }
	});
	await waitForRoute(page, '/compositor/surface');
	return page;
}

const Q = '?windowId=7&owner=Ann&ownerIdentity=ann&ownerPaletteIndex=4&title=Report%20%E2%80%94%20Writer&remoteControl=1';

// Native menus as the shell makes them; each popup records what it was
// built from and answers with the next of `choices` (null: dismissed).
async function scriptMenus(page, choices) {
	await page.evaluate((answers) => {
		let rid = 0;
		window.__menuItems = {};
		window.__popups = [];
		window.__tavixMock.reply('plugin:menu|new', (a) => {
			window.__menuItems[++rid] = a;
			return { rid, id: a.options.id ?? null };
		});
		window.__tavixMock.reply('plugin:menu|popup', (a) => {
			const menu = window.__menuItems[a.rid];
			window.__popups.push(
				menu.options.items.map((r) => window.__menuItems[r]).map((m) => (m.kind === 'Predefined' ? '—' : `${m.options.text}${m.options.enabled === false ? ' (off)' : ''}`))
			);
			return answers.shift() ?? null;
		});
		window.__tavixMock.reply('plugin:resources|close', () => null);
	}, choices);
}
const popups = (page) => page.evaluate(() => window.__popups);

describe('remote window header', () => {
	it('shows the title by its owner in the sharer colour; defaults without a query', async () => {
		const page = await surface(Q);
		const header = page.locator('header');
		assert.equal(await header.getAttribute('data-identity'), 'lilac');
		assert.equal(await header.evaluate((h) => getComputedStyle(h).backgroundColor), 'rgb(214, 184, 240)');
		assert.equal((await page.locator('.title').textContent()).trim(), 'Report by Ann');
		assert.equal(await page.getByRole('button', { name: 'Open URL' }).count(), 0);

		const bare = await surface('?url=ftp%3A%2F%2Fexample.com');
		assert.equal((await bare.locator('.title').textContent()).trim(), 'Shared window by Someone');
		assert.equal(await bare.getByRole('button', { name: 'Open URL' }).count(), 0);
		// Without remoteControl the Control segment waits, disabled and labelled so.
		const control = bare.getByRole('button', { name: 'Preparing remote control… it will enable automatically.' });
		assert.equal(await control.isDisabled(), true);
		assert.match(await control.getAttribute('class'), /preparing/);
		// Without a window id the hide dot sends nothing.
		await bare.getByRole('button', { name: 'Hide remote window' }).click();
		assert.deepEqual(await calls(bare, 'compositor_hide_window'), []);
		assert.deepEqual(bare.errors, []);
	});

	it('requests control from the control menu, shows the answer, and gives way to drawing; unbuilt commands stay quiet', async () => {
		const page = await surface(Q);
		await scriptMenus(page, ['remote-window-control', 'remote-window-control']);
		await page.getByRole('button', { name: 'Request control' }).click();
		assert.deepEqual(await waitForCall(page, 'remote_control_set_active'), [{ windowId: 7, ownerIdentity: 'ann', active: true }]);
		assert.deepEqual(await popups(page), [['Not controlling (off)', '—', 'Request remote control', 'Request full control (off)']]);
		// The mock has no such command: the request fails and says so.
		await page.locator('.chip[data-status="requestFailed"]').waitFor();
		assert.equal((await page.locator('.chip').getAttribute('title')).trim(), 'Remote control request could not be sent.');

		await page.evaluate(() => window.__tavixMock.reply('remote_control_set_active', () => false));
		await page.getByRole('button', { name: 'Remote control request could not be sent.' }).click();
		await page.getByRole('button', { name: 'Requesting control' }).waitFor();
		// A status for another window or another owner is not ours.
		await emit(page, 'remote-control-status', { windowId: 8, ownerIdentity: 'ann', status: 'active' });
		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'bo', status: 'active' });
		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'ann', status: 'awaitingConsent', message: 'Asking Ann' });
		await page.locator('.chip', { hasText: 'Waiting for approval' }).waitFor();
		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'ann', status: 'active' });
		await page.getByRole('button', { name: 'Remote control active' }).waitFor();
		assert.equal(await page.locator('.chip').count(), 0);
		// While controlling the latency chip polls the snapshot (unprovided here: no chip, no error).
		await waitForCall(page, 'get_network_snapshot');

		await page.getByRole('button', { name: 'Draw on shared window' }).click();
		await page.getByRole('button', { name: 'Drawing on shared window' }).waitFor();
		assert.equal((await popups(page)).length, 2, 'each click on Control opened the menu');
		const sets = (await calls(page, 'remote_control_set_active')).map((a) => a.active);
		assert.deepEqual(sets.slice(-1), [false]);
		assert.deepEqual(await calls(page, 'compositor_set_draw_active'), [{ windowId: 7, ownerIdentity: 'ann', active: true }]);
		assert.deepEqual(page.errors, []);
	});

	it('the control menu asks for full control while controlling in cursor-preserving mode', async () => {
		const page = await surface(Q, { remote_control_request_escalation: null });
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:event|listen').some((a) => a.event === 'remote-control-status'));
		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'ann', status: 'active' });
		await page.getByRole('button', { name: 'Remote control active' }).waitFor();
		await scriptMenus(page, ['remote-window-request-full-control', null]);
		await page.getByRole('button', { name: 'Remote control active' }).click();
		assert.deepEqual(await waitForCall(page, 'remote_control_request_escalation'), [{ windowId: 7, ownerIdentity: 'ann' }]);
		// In full control there is nothing more to ask for.
		await page.evaluate(() => window.__tavixRemoteControlMode('fullControl'));
		await page.getByRole('button', { name: 'Remote control active' }).click();
		await page.waitForFunction(() => window.__popups.length === 2);
		assert.deepEqual(await popups(page), [
			['Mode: cursor-preserving (off)', '—', 'Stop remote control', 'Request full control'],
			['Mode: full control (off)', '—', 'Stop remote control', 'Request full control (off)']
		]);
		assert.equal((await calls(page, 'remote_control_set_active')).length, 0, 'a dismissed menu changes nothing');
	});

	it('on a Mac the Control segment asks at once, and the window buttons are the hide and fit dots', async () => {
		const page = await surface(Q, { remote_control_set_active: false }, 1300, MAC);
		await scriptMenus(page, []);
		await page.getByRole('button', { name: 'Request control' }).click();
		assert.deepEqual(await waitForCall(page, 'remote_control_set_active'), [{ windowId: 7, ownerIdentity: 'ann', active: true }]);
		assert.deepEqual(await popups(page), []);
		assert.equal(await page.getByRole('button', { name: 'Fit to source size' }).count(), 1);
	});

	it('takes a control-mode change without reloading, opens a web address through the opener, and starts a drag on the strip', async () => {
		const page = await surface(`${Q}&url=${encodeURIComponent('https://example.com/doc')}`, { 'plugin:opener|open_url': null, compositor_start_drag: null });
		await page.getByRole('button', { name: 'Open URL' }).click();
		assert.deepEqual(await waitForCall(page, 'plugin:opener|open_url'), [{ url: 'https://example.com/doc' }]);
		await page.locator('.title').click();
		assert.deepEqual(await waitForCall(page, 'compositor_start_drag'), [{ windowId: 7, ownerIdentity: 'ann' }]);
		// The page function the core calls on a mode-only metadata change.
		const marker = await page.evaluate(() => {
			window.__stay = 1;
			window.__tavixRemoteControlMode('fullControl');
			return typeof window.__tavixRemoteControlMode;
		});
		assert.equal(marker, 'function');
		assert.equal(await page.evaluate(() => window.__stay), 1);
	});

	it('AI chat stays hidden while the setting is off, and shows with it on', async () => {
		const off = await surface(Q, { ai_chat_settings: { enabled: false, hasApiKey: true } });
		await waitForCall(off, 'ai_chat_settings');
		assert.equal(await off.getByRole('button', { name: 'Start AI chat on this window' }).count(), 0);
		const on = await surface(Q, { ai_chat_settings: { enabled: true, hasApiKey: true }, ai_chat_remote_session: null });
		await on.getByRole('button', { name: 'Start AI chat on this window' }).waitFor();
		await on.waitForFunction(() => window.__tavixMock.callsOf('plugin:event|listen').some((a) => a.event === 'ai-chat-remote-state'));
		// Another owner's state is not this window's.
		await emit(on, 'ai-chat-remote-state', { windowId: 7, ownerIdentity: 'bo', active: true });
		await emit(on, 'ai-chat-remote-state', { windowId: 7, ownerIdentity: 'ann', active: false, error: 'quota' });
		await on.getByText('AI chat unavailable').waitFor();
		assert.equal(await on.getByRole('button', { name: 'Start AI chat on this window' }).getAttribute('title'), 'The AI chat quota for this key is used up.');
		await emit(on, 'ai-chat-remote-state', { windowId: 7, ownerIdentity: 'ann', active: true, activeSpeaker: 'bo' });
		await on.getByRole('button', { name: 'bo is talking' }).waitFor();
		assert.equal(await on.getByRole('button', { name: 'bo is talking' }).isDisabled(), true);
		// While AI chat is live the Debug and Open URL buttons give way.
		assert.equal(await on.getByRole('button', { name: 'Stop AI chat on this window' }).count(), 1);
		// Remote control absent: hidden even with the setting on.
		const noControl = await surface('?windowId=7&ownerIdentity=ann', { ai_chat_settings: { enabled: true, hasApiKey: true } });
		await waitForCall(noControl, 'ai_chat_settings');
		assert.equal(await noControl.getByRole('button', { name: 'Start AI chat on this window' }).count(), 0);
	});

	it('a narrow header trades the switcher for the menu button and hides the owner', async () => {
		const page = await surface(Q, {}, 460);
		assert.equal(await page.getByRole('group', { name: 'Mode' }).isVisible(), false);
		assert.equal(await page.getByRole('button', { name: 'Mode menu' }).isVisible(), true);
		assert.equal(await page.locator('.owner').isVisible(), false);
		// The menu button opens a native menu of the modes; its choice runs here.
		await page.evaluate(() => {
			let rid = 0;
			window.__menus = [];
			window.__tavixMock.reply('plugin:menu|new', (a) => {
				window.__menus.push(a);
				return { rid: ++rid, id: a.options.id ?? null };
			});
			window.__tavixMock.reply('plugin:menu|popup', () => 'remote-window-draw');
			window.__tavixMock.reply('plugin:resources|close', () => null);
		});
		await page.getByRole('button', { name: 'Mode menu' }).click();
		await waitForCall(page, 'compositor_set_draw_active');
		const items = await page.evaluate(() => window.__menus.filter((m) => m.kind === 'Check').map((m) => [m.options.id, m.options.text, m.options.checked, m.options.enabled]));
		assert.deepEqual(items, [
			['remote-window-view', 'View shared window', true, true],
			['remote-window-control', 'Request remote control', false, true],
			['remote-window-draw', 'Draw on shared window', false, true]
		]);
		const [popup] = await calls(page, 'plugin:menu|popup');
		assert.equal(popup.rid, 4);
		assert.ok(Number.isFinite(popup.at.x) && Number.isFinite(popup.at.y), JSON.stringify(popup));
		// Every menu resource is released again.
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:resources|close').length === 4);
		await page.locator('header[data-identity]').waitFor();
		assert.equal(await page.evaluate(() => document.querySelector('.highlight').parentElement.style.getPropertyValue('--mode-index')), '2');
	});

	it('resizes from the north edge with deltas from the start frame', async () => {
		const page = await surface(Q, { compositor_begin_resize: { x: 100, y: 100, width: 800, height: 644 }, compositor_resize_window: null }, 900);
		const box = await page.locator('.resize.n').boundingBox();
		await page.mouse.move(box.x + 100, box.y + 2);
		await page.mouse.down();
		await waitForCall(page, 'compositor_begin_resize');
		await page.mouse.move(box.x + 100, box.y - 30 + 2, { steps: 5 });
		await page.mouse.up();
		await page.waitForFunction(() => window.__tavixMock.callsOf('compositor_resize_window').some((a) => a.finalize));
		const resizes = await calls(page, 'compositor_resize_window');
		const last = resizes.at(-1);
		assert.deepEqual(last, {
			windowId: 7,
			ownerIdentity: 'ann',
			direction: 'North',
			startX: 100,
			startY: 100,
			startWidth: 800,
			startHeight: 644,
			deltaX: 0,
			deltaY: -30,
			finalize: true
		});
		assert.equal(resizes.filter((a) => a.finalize).length, 1);
	});
});

describe('share border and share notice', () => {
	it('the border takes its geometry from the query and replays its reveal on request', async () => {
		const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
		const page = await openPage(context, `${server.origin}/share-border.html?color=%236e8bff&borderTop=44&windowWidth=800&windowHeight=abc&animate=1`, {
			bridge: { label: 'share-border-1' }
		});
		await waitForRoute(page, '/share-border');
		const box = await page.locator('.box').boundingBox();
		assert.deepEqual([box.y, box.width, box.height], [44, 800, 700]);
		await page.waitForFunction(() => document.querySelector('path')?.classList.contains('active'));
		assert.equal(await page.locator('path').evaluate((p) => getComputedStyle(p).stroke), 'rgb(110, 139, 255)');
		assert.match(await page.locator('path').getAttribute('d'), /^M 10 2 L 790 2 A 8 8 0 0 1 798 10 /);
		await page.evaluate(() => window.dispatchEvent(new Event('tavix-share-border-reveal')));
		await page.waitForFunction(() => document.querySelector('path')?.classList.contains('active'));
		assert.deepEqual(page.errors, []);

		// Under reduced motion the outline is there at once, undashed.
		const still = await browser.newContext({ viewport: { width: 900, height: 700 }, reducedMotion: 'reduce' });
		const calm = await openPage(still, `${server.origin}/share-border.html?animate=1`, { bridge: { label: 'share-border-2' } });
		await waitForRoute(calm, '/share-border');
		await calm.waitForFunction(() => document.querySelector('path')?.getAttribute('d')?.startsWith('M 10 2 L 890 2'));
		const look = await calm.locator('path').evaluate((p) => [p.classList.contains('hidden'), getComputedStyle(p).strokeDasharray]);
		assert.deepEqual(look, [false, 'none']);
	});

	it('the notice names the sharer, reports its height, and brings the window forward', async () => {
		const context = await browser.newContext({ viewport: { width: 420, height: 120 } });
		const page = await openPage(context, `${server.origin}/share-notice.html`, { bridge: { label: 'share-notice', replies: { compositor_activate_window: null } } });
		await waitForRoute(page, '/share-notice');
		await page.waitForFunction(() => window.__tavixMock.callsOf('plugin:event|listen').length > 0);
		await emit(page, 'remote-share-started', { ownerDisplayName: '  ', windowId: 7, ownerIdentity: 'ann' });
		await page.getByText('Someone is sharing a window').waitFor();
		const [present] = await waitForCall(page, 'share_notice_present');
		assert.ok(Number.isInteger(present.height) && present.height > 0, JSON.stringify(present));
		await page.getByRole('button', { name: 'Bring to foreground' }).click();
		assert.deepEqual(await waitForCall(page, 'compositor_activate_window'), [{ windowId: 7, ownerIdentity: 'ann' }]);
		await page.getByText('Someone is sharing a window').waitFor({ state: 'detached' });
		assert.equal((await calls(page, 'share_notice_dismiss')).length, 1);
		assert.deepEqual(page.errors, []);
	});
});
