// The network cockpit page, fed with what the core sends: the snapshot and
// journal that the diagnostics tests record as golden files.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const golden = join(here, '../../../tests/diagnostics/cockpit/golden');
const snapshot = JSON.parse(await readFile(join(golden, 'snapshot_two_polls.json'), 'utf8'));
const journal = JSON.parse(await readFile(join(golden, 'journal_two_polls.json'), 'utf8'));

const empty = {
	connected: false,
	roomName: null,
	serverHost: null,
	localIdentity: null,
	reconnectCount: 0,
	quality: [],
	peerRttMs: null,
	history: [],
	tracks: [],
	nativeStartup: [],
	analysis: []
};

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

async function cockpit(replies) {
	const context = await browser.newContext({ viewport: { width: 720, height: 680 } });
	const page = await openPage(context, `${server.origin}/network-cockpit.html`, {
		bridge: { label: 'network-cockpit', replies: { frontend_ready: null, set_cockpit_open: null, ...replies } }
	});
	return page;
}

describe('network cockpit', () => {
	it('opens, shows the recorded snapshot and follows the events', async () => {
		const page = await cockpit({ get_network_snapshot: empty, get_event_journal: journal.slice(0, 1) });
		assert.deepEqual(await waitForCall(page, 'set_cockpit_open'), [{ open: true }]);
		await page.waitForFunction(() => window.__tavixMock.listening.has('network-stats') && window.__tavixMock.listening.has('journal-appended'));
		await page.getByText('not in a meeting').waitFor();

		// A third poll one second later, with a viewer's report of alice's share.
		const third = structuredClone(snapshot);
		const last = third.history[third.history.length - 1];
		third.history.push({ ...last, tMs: last.tMs + 1000, rttMs: 48 });
		third.tracks[0].remoteReceived = { reporterId: 'bob', sentAtMs: last.tMs, receivedAtMs: Date.now() - 900, metrics: { width: 1280, height: 720, fps: 29.5, kbps: 870 } };
		await page.evaluate((s) => window.__tavixMock.emit('network-stats', s), third);
		await page.evaluate((e) => window.__tavixMock.emit('journal-appended', e), journal[1]);

		await page.getByText('connected', { exact: true }).waitFor();
		const text = await page.locator('[role="dialog"]').innerText();
		for (const part of [
			'Design review',
			'sfu.example.test:7880',
			'bob: poor',
			'2s window',
			'Upload bandwidth is capping quality',
			'880 kbps / 2.50 Mbps',
			'Window 42',
			'shared by you',
			'Window 7',
			'bob share',
			'reported by bob',
			'Reduced performance mode: hardware encoder unavailable for window 42 share'
		])
			assert.ok(text.includes(part), `${part} in the page`);
		assert.equal(await page.locator('[data-gauge="system"] .value').innerText(), 'Software encoder');
		const overall = await page.locator('[data-gauge="overall"]').getAttribute('aria-label');
		assert.match(overall, /^Overall: \d+\. (poor|strained|good|perfect)\. (live|est\.)\. Health trend over the sample window\.$/);

		const shot = join(process.env.TAVIX_SCREENSHOT_DIR ?? tmpdir(), 'network-cockpit.png');
		await page.screenshot({ path: shot, fullPage: true });

		// The media filter shows the media line only; the journal reads newest first.
		await page.getByRole('button', { name: 'media' }).click();
		assert.equal(await page.locator('.journal li').count(), 1);
		await page.getByRole('button', { name: 'presence' }).click();
		await page.getByText('No events yet.').waitFor();
		assert.deepEqual(page.errors, []);

		// Leaving the page tells the core to stop sending snapshots.
		await page.evaluate(() => window.__tavixNavigate('/main'));
		await page.waitForFunction(() => window.__tavixMock.callsOf('set_cockpit_open').length === 2);
		assert.deepEqual((await calls(page, 'set_cockpit_open'))[1], { open: false });
		await page.close();
	});

	it('stays on the default snapshot without diagnostics', async () => {
		const page = await cockpit({ get_network_snapshot: { error: 'state not managed: DiagnosticsState' } });
		await waitForCall(page, 'get_network_snapshot');
		await page.getByText('no live data').waitFor();
		assert.equal(await page.locator('[data-gauge="overall"] .detail').innerText(), 'no live backend');
		assert.equal((await calls(page, 'get_event_journal')).length, 0);
		assert.ok(!(await page.evaluate(() => window.__tavixMock.listening.has('network-stats'))));
		await page.getByText('Waiting for enough samples to analyze.').waitFor();
		await page.close();
	});
});
