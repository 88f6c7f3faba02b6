import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './harness.mjs';

// The page tests' own guard: a page call that the browser never answers fails
// once its limit is up, under the call's name, instead of holding the file
// until the runner's limit. A never-settling evaluate stands for the browser
// that stopped answering.
let browser;
before(async () => {
	browser = await launchBrowser();
});
after(async () => {
	await browser?.close();
});

describe('page call limit', () => {
	it('fails a call left unanswered past the limit, naming it, and ends the browser', async () => {
		const context = await browser.newContext();
		const page = await context.newPage();
		assert.equal(await page.evaluate(() => 1 + 1), 2);
		// Shortened only now, with nothing else in flight that a loaded machine could slow past it.
		browser.pageCallLimitMs = 2000;
		const started = Date.now();
		await assert.rejects(
			page.evaluate(() => new Promise(() => {})),
			/page\.evaluate had no answer from the browser for \d+ s/
		);
		const took = Date.now() - started;
		assert.ok(took >= 2000 && took < 30000, `failed after ${took} ms`);
		// With the browser gone, whatever the file does next fails too instead of waiting.
		if (browser.isConnected()) await new Promise((ended) => browser.once('disconnected', ended));
		await assert.rejects(browser.newContext());
	});
});
