import { afterEach, describe, expect, it, vi } from 'vitest';
import { mediaRoomName } from '../../src/lib/rooms/access-codes';
import {
	createRoom,
	entryCredential,
	joinRoomArguments,
	loadFavoriteRooms,
	mergeDiscoveredRooms,
	orderRooms,
	parseFavoriteRooms,
	pendingDisplayNameRenames,
	persistDiscoveredDisplayNames,
	roomDisplayLabel,
	saveFavoriteRooms,
	toggleFavorite,
	type OccupancyEntry,
	type RoomRecord
} from '../../src/lib/rooms/rooms';
import { StorageKeys } from '../../src/lib/shell/session';
import { MemoryStorage, inShell } from './helpers';

afterEach(() => vi.unstubAllGlobals());

const CRED_A = 'room-0123456789abcdef0123456789abcdef';
const CRED_B = 'room-fedcba9876543210fedcba9876543210';

function room(over: Partial<RoomRecord> & { name: string }): RoomRecord {
	return { id: `id-${over.name}`, slug: over.name, createdAtMs: 1, lastJoinedMs: null, open: true, ...over };
}

describe('labels', () => {
	it.each([
		[{ displayName: 'Weekly sync' }, 'Weekly sync'],
		[{ displayName: '  Design  ' }, 'Design'],
		[{ displayName: 'ROOM' }, 'Tavix meeting'],
		[{ displayName: ' room ' }, 'Tavix meeting'],
		[{ displayName: '   ' }, 'Tavix meeting'],
		[{ displayName: null }, 'Tavix meeting'],
		[{}, 'Tavix meeting']
	])('%j is labelled %s', (record, label) => {
		expect(roomDisplayLabel(record)).toBe(label);
	});
});

describe('command wrappers', () => {
	it.each([
		['off', false],
		['ask', true],
		['auto', true]
	] as const)('policy %s allows remote control: %s', (policy, allowed) => {
		expect(joinRoomArguments('room-x', 'id', 'Ann', policy, 2)).toEqual({
			roomName: 'room-x',
			identity: 'id',
			displayName: 'Ann',
			remoteControlAllowed: allowed,
			remoteControlPolicy: policy,
			identityPaletteIndex: 2
		});
	});

	it('defaults to ask and no palette index; create sends open true and a null display name', async () => {
		expect(joinRoomArguments('r', 'i', 'n')).toMatchObject({ remoteControlPolicy: 'ask', identityPaletteIndex: null });
		const mock = inShell({ replies: { create_room: { error: { kind: 'emptyName' } } } });
		await expect(createRoom('abc-defg-hjk')).rejects.toMatchObject({ value: { kind: 'emptyName' } });
		expect(mock.callsOf('create_room')).toEqual([{ name: 'abc-defg-hjk', open: true, displayName: null }]);
	});
});

describe('display names the backend knows', () => {
	const local = [room({ id: '1-0', name: CRED_A, slug: CRED_A, accessCode: 'abc-defg-hjk', displayName: null })];

	it('renames a record matched only by its media room name, once for two entries', () => {
		const entries: OccupancyEntry[] = [
			{ livekitRoom: mediaRoomName(CRED_A), available: true, name: '  Weekly sync ' },
			{ roomName: CRED_A, available: true, name: 'Other name' }
		];
		expect(pendingDisplayNameRenames(local, entries)).toEqual([{ idOrCode: CRED_A, displayName: 'Weekly sync' }]);
	});

	it.each([
		['the access code', { roomName: CRED_A, available: true, name: 'ABC-DEFG-HJK' }],
		['the credential', { roomName: CRED_A, available: true, name: CRED_A.toUpperCase() }],
		['the slug', { roomName: CRED_A, available: true, slug: 'weekly', name: 'Weekly' }],
		['the placeholder', { roomName: CRED_A, available: true, name: 'Room' }],
		['an unavailable entry', { roomName: CRED_A, available: false, name: 'Weekly sync' }],
		['an unknown room', { roomName: CRED_B, available: true, name: 'Weekly sync' }]
	])('stores nothing for %s', (_what, entry) => {
		expect(pendingDisplayNameRenames(local, [entry as OccupancyEntry])).toEqual([]);
	});

	it('leaves records that already have a real name alone', () => {
		const named = [{ ...local[0], displayName: 'Mine' }];
		expect(pendingDisplayNameRenames(named, [{ roomName: CRED_A, available: true, name: 'Theirs' }])).toEqual([]);
	});

	it('swaps renamed records in and reports a failed rename once', async () => {
		const other = room({ id: '2-0', name: CRED_B, displayName: null });
		const entries: OccupancyEntry[] = [
			{ roomName: CRED_A, available: true, name: 'Weekly sync' },
			{ roomName: CRED_B, available: true, name: 'Planning' }
		];
		const onError = vi.fn();
		const rename = vi.fn(async (idOrCode: string, displayName: string | null) => {
			if (idOrCode === CRED_B) throw new Error('write failed');
			return { ...local[0], displayName };
		});
		const out = await persistDiscoveredDisplayNames([...local, other], entries, rename, onError);
		expect(out.map((r) => r.displayName)).toEqual(['Weekly sync', null]);
		expect(out[1]).toBe(other);
		expect(onError).toHaveBeenCalledTimes(1);
		expect(onError.mock.calls[0][1]).toEqual({ idOrCode: CRED_B, displayName: 'Planning' });
	});
});

