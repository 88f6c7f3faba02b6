// The meeting page's plug-ins against a mock core: the host boots on the
// shell's version, loads the enabled built-ins into sandboxed frames,
// advertises them once connected, and floats another participant's reaction
// from the room's plug-in data over the meeting view.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForRoute } from './harness.mjs';

const ROOM = 'room-8535e993a1b76ed8a9ee59b265f53dfc';
const SESSION_KEY = 'tavix:onboarding-session:v1';
const ENABLED_KEY = 'tavix.plugins.enabled.v1';
const record = { id: '1-0', name: ROOM, accessCode: 'abc-defg-hjk', displayName: 'Weekly sync', createdAtMs: 1, open: true };
const ann = { identity: 'p-ann', name: 'Ann Lee', isLocal: true, speaking: false, micMuted: true, paletteIndex: 0 };
const bob = { identity: 'p-bob', name: 'Bob Stone', isLocal: false, speaking: false, micMuted: false, paletteIndex: 1 };
const replies = {
	frontend_ready: null,
	current_room: null,
	join_room_command: record,
	room_presence: [ann, bob],
	leave_room_command: null,
	get_menubar_state: { micMuted: true },
	shared_window_ids: [],
	remote_control_allowed: true,
	'plugin:app|version': '0.9.38',
	plugin_list_installed: { plugins: {} },
	plugin_state_snapshot: [{ identity: 'p-bob', plugins: { 'tavix.reactions': { v: '1.0.0', src: 'builtin' } } }],
	plugin_set_state: null,
	plugin_publish_data: null,
	plugin_host_log: null,
	chat_publish: null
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

async function meeting(storage = {}) {
	const context = await browser.newContext({ viewport: { width: 840, height: 560 } });
	const page = await openPage(context, `${server.origin}/meeting/${ROOM}`, {
		bridge: { label: 'main', replies },
		localStorage: { [SESSION_KEY]: JSON.stringify({ onboardingComplete: true, name: 'Ann Lee', identity: 'plum', participantId: 'p-ann' }), ...storage }
	});
	await waitForRoute(page, '/meeting', 'the meeting page');
	await page.waitForSelector('[data-route="/meeting"][data-phase="connected"]', { timeout: 20000 });
	page.done = () => context.close();
	return page;
}

const bootLine = (page) =>
	page.waitForFunction(() => window.__tavixMock.callsOf('plugin_host_log').find((c) => c.line.startsWith('host booted')), undefined, { timeout: 20000 }).then((h) => h.jsonValue());

describe('meeting page plug-ins', () => {
	it('loads the built-ins, advertises them, and floats a reaction from the room with the sender the room names', async () => {
		const page = await meeting();
		try {
			assert.deepEqual(await bootLine(page), { level: 'info', line: 'host booted (Tavix 0.9.38); loaded plugins: tavix.reactions, tavix.timer' });
			assert.equal(await page.locator('iframe.tavix-plugin-logic[sandbox="allow-scripts"]').count(), 2);
			const fx = page.frameLocator('iframe.tavix-plugin-surface-overlay');
			await fx.locator('.layer').waitFor({ state: 'attached' });
			await page.waitForFunction(() => window.__tavixMock.callsOf('plugin_set_state').length >= 2, undefined, { timeout: 20000 });
			const adverts = await calls(page, 'plugin_set_state');
			assert.deepEqual(
				adverts
					.filter((a) => a.entry)
					.sort((a, b) => a.pluginId.localeCompare(b.pluginId))
					.slice(0, 2),
				[
					{ pluginId: 'tavix.reactions', entry: { v: '1.0.0', src: 'builtin' } },
					{ pluginId: 'tavix.timer', entry: { v: '1.0.0', src: 'builtin' } }
				]
			);
			const payload = Buffer.from(JSON.stringify({ e: '🔥', t: 1 })).toString('base64');
			await page.evaluate(
				(p) =>
					window.__tavixMock.emit('plugin-data', {
						topic: 'plugin/tavix.reactions/emoji',
						pluginId: 'tavix.reactions',
						sub: 'emoji',
						senderIdentity: 'p-bob',
						senderName: 'Bob Stone',
						payloadBase64: p
					}),
				payload
			);
			await fx.locator('.r').waitFor();
			assert.equal(await fx.locator('.r .e').textContent(), '🔥');
			assert.equal(await fx.locator('.r .n').textContent(), 'Bob');
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('opens the Reactions picker from its control bar button and sends the pick lossy to the room', async () => {
		const page = await meeting();
		try {
			await bootLine(page);
			const button = page.getByRole('button', { name: 'React (Reactions · built-in plugin)' });
			await button.click();
			const dialog = page.getByRole('dialog', { name: 'Reactions' });
			await dialog.waitFor();
			const picker = page.frameLocator('iframe.tavix-plugin-surface-popover');
			await picker.getByRole('button', { name: 'React with 👏' }).click();
			const fx = page.frameLocator('iframe.tavix-plugin-surface-overlay');
			await fx.locator('.r').waitFor();
			assert.equal(await fx.locator('.r .n').textContent(), 'Ann');
			await page.waitForFunction(() => window.__tavixMock.callsOf('plugin_publish_data').length === 1, undefined, { timeout: 20000 });
			const [sent] = await calls(page, 'plugin_publish_data');
			assert.equal(sent.pluginId, 'tavix.reactions');
			assert.equal(sent.sub, 'emoji');
			assert.equal(sent.reliable, false);
			assert.equal(JSON.parse(Buffer.from(sent.payloadBase64, 'base64').toString()).e, '👏');
			// The button toggles its popover.
			await button.click();
			await dialog.waitFor({ state: 'detached' });
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it("shows another client's plug-in post as a notice, asks the room for history, and answers one requester once a second", async () => {
		const page = await meeting();
		try {
			await page.waitForFunction(() => window.__tavixMock.callsOf('chat_publish').length >= 1, undefined, { timeout: 20000 });
			const [request] = await calls(page, 'chat_publish');
			assert.deepEqual(JSON.parse(Buffer.from(request.payloadBase64, 'base64').toString()), { v: 1, type: 'history-req' });
			assert.equal(request.destinationIdentities, undefined);
			const packet = (v) => Buffer.from(JSON.stringify(v)).toString('base64');
			const post = { v: 1, type: 'post', id: 'a1b2c3d4e5f6a7b8', text: '⏱ Timer started: tea, 5 s', t: 1, via: { id: 'tavix.timer', name: 'Timer' } };
			await page.waitForFunction(() => window.__tavixMock.listening.has('chat-data'));
			await page.evaluate((p) => window.__tavixMock.emit('chat-data', { senderIdentity: 'p-bob', senderName: 'Bob Stone', payloadBase64: p }), packet(post));
			await page.locator('[data-notice="chat"]').getByText('Timer (Bob Stone): ⏱ Timer started: tea, 5 s').waitFor();
			const before = (await calls(page, 'chat_publish')).length;
			for (let i = 0; i < 5; i++)
				await page.evaluate((p) => window.__tavixMock.emit('chat-data', { senderIdentity: 'p-cy', senderName: 'Cy', payloadBase64: p }), packet({ v: 1, type: 'history-req' }));
			await page.waitForFunction((n) => window.__tavixMock.callsOf('chat_publish').length > n, before, { timeout: 10000 });
			await page.waitForTimeout(300);
			const replies = (await calls(page, 'chat_publish')).slice(before);
			assert.deepEqual(
				replies.map((r) => [r.destinationIdentities, JSON.parse(Buffer.from(r.payloadBase64, 'base64').toString()).type]),
				[[['p-cy'], 'history-posts']]
			);
		} finally {
			await page.done();
		}
	});

	it('loads no plug-in switched off on this device', async () => {
		const page = await meeting({ [ENABLED_KEY]: JSON.stringify({ 'tavix.timer': false }) });
		try {
			assert.deepEqual(await bootLine(page), { level: 'info', line: 'host booted (Tavix 0.9.38); loaded plugins: tavix.reactions' });
		} finally {
			await page.done();
		}
	});
});
