// The rooms client: one wrapper per room command, the rules that label rooms
// and recognise one room under its several names, the merge of what the
// backend's occupancy answer reveals, and the user's favourite rooms.
// The remembered rooms themselves live in the core; the pages keep no list.
import { CommandNames, invoke } from '../bridge';
import { canonicalRoomCredential, mediaRoomName } from './access-codes';
import type { RemoteControlPolicy } from '../shell/session';
import { StorageKeys } from '../shell/session';
import { localStore, type StorageLike } from '../shell/storage';

export interface RoomRecord {
	id: string;
	/** The room credential, "room-" + 32 hex digits once the core migrated it. */
	name: string;
	accessCode?: string | null;
	displayName?: string | null;
	slug?: string | null;
	createdAtMs: number;
	lastJoinedMs?: number | null;
	open: boolean;
	/** Set on rooms that only the backend's answer revealed; the core does not remember them. */
	discovered?: boolean;
}

export interface OccupancyEntry {
	roomName?: string | null;
	livekitRoom?: string | null;
	id?: string | null;
	available?: boolean;
	participants?: readonly { name: string }[] | null;
	name?: string | null;
	unavailableReason?: string | null;
	slug?: string | null;
	open?: boolean | null;
	occupancy?: number | null;
}

export interface PresenceParticipant {
	identity: string;
	name: string;
	isLocal: boolean;
	speaking: boolean;
	micMuted: boolean;
	paletteIndex: number | null;
}

// ---- command wrappers ------------------------------------------------------------

export const listRooms = () => invoke<RoomRecord[]>(CommandNames.listRooms);

export const createRoom = (name: string, open = true, displayName: string | null = null) => invoke<RoomRecord>(CommandNames.createRoom, { name, open, displayName });

export const renameRoom = (idOrCode: string, displayName: string | null) => invoke<RoomRecord>(CommandNames.renameRoom, { idOrCode, displayName });

export const forgetRoom = (idOrCode: string) => invoke<RoomRecord>(CommandNames.forgetRoom, { idOrCode });

export const listRoomOccupancy = () => invoke<OccupancyEntry[]>(CommandNames.listRoomOccupancy);

export interface JoinRoomArguments {
	roomName: string;
	identity: string;
	displayName: string;
	remoteControlAllowed: boolean;
	remoteControlPolicy: RemoteControlPolicy;
	identityPaletteIndex: number | null;
	[key: string]: unknown;
}

export function joinRoomArguments(
	roomName: string,
	identity: string,
	displayName: string,
	policy: RemoteControlPolicy = 'ask',
	paletteIndex: number | null = null
): JoinRoomArguments {
	return {
		roomName,
		identity,
		displayName,
		remoteControlAllowed: policy !== 'off',
		remoteControlPolicy: policy,
		identityPaletteIndex: paletteIndex
	};
}

export const joinRoom = (roomName: string, identity: string, displayName: string, policy?: RemoteControlPolicy, paletteIndex?: number | null) =>
	invoke(CommandNames.joinRoom, joinRoomArguments(roomName, identity, displayName, policy, paletteIndex ?? null));

export const leaveRoom = () => invoke(CommandNames.leaveRoom);

export const currentRoom = () => invoke<string | null>(CommandNames.currentRoom);

export const roomPresence = () => invoke<PresenceParticipant[]>(CommandNames.roomPresence);

// ---- labels and keys -------------------------------------------------------------------

export function isPlaceholderRoomName(text: string | null | undefined): boolean {
	return typeof text === 'string' && text.trim().toLowerCase() === 'room';
}

export function hasRealDisplayName(record: Pick<RoomRecord, 'displayName'> | null | undefined): boolean {
	const name = typeof record?.displayName === 'string' ? record.displayName.trim() : '';
	return name !== '' && !isPlaceholderRoomName(name);
}

export function roomDisplayLabel(record: Pick<RoomRecord, 'displayName'> | null | undefined): string {
	return hasRealDisplayName(record) ? (record!.displayName as string).trim() : 'Tavix meeting';
}

/** A text trimmed and lower-cased; null when nothing remains. */
export function roomKey(text: unknown): string | null {
	if (typeof text !== 'string') return null;
	const key = text.trim().toLowerCase();
	return key === '' ? null : key;
}

function mediaRoomKey(name: unknown): string | null {
	const key = roomKey(name);
	return key === null ? null : mediaRoomName(key);
}

