// A copy of the room's roster for a page that is not the meeting page (the
// pointer overlays, the consent panel), so that it can tell names apart as
// the meeting page does: asked for when the page starts and when it needs
// it, and followed through "presence-update" in between.

import { CommandNames, EventNames, invoke, listenUnlessCancelled, type Unlisten } from '$lib/bridge';
import type { NamedParticipant } from './names';

function named(list: unknown): NamedParticipant[] | null {
	if (!Array.isArray(list)) return null;
	return list
		.filter((p): p is Record<string, unknown> => typeof p === 'object' && p !== null && typeof p.identity === 'string' && typeof p.name === 'string')
		.map((p) => ({ identity: p.identity as string, name: p.name as string, isLocal: p.isLocal === true }));
}

/** Follows the roster into `set`; the answer is a refresh to call when the page is about to show a name. */
export function followRoster(set: (people: NamedParticipant[]) => void, keep: (unlisten: Unlisten) => void, cancelled: () => boolean): () => Promise<void> {
	// An answer to an ask made before the latest update is older than it.
	let updates = 0;
	listenUnlessCancelled<{ participants?: unknown }>(
		EventNames.presenceUpdate,
		({ payload }) => {
			const people = named(payload?.participants);
			if (!people) return;
			updates++;
			set(people);
		},
		keep,
		cancelled
	);
	listenUnlessCancelled(
		EventNames.roomLeft,
		() => {
			updates++;
			set([]);
		},
		keep,
		cancelled
	);
	const refresh = async () => {
		const asked = updates;
		try {
			const people = named(await invoke<unknown>(CommandNames.roomPresence));
			if (people && asked === updates && !cancelled()) set(people);
		} catch {
			// Not in a room: nobody to tell apart.
		}
	};
	void refresh();
	return refresh;
}
