// Notice state the root layout shares with the meeting page.
import { writable, get } from 'svelte/store';

/** True while the transient toast or the update toast is shown. */
export const toastVisible = writable(false);

/** The room whose connection the meeting page handles; its losses are the meeting page's to show. */
export const meetingOwnedRoom = writable<string | null>(null);

export function claimMeetingRoom(roomName: string): void {
	meetingOwnedRoom.set(roomName);
}

/** Clears the marker only when it still names this room. */
export function releaseMeetingRoom(roomName: string): void {
	if (get(meetingOwnedRoom) === roomName) meetingOwnedRoom.set(null);
}
