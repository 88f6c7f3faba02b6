// The meeting's name rule as the chat applies it: names told apart among
// everyone in the room and every name a message in the list went out under.

import { distinctNames, type NamedParticipant, type ShownName } from '$lib/meeting/names';
import type { ChatMessage } from './service';

/**
 * A maker of the chat's name rule that makes it again only when the names
 * it is made of change: a new message under names already known gives back
 * the same rule, so what the drawer draws from it stands as it was.
 */
export function chatNameRule(): (presence: readonly NamedParticipant[], local: NamedParticipant, messages: readonly ChatMessage[]) => ShownName {
	let made: { key: string; shown: ShownName } | null = null;
	return (presence, local, messages) => {
		const people = new Map<string, NamedParticipant>();
		const add = (p: NamedParticipant) => {
			const key = JSON.stringify([p.identity, p.name, p.isLocal === true]);
			if (!people.has(key)) people.set(key, p);
		};
		for (const p of presence) add(p);
		add({ ...local, isLocal: true });
		for (const m of messages) {
			if (!m.self) add({ identity: m.sender.identity, name: m.sender.name.trim() || 'Someone' });
			if (m.relayedBy) add({ identity: m.relayedBy.identity, name: m.relayedBy.name.trim() || 'someone' });
		}
		const key = [...people.keys()].join('\n');
		if (made?.key !== key) made = { key, shown: distinctNames([...people.values()]) };
		return made.shown;
	};
}
