// The menubar popover's state changes that do not need the page: presence
// events, the recent-room list and the invite outcome.
import { findRoomByNameOrSlug, inviteCopiedMessage, inviteLinkForRoom } from '$lib/rooms/access-codes';
import { orderRooms, roomDisplayLabel, type RoomRecord } from '$lib/rooms/rooms';

export const RECENT_ROOMS_SHOWN = 8;
export const INVITE_STATUS_MS = 2200;
export const INVITE_REPAIR_TEXT = 'Invite link unavailable until the access code is repaired.';

export interface RoomState<P> {
	room: string | null;
	roster: P[];
}

/** A presence update: a roster names its room; an empty one for the current room ends it. */
export function applyPresence<P>(state: RoomState<P>, payload: unknown): RoomState<P> {
	const p = payload !== null && typeof payload === 'object' ? (payload as { roomName?: unknown; participants?: unknown }) : {};
	const participants = Array.isArray(p.participants) ? (p.participants as P[]) : [];
	const roomName = typeof p.roomName === 'string' ? p.roomName : null;
	if (participants.length > 0 && roomName !== null) return { room: roomName, roster: participants };
	if (participants.length === 0 && roomName !== null && roomName === state.room) return { room: null, roster: [] };
	return state;
}

export function recentRooms(rooms: readonly RoomRecord[], favorites: readonly string[]): RoomRecord[] {
	return orderRooms(rooms, favorites).slice(0, RECENT_ROOMS_SHOWN);
}

export function roomLabel(room: string | null, rooms: readonly RoomRecord[]): string {
	if (room === null) return '';
	const record = findRoomByNameOrSlug(rooms, room);
	return record ? roomDisplayLabel(record) : 'Tavix meeting';
}

export type InvitePlan = { kind: 'none' } | { kind: 'repair' } | { kind: 'copy'; link: string };

/** What "Invite people" does for the current room with the rooms known. */
export function invitePlan(room: string | null, rooms: readonly RoomRecord[]): InvitePlan {
	if (room === null) return { kind: 'none' };
	const record = findRoomByNameOrSlug(rooms, room);
	if (!record) return { kind: 'repair' };
	const link = inviteLinkForRoom(record, roomDisplayLabel(record));
	return link ? { kind: 'copy', link } : { kind: 'repair' };
}

export interface InviteStatus {
	copied: boolean;
	error: boolean;
	text: string;
}

export function inviteStatusAfterCopy(link: string, ok: boolean): InviteStatus {
	return { copied: ok, error: !ok, text: ok ? inviteCopiedMessage(link) : '' };
}

export const inviteLineText = (s: InviteStatus) => (s.text === '' ? 'Could not copy invite link' : s.text);