/** id, name, slug and the media room name of name, as room keys. */
export function recordKeys(record: RoomRecord): string[] {
	return [roomKey(record.id), roomKey(record.name), roomKey(record.slug), mediaRoomKey(record.name)].filter((k): k is string => k !== null);
}

function matchKeys(entry: OccupancyEntry): string[] {
	return [roomKey(entry.id), roomKey(entry.roomName), roomKey(entry.livekitRoom)].filter((k): k is string => k !== null);
}

const MEDIA_PREFIX = 'tavix-room-';

/** The room credential an occupancy entry names, by its room name or its media room name. */
export function entryCredential(entry: OccupancyEntry): string | null {
	const direct = canonicalRoomCredential(entry.roomName);
	if (direct) return direct;
	const media = roomKey(entry.livekitRoom);
	return media && media.startsWith(MEDIA_PREFIX) ? canonicalRoomCredential(media.slice(MEDIA_PREFIX.length)) : null;
}

/**
 * The key a discovered room is listed under: its slug, else its room name,
 * else its media room name without the media prefix.
 */
export function entrySlugKey(entry: OccupancyEntry): string | null {
	const slug = roomKey(entry.slug) ?? roomKey(entry.roomName);
	if (slug) return slug;
	const media = roomKey(entry.livekitRoom);
	if (!media) return null;
	return media.startsWith(MEDIA_PREFIX) ? roomKey(media.slice(MEDIA_PREFIX.length)) : media;
}

function discoveryKeys(entry: OccupancyEntry): string[] {
	const slugKey = entrySlugKey(entry);
	return [roomKey(entry.id), roomKey(entry.roomName), roomKey(entry.slug), roomKey(entry.livekitRoom), slugKey, slugKey === null ? null : mediaRoomName(slugKey)].filter(
		(k): k is string => k !== null
	);
}

function indexRecords(records: readonly RoomRecord[], laterWins = false): Map<string, RoomRecord> {
	const index = new Map<string, RoomRecord>();
	for (const record of records) {
		for (const key of recordKeys(record)) if (laterWins || !index.has(key)) index.set(key, record);
	}
	return index;
}

function findByKeys(index: Map<string, RoomRecord>, keys: readonly string[]): RoomRecord | undefined {
	for (const key of keys) {
		const found = index.get(key);
		if (found) return found;
	}
	return undefined;
}

// ---- occupancy merging --------------------------------------------------------------

export interface PendingRename {
	idOrCode: string;
	displayName: string;
}

/** The display names that the backend knows and the local records lack. */
export function pendingDisplayNameRenames(records: readonly RoomRecord[], entries: readonly OccupancyEntry[] | null | undefined): PendingRename[] {
	if (!entries || entries.length === 0) return [];
	const index = indexRecords(records);
	const done = new Set<string>();
	const out: PendingRename[] = [];
	for (const entry of entries) {
		if (!entry || entry.available === false) continue;
		const record = findByKeys(index, matchKeys(entry));
		if (!record || hasRealDisplayName(record)) continue;
		const doneKey = roomKey(record.id) ?? roomKey(record.name) ?? '';
		if (done.has(doneKey)) continue;
		const candidate = typeof entry.name === 'string' ? entry.name.trim() : '';
		if (candidate === '' || isPlaceholderRoomName(candidate)) continue;
		const candidateKey = roomKey(candidate);
		const repeats = [record.id, record.name, record.slug, record.accessCode, entry.id, entry.slug, entry.livekitRoom, mediaRoomKey(record.name)].some(
			(other) => roomKey(other) === candidateKey
		);
		if (repeats) continue;
		out.push({ idOrCode: record.name, displayName: candidate });
		done.add(doneKey);
	}
	return out;
}

/**
 * Stores the backend's display names through `rename` and returns the
 * records with the renamed ones swapped in, in their input order.
 */
export async function persistDiscoveredDisplayNames(
	records: readonly RoomRecord[],
	entries: readonly OccupancyEntry[] | null | undefined,
	rename: (idOrCode: string, displayName: string | null) => Promise<RoomRecord> = renameRoom,
	onError: (error: unknown, rename: PendingRename) => void = () => undefined
): Promise<RoomRecord[]> {
	const pending = pendingDisplayNameRenames(records, entries);
	if (pending.length === 0) return [...records];
	const updated: RoomRecord[] = [];
	for (const item of pending) {
		try {
			const record = await rename(item.idOrCode, item.displayName);
			if (record && typeof record === 'object') updated.push(record);
		} catch (error) {
			onError(error, item);
		}
	}
	const index = indexRecords(updated, true);
	return records.map((record) => findByKeys(index, recordKeys(record)) ?? record);
}

