// The remote window's control page against a mock core, driven by real input:
// the drafts it sends for pointer, wheel, keys and composed text, the
// primary modifier held back until its release or a clipboard shortcut
// consumes it, the letterboxed mapping, the grant token and banner from the
// host's statuses, and strokes and annotations while drawing.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForRoute } from './harness.mjs';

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

const LABEL = 'tavix-control-ann-7';

async function control({
	query = 'windowId=7&owner=ann&sourceWidth=0&sourceHeight=0',
	active = true,
	width = 1000,
	height = 1000,
	clock = false,
	session = null,
	replies = {}
} = {}) {
	const context = await browser.newContext({ viewport: { width, height } });
	if (clock) await context.clock.install();
	if (active) await context.addInitScript(() => (window.__tavixPendingRemoteControlActive = true));
	const page = await openPage(context, `${server.origin}/compositor/control.html?${query}`, {
		bridge: { label: LABEL, replies: { remote_control_send: null, remote_clipboard_copy: null, remote_clipboard_paste: null, draw_send: null, ...replies } },
		localStorage: session ? { 'tavix:onboarding-session:v1': JSON.stringify(session) } : undefined
	});
	await waitForRoute(page, '/compositor/control');
	for (let i = 0; i < 600 && !(await page.evaluate(() => typeof window.__tavixDrawSetActive === 'function')); i++) await new Promise((r) => setTimeout(r, 50));
	return page;
}

const drafts = async (page) => (await calls(page, 'remote_control_send')).map((a) => a.draft);
const keys = async (page) => (await drafts(page)).filter((d) => d.kind === 'key').map((d) => `${d.action} ${d.key}`);
// Two animation frames: whatever a frame coalesced has been handed over.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
// Stops the page's clock, so that only runFor moves its timers and frames.
const pauseClock = async (page) => {
	const now = (await page.evaluate(() => Date.now())) + 1000;
	await page.clock.pauseAt(now);
	return now;
};
// Drafts leave one after another as each send settles: wait for the n-th.
const sentAtLeast = (page, n) => page.waitForFunction((k) => window.__tavixMock.callsOf('remote_control_send').length >= k, n, { timeout: 20000 });
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__tavixMock.emit(n, p), [name, payload]);