describe('rooms the backend reveals', () => {
	it('adds an unknown room under its credential and skips known, repeated and unavailable ones', () => {
		const local = [room({ id: '1-0', name: CRED_A })];
		const entries: OccupancyEntry[] = [
			{ id: 'room_aaa', roomName: CRED_A, livekitRoom: mediaRoomName(CRED_A), available: true },
			{ id: ' room_bbb ', roomName: 'planning', livekitRoom: mediaRoomName(CRED_B), available: true, name: 'Planning', open: false },
			{ id: 'room_bbb', roomName: 'planning', available: true },
			{ id: 'room_ccc', roomName: 'gone', available: false }
		];
		const merged = mergeDiscoveredRooms(local, entries);
		expect(merged).toHaveLength(2);
		expect(merged[1]).toEqual({
			id: 'room_bbb',
			name: CRED_B,
			displayName: null,
			slug: 'planning',
			createdAtMs: 0,
			lastJoinedMs: null,
			open: false,
			discovered: true
		});
	});

	it('names the record by its slug when no credential can be had, with a made-up id', () => {
		const [added] = mergeDiscoveredRooms([], [{ roomName: 'Weekly-Sync', available: true, name: 'Weekly sync' }]);
		expect(added).toMatchObject({ id: 'discovered:weekly-sync', name: 'weekly-sync', displayName: 'Weekly sync', open: true });
		expect(entryCredential({ livekitRoom: mediaRoomName(CRED_B).toUpperCase() })).toBe(CRED_B);
		expect(entryCredential({ livekitRoom: 'elsewhere' })).toBeNull();
	});
});

describe('favourites and order', () => {
	it.each([
		['', []],
		['not json', []],
		['{"a":1}', []],
		['"room"', []],
		['["a", 2, null, "b", {"c":1}]', ['a', 'b']]
	])('parses %j as %j', (text, list) => {
		expect(parseFavoriteRooms(text)).toEqual(list);
	});

	it('loads and saves through storage, and never throws', () => {
		const storage = new MemoryStorage();
		expect(saveFavoriteRooms([CRED_A], storage)).toBe(true);
		expect(storage.getItem(StorageKeys.favoriteRooms)).toBe(JSON.stringify([CRED_A]));
		expect(loadFavoriteRooms(storage)).toEqual([CRED_A]);
		storage.refuseWrites = true;
		expect(saveFavoriteRooms([], storage)).toBe(false);
		expect(saveFavoriteRooms([], null)).toBe(false);
		expect(loadFavoriteRooms(null)).toEqual([]);
		const broken = {
			getItem: () => {
				throw new Error('denied');
			},
			setItem: () => undefined,
			removeItem: () => undefined
		};
		expect(loadFavoriteRooms(broken)).toEqual([]);
	});

	it('orders by recency, then creation, keeps ties, and pins favourites in any case', () => {
		const rooms = [
			room({ name: 'old', createdAtMs: 10, lastJoinedMs: null }),
			room({ name: 'tie-early', createdAtMs: 20, lastJoinedMs: 500 }),
			room({ name: 'tie-late', createdAtMs: 30, lastJoinedMs: 500 }),
			room({ name: 'fresh', createdAtMs: 900, lastJoinedMs: null }),
			room({ name: 'same-a', createdAtMs: 5, lastJoinedMs: 100 }),
			room({ name: 'same-b', createdAtMs: 5, lastJoinedMs: 100 })
		];
		expect(orderRooms(rooms, []).map((r) => r.name)).toEqual(['fresh', 'tie-late', 'tie-early', 'same-a', 'same-b', 'old']);
		expect(orderRooms(rooms, ['  OLD ', 'same-b']).map((r) => r.name)).toEqual(['same-b', 'old', 'fresh', 'tie-late', 'tie-early', 'same-a']);
	});

	it('toggling drops every spelling of the room, or puts it first', () => {
		expect(toggleFavorite(['b'], 'a')).toEqual(['a', 'b']);
		expect(toggleFavorite(['A', 'b', ' a '], 'a')).toEqual(['b']);
	});
});
