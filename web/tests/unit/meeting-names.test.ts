import { describe, expect, it } from 'vitest';
import { asGiven, distinctNames, drawnName, nameKey, shownText, type NamedParticipant, type ShownParts } from '../../src/lib/meeting/names';
import { deriveGalleryTiles } from '../../src/lib/meeting/tiles';
import { applyTelepointer, newOverlayState } from '../../src/lib/compositor/pointer-overlay';
import { titleParts } from '../../src/lib/control-consent/control-consent';
import { continuesPrevious, nameLine, nameLineParts, nameTooltip } from '../../src/lib/chat/composer';
import type { ChatMessage } from '../../src/lib/chat/service';
import type { PresenceParticipant } from '../../src/lib/rooms/rooms';

const viv: NamedParticipant = { identity: '0d41c9e2-7b7a-4c1e-9d51-3c0a2f5b8e10', name: 'Viv', isLocal: true };
const ann: NamedParticipant = { identity: '3f9a12c4-1111-4a2b-8c3d-0123456789ab', name: 'Ann' };
const person = (identity: string, name: string): NamedParticipant => ({ identity, name });
const plain = (name: string): ShownParts => ({ name, tag: null });
const tagged = (name: string, tag: string): ShownParts => ({ name, tag });

describe('the name rule', () => {
	// Each row: who else is in the room (besides Viv, the local user), whose
	// name is asked for, the name given, and what is drawn.
	it.each([
		['a name of its own', [person('bob-7', 'Bob')], 'bob-7', 'Bob', plain('Bob')],
		['a remote "You"', [person('mallory-1', 'You')], 'mallory-1', 'You', tagged('You', 'mallor')],
		['a remote "you " in other case and spacing', [person('mallory-1', ' yOU ')], 'mallory-1', ' yOU ', tagged('yOU', 'mallor')],
		['a remote "… (you)"', [person('mallory-1', 'Viv (you)')], 'mallory-1', 'Viv (you)', tagged('Viv (you)', 'mallor')],
		['the local user’s own name', [person('mallory-1', 'Viv')], 'mallory-1', 'Viv', tagged('Viv', 'mallor')],
		['another’s name with a zero-width space, drawn without it', [ann, person('mallory-1', 'An\u200bn')], 'mallory-1', 'An\u200bn', tagged('Ann', 'mallor')],
		['another’s name in Cyrillic lookalikes', [ann, person('mallory-1', '\u0410nn')], 'mallory-1', '\u0410nn', tagged('\u0410nn', 'mallor')],
		['another’s name in full-width letters', [ann, person('mallory-1', 'Ａｎｎ')], 'mallory-1', 'Ａｎｎ', tagged('Ａｎｎ', 'mallor')],
		['another’s name with Armenian letters', [ann, person('mallory-1', 'A\u0578\u0578')], 'mallory-1', 'A\u0578\u0578', tagged('A\u0578\u0578', 'mallor')],
		[
			'Greek capitals Eta and Nu, which lowered first would read "n"',
			[person('hannah', 'Hannah'), person('mallory-1', '\u0397\u0391\u039d\u039d\u0391\u0397')],
			'mallory-1',
			'\u0397\u0391\u039d\u039d\u0391\u0397',
			tagged('\u0397\u0391\u039d\u039d\u0391\u0397', 'mallor')
		],
		[
			'Greek capitals Mu, Upsilon and Zeta',
			[person('may', 'MAY Z'), person('mallory-1', '\u039c\u0391\u03a5 \u0396')],
			'mallory-1',
			'\u039c\u0391\u03a5 \u0396',
			tagged('\u039c\u0391\u03a5 \u0396', 'mallor')
		],
		['a Cyrillic Straight U for the Y of "You"', [], 'mallory-1', '\u04aeou', tagged('\u04aeou', 'mallor')],
		['a Cyrillic palochka for a capital I', [person('ian', 'Ian')], 'mallory-1', '\u04c0an', tagged('\u04c0an', 'mallor')],
		['Latin small capitals', [ann], 'mallory-1', '\u1d00\u0274\u0274', tagged('\u1d00\u0274\u0274', 'mallor')],
		['Cherokee letters', [person('jake', 'JAKE')], 'mallory-1', '\u13ab\u13aa\u13e6\u13ac', tagged('\u13ab\u13aa\u13e6\u13ac', 'mallor')],
		['the genuine holder of a taken name', [ann, person('mallory-1', 'Ann')], ann.identity, 'Ann', tagged('Ann', '3f9a12')],
		['a right-to-left override, drawn as stored and compared so', [ann], 'mallory-1', '\u202ennA', plain('nnA')],
		['a right-to-left override on "You"', [], 'mallory-1', '\u202euoY', plain('uoY')],
		['an isolate round a taken name', [ann], 'mallory-1', '\u2067Ann\u2069', tagged('Ann', 'mallor')],
		['another’s tag typed into a name, which is tagged in turn', [ann, person('mallory-1', 'Ann')], 'eve-2', 'Ann · 3f9a12', tagged('Ann · 3f9a12', 'eve-2')],
		['a name shaped like the chat’s label for a plug-in', [], 'mallory-1', 'Ann (Plugin)', tagged('Ann (Plugin)', 'mallor')],
		['a name shaped like the chat’s label for a relayed message', [], 'mallory-1', 'Bob (relayed by Ann)', tagged('Bob (relayed by Ann)', 'mallor')],
		['a name that only draws nothing', [], 'mallory-1', '\u202e\u200b\u3164', plain('Someone')],
		['one not given, measured against those given', [ann], 'mallory-1', 'ann', tagged('ann', 'mallor')],
		['the local user, whom callers label themselves', [person('mallory-1', 'Viv')], viv.identity, 'Viv', plain('Viv')],
		// Distinct names stay apart: one more letter, and an accent, are seen.
		['a longer name', [ann], 'anna-1', 'Anna', plain('Anna')],
		['an accented name beside the plain one', [person('jose-1', 'Jose')], 'jose-2', 'José', plain('José')]
	] as const)('%s', (_what, people, identity, name, shown) => {
		expect(distinctNames([viv, ...people])(identity, name)).toEqual(shown);
	});

	it('lengthens the tag until every clashing name reads apart, and numbers identities that only differ where they show "?"', () => {
		const twin = { identity: '3f9a12c4-2222-4a2b-8c3d-0123456789ab', name: 'Ann' };
		const shown = distinctNames([viv, ann, twin]);
		expect(shown(ann.identity, 'Ann').tag).toBe('3f9a12c4-1');
		expect(shown(twin.identity, 'Ann').tag).toBe('3f9a12c4-2');
		const lookalikes = distinctNames([viv, person('ann\u0430', 'Ann'), person('ann\u0431', 'Ann')]);
		expect(new Set([lookalikes('ann\u0430', 'Ann').tag, lookalikes('ann\u0431', 'Ann').tag])).toEqual(new Set(['ann?#1', 'ann?#2']));
	});

	it('draws a name without what turns or hides text, and compares what it draws', () => {
		expect(drawnName(' \u202eA\u200dn\u2066n\u2069\n\tLee\u200f ')).toBe('A\u200dnn Lee');
		expect(drawnName('Ann \u{1f469}\u200d\u{1f4bb}\u2764\ufe0f')).toBe('Ann \u{1f469}\u200d\u{1f4bb}\u2764\ufe0f');
		expect(nameKey('  ANN\tLee ')).toBe(nameKey('ann lee'));
		expect(nameKey('Viv ( you )')).toBe(nameKey('viv(you)'));
		expect(nameKey('Ann')).not.toBe(nameKey('Anne'));
		expect(nameKey('Ian')).not.toBe(nameKey('ian'));
		// A run of a right-to-left script is compared in the order it is drawn.
		expect(nameKey('A\u05d5\u05e1')).toBe(nameKey('Aol'));
	});
});

