// The home view's logic, kept apart from its markup: what the join field
// does with its text, the error texts of failed actions, the room order and
// row status, roster summaries and tooltip placement, and the navigation
// controller that turns a room into the meeting route.
import { canonicalRoomCredential, generateUniqueAccessCode, looksLikeRoomKey, mediaRoomName, parseJoinInput, roomCredentialForCode } from '$lib/rooms/access-codes';
import { errorValue } from '$lib/bridge';
import { orderRooms, roomKey, type OccupancyEntry, type RoomRecord } from '$lib/rooms/rooms';
import { drawnName } from '$lib/meeting/names';

// ---- the join field ----------------------------------------------------------------

export const INVITE_HINT = 'Paste a full invite link or meeting code.';

export function joinButtonLabel(text: string): 'Join' | 'Create' | 'Create/Join' {
	const value = text.trim();
	if (value === '') return 'Create/Join';
	return parseJoinInput(value) ? 'Join' : 'Create';
}

/** Signs that the text was meant as an invite or code even though it names no room. */
export function looksLikeAttemptedInvite(text: string): boolean {
	const value = text.trim();
	return looksLikeRoomKey(value) || /^[a-z][a-z0-9+.-]*:\/\//i.test(value) || /^\/?j\//i.test(value) || /[?#&]code=/i.test(value) || value.includes('#/join/');
}

export type SubmitPlan = { kind: 'start'; code: string; label: string | null; clearField: boolean } | { kind: 'join'; credential: string; code: string } | { kind: 'invalid' };

export function planSubmit(text: string, existingCodes: readonly (string | null | undefined)[] = []): SubmitPlan {
	const value = text.trim();
	if (value === '') return { kind: 'start', code: generateUniqueAccessCode(existingCodes), label: null, clearField: false };
	const code = parseJoinInput(value);
	if (code) return { kind: 'join', credential: roomCredentialForCode(code), code };
	if (looksLikeAttemptedInvite(value)) return { kind: 'invalid' };
	return { kind: 'start', code: generateUniqueAccessCode(existingCodes), label: value, clearField: true };
}

// ---- error texts -------------------------------------------------------------------------

export type ActionKind = 'create' | 'join' | 'leave' | 'open';

const PREFIXES: Record<ActionKind, string> = {
	create: 'Could not create the meeting.',
	join: 'Could not join the meeting.',
	leave: 'Could not leave the meeting.',
	open: 'Meeting was created, but Tavix could not open it.'
};

const TAILS: readonly [readonly string[], string][] = [
	[
		['failed to fetch', 'network', 'dns', 'timeout', 'timed out', 'backend', 'token', 'server', 'unreachable'],
		'Tavix could not reach the meeting server. Check your connection and try again.'
	],
	[['invalid', 'malformed', 'unrecognized', 'credential', 'invite', 'meeting code', 'access code'], 'Check the invite link or meeting code and try again.'],
	[['not found', 'missing', 'gone', 'ended', 'closed', 'forbidden', 'denied', 'unauthor'], 'This meeting may have ended, or you may not have access.'],
	[['route', 'navigation', 'goto', 'open'], 'Try selecting it from Your Rooms.']
];

/** The text a failure is judged by: an exception's message or a text; a tagged record counts as nothing. */
function failureText(error: unknown): string {
	const value = errorValue(error);
	if (typeof value === 'string') return value;
	if (value instanceof Error) return value.message;
	return '';
}

export function friendlyActionError(error: unknown, action: ActionKind): string {
	const text = failureText(error).toLowerCase();
	let tail = 'Check your connection and try again.';
	if (text !== '') {
		for (const [needles, found] of TAILS) {
			if (needles.some((n) => text.includes(n))) {
				tail = found;
				break;
			}
		}
	}
	return `${PREFIXES[action]} ${tail}`;
}

// ---- names and summaries ----------------------------------------------------------------

const OPAQUE = [/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i, /^web-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i, /^[0-9a-f]{32}$/i];

// Drawn as every view draws a name: an override in one would turn the rest of the summary round.
function shownName(name: string): string {
	const value = typeof name === 'string' ? drawnName(name) : '';
	return value === '' || OPAQUE.some((re) => re.test(value)) ? 'Someone' : value;
}

