// The home view against a mock core: the room list with occupancy and the
// current room, the join field's outcomes and error texts, favourites and
// removal. Set TAVIX_PAGE_SHOTS=<dir> to keep screenshots.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, launchBrowser, openPage, startServer, waitForCall } from './harness.mjs';

const CRED_A = 'room-0123456789abcdef0123456789abcdef';
const CRED_B = 'room-fedcba9876543210fedcba9876543210';
const CRED_C = 'room-00112233445566778899aabbccddeeff';
const CRED_D = 'room-99999999999999999999999999999999';
const session = JSON.stringify({ onboardingComplete: true, name: 'Ann Lee', identity: 'plum', participantId: 'p-1' });
const SESSION_KEY = 'tavix:onboarding-session:v1';
const FAVORITES_KEY = 'tavix.favoriteRooms.v1';

const rooms = [
	{ id: '1-0', name: CRED_A, accessCode: 'abc-defg-hjk', displayName: 'Weekly sync', slug: CRED_A, createdAtMs: 100, lastJoinedMs: 900, open: true },
	{ id: '2-0', name: CRED_B, accessCode: 'bcd-efgh-jkm', displayName: 'Design review', slug: CRED_B, createdAtMs: 200, lastJoinedMs: 800, open: true },
	{ id: '3-0', name: CRED_C, accessCode: 'cde-fghj-kmn', displayName: 'Room', slug: CRED_C, createdAtMs: 300, open: true }
];
const occupancy = [
	{ roomName: CRED_B, livekitRoom: `tavix-room-${CRED_B}`, id: 'room_b', available: true, occupancy: 1, participants: [{ name: 'Bob' }] },
	{
		roomName: CRED_C,
		livekitRoom: `tavix-room-${CRED_C}`,
		id: 'room_c',
		available: true,
		occupancy: 5,
		participants: ['Cy', 'Dee', 'Eve', 'web-9b2f7c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b', 'Fay'].map((name) => ({ name }))
	}
];

