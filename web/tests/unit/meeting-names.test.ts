import { describe, expect, it } from 'vitest';
import { distinctNames, nameKey, type NamedParticipant } from '../../src/lib/meeting/names';
import { deriveGalleryTiles } from '../../src/lib/meeting/tiles';
import { applyTelepointer, newOverlayState } from '../../src/lib/compositor/pointer-overlay';
import { titleParts } from '../../src/lib/control-consent/control-consent';
import { continuesPrevious, nameLine, nameTooltip } from '../../src/lib/chat/composer';
import type { ChatMessage } from '../../src/lib/chat/service';
import type { PresenceParticipant } from '../../src/lib/rooms/rooms';

const viv: NamedParticipant = { identity: '0d41c9e2-7b7a-4c1e-9d51-3c0a2f5b8e10', name: 'Viv', isLocal: true };
const ann: NamedParticipant = { identity: '3f9a12c4-1111-4a2b-8c3d-0123456789ab', name: 'Ann' };
const person = (identity: string, name: string): NamedParticipant => ({ identity, name });

describe('the name rule', () => {
	it.each([
		['a name of its own', [person('bob-7', 'Bob')], 'bob-7', 'Bob', 'Bob'],
		['a remote "You"', [person('mallory-1', 'You')], 'mallory-1', 'You', 'You · mallor'],
		['a remote "you " in other case and spacing', [person('mallory-1', ' yOU ')], 'mallory-1', ' yOU ', ' yOU  · mallor'],
		['a remote "… (you)"', [person('mallory-1', 'Viv (you)')], 'mallory-1', 'Viv (you)', 'Viv (you) · mallor'],
		['the local user’s own name', [person('mallory-1', 'Viv')], 'mallory-1', 'Viv', 'Viv · mallor'],
		['another’s name with a zero-width space', [ann, person('mallory-1', 'An\u200bn')], 'mallory-1', 'An\u200bn', 'An\u200bn · mallor'],
		['another’s name in Cyrillic lookalikes', [ann, person('mallory-1', '\u0410nn')], 'mallory-1', '\u0410nn', '\u0410nn · mallor'],
		['another’s name in full-width letters', [ann, person('mallory-1', 'Ａｎｎ')], 'mallory-1', 'Ａｎｎ', 'Ａｎｎ · mallor'],
		['the genuine holder of a taken name', [ann, person('mallory-1', 'Ann')], ann.identity, 'Ann', 'Ann · 3f9a12'],
		['another’s told-apart form typed as a name', [ann, person('mallory-1', 'Ann'), person('eve-2', 'Ann · 3f9a12')], 'eve-2', 'Ann · 3f9a12', 'Ann · 3f9a12 · eve-2'],
		['one not given, measured against those given', [ann], 'mallory-1', 'ann', 'ann · mallor'],
		['the local user, whom callers label themselves', [person('mallory-1', 'Viv')], viv.identity, 'Viv', 'Viv']
	] as const)('%s', (_what, people, identity, name, shown) => {
		expect(distinctNames([viv, ...people])(identity, name)).toBe(shown);
	});

	it('lengthens the identity piece until every clashing name reads apart, and numbers identities that only differ where they show "?"', () => {
		const twin = { identity: '3f9a12c4-2222-4a2b-8c3d-0123456789ab', name: 'Ann' };
		const shown = distinctNames([viv, ann, twin]);
		expect(shown(ann.identity, 'Ann')).toBe('Ann · 3f9a12c4-1');
		expect(shown(twin.identity, 'Ann')).toBe('Ann · 3f9a12c4-2');
		const lookalikes = distinctNames([viv, person('ann\u0430', 'Ann'), person('ann\u0431', 'Ann')]);
		expect(new Set([lookalikes('ann\u0430', 'Ann'), lookalikes('ann\u0431', 'Ann')])).toEqual(new Set(['Ann · ann?#1', 'Ann · ann?#2']));
	});

	it('compares names as they look', () => {
		expect(nameKey('  ANN\tLee ')).toBe('ann lee');
		expect(nameKey('José')).toBe(nameKey('Jose'));
		expect(nameKey('Viv ( you )')).toBe('viv(you)');
		expect(nameKey('Ann')).not.toBe(nameKey('Anne'));
	});
});

