import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, startServer, waitForRoute } from './harness.mjs';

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

async function overlay(query, label) {
	await context?.close();
	context = await browser.newContext({ viewport: { width: 800, height: 600 } });
	await context.clock.install();
	const page = await openPage(context, `${server.origin}/compositor/pointer.html?${query}`, { bridge: { label } });
	await waitForRoute(page, '/compositor/pointer');
	// Polled from here: the page's own timers stand still under the fake clock.
	for (let i = 0; i < 600 && !(await page.evaluate(() => typeof window.__tavixTelepointer === 'function')); i++) await new Promise((r) => setTimeout(r, 50));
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
