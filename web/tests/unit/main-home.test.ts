import { describe, expect, it, vi } from 'vitest';
import { credentialForCanonicalCode, mediaRoomName } from '../../src/lib/rooms/access-codes';
import { BridgeError } from '../../src/lib/bridge';
import type { RoomRecord } from '../../src/lib/rooms/rooms';
import {
	applyOccupancy,
	createNavigationController,
	friendlyActionError,
	heroInitials,
	joinButtonLabel,
	orderedRoomNames,
	placeTooltip,
	planSubmit,
	roomRowState,
	rosterSummary
} from '../../src/routes/main/home';

const CRED = 'room-0123456789abcdef0123456789abcdef';

describe('the join field', () => {
	it.each([
		['', 'Create/Join'],
		['   ', 'Create/Join'],
		['abc-defg-hjk', 'Join'],
		['ABCDEFGHJK', 'Join'],
		['https://meet.tavix.app/weekly/abc-defg-hjk', 'Join'],
		['Weekly sync', 'Create']
	])('%j reads %s', (text, label) => expect(joinButtonLabel(text)).toBe(label));

	it('joins what a link, deep link or typed code names', () => {
		for (const text of ['tavix://join/abc-defg-hjk', ' abcdefghjk ', 'https://x.example/?code=abc-defg-hjk', 'https://x.example/#/join/abcdefghjk']) {
			expect(planSubmit(text)).toEqual({ kind: 'join', credential: credentialForCanonicalCode('abc-defg-hjk'), code: 'abc-defg-hjk' });
		}
	});

	it.each(['https://meet.tavix.app/', CRED, 'j/abc', '/j/nothing-here', 'zoom://meeting', 'see ?code=12', 'x#/join/'])('refuses %j as an attempted invite', (text) =>
		expect(planSubmit(text)).toEqual({ kind: 'invalid' })
	);

	it('starts a meeting: empty text keeps the field and has no label; a name becomes the label', () => {
		const empty = planSubmit('');
		expect(empty).toMatchObject({ kind: 'start', label: null, clearField: false });
		expect(empty.kind === 'start' && empty.code).toMatch(/^[a-hj-km-z]{3}-[a-hj-km-z]{4}-[a-hj-km-z]{3}$/);
		expect(planSubmit('  Weekly sync ')).toMatchObject({ kind: 'start', label: 'Weekly sync', clearField: true });
	});
});

describe('error texts', () => {
	const cases: [unknown, 'create' | 'join' | 'leave' | 'open', string][] = [
		[new BridgeError({ kind: 'write', message: 'disk is full; server closed' }), 'create', 'Could not create the meeting. Check your connection and try again.'],
		[new BridgeError('request Timed Out'), 'create', 'Could not create the meeting. Tavix could not reach the meeting server. Check your connection and try again.'],
		['Invalid access code', 'join', 'Could not join the meeting. Check the invite link or meeting code and try again.'],
		[new Error('room not found'), 'join', 'Could not join the meeting. This meeting may have ended, or you may not have access.'],
		[new Error('navigation aborted'), 'open', 'Meeting was created, but Tavix could not open it. Try selecting it from Your Rooms.'],
		[42, 'leave', 'Could not leave the meeting. Check your connection and try again.'],
		['', 'join', 'Could not join the meeting. Check your connection and try again.']
	];
	it.each(cases)('%o on %s', (error, action, text) => expect(friendlyActionError(error, action)).toBe(text));
});

describe('summaries and initials', () => {
	it.each([
		[[], 3, ''],
		[['Ann'], 3, 'Ann'],
		[['Ann', 'Bob'], 3, 'Ann and Bob'],
		[['Ann', 'Bob', 'Cy'], 3, 'Ann, Bob and Cy'],
		[['Ann', 'Bob', 'Cy', '9b2f7c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b', 'Dee'], 3, 'Ann, Bob, Cy and 2 more'],
		[['WEB-9B2F7C1E-3A4D-4E5F-8A9B-0C1D2E3F4A5B', '0123456789ABCDEF0123456789abcdef', '  '], 3, 'Someone, Someone and Someone'],
		[['Ann', 'Bob'], 0, 'Ann and 1 more'],
		// An override in one name would turn the names after it round.
		[['\u202eBob', 'Ann'], 3, 'Bob and Ann']
	])('%j (limit %d) reads %j', (names, limit, text) => expect(rosterSummary(names, limit)).toBe(text));

	it.each([
		['', '?'],
		['ann', 'AN'],
		['  Ann  Marie Lee ', 'AL'],
		['é', 'É']
	])('%j -> %s', (name, initials) => expect(heroInitials(name)).toBe(initials));
});

describe('tooltip placement', () => {
	const viewport = { width: 400, height: 640 };
	it('goes below when it fits, above when there is more room there, and stays on screen', () => {
		expect(placeTooltip({ top: 100, left: 20, bottom: 140 }, { width: 200, height: 40 }, viewport)).toEqual({ top: 146, left: 20, placement: 'below' });
		expect(placeTooltip({ top: 560, left: 300, bottom: 600 }, { width: 200, height: 60 }, viewport)).toEqual({ top: 494, left: 192, placement: 'above' });
		expect(placeTooltip({ top: 4, left: -50, bottom: 30 }, { width: 500, height: 700 }, viewport)).toMatchObject({ top: 8, left: 8 });
	});
});