const baseReplies = {
	frontend_ready: null,
	check_screen_recording: true,
	check_microphone: 'authorized',
	check_accessibility: true,
	server_settings: { backendUrl: null, inviteOrigin: null, effectiveBackendUrl: null, effectiveInviteOrigin: 'https://meet.tavix.app', backendSource: 'none' },
	list_rooms: rooms,
	current_room: null,
	list_room_occupancy: occupancy,
	room_presence: []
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

async function home(replies = {}, { storage = {} } = {}) {
	const context = await browser.newContext({ viewport: { width: 400, height: 640 } });
	await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
	const page = await openPage(context, `${server.origin}/main.html`, {
		bridge: { label: 'main', replies: { ...baseReplies, ...replies } },
		localStorage: { [SESSION_KEY]: session, ...storage }
	});
	await page.locator('[data-route="/main"]').waitFor();
	page.shot = async (name) => {
		if (process.env.TAVIX_PAGE_SHOTS) await page.screenshot({ path: `${process.env.TAVIX_PAGE_SHOTS}/${name}.png` });
	};
	return page;
}

const rowNames = (page) => page.locator('.rooms [role="group"]').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label')));

describe('home view', () => {
	it('lists the rooms with the current one first and the backend occupancy', async () => {
		const page = await home({ current_room: CRED_A, room_presence: [{ identity: 'me', name: 'Ann Lee', isLocal: true, speaking: false, micMuted: false, paletteIndex: 0 }] });
		await page.getByText('In meeting').waitFor();
		await page.shot('main-rooms');
		assert.deepEqual(await rowNames(page), [
			'Return to Weekly sync \u2014 Ann Lee in this room',
			'Join Design review \u2014 Bob in this room',
			'Join Tavix meeting \u2014 Cy, Dee, Eve and 2 more in this room'
		]);
		const current = page.getByRole('group', { name: /^Return to Weekly sync/ });
		await current.getByRole('button', { name: 'Return' }).waitFor();
		assert.equal(await current.getByRole('button', { name: /^Remove/ }).count(), 0);
		assert.equal(
			await page
				.getByRole('group', { name: /^Join Design review/ })
				.getByText('1 person in the room')
				.count(),
			1
		);
		assert.equal(await page.getByText('5 people in the room').count(), 1);
		assert.equal(await page.getByText('Start a meeting').count(), 1, 'no live hero while in a room');

		// Hovering shows the roster tooltip the row points at; opaque identities read "Someone".
		const busy = page.getByRole('group', { name: /^Join Tavix meeting/ });
		await busy.hover();
		const tipId = await busy.getAttribute('aria-describedby');
		await page.locator(`#${tipId}.shown`).waitFor();
		assert.equal((await page.locator(`#${tipId}`).innerText()).trim(), 'Cy, Dee, Eve and 2 more in this room');

		// Choosing the current room goes back to the meeting without create_room.
		await current.click();
		await page.waitForURL(`**/meeting/${CRED_A}`);
		assert.equal((await calls(page, 'create_room')).length, 0);
		assert.deepEqual(page.errors, []);
	});

	it('turns the field into rooms: a name, an empty field, a pasted invite, a bad invite', async () => {
		const page = await home({ list_rooms: [], list_room_occupancy: [] });
		await page.evaluate(() =>
			window.__tavixMock.reply('create_room', (args) => ({
				id: '9-0',
				name: 'room-11111111111111111111111111111111',
				accessCode: args.name,
				displayName: args.displayName,
				slug: 'room-11111111111111111111111111111111',
				createdAtMs: 1,
				open: true
			}))
		);
		const field = page.getByRole('textbox', { name: 'Meeting name, invite link, or meeting code' });
		const button = page.locator('form button[type="submit"]');
		assert.equal(await button.innerText(), 'Create/Join');
		await page.shot('main-empty');

		await field.fill('j/abc');
		await button.click();
		await page.getByRole('alert').filter({ hasText: 'Paste a full invite link or meeting code.' }).waitFor();
		assert.equal(await field.inputValue(), 'j/abc');
		await field.fill('j/ab');
		assert.equal(await page.getByRole('alert').count(), 0, 'typing clears the error');

		await field.fill('https://meet.tavix.app/weekly-sync/ABCDEFGHJK');
		assert.equal(await button.innerText(), 'Join');
		await field.press('Enter');
		await page.waitForURL('**/meeting/room-11111111111111111111111111111111');
		assert.deepEqual(await calls(page, 'create_room'), [{ name: 'abc-defg-hjk', open: true, displayName: null }]);
		assert.deepEqual(page.errors, []);
	});

	it('starts meetings with a generated code, named or not', async () => {
		const page = await home({ list_rooms: [], list_room_occupancy: [], create_room: { error: 'never mind' } });
		const field = page.getByRole('textbox', { name: 'Meeting name, invite link, or meeting code' });
		await page.locator('form button[type="submit"]').click();
		await waitForCall(page, 'create_room');
		await field.fill('  Weekly sync ');
		assert.equal(await page.locator('form button[type="submit"]').innerText(), 'Create');
		await field.press('Enter');
		await page.waitForFunction(() => window.__tavixMock.callsOf('create_room').length === 2);
		const [empty, named] = await calls(page, 'create_room');
		const code = /^[a-hj-km-z]{3}-[a-hj-km-z]{4}-[a-hj-km-z]{3}$/;
		assert.match(empty.name, code);
		assert.equal(empty.displayName, null);
		assert.match(named.name, code);
		assert.equal(named.displayName, 'Weekly sync');
		assert.equal(await field.inputValue(), '');
	});

	it('shows the create and join error texts', async () => {
		const page = await home({ list_rooms: [], list_room_occupancy: [], create_room: { error: { kind: 'write', message: 'disk full' } } });
		const field = page.getByRole('textbox', { name: 'Meeting name, invite link, or meeting code' });
		await field.fill('Planning');
		await field.press('Enter');
		await page.getByRole('alert').filter({ hasText: 'Could not create the meeting. Check your connection and try again.' }).waitFor();
		await page.evaluate(() =>
			window.__tavixMock.reply('create_room', () => {
				throw 'token request timed out';
			})
		);
		await field.fill('abc-defg-hjk');
		await field.press('Enter');
		await page.getByRole('alert').filter({ hasText: 'Could not join the meeting. Tavix could not reach the meeting server. Check your connection and try again.' }).waitFor();
		await page.shot('main-error');
	});

	it('pins favourites, and removing a room unpins it; the icons never join', async () => {
		const page = await home({ forget_room: rooms[2] }, { storage: { [FAVORITES_KEY]: JSON.stringify([` ${CRED_C.toUpperCase()} `]) } });
		await page.getByRole('group', { name: /^Join Design review/ }).waitFor();
		assert.match((await rowNames(page))[0], /^Join Tavix meeting/, 'a favourite stored in other case still pins');

		const design = page.getByRole('group', { name: /^Join Design review/ });
		await design.hover();
		await design.getByRole('button', { name: 'Favorite Design review' }).click();
		await page.getByRole('button', { name: 'Remove Design review from favorites', pressed: true }).waitFor();
		const stored = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), FAVORITES_KEY));
		assert.equal(stored[0], CRED_B);

		const pinned = page.getByRole('group', { name: /^Join Tavix meeting/ });
		await pinned.hover();
		await pinned.getByRole('button', { name: 'Remove Tavix meeting', exact: true }).click();
		await waitForCall(page, 'forget_room');
		assert.deepEqual(await calls(page, 'forget_room'), [{ idOrCode: CRED_C }]);
		await page.waitForFunction((k) => JSON.parse(localStorage.getItem(k)).length === 1, FAVORITES_KEY);
		assert.equal((await calls(page, 'create_room')).length, 0);
		assert.match(page.url(), /\/main(\.html)?$/);
	});

	it('copies the invite from the code and says so for 1400 ms', async () => {
		const page = await home({ 'plugin:clipboard-manager|write_text': null });
		const code = page.getByRole('button', { name: 'Room ID bcd-efgh-jkm, click to copy invite' });
		await code.click();
		await page.getByRole('button', { name: 'Invite link copied for Design review, room ID bcd-efgh-jkm' }).waitFor();
		await page.getByText('Copied').waitFor();
		assert.deepEqual(await calls(page, 'plugin:clipboard-manager|write_text'), [{ text: 'https://meet.tavix.app/design-review/bcd-efgh-jkm' }]);
		await page.getByRole('button', { name: 'Room ID bcd-efgh-jkm, click to copy invite' }).waitFor({ timeout: 3000 });
	});

	it('shows a live room in the hero and joins a room the backend alone reported by its credential', async () => {
		const page = await home({
			list_rooms: [rooms[1]],
			list_room_occupancy: [{ roomName: CRED_D, livekitRoom: `tavix-room-${CRED_D}`, id: 'room_d', slug: 'team-retro', name: 'Retro', available: true, occupancy: 2 }]
		});
		await page.evaluate(
			(cred) =>
				window.__tavixMock.emit('presence-update', {
					roomName: cred,
					participants: ['Ann Lee', 'Bob', 'Cy', 'Dee', 'Eve'].map((name, i) => ({ identity: `p${i}`, name, isLocal: false, speaking: false, micMuted: false, paletteIndex: i }))
				}),
			CRED_B
		);
		await page.getByText('LIVE NOW').waitFor();
		await page.getByRole('group', { name: 'Ann Lee, Bob, Cy, Dee, Eve in this room' }).waitFor();
		assert.equal(
			await page
				.locator('.hero .initials')
				.allInnerTexts()
				.then((t) => t.join(' ')),
			'AL BO CY DE +1'
		);
		await page.shot('main-live');
		const retro = page.getByRole('group', { name: /^Join Retro/ });
		await retro.click();
		await page.waitForURL(`**/meeting/${CRED_D}`);
		assert.equal((await calls(page, 'create_room')).length, 0);
	});

	it('says when the rooms cannot be read, and loads them again on request', async () => {
		const page = await home({ list_rooms: { error: 'rooms lock poisoned' } });
		await page.getByText("Couldn't load your rooms.").waitFor();
		await page.evaluate((r) => window.__tavixMock.reply('list_rooms', () => r), rooms);
		await page.getByRole('button', { name: 'Try again' }).click();
		await page.getByRole('heading', { name: 'YOUR ROOMS', exact: true }).waitFor();
		assert.equal(await page.getByText("Couldn't load your rooms.").count(), 0);
	});

	it('sends an unfinished onboarding to /onboarding, and a missing permission too', async () => {
		const context = await browser.newContext({ viewport: { width: 400, height: 640 } });
		const fresh = await openPage(context, `${server.origin}/main.html`, { bridge: { label: 'main', replies: baseReplies } });
		await fresh.waitForURL('**/onboarding');
		assert.equal(await fresh.locator('[data-route="/main"]').count(), 0);
		const denied = await openPage(context, `${server.origin}/main.html`, {
			bridge: { label: 'main', replies: { ...baseReplies, check_accessibility: false } },
			localStorage: { [SESSION_KEY]: session }
		});
		await denied.waitForURL('**/onboarding');
	});
});