describe('the name rule in text', () => {
	// Ann's name is taken, so her text reads "Ann · 3f9a12"; each impostor
	// types that, drawn another way. Read as text (a tooltip, an accessible
	// label, a notice) and compared as the eye compares, no two participants
	// read alike.
	it.each([
		['the tagged form as it reads', 'Ann · 3f9a12'],
		['a bullet for the dot', 'Ann • 3f9a12'],
		['a katakana middle dot', 'Ann \u30fb 3f9a12'],
		['a Greek ano teleia', 'Ann \u0387 3f9a12'],
		['a dot the confusables leave out', 'Ann \u2981 3f9a12'],
		['no-break spaces round the dot', 'Ann\u00a0·\u00a03f9a12'],
		['Cyrillic letters in the tag', 'Ann · 3f9\u0430l2'],
		['a second dot and tag of its own', 'Ann · 3f9a12 · eve-2']
	])('%s', (_what, typed) => {
		const people = [viv, ann, person('mallory-1', 'Ann'), person('eve-2', typed)];
		const shown = distinctNames(people);
		const texts = people.filter((p) => !p.isLocal).map((p) => shownText(shown(p.identity, p.name)));
		expect(texts[0]).toBe('Ann · 3f9a12');
		expect(shown('eve-2', typed).tag).toBe('eve-2');
		expect(new Set(texts.map(nameKey)).size).toBe(texts.length);
		// Without a roster too.
		expect(nameKey(shownText(asGiven('eve-2', typed)))).not.toBe(nameKey(texts[0]));
	});

	it('leaves untagged a name whose dot is a letter, and sets a name that could turn the text round in an isolate', () => {
		expect(distinctNames([viv, person('cat', 'Jordi Col·lell')])('cat', 'Jordi Col·lell')).toEqual(plain('Jordi Col·lell'));
		expect(asGiven('cat', 'Col·lell')).toEqual(plain('Col·lell'));
		expect(shownText(tagged('Ann', 'mallor'))).toBe('Ann · mallor');
		expect(shownText(tagged('\u05d0\u05d1', '123abc'))).toBe('\u2066\u05d0\u05d1\u2069 · 123abc');
		expect(shownText(plain('José'))).toBe('\u2066José\u2069');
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
		expect(tiles.map((t) => [t.name, t.nameTag])).toEqual([
			['Viv (you)', null],
			['Ann', 'ann-re'],
			['Ann', 'mallor'],
			['You', 'eve'],
			['Viv', 'cam-on']
		]);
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
		// The drawer draws each name with its tag beside it, the label's words between.
		expect(nameLineParts(relayed, shown)).toEqual([{ name: 'Ann', tag: 'ann-re' }, ' (relayed by ', { name: 'Ann', tag: 'mallor' }, ')']);
		expect(nameLineParts(chat('bob', '\u202ebob'), shown)).toEqual([{ name: 'bob', tag: null }]);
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
		expect([...state.pointers.values()].map((p) => [p.name, p.nameTag])).toEqual([
			['Ann', 'mallor'],
			['Bob', null]
		]);
	});

	it('names the requester on the consent card apart from another of the same name', () => {
		const request = { kind: 'control' as const, windowId: 7, controllerId: 'mallory', controllerName: 'Ann', windowTitle: 'Budget', timeoutMs: 30000 };
		expect(titleParts(request, shown)).toEqual([{ name: 'Ann', tag: 'mallor' }, ' wants to control ', 'Budget']);
		expect(titleParts({ ...request, controllerId: 'bob', controllerName: 'Bob' }, shown)[0]).toEqual({ name: 'Bob', tag: null });
		// An override in the name is not drawn, so it cannot turn the sentence round.
		expect(titleParts({ ...request, controllerId: 'bob', controllerName: '\u202eBob' }, shown)[0]).toEqual({ name: 'Bob', tag: null });
	});
});
