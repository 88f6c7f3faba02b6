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

async function meeting(storage = {}, { extraReplies = {}, viewport = { width: 840, height: 560 } } = {}) {
	const context = await browser.newContext({ viewport });
	const page = await openPage(context, `${server.origin}/meeting/${ROOM}`, {
		bridge: { label: 'main', replies: { ...replies, ...extraReplies } },
		localStorage: { [SESSION_KEY]: JSON.stringify({ onboardingComplete: true, name: 'Ann Lee', identity: 'plum', participantId: 'p-ann' }), ...storage }
	});
	await waitForRoute(page, '/meeting', 'the meeting page');
	await page.waitForSelector('[data-route="/meeting"][data-phase="connected"]', { timeout: 20000 });
	page.done = () => context.close();
	return page;
}

// An installed plug-in with a button for each icon a plug-in may name, and one
// name no icon has; it patches three badges as it starts.
const icons = ['smile', 'chat', 'link', 'bell', 'plug', 'sparkle', 'timer', 'puzzle', 'rocket'];
const iconsManifest = {
	manifestVersion: 1,
	id: 'acme.icons',
	name: 'Icons',
	version: '1.0.0',
	description: 'A button per icon',
	apiVersion: 1,
	minHostVersion: '0.9.0',
	scope: 'local',
	entry: 'plugin.js',
	permissions: ['ui:toolbar-button'],
	contributes: { toolbarButtons: icons.map((icon, i) => ({ id: `b${i}`, label: icon[0].toUpperCase() + icon.slice(1), icon })) }
};
const iconsEntry = `const definition = { activate(api) {
	api.ui.setButton('b0', { badge: 150 });
	api.ui.setButton('b1', { badge: 0 });
	api.ui.setButton('b2', { badge: 7, label: 'Seven' });
} };
export default globalThis.__tavixRegister ? globalThis.__tavixRegister(definition) : definition;`;
const installedReplies = (manifest, entry) => ({
	plugin_list_installed: {
		plugins: { [manifest.id]: { version: manifest.version, enabled: true, source: 'registry', grantedPermissions: manifest.permissions, installedAtMs: 1 } }
	},
	plugin_read_bundle: JSON.stringify({ manifest, files: { [manifest.entry]: entry } })
});
const withIcons = installedReplies(iconsManifest, iconsEntry);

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

	it('marks each plug-in cell with its plug-in and button, draws the named icons, shows patched badges, and lists collapsed cells under More', async () => {
		const page = await meeting({}, { extraReplies: withIcons, viewport: { width: 1000, height: 600 } });
		try {
			assert.deepEqual(await bootLine(page), { level: 'info', line: 'host booted (Tavix 0.9.38); loaded plugins: tavix.reactions, tavix.timer, acme.icons' });
			const cells = page.locator('.cell.plugin-cell');
			await page.waitForFunction(() => document.querySelectorAll('.plugin-cell').length === 10);
			const seen = await cells.evaluateAll((els) =>
				els.map((el) => {
					const b = el.querySelector('button');
					return [el.dataset.plugin, el.dataset.button, el.querySelector('svg[data-icon]')?.dataset.icon, b.getAttribute('aria-label'), b.getAttribute('aria-haspopup')];
				})
			);
			assert.deepEqual(seen, [
				['tavix.reactions', 'react', 'smile', 'React (Reactions · built-in plugin)', 'dialog'],
				...icons.map((icon, i) => [
					'acme.icons',
					`b${i}`,
					icon === 'rocket' ? 'puzzle' : icon,
					`${i === 2 ? 'Seven' : icon[0].toUpperCase() + icon.slice(1)} (Icons · installed plugin)`,
					null
				])
			]);
			// Eight drawings of their own, and the puzzle for a name without one.
			const drawings = await page.locator('.plugin-cell[data-plugin="acme.icons"] svg').evaluateAll((els) => els.map((e) => e.innerHTML));
			assert.equal(new Set(drawings.slice(0, 8)).size, 8);
			assert.equal(drawings[8], drawings[7]);

			const badge = (id) => page.locator(`.plugin-cell[data-button="${id}"] .badge`);
			await badge('b0').waitFor({ state: 'attached' });
			assert.equal(await badge('b0').textContent(), '99+');
			assert.equal(await badge('b1').count(), 0);
			assert.equal(await badge('b2').textContent(), '7');

			// The cells folded into More are the plug-in items of its menu.
			const collapsed = await page.locator('.plugin-cell.collapsed button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
			assert.ok(collapsed.length > 0 && collapsed.length < 10, `collapsed ${collapsed.length}`);
			await page.getByRole('button', { name: 'More meeting controls' }).click();
			const items = await page
				.getByRole('menu', { name: 'More meeting controls' })
				.getByRole('menuitem')
				.evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')).filter((l) => l?.includes(' plugin)')));
			assert.deepEqual(items, collapsed);
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it("turns a plug-in off from its cell's menu or its popover's caption, for this device", async () => {
		const page = await meeting();
		try {
			await bootLine(page);
			const cell = page.locator('.plugin-cell[data-plugin="tavix.reactions"][data-button="react"]');
			const menu = page.getByRole('menu', { name: 'Reactions · built-in plugin' });
			// Opened by a button near the window's bottom, the menu keeps 8 pixels inside it.
			await cell.locator('button').click({ button: 'right' });
			await menu.waitFor();
			await page.waitForFunction(() => document.activeElement?.textContent === 'Turn off Reactions');
			assert.equal(await page.evaluate(() => document.querySelector('.plugin-menu').style.visibility), 'visible');
			const box = await menu.boundingBox();
			const at = await cell.locator('button').boundingBox();
			assert.ok(box.y + box.height <= 552 && box.y < at.y + at.height / 2, JSON.stringify({ box, at }));
			await page.keyboard.press('Escape');
			await menu.waitFor({ state: 'detached' });
			// A press outside closes it too.
			await cell.locator('button').click({ button: 'right' });
			await menu.waitFor();
			await page.mouse.click(20, 200);
			await menu.waitFor({ state: 'detached' });

			await cell.locator('button').click();
			const caption = page.locator('.tavix-plugin-popover-caption');
			await caption.waitFor();
			await caption.click({ button: 'right' });
			await menu.getByRole('menuitem', { name: 'Turn off Reactions' }).click();
			await cell.waitFor({ state: 'detached' });
			assert.equal(await page.locator('[role="dialog"][aria-label="Reactions"]').count(), 0);
			assert.equal(await page.locator('iframe.tavix-plugin-surface-overlay').count(), 0);
			await page.locator('[data-notice="plugin"]').getByText('Reactions is off. Turn it back on in Settings → Plugins.').waitFor();
			assert.deepEqual(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), ENABLED_KEY)), { 'tavix.reactions': false });
			const lines = (await calls(page, 'plugin_host_log')).map((c) => c.line);
			assert.ok(lines.includes('plugin tavix.reactions turned off from the plugin menu'), lines.join('\n'));
			await page.waitForFunction(() => window.__tavixMock.callsOf('plugin_set_state').some((c) => c.pluginId === 'tavix.reactions' && !c.entry));
			assert.equal(await page.locator('iframe.tavix-plugin-logic').count(), 1);
			assert.deepEqual(page.errors, []);
		} finally {
			await page.done();
		}
	});

	it('skips a plug-in that needs a newer release, but runs it on a build whose version is no release number', async () => {
		const future = { ...iconsManifest, id: 'acme.future', name: 'Future', minHostVersion: '99.0.0', contributes: {}, permissions: [] };
		for (const [version, loaded] of [
			['0.9.38', 'tavix.reactions, tavix.timer'],
			['dev-build', 'tavix.reactions, tavix.timer, acme.future']
		]) {
			const page = await meeting({}, { extraReplies: { ...installedReplies(future, 'export default {}'), 'plugin:app|version': version } });
			try {
				assert.deepEqual(await bootLine(page), { level: 'info', line: `host booted (Tavix ${version}); loaded plugins: ${loaded}` });
			} finally {
				await page.done();
			}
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
