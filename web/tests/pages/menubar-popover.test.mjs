// The menubar popover page against a mock core. No window of this build bears
// its label, so the page is loaded on its own with the label it would have.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const room = (name, lastJoinedMs, extra = {}) => ({ name, displayName: `Room ${name}`, accessCode: null, lastJoinedMs, createdAtMs: 1, ...extra });
const core = {
	frontend_ready: null,
	current_room: null,
	list_rooms: [],
	compositor_list_windows: [],
	get_menubar_state: { micMuted: false, cameraPublishing: false },
	hide_menubar_popover: { error: 'command hide_menubar_popover not found' },
	resize_menubar_popover: { error: 'command resize_menubar_popover not found' }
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

async function popover(replies = {}, storage = {}) {
	const context = await browser.newContext({ viewport: { width: 280, height: 480 } });
	await context.grantPermissions(['clipboard-read', 'clipboard-write']);
	const page = await openPage(context, `${server.origin}/menubar-popover.html`, { bridge: { label: 'menubar-popover', replies: { ...core, ...replies } }, localStorage: storage });
	await page.getByRole('menu', { name: 'Tavix actions' }).waitFor();
	return page;
}

describe('menubar popover', () => {
	it('lists eight recent rooms with favourites first, and opens one in the main window', async () => {
		const rooms = Array.from({ length: 9 }, (_, i) => room(`r${i}`, 1000 + i));
		const page = await popover({ list_rooms: rooms, open_main_route: null }, { 'tavix.favoriteRooms.v1': JSON.stringify(['r0']) });
		await page.getByRole('button', { name: 'Room r0' }).waitFor();
		const shown = await page.locator('button.room').allTextContents();
		assert.deepEqual(shown, ['Room r0', 'Room r8', 'Room r7', 'Room r6', 'Room r5', 'Room r4', 'Room r3', 'Room r2']);
		await page.getByRole('button', { name: 'Room r5' }).click();
		assert.deepEqual(await waitForCall(page, 'open_main_route'), [{ route: '/meeting/r5' }]);
		assert.equal((await calls(page, 'hide_menubar_popover')).length, 1, 'hidden first; its failure is ignored');
		const sizes = await calls(page, 'resize_menubar_popover');
		assert.ok(sizes.length > 0 && sizes.every((s) => Number.isInteger(s.height) && s.height > 0), JSON.stringify(sizes));
		assert.deepEqual(page.errors, []);
	});

	it('shows the roster with the local mute from its own state and follows the presence events', async () => {
		const roster = [
			{ identity: 'me', name: 'Ada', isLocal: true, micMuted: false },
			{ identity: 'bo', name: 'Bo', micMuted: true }
		];
		const page = await popover({
			current_room: 'abc-defg-hij',
			list_rooms: [room('abc-defg-hij', 5, { displayName: 'Design' })],
			room_presence: roster,
			get_menubar_state: { micMuted: true, cameraPublishing: false },
			compositor_list_windows: [
				{ windowId: 7, ownerIdentity: 'bo', ownerDisplayName: 'Bo', sourceTitle: 'Editor', hidden: false },
				{ windowId: 8, ownerIdentity: 'bo', ownerDisplayName: '', sourceTitle: 'Notes', hidden: true }
			]
		});
		await page.getByText('In Design').waitFor();
		// The local participant's glyph follows the popover's microphone, not the roster's flag.
		await page.getByRole('img', { name: 'Ada is muted' }).waitFor();
		await page.getByRole('img', { name: 'Bo is muted' }).waitFor();
		assert.deepEqual(await page.locator('button.window').allInnerTexts(), ['Editor by Bo\nOPEN', 'Notes by Someone\nHIDDEN']);
		await page.evaluate(() => window.__tavixMock.emit('mic-mute-changed', { muted: false }));
		await page.getByRole('button', { name: 'Mute microphone' }).waitFor();
		assert.equal(await page.getByRole('img', { name: 'Ada is muted' }).count(), 0);

		// An empty list for another room changes nothing; one for this room ends the meeting view.
		await page.evaluate(() => window.__tavixMock.emit('presence-update', { roomName: 'other', participants: [] }));
		await page.waitForTimeout(100);
		assert.equal(await page.getByText('In Design').count(), 1);
		await page.evaluate(() => window.__tavixMock.emit('presence-update', { roomName: 'abc-defg-hij', participants: [] }));
		await page.getByRole('heading', { name: 'Recent rooms' }).waitFor();
		await page.evaluate(() => window.__tavixMock.emit('presence-update', { roomName: 'abc-defg-hij', participants: [{ identity: 'bo', name: 'Bo' }] }));
		await page.getByText('In Design').waitFor();
		await page.evaluate(() => window.__tavixMock.emit('room-left', null));
		await page.getByRole('heading', { name: 'Recent rooms' }).waitFor();
	});

	it('copies the invite link, keeps the line 2200 ms after the last copy, and shows the repair text without a code', async () => {
		const page = await popover({
			current_room: 'abc-defg-hij',
			list_rooms: [room('abc-defg-hij', 5, { accessCode: 'abc-defg-hij', displayName: 'Design' })],
			room_presence: [{ identity: 'me', name: 'Ada', isLocal: true }],
			'plugin:clipboard-manager|write_text': null
		});
		const invite = page.getByRole('button', { name: 'Invite people' });
		await invite.click();
		const line = page.locator('.invite-status');
		await line.waitFor();
		assert.match(await line.innerText(), /^Invite link copied to clipboard:\nhttps:\/\/\S+abc-defg-hij/);
		await page.waitForTimeout(1500);
		await invite.click();
		await page.waitForTimeout(1500);
		assert.equal(await line.count(), 1, 'the second copy restarted the timer');
		await line.waitFor({ state: 'detached', timeout: 2000 });
		assert.equal((await calls(page, 'plugin:clipboard-manager|write_text')).length, 2);

		const broken = await popover({ current_room: 'zzz', list_rooms: [room('zzz', 1)], room_presence: [] });
		await broken.getByText('No one here yet').waitFor();
		await broken.getByRole('button', { name: 'Invite people' }).click();
		await broken.getByText('Invite link unavailable until the access code is repaired.').waitFor();
		await broken.waitForTimeout(2400);
		assert.equal(await broken.getByText('Invite link unavailable until the access code is repaired.').count(), 1, 'no timer for the repair text');
		assert.equal((await calls(broken, 'list_rooms')).length, 2, 'the rooms are read again before giving up');
	});

	it('toggles the microphone and camera, leaves, and runs the actions', async () => {
		const page = await popover({
			current_room: 'abc-defg-hij',
			list_rooms: [],
			room_presence: [{ identity: 'me', name: 'Ada', isLocal: true }],
			toggle_menubar_mic: true,
			start_camera_publish_command: { error: 'no camera' },
			leave_room_command: null,
			open_settings_window: null,
			quit_app: null
		});
		await page.getByRole('button', { name: 'Mute microphone' }).click();
		await page.getByRole('button', { name: 'Unmute microphone' }).waitFor();
		const refreshes = (await calls(page, 'current_room')).length;
		await page.getByRole('button', { name: 'Turn camera on' }).click();
		await page.waitForFunction((n) => window.__tavixMock.callsOf('current_room').length > n, refreshes);
		assert.equal(await page.getByRole('button', { name: 'Turn camera on' }).count(), 1);
		await page.getByRole('menuitem', { name: 'Settings' }).click();
		await waitForCall(page, 'open_settings_window');
		assert.equal((await calls(page, 'hide_menubar_popover')).length, 0, 'Settings leaves the popover shown');
		await page.evaluate(() => window.__tavixMock.reply('current_room', () => null));
		await page.getByRole('button', { name: 'Leave meeting' }).click();
		await page.getByRole('heading', { name: 'Recent rooms' }).waitFor();
		const names = (await page.evaluate(() => window.__tavixMock.calls.map((c) => c.name))).filter((n) => ['leave_room_command', 'hide_menubar_popover'].includes(n));
		assert.deepEqual(names, ['leave_room_command', 'hide_menubar_popover']);
		await page.getByRole('menuitem', { name: 'Quit' }).click();
		await waitForCall(page, 'quit_app');
		// The host's show hook refreshes again.
		const before = (await calls(page, 'current_room')).length;
		await page.evaluate(() => window.__tavixPopoverShown());
		assert.ok((await calls(page, 'current_room')).length > before);
	});
});
