// The consent panel page against a mock core: the oldest request with its
// countdown and queue count, peer-supplied names shown as text, no button
// focused, two quick Allow clicks giving one answer, and a page loaded anew
// showing what the core still has open.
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

const request = (over = {}) => ({ kind: 'control', windowId: 7, controllerId: 'ctl', controllerName: 'Cleo', windowTitle: 'Terminal', timeoutMs: 30000, ...over });

async function consentPage(open = []) {
	const context = await browser.newContext({ viewport: { width: 380, height: 200 } });
	const page = await openPage(context, `${server.origin}/control-consent.html`, {
		bridge: {
			label: 'control-consent',
			latencyMs: 150,
			replies: { frontend_ready: null, control_consent_present: null, control_consent_dismiss: null, remote_control_answer_consent: true, control_consent_pending: open }
		}
	});
	await waitForRoute(page, '/control-consent');
	return page;
}

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__tavixMock.emit(n, p), [name, payload]);

describe('control consent page', () => {
	it('shows the oldest request as text, counts the others and focuses nothing', async () => {
		const page = await consentPage();
		await emit(page, 'control-consent-requested', request({ controllerName: '<b>Mallory</b>', windowTitle: '<img src=x onerror=alert(1)>' }));
		await emit(page, 'control-consent-requested', request()); // the same request: not queued
		await emit(page, 'control-consent-requested', request({ controllerId: 'b' }));
		await emit(page, 'control-consent-requested', request({ kind: 'fullControlEscalation' }));
		const card = page.getByRole('alertdialog', { name: 'Remote control request' });
		await card.waitFor();
		assert.equal(await page.locator('#consent-title').innerText(), '<b>Mallory</b> wants to control <img src=x onerror=alert(1)>');
		assert.equal(await page.locator('.card img, .card b').count(), 0);
		const detail = await page.locator('#consent-detail').innerText();
		assert.match(detail, /Denies automatically in (30|29)s\. 2 more requests are waiting\.$/);
		assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'BODY');
		const presents = await waitForCall(page, 'control_consent_present');
		assert.ok(presents.at(-1).height > 0);
		assert.deepEqual(page.errors, []);
	});

	it('sends one answer for two quick Allow clicks and moves on to the next request', async () => {
		const page = await consentPage();
		await emit(page, 'control-consent-requested', request());
		await emit(page, 'control-consent-requested', request({ controllerId: 'b', controllerName: 'Bo' }));
		const allow = page.getByRole('button', { name: 'Allow' });
		await allow.waitFor();
		await page.evaluate(() => {
			const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Allow');
			b.click();
			b.click();
		});
		await page.getByText('Bo wants to control Terminal').waitFor();
		const answers = await calls(page, 'remote_control_answer_consent');
		assert.equal(answers.length, 1);
		assert.deepEqual(answers[0], { windowId: 7, controllerId: 'ctl', approve: true });
		// A status for the shown pair settles it; the panel is dismissed.
		await emit(page, 'remote-control-status', { windowId: 7, controllerId: 'b', status: 'denied', reason: 'consentTimedOut' });
		await page.locator('.card').waitFor({ state: 'detached' });
		assert.ok((await calls(page, 'control_consent_dismiss')).length >= 2);
	});

	it('loaded anew (its renderer died), shows the requests still open with the time they have left', async () => {
		const page = await consentPage([request({ timeoutMs: 12000 }), request({ controllerId: 'b', controllerName: 'Bo', timeoutMs: 20000 })]);
		await page.getByText('Cleo wants to control Terminal').waitFor();
		assert.match(await page.locator('#consent-detail').innerText(), /Denies automatically in (12|11)s\. One more request is waiting\.$/);
		// The same request arriving as an event is not queued twice.
		await emit(page, 'control-consent-requested', request());
		await page.getByRole('button', { name: 'Allow' }).click();
		await page.getByText('Bo wants to control Terminal').waitFor();
		assert.deepEqual(await calls(page, 'remote_control_answer_consent'), [{ windowId: 7, controllerId: 'ctl', approve: true }]);
		assert.deepEqual(page.errors, []);
	});
});