export function rosterSummary(names: readonly string[], limit = 3): string {
	const shown = names.map(shownName);
	if (shown.length === 0) return '';
	const max = Math.max(1, Math.floor(limit));
	if (shown.length > max) return `${shown.slice(0, max).join(', ')} and ${shown.length - max} more`;
	if (shown.length === 1) return shown[0];
	return `${shown.slice(0, -1).join(', ')} and ${shown[shown.length - 1]}`;
}

export function heroInitials(name: string): string {
	const words = (typeof name === 'string' ? name.trim() : '').split(/\s+/).filter((w) => w !== '');
	if (words.length === 0) return '?';
	const chars = (w: string) => Array.from(w);
	if (words.length === 1) return chars(words[0]).slice(0, 2).join('').toUpperCase();
	return (chars(words[0])[0] + chars(words[words.length - 1])[0]).toUpperCase();
}

// ---- tooltip placement -------------------------------------------------------------------

export interface Rect {
	top: number;
	left: number;
	bottom: number;
}
export interface Size {
	width: number;
	height: number;
}

export function placeTooltip(anchor: Rect, tooltip: Size, viewport: Size, gap = 6, margin = 8): { top: number; left: number; placement: 'below' | 'above' } {
	const below = viewport.height - anchor.bottom - gap - margin;
	const above = anchor.top - gap - margin;
	const placement = tooltip.height <= below || below >= above ? 'below' : 'above';
	const rawTop = placement === 'below' ? anchor.bottom + gap : anchor.top - gap - tooltip.height;
	const top = Math.min(Math.max(rawTop, margin), Math.max(margin, viewport.height - margin - tooltip.height));
	const left = Math.min(Math.max(anchor.left, margin), Math.max(margin, viewport.width - margin - tooltip.width));
	return { top, left, placement };
}

// ---- occupancy and order -----------------------------------------------------------------

export interface OccupancyView {
	occupancy: Map<string, number>;
	roster: Map<string, string[]>;
}

function entryKeys(entry: OccupancyEntry): string[] {
	return [entry.id, entry.roomName, entry.slug, entry.livekitRoom].map(roomKey).filter((k): k is string => k !== null);
}

/** Occupancy counts above 0 and backend rosters, by room name. */
export function applyOccupancy(answer: readonly OccupancyEntry[] | null | undefined, rooms: readonly RoomRecord[]): OccupancyView {
	const view: OccupancyView = { occupancy: new Map(), roster: new Map() };
	if (!answer) return view;
	const index = new Map<string, OccupancyEntry>();
	for (const entry of answer) {
		if (!entry) continue;
		for (const key of entryKeys(entry)) if (!index.has(key)) index.set(key, entry);
	}
	for (const room of rooms) {
		const keys = [room.id, room.name, room.slug, roomKey(room.name) ? mediaRoomName(room.name) : null].map(roomKey).filter((k): k is string => k !== null);
		let entry: OccupancyEntry | undefined;
		for (const key of keys) {
			entry = index.get(key);
			if (entry) break;
		}
		if (!entry || entry.available !== true) continue;
		if (typeof entry.occupancy === 'number' && entry.occupancy > 0) view.occupancy.set(room.name, entry.occupancy);
		if (Array.isArray(entry.participants)) {
			view.roster.set(
				room.name,
				entry.participants.map((p) => (p && typeof p.name === 'string' ? p.name : ''))
			);
		}
	}
	return view;
}

export function sameRoom(a: string | null | undefined, b: string | null | undefined): boolean {
	const ka = roomKey(a);
	return ka !== null && ka === roomKey(b);
}

/** Favourites and recency first, then the current room, then rooms with live people. */
export function orderedRoomNames(rooms: readonly RoomRecord[], favorites: readonly string[], current: string | null, hasLive: (name: string) => boolean): string[] {
	const rank = (name: string) => (sameRoom(name, current) ? 2 : hasLive(name) ? 1 : 0);
	return orderRooms(rooms, favorites)
		.map((r) => r.name)
		.sort((a, b) => rank(b) - rank(a));
}

export interface RowState {
	live: boolean;
	shownOccupancy: number;
	status: string | null;
}