describe('remote window control page', () => {
	it('starts in control mode from the pending flag and sends a click as down and up at the mapped point, in seq order', async () => {
		const page = await control();
		assert.equal(await page.locator('main').getAttribute('data-controlling'), 'true');
		await page.mouse.move(250, 750);
		await page.mouse.down();
		await page.mouse.up();
		await frames(page);
		await page.waitForFunction(() => window.__tavixMock.callsOf('remote_control_send').some((a) => a.draft.action === 'up'));
		const sent = await drafts(page);
		const down = sent.find((d) => d.action === 'down');
		const up = sent.find((d) => d.action === 'up');
		assert.deepEqual(
			{ ...down, sentAtMs: 0 },
			{
				kind: 'pointer',
				action: 'down',
				windowId: 7,
				targetOwnerId: 'ann',
				seq: down.seq,
				x: 0.25,
				y: 0.75,
				button: 0,
				buttons: 1,
				clickCount: 1,
				modifiers: { alt: false, ctrl: false, meta: false, shift: false },
				sentAtMs: 0
			}
		);
		assert.equal('grantToken' in down, false, 'no token before the host granted one');
		assert.ok(Number.isSafeInteger(down.sentAtMs) && down.sentAtMs > 0);
		assert.equal(up.buttons, 0);
		assert.equal(up.clickCount, 1);
		const seqs = sent.map((d) => d.seq);
		assert.deepEqual(
			seqs,
			[...seqs].sort((a, b) => a - b)
		);
		assert.equal(new Set(seqs).size, seqs.length);
		// Pressing the primary button asks the core to raise the window.
		assert.deepEqual(await calls(page, 'compositor_raise_window_for_click'), [{ windowId: 7, ownerIdentity: 'ann', keyControlChild: true }]);
		assert.deepEqual(page.errors, []);
	});

	it('coalesces moves to one draft per frame without repeats and maps through the letterbox', async () => {
		const page = await control({ query: 'windowId=7&owner=ann&sourceWidth=1920&sourceHeight=1080' });
		// 1920 x 1080 over 1000 x 1000: content 1000 x 562.5 from y 218.75.
		await page.evaluate(() => {
			const s = document.querySelector('.surface');
			for (const y of [0, 100, 500]) s.dispatchEvent(new PointerEvent('pointermove', { clientX: 500, clientY: y, bubbles: true, pointerId: 1 }));
		});
		await frames(page);
		await page.evaluate(() => {
			const s = document.querySelector('.surface');
			s.dispatchEvent(new PointerEvent('pointermove', { clientX: 500, clientY: 500, bubbles: true, pointerId: 1 }));
		});
		await frames(page);
		await sentAtLeast(page, 1);
		const moves = (await drafts(page)).filter((d) => d.action === 'move');
		assert.equal(moves.length, 1, 'three moves in a frame are one; an unchanged one is none');
		assert.equal(moves[0].x, 0.5);
		assert.equal(moves[0].y, 0.5);
		await page.evaluate(() => document.querySelector('.surface').dispatchEvent(new PointerEvent('pointermove', { clientX: 500, clientY: 10, bubbles: true, pointerId: 1 })));
		await sentAtLeast(page, 2);
		assert.equal((await drafts(page)).filter((d) => d.action === 'move').pop().y, 0, 'above the content clamps to 0');
	});

	it('sends two wheel turns of a frame as one with summed deltas, and flushes pixels before lines', async () => {
		const page = await control();
		await page.evaluate(() => {
			const s = document.querySelector('.surface');
			const wheel = (dy, mode) => s.dispatchEvent(new WheelEvent('wheel', { clientX: 100, clientY: 100, deltaY: dy, deltaMode: mode, bubbles: true, cancelable: true }));
			wheel(10, 0);
			wheel(15, 0);
			wheel(3, 1);
		});
		await sentAtLeast(page, 2);
		const wheels = (await drafts(page)).filter((d) => d.kind === 'wheel');
		assert.deepEqual(
			wheels.map((w) => [w.deltaY, w.deltaMode]),
			[
				[25, 0],
				[3, 1]
			]
		);
		assert.equal(wheels[0].x, 0.1);
	});

	it('holds Control back: alone it goes down and up at the release; with C or V it is a clipboard command and no key at all', async () => {
		const page = await control();
		await page.locator('.surface').focus();
		await page.keyboard.down('Control');
		await frames(page);
		assert.deepEqual(await keys(page), [], 'nothing at the press');
		await page.keyboard.up('Control');
		await sentAtLeast(page, 2);
		assert.deepEqual(await keys(page), ['down Control', 'up Control']);

		await page.keyboard.down('Control');
		await page.keyboard.down('c');
		// Auto-repeat of the held shortcut sends nothing more.
		await page.evaluate(() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'c', code: 'KeyC', ctrlKey: true, repeat: true, bubbles: true })));
		await page.keyboard.up('c');
		await page.keyboard.up('Control');
		await page.keyboard.down('Control');
		await page.keyboard.press('v');
		await page.keyboard.up('Control');
		await frames(page);
		assert.deepEqual(await calls(page, 'remote_clipboard_copy'), [{ windowId: 7, ownerIdentity: 'ann', grantToken: null }]);
		assert.equal((await calls(page, 'remote_clipboard_paste')).length, 1);
		assert.deepEqual(await keys(page), ['down Control', 'up Control'], 'the shortcuts sent no key drafts');

		// Control+Shift+C is no shortcut: every key goes.
		await page.keyboard.down('Control');
		await page.keyboard.down('Shift');
		await page.keyboard.press('C');
		await page.keyboard.up('Shift');
		await page.keyboard.up('Control');
		await sentAtLeast(page, 8);
		assert.deepEqual((await keys(page)).slice(2), ['down Control', 'down Shift', 'down C', 'up C', 'up Shift', 'up Control']);
		assert.equal((await calls(page, 'remote_clipboard_copy')).length, 1);
		const shiftC = (await drafts(page)).find((d) => d.key === 'C');
		assert.deepEqual(shiftC.modifiers, { alt: false, ctrl: true, meta: false, shift: true });
		assert.equal(shiftC.code, 'KeyC');
	});

	it('sends what an input method composes as one text draft, and nothing for keys inside it or an empty composition', async () => {
		const page = await control();
		await page.locator('.surface').focus();
		const cdp = await page.context().newCDPSession(page);
		await cdp.send('Input.imeSetComposition', { text: 'grüß 🎉', selectionStart: 6, selectionEnd: 6 });
		await cdp.send('Input.insertText', { text: 'grüß 🎉' });
		await sentAtLeast(page, 1);
		await page.evaluate(() => {
			window.dispatchEvent(new CompositionEvent('compositionstart', { data: '' }));
			// Keys inside the composition are the composer's.
			window.dispatchEvent(new KeyboardEvent('keydown', { key: 'g', code: 'KeyG', bubbles: true }));
			window.dispatchEvent(new CompositionEvent('compositionend', { data: '' }));
		});
		await frames(page);
		const sent = await drafts(page);
		assert.deepEqual(
			sent.map((d) => [d.kind, d.text]),
			[['text', 'grüß 🎉']]
		);
		assert.deepEqual(sent[0].modifiers, { alt: false, ctrl: false, meta: false, shift: false });
		// What was composed does not stay in the surface.
		await page.waitForFunction(() => document.querySelector('.surface').textContent === '');
	});

	it('takes the grant token from active, shows other statuses as text for 3 s, and drops the token on stopped', async () => {
		const page = await control({ clock: true });
		await emit(page, 'remote-control-status', { windowId: 8, ownerIdentity: 'ann', status: 'active', grantToken: 'not-ours' });
		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'bo', status: 'active', grantToken: 'not-ours' });
		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'ann', status: 'active', grantToken: 'tok-1' });
		await page.keyboard.press('a');
		await page.clock.runFor(50);
		assert.deepEqual(
			(await drafts(page)).map((d) => d.grantToken),
			['tok-1', 'tok-1']
		);

		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'ann', status: 'requestFailed', message: '<b>Remote input was not accepted.</b>' });
		const banner = page.locator('.banner');
		await banner.waitFor();
		assert.equal(await banner.locator('.detail').textContent(), '<b>Remote input was not accepted.</b>');
		assert.equal(await banner.locator('b').count(), 0);
		assert.equal(await banner.getAttribute('aria-label'), 'Input ignored: <b>Remote input was not accepted.</b>');
		assert.match(await banner.getAttribute('class'), /warning/);
		await page.clock.runFor(3100);
		assert.equal(await banner.count(), 0);

		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'ann', status: 'awaitingConsent' });
		await page.locator('.banner[data-status="awaitingConsent"]').waitFor();
		assert.doesNotMatch(await page.locator('.banner').getAttribute('class'), /warning/);
		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'ann', status: 'stopped' });
		await page.locator('.banner').waitFor({ state: 'detached' });
		await page.keyboard.press('b');
		await page.clock.runFor(50);
		assert.equal('grantToken' in (await drafts(page)).pop(), false);
	});

	it('sends nothing while not controlling, and switching off drops the token and what was pending', async () => {
		const page = await control({ active: false });
		assert.equal(await page.locator('main').getAttribute('data-controlling'), 'false');
		await page.mouse.click(100, 100);
		await page.keyboard.press('a');
		await frames(page);
		assert.deepEqual(await drafts(page), []);

		await page.evaluate(() => window.__tavixRemoteControlSetActive(true));
		await emit(page, 'remote-control-status', { windowId: 7, ownerIdentity: 'ann', status: 'active', grantToken: 'tok-2' });
		await page.keyboard.down('Control');
		await page.evaluate(() => window.__tavixRemoteControlSetActive(false));
		await page.keyboard.up('Control');
		await page.evaluate(() => window.__tavixRemoteControlSetActive(true));
		await page.keyboard.press('x');
		await sentAtLeast(page, 2);
		await frames(page);
		const sent = await drafts(page);
		assert.deepEqual(
			sent.map((d) => `${d.action} ${d.key}`),
			['down x', 'up x'],
			'the held Control went with the switch'
		);
		assert.equal('grantToken' in sent[0], false);
	});

	it('draws strokes in batches of 128 points before their end', async () => {
		const page = await control({ active: false, width: 2200, height: 600 });
		await page.evaluate(() => window.__tavixDrawSetActive(true));
		assert.equal(await page.locator('main').getAttribute('data-drawing'), 'true');
		await page.evaluate(() => {
			const s = document.querySelector('.surface');
			const at = (type, x, y) => s.dispatchEvent(new PointerEvent(type, { clientX: x, clientY: y, button: 0, buttons: 1, bubbles: true, pointerId: 1 }));
			at('pointerdown', 10, 10);
			// 7 px apart: each one far enough from the last to count.
			for (let i = 1; i <= 300; i++) at('pointermove', 10 + i * 7, 10);
			at('pointerup', 2110, 10);
		});
		const draws = (await calls(page, 'draw_send')).map((a) => a.draft);
		assert.deepEqual(
			draws.map((d) => `${d.type}:${d.points.length}`),
			['begin:1', 'points:128', 'points:128', 'points:44', 'end:1']
		);
		assert.match(draws[0].strokeId, /^7-[0-9a-z]+-[0-9a-z]{6}$/);
		assert.ok(draws.every((d) => d.strokeId === draws[0].strokeId && d.windowId === 7 && d.ownerIdentity === 'ann'));
		assert.deepEqual(await drafts(page), [], 'no control input while drawing');
	});

	it('types an annotation at the last draw point: Backspace edits, Escape drops, the next click commits', async () => {
		const page = await control({ active: false });
		await page.evaluate(() => window.__tavixDrawSetActive(true));
		await page.mouse.click(200, 300);
		await page.keyboard.type('hi');
		await page.keyboard.press('Backspace');
		await page.keyboard.press('Enter');
		assert.equal(await page.locator('.annotation').textContent(), 'h');
		await page.mouse.click(600, 300);
		let texts = (await calls(page, 'draw_send')).map((a) => a.draft).filter((d) => d.type === 'text');
		assert.equal(texts.length, 1);
		assert.equal(texts[0].text, 'h');
		assert.deepEqual(texts[0].points, [{ x: 0.2, y: 0.3 }]);

		await page.keyboard.type('gone');
		await page.keyboard.press('Escape');
		await page.mouse.click(100, 100);
		// Switching control on commits what is typed and leaves drawing.
		await page.keyboard.type('kept');
		await page.evaluate(() => window.__tavixRemoteControlSetActive(true));
		texts = (await calls(page, 'draw_send')).map((a) => a.draft).filter((d) => d.type === 'text');
		assert.deepEqual(
			texts.map((d) => d.text),
			['h', 'kept']
		);
		assert.equal(await page.locator('main').getAttribute('data-drawing'), 'false');
		assert.deepEqual(page.errors, []);
	});
	it('echoes sent input only when the session asks: ripples that fade, key flashes, and the typed text at the last press until 2 s after the last key', async () => {
		const quiet = await control();
		await quiet.mouse.click(300, 400);
		await quiet.keyboard.press('a');
		await sentAtLeast(quiet, 4);
		assert.equal(await quiet.locator('[data-echo-ripple], [data-echo-flash], [data-echo-text]').count(), 0, 'no echo by default');

		const page = await control({ clock: true, session: { localEchoEnabled: true } });
		await pauseClock(page);
		await page.mouse.click(300, 400);
		const ripple = page.locator('[data-echo-ripple]');
		assert.equal(await ripple.count(), 1);
		assert.deepEqual(await ripple.evaluate((e) => [e.style.left, e.style.top, e.getBoundingClientRect().width]), ['300px', '400px', 36]);
		await page.clock.runFor(200);
		assert.equal(await ripple.count(), 0, 'the ripple is gone within 150 ms');

		await page.keyboard.type('ab');
		assert.equal(await page.locator('[data-echo-flash]').count(), 1);
		await page.keyboard.press('Backspace');
		await page.keyboard.type('c');
		// Keys with Control change nothing in the echo, though they are sent.
		await page.keyboard.down('Control');
		await page.keyboard.down('Shift');
		await page.keyboard.press('X');
		await page.keyboard.up('Shift');
		await page.keyboard.up('Control');
		const text = page.locator('[data-echo-text]');
		assert.equal(await text.locator('.echo-typed').textContent(), 'ac');
		assert.equal(await text.locator('.echo-badge').textContent(), 'sent, unconfirmed');
		assert.deepEqual(await text.evaluate((e) => [e.style.left, e.style.top]), ['300px', '400px'], 'at the last press');
		await page.clock.runFor(1900);
		assert.equal(await text.count(), 1);
		await page.keyboard.press('d');
		await page.clock.runFor(1900);
		assert.equal(await text.locator('.echo-typed').textContent(), 'acd', 'every key restarts the 2 s');
		await page.clock.runFor(200);
		assert.equal(await text.count(), 0);
		await page.clock.runFor(200);
		assert.equal(await page.locator('[data-echo-flash]').count(), 0);

		// Enter empties it; a press at the top edge keeps the text 12 px inside.
		await page.keyboard.type('xy');
		await page.keyboard.press('Enter');
		assert.equal(await text.count(), 0);
		await page.mouse.click(500, 4);
		await page.keyboard.type('e');
		assert.deepEqual(await text.evaluate((e) => [e.style.left, e.style.top]), ['500px', '12px']);

		// One ripple per wheel frame; switching control off clears the echo.
		await page.clock.runFor(200);
		await page.evaluate(() => {
			const s = document.querySelector('.surface');
			for (const dy of [5, 5, 5]) s.dispatchEvent(new WheelEvent('wheel', { clientX: 500, clientY: 500, deltaY: dy, bubbles: true, cancelable: true }));
		});
		assert.equal(await page.locator('[data-echo-ripple]').count(), 1);
		await page.evaluate(() => window.__tavixRemoteControlSetActive(false));
		assert.equal(await page.locator('[data-echo-ripple], [data-echo-text]').count(), 0);
		assert.deepEqual(page.errors, []);
	});

	it('shows the statistics panel on the toggle: both sources fetched at once and every second, the rows formatted, a failure said, closing stops the polling', async () => {
		const page = await control({
			clock: true,
			replies: {
				get_network_snapshot: {
					tracks: [
						{ direction: 'recv', kind: 'video', ownerIdentity: 'ann', windowId: 8, rawTrackName: 'other window' },
						{
							direction: 'recv',
							kind: 'video',
							ownerIdentity: 'ann',
							windowId: 7,
							rawTrackName: 'tavix-window-7',
							fps: 29.54,
							width: 1280,
							height: 720,
							actualKbps: 2499.6,
							packetsLost: 3,
							framesDecoded: 41,
							framesDropped: 1,
							jitterBufferMs: 12.34,
							glassToGlassEstimateMs: 80.04,
							streamState: 'active'
						}
					]
				}
			}
		});
		const now = await pauseClock(page);
		await page.evaluate(
			(n) =>
				window.__tavixMock.reply('compositor_window_debug_stats', () => ({
					windowId: 7,
					ownerIdentity: 'ann',
					ownerDisplayName: 'Ann Lee',
					sourceTitle: '',
					sourcePixelWidth: 1280,
					sourcePixelHeight: 0,
					displayPixelWidth: 1280,
					displayPixelHeight: 720,
					receiverScale: 1.5,
					framesReceived: 42,
					framesDisplayEnqueued: 40,
					lastFrameReceivedMs: n - 250,
					lastDisplayEnqueuedMs: n - 5000
				})),
			now
		);
		assert.equal(await page.getByRole('dialog').count(), 0);
		await page.evaluate(() => window.__tavixDebugToggle());
		await page.clock.runFor(1);
		const dialog = page.getByRole('dialog', { name: 'Remote window debug stats' });
		await dialog.locator('dd').first().waitFor();
		assert.equal(await dialog.getByRole('heading').textContent(), 'Debug');
		const rows = await dialog.evaluate((d) =>
			Object.fromEntries([...d.querySelectorAll('dt')].map((dt) => [dt.textContent.trim(), dt.nextElementSibling.childNodes[0].textContent.trim()]))
		);
		assert.deepEqual(rows, {
			'Shared by': 'Ann Lee (ann)',
			Source: 'Shared window',
			'Window ID': '7',
			Track: 'tavix-window-7',
			'FPS received': '29.5',
			Resolution: '1280x720',
			'Source pixels': 'n/a',
			'Display request': '1280 x 720 @ 1.50x',
			Decoder: 'n/a',
			'Bitrate recv': '2500 kbps',
			'Packet loss': '3 cumulative',
			Frames: '42 pushed / 41 decoded / 1 dropped',
			'Frames enqueued': '40 display layer',
			'Jitter buffer': '12.3 ms cumulative avg',
			'G2G latency': '80.0 ms estimate',
			'Last frame': rows['Last frame'],
			'Last enqueued': '5.0 s ago',
			Stream: 'active'
		});
		assert.match(rows['Last frame'], /^25\d ms ago$/);
		assert.deepEqual(await dialog.locator('dd.stale').evaluateAll((d) => d.map((e) => e.previousElementSibling.textContent)), ['Last enqueued']);
		assert.match(await dialog.locator('dd small').textContent(), /RTT\/2/);

		const fetched = async () => [(await calls(page, 'compositor_window_debug_stats')).length, (await calls(page, 'get_network_snapshot')).length];
		assert.deepEqual(await fetched(), [1, 1]);
		assert.deepEqual((await calls(page, 'compositor_window_debug_stats'))[0], { windowId: 7, ownerIdentity: 'ann' });
		await page.clock.runFor(2000);
		assert.deepEqual(await fetched(), [3, 3]);

		// Keys and presses inside the panel stay there.
		await dialog.getByRole('button', { name: 'Close debug panel' }).focus();
		await page.keyboard.press('q');
		await dialog.dispatchEvent('pointerdown', { button: 0, clientX: 900, clientY: 40, pointerId: 1 });
		await page.clock.runFor(50);
		assert.deepEqual(await drafts(page), []);

		await page.evaluate(() =>
			window.__tavixMock.reply('get_network_snapshot', () => {
				throw 'gone';
			})
		);
		await page.clock.runFor(1000);
		await dialog.getByText('Debug stats unavailable').waitFor();

		await dialog.getByRole('button', { name: 'Close debug panel' }).click();
		assert.equal(await page.getByRole('dialog').count(), 0);
		const before = await fetched();
		await page.clock.runFor(3000);
		assert.deepEqual(await fetched(), before, 'no polling once closed');
		assert.deepEqual(page.errors, []);
	});

	it('draws with a pencil cursor in the local participant colour, and the default cursor while controlling', async () => {
		const page = await control({ active: false, session: { identity: 'green' } });
		const cursor = () => page.locator('.surface').evaluate((e) => getComputedStyle(e).cursor);
		await page.evaluate(() => window.__tavixRemoteControlSetActive(true));
		assert.equal(await cursor(), 'default');
		await page.evaluate(() => window.__tavixDrawSetActive(true));
		const pencil = await cursor();
		assert.match(pencil, /^url\("data:image\/svg\+xml,/);
		assert.match(pencil, /5 23, crosshair$/);
		const svg = decodeURIComponent(pencil.slice(pencil.indexOf(',') + 1, pencil.indexOf('")')));
		assert.match(svg, /fill='#7ff0a3'/);
		assert.match(svg, /stroke='#071018'/);
		assert.match(svg, /width='28' height='28'/);
	});
});
