// The meeting page against a mock core: the join from the home view, the
// roster's tiles, mute and leave, a failed join with its retry, the rejoin
// loop, the meeting's end, the device picker and the compact pill.
// Set TAVIX_PAGE_SHOTS=<dir> to keep screenshots.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForRoute } from './harness.mjs';

const ROOM = 'room-8535e993a1b76ed8a9ee59b265f53dfc';
const SESSION_KEY = 'tavix:onboarding-session:v1';
const session = (extra = {}) => JSON.stringify({ onboardingComplete: true, name: 'Ann Lee', identity: 'plum', participantId: 'p-ann', ...extra });
const record = { id: '1-0', name: ROOM, accessCode: 'abc-defg-hjk', displayName: 'Weekly sync', createdAtMs: 1, open: true };
const ann = { identity: 'p-ann', name: 'Ann Lee', isLocal: true, speaking: false, micMuted: true, paletteIndex: 0 };
const bob = { identity: 'p-bob', name: 'Bob', isLocal: false, speaking: false, micMuted: false, paletteIndex: 1 };

const baseReplies = {
	frontend_ready: null,
	run_launch_update_check: null,
	check_screen_recording: true,
	check_microphone: 'authorized',
	check_accessibility: true,
	server_settings: { backendUrl: null, inviteOrigin: null, effectiveBackendUrl: null, effectiveInviteOrigin: 'https://meet.tavix.app', backendSource: 'none' },
	list_rooms: [record],
	current_room: null,
	list_room_occupancy: [],
	create_room: record,
	join_room_command: record,
	room_presence: [ann, bob],
	leave_room_command: null,
	get_menubar_state: { micMuted: true },
	shared_window_ids: [],
	remote_control_allowed: true,
	toggle_menubar_mic: false,
	list_audio_devices: {
		recording: [
			{ id: 'alsa_input.usb', name: 'USB microphone' },
			{ id: 'alsa_input.pci', name: 'Built-in microphone' }
		],
		playout: [{ id: 'alsa_output.pci', name: 'Speakers' }]
	},
	list_camera_devices: [],
	set_audio_devices: { micApplied: true, speakerApplied: false, inRoom: true, micError: null, speakerError: null }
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

async function meeting(replies = {}, { storage = {}, viewport = { width: 840, height: 560 }, path = `/meeting/${ROOM}`, fakeClock = false } = {}) {
	const context = await browser.newContext({ viewport });
	if (fakeClock) await context.clock.install();
	await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
	const page = await openPage(context, `${server.origin}${path}`, {
		bridge: { label: 'main', replies: { ...baseReplies, ...replies } },
		localStorage: { [SESSION_KEY]: session(), ...storage }
	});
	await waitForRoute(page, '/meeting', 'the meeting page');
	page.shot = async (name) => {
		if (process.env.TAVIX_PAGE_SHOTS) await page.screenshot({ path: `${process.env.TAVIX_PAGE_SHOTS}/${name}.png` });
	};
	return page;
}

const phase = (page, value) => page.waitForSelector(`[data-route="/meeting"][data-phase="${value}"]`, { timeout: 20000 });
const tileNames = (page) => page.locator('.stage.large [data-tile-key]').evaluateAll((cells) => cells.map((c) => c.getAttribute('aria-label')));
const emitCore = (page, name, payload) => page.evaluate(([n, p]) => window.__tavixMock.emit(n, p), [name, payload]);

describe('meeting page', () => {
	it('joins from the home view, shows the roster, mutes and leaves back to the room list', async () => {
		const context = await browser.newContext({ viewport: { width: 840, height: 560 } });
		const page = await openPage(context, `${server.origin}/main.html`, {
			bridge: { label: 'main', replies: baseReplies },
			localStorage: { [SESSION_KEY]: session() }
		});
		await waitForRoute(page, '/main', 'the home view');
		page.shot = async (name) => {
			if (process.env.TAVIX_PAGE_SHOTS) await page.screenshot({ path: `${process.env.TAVIX_PAGE_SHOTS}/${name}.png` });
		};
		await page.getByRole('textbox', { name: 'Meeting name, invite link, or meeting code' }).fill('abc-defg-hjk');
		await page.getByRole('textbox', { name: 'Meeting name, invite link, or meeting code' }).press('Enter');
		await page.waitForURL(`**/meeting/${ROOM}`);
		await phase(page, 'connected');
		assert.deepEqual(await calls(page, 'join_room_command'), [
			{ roomName: ROOM, identity: 'p-ann', displayName: 'Ann Lee', remoteControlAllowed: true, remoteControlPolicy: 'ask', identityPaletteIndex: 0 }
		]);
		await page.getByRole('heading', { name: 'Weekly sync' }).waitFor();
		assert.deepEqual(await tileNames(page), ['Spotlight Ann Lee (you)', 'Spotlight Bob']);
		// The local tile follows the page's mute state: muted at first.
		await page.getByRole('img', { name: 'Ann Lee (you) is muted' }).waitFor();
		assert.equal(await page.getByRole('img', { name: 'Bob is muted' }).count(), 0);

		// A pushed roster: Bob muted himself, Cy joined.
		await emitCore(page, 'presence-update', { roomName: ROOM, participants: [ann, { ...bob, micMuted: true }, { ...bob, identity: 'p-cy', name: 'Cy' }] });
		await page.getByRole('img', { name: 'Bob is muted' }).waitFor();
		assert.deepEqual(await tileNames(page), ['Spotlight Ann Lee (you)', 'Spotlight Bob', 'Spotlight Cy']);
		await page.shot('meeting-gallery');

		await page.getByRole('button', { name: 'Unmute microphone' }).click();
		await page.getByRole('button', { name: 'Mute microphone' }).waitFor();
		assert.equal(await page.getByRole('img', { name: 'Ann Lee (you) is muted' }).count(), 0);
		// The core's own mute event wins too.
		await emitCore(page, 'mic-mute-changed', { muted: true });
		await page.getByRole('button', { name: 'Unmute microphone' }).waitFor();

		await page.getByRole('button', { name: 'Leave meeting' }).click();
		await page.waitForURL('**/main');
		await waitForRoute(page, '/main', 'the room list after leaving');
		assert.equal((await calls(page, 'leave_room_command')).length, 1);
		assert.deepEqual(page.errors, []);
	});

	it('shows a failed join with its text; Try again joins, Back to rooms goes home', async () => {
		const page = await meeting({ join_room_command: { error: { kind: 'token', message: 'backend token endpoint returned HTTP 503' } } });
		await page.getByText("Couldn't join this meeting").waitFor();
		await page.getByText("Couldn't reach Tavix's server. Check your internet connection, then try again.").waitFor();
		await page.shot('meeting-join-failed');
		// The controls work after a failed join.
		await page.getByRole('button', { name: 'Unmute microphone' }).click();
		await page.getByRole('button', { name: 'Mute microphone' }).waitFor();
		await page.evaluate((r) => window.__tavixMock.reply('join_room_command', () => r), record);
		await page.getByRole('button', { name: 'Try again' }).click();
		await phase(page, 'connected');
		assert.equal(await page.getByText("Couldn't join this meeting").count(), 0);

		const other = await meeting({ join_room_command: { error: 'connect failed (os error 10061)' } });
		await other.getByText('The meeting server refused the connection. A proxy or firewall on this network may be blocking Tavix.').waitFor();
		await other.getByRole('button', { name: 'Back to rooms' }).click();
		await other.waitForURL('**/main');
	});

	it('replaces its route when the core joined under the canonical name', async () => {
		const page = await meeting({}, { path: '/meeting/abc-defg-hjk' });
		await page.waitForURL(`**/meeting/${ROOM}`);
		await phase(page, 'connected');
		const joins = await calls(page, 'join_room_command');
		assert.deepEqual(
			joins.map((j) => j.roomName),
			['abc-defg-hjk', ROOM]
		);
		assert.equal(await page.evaluate(() => history.length - window.__initialHistoryLength), 0, 'the route was replaced, not pushed');
	});

	it('rejoins after a lost connection and tells the other windows', async () => {
		const page = await meeting();
		await phase(page, 'connected');
		await page.evaluate(() => {
			window.__resilience = [];
			window.__tavixMock.bus.windows[0].deliver = ((deliver) =>
				function (name, payload) {
					if (name === 'resilience-event') window.__resilience.push(payload);
					return deliver.call(this, name, payload);
				})(window.__tavixMock.bus.windows[0].deliver);
		});
		await page.evaluate(() => window.__tavixMock.listening.add('resilience-event'));
		await emitCore(page, 'room-left', { roomName: ROOM, connectionLost: true, userLeave: false, stoppedShareCount: 1 });
		await page.getByText('Connection lost').waitFor();
		await page.getByText('Reconnecting…', { exact: true }).first().waitFor();
		assert.deepEqual(await tileNames(page), [], 'the roster clears while reconnecting');
		await phase(page, 'connected');
		assert.deepEqual(await tileNames(page), ['Spotlight Ann Lee (you)', 'Spotlight Bob']);
		assert.equal((await calls(page, 'join_room_command')).length, 2);
		await page.waitForFunction(() => window.__resilience.length >= 2);
		assert.deepEqual(await page.evaluate(() => window.__resilience), [{ kind: 'reconnecting' }, { kind: 'reconnected', message: 'Reconnected — sharing your window again' }]);
	});

	it('gives up after four failed attempts over 27 s, says so and stays until the user tries again', async () => {
		const page = await meeting({}, { fakeClock: true });
		const run = async (ms) => {
			for (let t = 0; t < ms; t += 250) await page.clock.runFor(250);
		};
		await run(500);
		await phase(page, 'connected');
		await page.evaluate(
			(joined) =>
				window.__tavixMock.reply('join_room_command', () => {
					if (!window.__letJoin) throw 'connect attempt timed out';
					return joined;
				}),
			record
		);
		await emitCore(page, 'room-left', { roomName: ROOM, connectionLost: true });
		await run(500);
		await page.getByText('Reconnecting…', { exact: true }).first().waitFor();
		await run(26000);
		assert.equal((await calls(page, 'join_room_command')).length, 4, 'three attempts by 26.5 s');
		await run(1000);
		assert.equal((await calls(page, 'join_room_command')).length, 5);
		await page.getByText("Couldn't reconnect", { exact: true }).waitFor();
		await page.getByText("Lost the connection to this meeting and couldn't reconnect. Check your network, then try again.").waitFor();
		await run(10000);
		assert.match(page.url(), /\/meeting\//, 'the page stays until the user chooses');
		assert.equal((await calls(page, 'join_room_command')).length, 5);
		await page.evaluate(() => (window.__letJoin = true));
		await page.getByRole('button', { name: 'Try again' }).click();
		await run(500);
		await phase(page, 'connected');
		assert.equal((await calls(page, 'join_room_command')).length, 6);
	});

	it('abandons the rejoin loop when the user leaves during a wait', async () => {
		const page = await meeting();
		await phase(page, 'connected');
		await page.evaluate(() =>
			window.__tavixMock.reply('join_room_command', () => {
				throw 'connect attempt timed out';
			})
		);
		await emitCore(page, 'room-left', { roomName: ROOM, connectionLost: true });
		await page.getByText('Connection lost').waitFor();
		await page.getByText('Reconnecting… (attempt 1 of 4)').waitFor();
		await page.getByRole('button', { name: 'Leave meeting' }).click();
		await page.waitForURL('**/main');
		assert.equal((await calls(page, 'join_room_command')).length, 2, 'no attempt after leaving');
	});

	it('goes home after the meeting ends', async () => {
		const page = await meeting();
		await phase(page, 'connected');
		await emitCore(page, 'room-left', { roomName: 'room-ffffffffffffffffffffffffffffffff', connectionLost: false });
		await emitCore(page, 'room-left', { roomName: ROOM, connectionLost: false, userLeave: false, stoppedShareCount: 0 });
		await page.getByText('Meeting ended - returning you to the room list.').waitFor();
		await page.waitForURL('**/main');
	});

	it('copies the invite link and counts the elapsed time', async () => {
		const page = await meeting();
		await phase(page, 'connected');
		await page.getByRole('button', { name: 'Room ID abc-defg-hjk, click to copy invite' }).first().click();
		await page.getByText('Invite link copied to clipboard:').waitFor();
		const written = await calls(page, 'plugin:clipboard-manager|write_text');
		assert.deepEqual(written, [{ text: 'https://meet.tavix.app/weekly-sync/abc-defg-hjk' }]);
		await page.waitForFunction(() => /^0:0[2-9]$/.test(document.querySelector('[data-testid="elapsed"]')?.textContent ?? ''));
	});

	it('picks devices: a saved microphone that is gone shows as not connected, and a choice is saved and switched', async () => {
		const page = await meeting({}, { storage: { [SESSION_KEY]: session({ micDeviceId: 'alsa_input.gone' }) } });
		await phase(page, 'connected');
		const chevron = page.locator('.stage.large').getByRole('button', { name: 'Microphone options' });
		await chevron.click();
		const picker = page.getByRole('dialog', { name: 'Audio devices' });
		await picker.waitFor();
		await picker.getByRole('button', { name: 'Saved device not connected, selected' }).waitFor();
		await picker.getByRole('button', { name: 'Speakers, selected' }).waitFor();
		await page.shot('meeting-device-picker');
		await picker.getByRole('button', { name: 'Built-in microphone' }).click();
		await picker.getByText('Switched microphone').waitFor();
		// The root layout seeded the saved ids first; the choice sends only the microphone.
		assert.deepEqual((await calls(page, 'set_audio_devices')).at(-1), { recordingId: 'alsa_input.pci', playoutId: null });
		assert.equal(await picker.getByRole('button', { name: 'Saved device not connected, selected' }).count(), 0);
		assert.equal(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), SESSION_KEY)).micDeviceId, 'alsa_input.pci');
		// While open it follows the core's device changes and its silent-microphone switches.
		await page.evaluate((lists) => window.__tavixMock.reply('list_audio_devices', () => lists), {
			recording: [...baseReplies.list_audio_devices.recording, { id: 'bluez_input.headset', name: 'Headset' }],
			playout: baseReplies.list_audio_devices.playout
		});
		await emitCore(page, 'audio-devices-changed', null);
		await picker.getByRole('button', { name: 'Headset' }).waitFor();
		await emitCore(page, 'resilience-event', { kind: 'micSwitchedFromSilent', silentDevice: 'Built-in microphone', deviceName: 'Headset' });
		await picker.getByText('No sound from Built-in microphone — switched to Headset').waitFor();
		// Escape closes it and gives the focus back to the chevron; a second press on the chevron closes it too.
		await page.keyboard.press('Escape');
		await picker.waitFor({ state: 'detached' });
		assert.equal(await chevron.evaluate((el) => el === document.activeElement), true);
		await chevron.click();
		await picker.waitFor();
		await chevron.click();
		await picker.waitFor({ state: 'detached' });
	});

	it('collapses into the pill and back, with its More menu and device picker', async () => {
		const page = await meeting();
		await phase(page, 'connected');
		await page.getByRole('button', { name: 'Collapse to compact bar' }).click();
		const toolbar = page.getByRole('toolbar', { name: 'Meeting controls' });
		await toolbar.getByRole('button', { name: 'Unmute' }).waitFor();
		assert.equal(await page.locator('.stage.large').getAttribute('aria-hidden'), 'true');
		await page.shot('meeting-pill');
		// The switcher brightens while the pointer is on the pill, and dims again once it has been away 260 ms.
		const dimmed = () => page.locator('.switcher').evaluate((el) => el.classList.contains('dim'));
		assert.equal(await dimmed(), true);
		const box = await toolbar.boundingBox();
		await page.mouse.move(box.x + 20, box.y + box.height / 2);
		await page.waitForFunction(() => !document.querySelector('.switcher')?.classList.contains('dim'));
		await page.mouse.move(box.x + box.width + 200, box.y + box.height + 200);
		await page.waitForFunction(() => document.querySelector('.switcher')?.classList.contains('dim'));
		await toolbar.getByRole('button', { name: 'More controls' }).click();
		const menu = page.getByRole('menu', { name: 'More controls' });
		await menu.waitFor();
		// With a popup open the pill moves to the stage's top-left corner, so its menu opens below it.
		await page.waitForFunction(() => {
			const pill = document.querySelector('[role="toolbar"]')?.getBoundingClientRect();
			const m = document.querySelector('.pill-menu');
			return pill && m && getComputedStyle(m).visibility === 'visible' && pill.top <= 20 && m.getBoundingClientRect().top >= pill.bottom + 8;
		});
		assert.deepEqual(await menu.getByRole('menuitem').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label'))), [
			'Room ID abc-defg-hjk, click to copy invite',
			'Open chat',
			'Create Tavix View',
			'Disable remote control'
		]);
		assert.equal(
			await menu
				.getByRole('menuitem')
				.first()
				.evaluate((el) => el === document.activeElement),
			true
		);
		await page.keyboard.press('ArrowUp');
		assert.equal(await menu.getByRole('menuitem', { name: 'Disable remote control' }).evaluate((el) => el === document.activeElement), true);
		await page.keyboard.press('Escape');
		await menu.waitFor({ state: 'detached' });
		// The chevron closes the More menu and opens the picker.
		await toolbar.getByRole('button', { name: 'More controls' }).click();
		await menu.waitFor();
		await toolbar.getByRole('button', { name: 'Microphone options' }).click();
		await menu.waitFor({ state: 'detached' });
		await page.getByRole('dialog', { name: 'Audio devices' }).waitFor();
		// Expanding closes the pill's picker; opening the chat from the pill expands the view.
		await toolbar.getByRole('button', { name: 'Expand to full view' }).click();
		await page.getByRole('dialog', { name: 'Audio devices' }).waitFor({ state: 'detached' });
		assert.equal(await page.locator('.stage.small').getAttribute('aria-hidden'), 'true');
		await page.getByRole('button', { name: 'Collapse to compact bar' }).click();
		await toolbar.getByRole('button', { name: 'More controls' }).click();
		await menu.getByRole('menuitem', { name: 'Open chat' }).click();
		await page.waitForFunction(() => document.querySelector('.stage.large')?.getAttribute('aria-hidden') === 'false');
		assert.deepEqual(page.errors, []);
	});

	it('lays the tiles out in the chosen mode and spotlights a clicked tile', async () => {
		const page = await meeting();
		await phase(page, 'connected');
		await page.getByRole('button', { name: 'Spotlight Bob' }).click();
		await page.getByRole('button', { name: 'Bob is spotlighted; click to return to gallery' }).waitFor();
		// The thumbnail's name is fitted by its laid-out width, not the size it is drawn at while the layout animates.
		await page.waitForFunction(() => document.querySelector('[data-identity="p-ann"] .centre-name')?.textContent === 'Ann Lee (you)', null, { timeout: 5000 });
		assert.equal(await page.locator('.tiles').getAttribute('data-layout'), 'spotlight');
		await page.getByRole('button', { name: 'Bob is spotlighted; click to return to gallery' }).click();
		await page.waitForFunction(() => document.querySelector('.tiles')?.getAttribute('data-layout') === 'grid');
		await page.getByRole('button', { name: 'Vertical view' }).click();
		await page.waitForFunction(() => document.querySelector('.tiles')?.getAttribute('data-layout') === 'column');
		assert.equal(await page.locator('.tiles').evaluate((el) => getComputedStyle(el).getPropertyValue('--gallery-cols').trim()), '1');
	});

	it('renames the room from its header, and keeps the field open with an alert when that fails', async () => {
		const page = await meeting({ rename_room: { ...record, displayName: 'Standup' } });
		await phase(page, 'connected');
		await page.getByRole('button', { name: 'Rename room' }).click();
		const field = page.getByRole('textbox', { name: 'Room display name' });
		assert.equal(await field.inputValue(), 'Weekly sync');
		await field.fill('  Standup ');
		await field.press('Enter');
		await page.getByRole('heading', { name: 'Standup' }).waitFor();
		assert.deepEqual(await calls(page, 'rename_room'), [{ idOrCode: ROOM, displayName: 'Standup' }]);

		await page.evaluate(() =>
			window.__tavixMock.reply('rename_room', () => {
				throw 'no such room';
			})
		);
		await page.getByRole('button', { name: 'Rename room' }).click();
		await field.fill('Retro');
		await field.press('Enter');
		await page.getByRole('alert').filter({ hasText: 'Could not rename the room.' }).waitFor();
		assert.equal(await field.getAttribute('aria-invalid'), 'true');
		assert.equal(await field.evaluate((el) => el === document.activeElement), true);
		await field.press('Escape');
		await page.getByRole('heading', { name: 'Standup' }).waitFor();
	});

	it('collapses control bar cells into More as the window narrows, and brings them back', async () => {
		const page = await meeting({}, { viewport: { width: 900, height: 600 } });
		await phase(page, 'connected');
		const bar = page.locator('.stage.large .bar');
		const visible = () => bar.locator('.cluster button[aria-label]').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
		const wide = await visible();
		assert.ok(wide.includes('Room ID abc-defg-hjk, click to copy invite') && wide.includes('Open chat') && wide.includes('Share a window'), wide.join(', '));
		await page.setViewportSize({ width: 400, height: 600 });
		await page.waitForFunction(() => !document.querySelector('.stage.large .cluster [aria-label="Share a window"]'));
		await page.getByRole('button', { name: 'More meeting controls' }).click();
		const menu = page.getByRole('menu', { name: 'More meeting controls' });
		await menu.waitFor();
		const rows = await menu.locator('[role^="menuitem"]').evaluateAll((rs) => rs.map((r) => r.getAttribute('aria-label') ?? r.textContent.trim()));
		assert.deepEqual(rows.slice(0, 3), ['Share a window', 'Chat', 'Room ID abc-defg-hjk, click to copy invite']);
		assert.deepEqual(rows.slice(3), ['Tavix View', 'Remote control onOn', 'Settings']);
		await page.keyboard.press('Escape');
		await menu.waitFor({ state: 'detached' });
		await page.setViewportSize({ width: 900, height: 600 });
		await page.waitForFunction(() => !!document.querySelector('.stage.large .cluster [aria-label="Share a window"]'));
		assert.deepEqual(await visible(), wide);
		// A short, wide window turns the bar into a rail with only Invite collapsed.
		await page.setViewportSize({ width: 800, height: 380 });
		await page.waitForFunction(() => document.querySelector('.stage.large .bar')?.classList.contains('rail'));
		const rail = await visible();
		assert.ok(!rail.includes('Room ID abc-defg-hjk, click to copy invite') && rail.includes('Open chat'), rail.join(', '));
	});

	it('follows the local shares: the share button, the count on the own tile, and the pulse only when sharing starts in the meeting', async () => {
		const already = await meeting({ shared_window_ids: [4, 9] });
		await phase(already, 'connected');
		await already.locator('.stage.large').getByRole('button', { name: 'Stop sharing' }).waitFor();
		await already.getByLabel('Sharing 2 windows').waitFor();
		assert.equal(await already.locator('.stage.large .pulse').count(), 0, 'no pulse for a share that was already running');

		const page = await meeting();
		await phase(page, 'connected');
		await page.locator('.stage.large').getByRole('button', { name: 'Share a window' }).waitFor();
		await page.evaluate(() => window.__tavixMock.reply('shared_window_ids', () => [7]));
		await emitCore(page, 'share-state-changed', { windowId: 7, shared: true });
		await page.locator('.stage.large').getByRole('button', { name: 'Stop sharing' }).waitFor();
		await page.getByLabel('Sharing 1 window').waitFor();
		assert.equal(await page.locator('.stage.large .pulse').count(), 1);
		// The share picker's own window reports its visibility to the pill's button.
		await page.getByRole('button', { name: 'Collapse to compact bar' }).click();
		await emitCore(page, 'share-picker-visibility-changed', { open: true });
		await page.getByRole('toolbar').getByRole('button', { name: 'Close share picker' }).waitFor();
	});

	it('keeps a flipped remote-control switch when the core refuses it, and says when there is no invite to copy', async () => {
		const page = await meeting(
			{
				set_remote_control_allowed: { error: 'no' },
				join_room_command: { ...record, name: 'plain-room', accessCode: null },
				list_rooms: []
			},
			{ path: '/meeting/plain-room' }
		);
		await phase(page, 'connected');
		await page.getByRole('button', { name: 'More meeting controls' }).click();
		await page.getByRole('menuitemcheckbox').click();
		await page.getByRole('button', { name: 'More meeting controls' }).click();
		await page.getByRole('menuitemcheckbox', { checked: false }).waitFor();
		assert.match(await page.getByRole('menuitemcheckbox').innerText(), /Remote control off/);
		assert.deepEqual(await calls(page, 'set_remote_control_allowed'), [{ allowed: false }]);
		await page.keyboard.press('Escape');
		await page.getByRole('button', { name: 'Copy invite link' }).first().click();
		await page.getByText('Invite link unavailable until the access code is repaired.').waitFor();
		assert.deepEqual(await calls(page, 'plugin:clipboard-manager|write_text'), []);
	});
});
