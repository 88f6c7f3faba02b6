import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall, waitForRoute } from './harness.mjs';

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

async function overlay(query, label, replies = {}, latencyMs = 0) {
	await context?.close();
	context = await browser.newContext({ viewport: { width: 800, height: 600 } });
	await context.clock.install();
	const page = await openPage(context, `${server.origin}/compositor/pointer.html?${query}`, { bridge: { label, replies, latencyMs } });
	await waitForRoute(page, '/compositor/pointer');
	// Polled from here: the page's own timers stand still under the fake clock.
	for (let i = 0; i < 600 && !(await page.evaluate(() => typeof window.__tavixTelepointer === 'function')); i++) await new Promise((r) => setTimeout(r, 50));
	// The installed clock still flows with real time; held still, the fades
	// and removals the tests time see only the test's own runFor, however
	// slowly a loaded machine runs the steps between.
	await page.clock.pauseAt(Date.now() + 1000);
	return page;
}

const send = (page, message) => page.evaluate((m) => window.__tavixTelepointer(m), message);
const draw = (page, message) => page.evaluate((m) => window.__tavixDraw(m), message);

describe('pointer overlay over a remote window', () => {
	it('shows the pointers of its window as text, marks them idle and removes them', async () => {
		const page = await overlay('windowId=7&ownerIdentity=ada', 'tavix-pointer-ada-7');
		await send(page, { windowId: 8, userId: 'bob', x: 0.5, y: 0.5, visible: true });
		await send(page, { windowId: 7, userId: 'eve', surfaceOwnerId: 'cy', x: 0.5, y: 0.5, visible: true });
		await send(page, { windowId: 7, userId: 'bob', displayName: '<b>Bob</b>', x: 0.25, y: 0.5, visible: true, paletteIndex: 1 });
		const bob = page.locator('[data-pointer="bob"]');
		await bob.waitFor();
		assert.equal(await page.locator('[data-pointer]').count(), 1);
		assert.equal(await bob.locator('[data-pointer-name]').textContent(), '<b>Bob</b>');
		assert.equal(await page.locator('[data-pointer] b').count(), 0);
		const box = await bob.boundingBox();
		assert.ok(Math.abs(box.x + 4.583 - 200) < 1.5, `tip at ${box.x}`);

		await page.clock.runFor(2750);
		assert.match(await bob.getAttribute('class'), /idle/);
		await page.clock.runFor(5500);
		assert.equal(await page.locator('[data-pointer]').count(), 0);
		assert.deepEqual(page.errors, []);
	});

	it('draws strokes and text, fades them from 10 s and removes them at 10.8 s', async () => {
		const page = await overlay('windowId=7&ownerIdentity=ada', 'tavix-pointer-ada-7');
		const base = { windowId: 7, drawerIdentity: 'bob', ownerIdentity: 'ada' };
		await draw(page, { ...base, type: 'begin', strokeId: 's1', points: [{ x: 0.1, y: 0.1 }] });
		await draw(page, { ...base, type: 'end', strokeId: 's1', points: [{ x: 0.9, y: 0.9 }] });
		await draw(page, { ...base, type: 'text', strokeId: 't1', points: [{ x: 0.8, y: 0.5 }], text: '<i>look</i>' });
		await page.locator('[data-stroke="s1"]').waitFor();
		assert.equal(await page.locator('[data-annotation="t1"]').textContent(), '<i>look</i>');
		await page.clock.runFor(10500);
		const opacity = Number(await page.locator('[data-annotation="t1"]').evaluate((e) => e.style.opacity));
		assert.ok(opacity > 0.2 && opacity < 0.8, `opacity ${opacity}`);
		await page.clock.runFor(500);
		assert.equal(await page.locator('[data-stroke], [data-annotation]').count(), 0);
	});
});

describe('pointer overlay over a shared window', () => {
	it('draws the share border in the given colour and takes input only while drawing', async () => {
		const page = await overlay('windowId=9&surface=sharer&drawToolbar=1&ownerIdentity=ada&shareBorder=1&shareBorderColor=%2300ff00', 'tavix-sharer-pointer-9');
		const border = page.locator('[data-share-border]');
		assert.equal(await border.evaluate((e) => getComputedStyle(e).borderTopColor), 'rgb(0, 255, 0)');
		const main = page.locator('[data-route="/compositor/pointer"]');
		assert.equal(await main.evaluate((e) => getComputedStyle(e).pointerEvents), 'none');
		await page.evaluate(() => window.__tavixDrawSetActive(true));
		assert.equal(await main.evaluate((e) => getComputedStyle(e).pointerEvents), 'auto');
		await page.locator('[data-draw-toolbar]').waitFor();
		await page.evaluate(() => window.__tavixDrawSetActive(false));
		assert.equal(await page.locator('[data-draw-toolbar]').count(), 0);
	});
});