const roster = (entries: [string, string, boolean?][]): PresenceParticipant[] =>
	entries.map(([identity, name, isLocal]) => ({ identity, name, isLocal: isLocal === true, speaking: false, micMuted: false, paletteIndex: null }));

const chat = (identity: string, name: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({
	id: `m${Math.random().toString(16).slice(2, 12)}`,
	text: 'hi',
	t: 1000,
	sender: { identity, name },
	self: false,
	relayed: false,
	relayedBy: null,
	via: null,
	local: false,
	...extra
});

describe('where the rule is used', () => {
	const people = roster([
		['viv-local', 'Viv', true],
		['ann-real', 'Ann'],
		['mallory', 'Ann'],
		['eve', 'You']
	]);
	const shown = distinctNames(people);

	it('names the gallery’s tiles apart, the local tile by its own label', () => {
		const tiles = deriveGalleryTiles({
			roster: people,
			remoteCameras: [{ identity: 'cam-only', name: 'Viv', drawWindowId: 0x80000001, stream: null }],
			localParticipantId: 'viv-local',
			localPaletteIndex: null,
			localStream: null,
			localMuted: false,
			sharingActive: false,
			localShareCount: 0,
			speakingIdentities: [],
			activeSpeakerIdentity: null,
			sharingIdentities: new Set(),
			weakIdentities: new Set(),
			staleIdentities: new Set(),
			windowShareCounts: new Map()
		});
		expect(tiles.map((t) => t.name)).toEqual(['Viv (you)', 'Ann · ann-re', 'Ann · mallor', 'You · eve', 'Viv · cam-on']);
	});

	it('names chat senders apart, under the name each message was sent with, and starts a new name line on a rename', () => {
		const before = chat('mallory', 'Mallory');
		const after = chat('mallory', 'Ann');
		expect(continuesPrevious(before, after)).toBe(false);
		expect(continuesPrevious(after, { ...after, id: 'another-one' })).toBe(true);
		expect(nameLine(after, shown)).toBe('Ann · mallor');
		expect(nameLine(chat('eve', 'You'), shown)).toBe('You · eve');
		expect(nameLine(chat('viv-local', 'Viv', { self: true }), shown)).toBe('You');
		expect(nameTooltip(after, shown)).toBe('Ann · mallor');
		const relayed = chat('ann-real', 'Ann', { relayed: true, relayedBy: { identity: 'mallory', name: 'Ann' } });
		expect(nameLine(relayed, shown)).toBe('Ann · ann-re (relayed by Ann · mallor)');
	});

	it('labels a pointer apart over a shared window', () => {
		const state = newOverlayState(7, 'ann-real');
		state.people = people;
		applyTelepointer(state, { windowId: 7, userId: 'mallory', displayName: 'Ann', x: 0.5, y: 0.5, visible: true, surfaceOwnerId: 'ann-real' }, 0, {
			width: 100,
			height: 100,
			ratio: 1
		});
		applyTelepointer(state, { windowId: 7, userId: 'bob', displayName: 'Bob', x: 0.5, y: 0.5, visible: true, surfaceOwnerId: 'ann-real' }, 0, {
			width: 100,
			height: 100,
			ratio: 1
		});
		expect([...state.pointers.values()].map((p) => p.name)).toEqual(['Ann · mallor', 'Bob']);
	});

	it('names the requester on the consent card apart from another of the same name', () => {
		const request = { kind: 'control' as const, windowId: 7, controllerId: 'mallory', controllerName: 'Ann', windowTitle: 'Budget', timeoutMs: 30000 };
		expect(titleParts(request, shown)).toEqual(['Ann · mallor', ' wants to control ', 'Budget']);
		expect(titleParts({ ...request, controllerId: 'bob', controllerName: 'Bob' }, shown)[0]).toBe('Bob');
	});
});