/**
 * Appends the rooms that the backend reports and the local list lacks. A
 * room is listed under its credential whenever the entry names one, so that
 * joining it later reaches that very room.
 */
export function mergeDiscoveredRooms(records: readonly RoomRecord[], entries: readonly OccupancyEntry[] | null | undefined): RoomRecord[] {
	const out = [...records];
	if (!entries || entries.length === 0) return out;
	const index = indexRecords(records);
	for (const entry of entries) {
		if (!entry || entry.available === false) continue;
		const slugKey = entrySlugKey(entry);
		if (slugKey === null) continue;
		if (discoveryKeys(entry).some((k) => index.has(k))) continue;
		const trimmedId = typeof entry.id === 'string' ? entry.id.trim() : '';
		const livekit = typeof entry.livekitRoom === 'string' ? entry.livekitRoom : '';
		const label = typeof entry.name === 'string' ? entry.name.trim() : '';
		const slug = typeof entry.slug === 'string' ? entry.slug.trim() : '';
		const record: RoomRecord = {
			id: trimmedId !== '' ? trimmedId : `discovered:${livekit !== '' ? livekit : slugKey}`,
			name: entryCredential(entry) ?? slugKey,
			displayName: label !== '' && roomKey(label) !== slugKey ? label : null,
			slug: slug !== '' ? slug : slugKey,
			createdAtMs: 0,
			lastJoinedMs: null,
			open: typeof entry.open === 'boolean' ? entry.open : true,
			discovered: true
		};
		out.push(record);
		for (const key of [...recordKeys(record), ...discoveryKeys(entry)]) if (!index.has(key)) index.set(key, record);
	}
	return out;
}

// ---- favourites and order --------------------------------------------------------------

export function parseFavoriteRooms(text: string | null | undefined): string[] {
	if (typeof text !== 'string' || text === '') return [];
	let parsed: unknown;
	try {
		parsed = JSON.parse(text);
	} catch {
		return [];
	}
	return Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === 'string') : [];
}

export function loadFavoriteRooms(storage: StorageLike | null = localStore()): string[] {
	if (!storage) return [];
	try {
		return parseFavoriteRooms(storage.getItem(StorageKeys.favoriteRooms));
	} catch {
		return [];
	}
}

export function saveFavoriteRooms(list: readonly string[], storage: StorageLike | null = localStore()): boolean {
	if (!storage) return false;
	try {
		storage.setItem(StorageKeys.favoriteRooms, JSON.stringify([...list]));
		return true;
	} catch {
		return false;
	}
}

function recency(record: RoomRecord): number {
	const joined = record.lastJoinedMs;
	return typeof joined === 'number' ? joined : (record.createdAtMs ?? 0);
}

/** Newest first (last joined, else created), favourites before the rest. */
export function orderRooms(records: readonly RoomRecord[], favorites: readonly string[]): RoomRecord[] {
	const sorted = [...records].sort((a, b) => recency(b) - recency(a) || (b.createdAtMs ?? 0) - (a.createdAtMs ?? 0));
	const pinned = new Set(favorites.map(roomKey).filter((k): k is string => k !== null));
	const isPinned = (r: RoomRecord) => {
		const key = roomKey(r.name);
		return key !== null && pinned.has(key);
	};
	return [...sorted.filter(isPinned), ...sorted.filter((r) => !isPinned(r))];
}

/** Toggles a favourite: drops every entry with the room's key, or puts the room first. */
export function toggleFavorite(favorites: readonly string[], name: string): string[] {
	const key = roomKey(name);
	const rest = favorites.filter((f) => roomKey(f) !== key);
	return rest.length === favorites.length ? [name, ...favorites] : rest;
}

export function isFavorite(favorites: readonly string[], name: string): boolean {
	const key = roomKey(name);
	return key !== null && favorites.some((f) => roomKey(f) === key);
}

export function withoutFavorite(favorites: readonly string[], name: string): string[] {
	const key = roomKey(name);
	return favorites.filter((f) => roomKey(f) !== key);
}