export function roomRowState(liveCount: number, occupancy: number, isCurrent: boolean): RowState {
	const shownOccupancy = liveCount === 0 && !isCurrent ? Math.max(0, occupancy) : 0;
	const live = liveCount > 0 || isCurrent || shownOccupancy > 0;
	let status: string | null = null;
	if (isCurrent) status = 'In meeting';
	else if (shownOccupancy > 0) status = shownOccupancy === 1 ? '1 person in the room' : `${shownOccupancy} people in the room`;
	else if (liveCount > 0) status = liveCount === 1 ? '1 person is talking' : `${liveCount} people are talking`;
	return { live, shownOccupancy, status };
}

// ---- navigation ----------------------------------------------------------------------------

export interface Logger {
	info: (...args: unknown[]) => void;
	error: (...args: unknown[]) => void;
}

export interface NavigationDeps {
	createRoom: (name: string, open: boolean, displayName?: string | null) => Promise<RoomRecord>;
	goto: (route: string) => Promise<unknown>;
	prepareMeetingWindow: () => Promise<unknown> | unknown;
	rememberPendingRoomDisplayName: (roomName: string, displayName: string) => void;
	setMeetingActionError: (text: string | null) => void;
	logger: Logger;
}

export function credentialKind(text: string): 'credential' | 'label-or-access-code' {
	return /^room-[0-9a-f]{32}$/i.test(text) ? 'credential' : 'label-or-access-code';
}

export function meetingRoute(name: string): string {
	return `/meeting/${encodeURIComponent(name)}`;
}

export function createNavigationController(deps: NavigationDeps) {
	const { logger } = deps;

	async function navigateToMeeting(record: RoomRecord, kind: string): Promise<boolean> {
		const route = meetingRoute(record.name);
		logger.info(`main-menu: ${kind} resolved room; navigating`, {
			route,
			room: record.name,
			hasAccessCode: typeof record.accessCode === 'string' && record.accessCode !== '',
			displayName: record.displayName ?? null
		});
		try {
			await deps.prepareMeetingWindow();
		} catch {
			/* the meeting opens in whatever shape the window has */
		}
		try {
			await deps.goto(route);
			return true;
		} catch (error) {
			logger.error(`Failed to open ${kind} meeting route`, error);
			deps.setMeetingActionError(friendlyActionError(error, 'open'));
			return false;
		}
	}

	async function joinAndGo(credential: string, code?: string | null): Promise<boolean> {
		deps.setMeetingActionError(null);
		logger.info('main-menu: join/create requested', { input: credential, kind: credentialKind(credential) });
		let record: RoomRecord;
		try {
			record = await deps.createRoom(code ?? credential, true);
		} catch (error) {
			logger.error('Failed to create/join room', error);
			deps.setMeetingActionError(friendlyActionError(error, 'join'));
			return false;
		}
		return navigateToMeeting(record, 'join');
	}

	async function startMeetingAndGo(code: string, label: string | null): Promise<boolean> {
		deps.setMeetingActionError(null);
		logger.info('main-menu: create requested', { code, label, kind: credentialKind(code) });
		let record: RoomRecord;
		try {
			record = await deps.createRoom(code, true, label);
		} catch (error) {
			logger.error('Failed to start meeting', error);
			deps.setMeetingActionError(friendlyActionError(error, 'create'));
			return false;
		}
		if (typeof record.displayName === 'string' && record.displayName.trim() !== '') deps.rememberPendingRoomDisplayName(record.name, record.displayName);
		return navigateToMeeting(record, 'create');
	}

	/**
	 * A room that only the backend's answer revealed is not remembered by the
	 * core, and the store would make a brand-new room of any name it does not
	 * know. Such a room is opened by its credential; one without a credential
	 * cannot be reached and says so.
	 */
	async function joinDiscovered(record: RoomRecord): Promise<boolean> {
		deps.setMeetingActionError(null);
		const credential = canonicalRoomCredential(record.name);
		logger.info('main-menu: join requested for a discovered room', { room: record.name, credential });
		if (!credential) {
			deps.setMeetingActionError(friendlyActionError('room not found', 'join'));
			return false;
		}
		return navigateToMeeting({ ...record, name: credential }, 'join');
	}

	return { navigateToMeeting, joinAndGo, startMeetingAndGo, joinDiscovered };
}