describe('occupancy and order', () => {
	const rooms: RoomRecord[] = [
		{ id: '1', name: CRED, slug: CRED, createdAtMs: 1, open: true },
		{ id: '2', name: 'room-b', slug: 'b-slug', createdAtMs: 2, open: true },
		{ id: '3', name: 'room-c', slug: 'room-c', createdAtMs: 3, open: true }
	];

	it('takes counts above 0 and rosters of available entries found under any room key', () => {
		const view = applyOccupancy(
			[
				{ livekitRoom: mediaRoomName(CRED).toUpperCase(), available: true, occupancy: 3, participants: [{ name: 'Ann' }] },
				{ slug: 'b-slug', available: true, occupancy: 0, participants: [] },
				{ id: '3', available: false, occupancy: 5 }
			],
			rooms
		);
		expect([...view.occupancy]).toEqual([[CRED, 3]]);
		expect([...view.roster]).toEqual([
			[CRED, ['Ann']],
			['room-b', []]
		]);
		expect(applyOccupancy(null, rooms).occupancy.size).toBe(0);
	});

	it('puts the current room first, then rooms with live people, keeping recency otherwise', () => {
		expect(orderedRoomNames(rooms, [], null, () => false)).toEqual(['room-c', 'room-b', CRED]);
		expect(orderedRoomNames(rooms, [], ' ROOM-B', (n) => n === CRED)).toEqual(['room-b', CRED, 'room-c']);
	});

	it.each([
		[0, 1, false, { live: true, shownOccupancy: 1, status: '1 person in the room' }],
		[0, 3, false, { live: true, shownOccupancy: 3, status: '3 people in the room' }],
		[2, 3, false, { live: true, shownOccupancy: 0, status: '2 people are talking' }],
		[1, 0, false, { live: true, shownOccupancy: 0, status: '1 person is talking' }],
		[0, 4, true, { live: true, shownOccupancy: 0, status: 'In meeting' }],
		[0, 0, false, { live: false, shownOccupancy: 0, status: null }]
	])('live %d, occupancy %d, current %s', (live, occupancy, current, state) => expect(roomRowState(live, occupancy, current)).toEqual(state));
});

describe('navigation controller', () => {
	function controller(createRoom: (name: string, open: boolean, displayName?: string | null) => Promise<RoomRecord>, goto = vi.fn(async () => undefined)) {
		const errors: (string | null)[] = [];
		const pending = vi.fn();
		const prepare = vi.fn(async () => {
			throw new Error('no geometry here');
		});
		const nav = createNavigationController({
			createRoom,
			goto,
			prepareMeetingWindow: prepare,
			rememberPendingRoomDisplayName: pending,
			setMeetingActionError: (t) => errors.push(t),
			logger: { info: () => undefined, error: () => undefined }
		});
		return { nav, errors, pending, goto, prepare };
	}
	const record = (over: Partial<RoomRecord> = {}): RoomRecord => ({ id: '1', name: CRED, slug: CRED, createdAtMs: 1, open: true, ...over });

	it('starts a named meeting: remembers its display name and opens its route despite a failed window step', async () => {
		const create = vi.fn(async () => record({ displayName: 'Weekly sync', accessCode: 'abc-defg-hjk' }));
		const { nav, pending, goto, errors } = controller(create);
		expect(await nav.startMeetingAndGo('abc-defg-hjk', 'Weekly sync')).toBe(true);
		expect(create).toHaveBeenCalledWith('abc-defg-hjk', true, 'Weekly sync');
		expect(pending).toHaveBeenCalledWith(CRED, 'Weekly sync');
		expect(goto).toHaveBeenCalledWith(`/meeting/${CRED}`);
		expect(errors).toEqual([null]);
	});

	it('joins with the code when there is one, else the credential; failures become the action error', async () => {
		const create = vi.fn(async (name: string) => {
			if (name === 'bad') throw new BridgeError('backend unreachable');
			return record();
		});
		const { nav, errors, goto } = controller(create);
		await nav.joinAndGo(CRED, 'abc-defg-hjk');
		await nav.joinAndGo(CRED);
		expect(create.mock.calls.map((c) => c[0])).toEqual(['abc-defg-hjk', CRED]);
		expect(await nav.joinAndGo('bad')).toBe(false);
		expect(errors.at(-1)).toBe('Could not join the meeting. Tavix could not reach the meeting server. Check your connection and try again.');
		expect(goto).toHaveBeenCalledTimes(2);
	});

	it('a failed navigation shows the open text', async () => {
		const { nav, errors } = controller(
			async () => record(),
			vi.fn(async () => {
				throw new Error('goto failed');
			})
		);
		expect(await nav.startMeetingAndGo('abc-defg-hjk', null)).toBe(false);
		expect(errors.at(-1)).toBe('Meeting was created, but Tavix could not open it. Try selecting it from Your Rooms.');
	});

	it('a discovered room opens by its credential and is never created anew', async () => {
		const create = vi.fn(async () => record());
		const { nav, goto, errors } = controller(create);
		expect(await nav.joinDiscovered(record({ name: CRED.toUpperCase(), discovered: true }))).toBe(true);
		expect(goto).toHaveBeenCalledWith(`/meeting/${CRED}`);
		expect(await nav.joinDiscovered(record({ name: 'weekly-sync', discovered: true }))).toBe(false);
		expect(errors.at(-1)).toBe('Could not join the meeting. This meeting may have ended, or you may not have access.');
		expect(create).not.toHaveBeenCalled();
	});
});
