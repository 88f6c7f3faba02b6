// The relocation page against a mock core: the read-only texts until the
// launch-location class arrives, and the reveal button only for a disk image.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const READ_ONLY = "Tavix is running from a read-only location, so it can't update itself. Move Tavix into your Applications folder, then open it from there.";
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';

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

async function relocate(replies, { latencyMs = 0, userAgent } = {}) {
	const context = await browser.newContext({ viewport: { width: 480, height: 560 }, ...(userAgent ? { userAgent } : {}) });
	return openPage(context, `${server.origin}/relocate.html`, {
		bridge: { label: 'main', latencyMs, replies: { frontend_ready: null, open_applications_folder: { error: 'not applicable on this platform' }, ...replies } }
	});
}

describe('relocation page', () => {
	it('shows the read-only texts without the reveal until the class arrives', async () => {
		const page = await relocate({ launch_location_class: 'disk_image' }, { latencyMs: 1500 });
		await page.getByRole('heading', { name: 'Move Tavix to Applications' }).waitFor();
		assert.ok((await page.locator('main').innerText()).includes(READ_ONLY));
		assert.equal(await page.getByRole('button', { name: /Show Tavix/ }).count(), 0);
		await page.getByRole('button', { name: 'Show Tavix in the file manager' }).waitFor();
		assert.ok((await page.locator('main').innerText()).includes('running from the disk image'));
		const dot = await page.locator('.dot').boundingBox();
		assert.deepEqual([dot.width, dot.height], [8, 8]);
	});

	it('offers the reveal for a disk image only, and a failed button changes nothing', async () => {
		for (const [reply, reveal] of [
			['translocated', false],
			['other', false],
			[{ error: 'no such command' }, false],
			['disk_image', true]
		]) {
			const page = await relocate({ launch_location_class: reply });
			await waitForCall(page, 'launch_location_class');
			await page.waitForTimeout(100);
			assert.equal(await page.getByRole('button', { name: /Show Tavix/ }).count(), reveal ? 1 : 0, `class ${JSON.stringify(reply)}`);
			const before = await page.locator('main').innerText();
			await page.getByRole('button', { name: 'Open Applications' }).click();
			await waitForCall(page, 'open_applications_folder');
			assert.equal(await page.locator('main').innerText(), before);
			await page.context().close();
		}
		const mac = await relocate({ launch_location_class: 'disk_image' }, { userAgent: MAC_UA });
		await mac.getByRole('button', { name: 'Show Tavix in Finder' }).click();
		assert.equal((await calls(mac, 'reveal_running_bundle')).length, 1);
	});
});