describe('drawing on a shared window', () => {
	const sharer = 'windowId=9&surface=sharer&drawToolbar=1&ownerIdentity=ada';
	const drafts = async (page) => (await calls(page, 'draw_send')).map((c) => c.draft);
	async function drawingPage() {
		const page = await overlay(sharer, 'tavix-sharer-pointer-9');
		await page.evaluate(() => window.__tavixDrawSetActive(true));
		await page.locator('[data-drawing="on"]').waitFor();
		return page;
	}

	it('sends a stroke as begin, points batched every 50 ms in drafts of at most 128, and end', async () => {
		const page = await drawingPage();
		await page.mouse.move(100, 100);
		await page.mouse.down();
		// 300 moves 8 px apart inside one 50 ms batch, and two under 6 px that are dropped.
		await page.evaluate(() => {
			const main = document.querySelector('[data-route="/compositor/pointer"]');
			const at = (x, y) => main.dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: y, pointerId: 1, bubbles: true }));
			for (let i = 1; i <= 300; i++) at(100 + ((i * 8) % 600), 100 + Math.floor((i * 8) / 600) * 8);
			at(103, 100 + Math.floor(2400 / 600) * 8);
		});
		await page.clock.runFor(60);
		await page.mouse.up();
		await page.clock.runFor(10);
		const sent = await drafts(page);
		assert.deepEqual(
			sent.map((d) => [d.type, d.points.length]),
			[
				['begin', 1],
				['points', 128],
				['points', 128],
				['points', 44],
				['end', 1]
			]
		);
		assert.ok(sent.every((d) => d.windowId === 9 && d.ownerIdentity === 'ada' && d.strokeId === sent[0].strokeId));
		assert.match(sent[0].strokeId, /^9-[0-9a-z]+-[0-9a-z]{6}$/);
		assert.deepEqual(
			sent.map((d) => d.seq),
			[1, 2, 3, 4, 5]
		);
		assert.deepEqual(sent[0].points[0], { x: 100 / 800, y: 100 / 600 });
		assert.ok(sent.flatMap((d) => d.points).every((p) => p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1));
	});

	it('commits typed text at the last point on the next press, a 6 px move or drawing off; Escape drops it', async () => {
		const page = await drawingPage();
		const typed = async () => (await drafts(page)).filter((d) => d.type === 'text').map((d) => [d.text, d.points[0]]);
		await page.mouse.click(400, 300);
		await page.keyboard.type('ab');
		await page.keyboard.press('Backspace');
		assert.equal(await page.locator('[data-pending-annotation]').textContent(), 'a');
		await page.keyboard.press('Enter');
		await page.mouse.move(403, 302);
		assert.deepEqual(await typed(), [], 'a move under 6 px and Enter keep it pending');
		await page.mouse.click(600, 300);
		assert.deepEqual(await typed(), [['a', { x: 0.5, y: 0.5 }]]);

		await page.keyboard.type('gone');
		await page.keyboard.press('Escape');
		assert.equal(await page.locator('[data-pending-annotation]').count(), 0);
		await page.keyboard.type('<b>hi</b>');
		await page.mouse.move(620, 300);
		await page.keyboard.type('  ');
		await page.evaluate(() => window.__tavixDrawSetActive(false));
		assert.deepEqual(await typed(), [
			['a', { x: 0.5, y: 0.5 }],
			['<b>hi</b>', { x: 0.75, y: 0.5 }]
		]);
		assert.equal(await page.locator('b').count(), 0);
		assert.deepEqual(page.errors, []);
	});

	it('opened while the sharer already draws, it asks the core and draws with its toolbar', async () => {
		const page = await overlay('windowId=9&surface=sharer&drawToolbar=1&ownerIdentity=ann', 'tavix-sharer-pointer-9', { share_overlay_draw_active: true });
		assert.deepEqual(await waitForCall(page, 'share_overlay_draw_active'), [{ windowId: 9 }]);
		await page.locator('main[data-drawing="on"]').waitFor();
		await page.getByText('Drawing on shared display').waitFor();

		// An answer that comes after the core has told the page gives way.
		const told = await overlay('windowId=9&surface=sharer&drawToolbar=1&ownerIdentity=ann', 'tavix-sharer-pointer-9', { share_overlay_draw_active: true }, 500);
		await told.evaluate(() => window.__tavixDrawSetActive(false));
		await told.clock.runFor(1000);
		assert.equal((await calls(told, 'share_overlay_draw_active')).length, 1);
		assert.equal(await told.evaluate(() => window.__tavixMock.pending()), 0, 'the answer came');
		assert.equal(await told.locator('main').getAttribute('data-drawing'), 'off');
	});

	it('leaves the toolbar to its own clicks and asks the core to stop drawing from it', async () => {
		const page = await drawingPage();
		await page.getByRole('button', { name: 'Stop drawing' }).click();
		const stop = await waitForCall(page, 'share_overlay_set_draw_active');
		assert.deepEqual(stop[0], { windowId: 9, active: false });
		assert.deepEqual(await drafts(page), [], 'a press on the toolbar starts no stroke');
		await page.evaluate(() => window.__tavixDrawSetActive(false));
		await page.mouse.click(200, 200);
		await page.keyboard.type('x');
		assert.deepEqual(await drafts(page), [], 'nothing is drawn while drawing is off');
	});
});
