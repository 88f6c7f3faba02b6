import { describe, expect, it } from 'vitest';
import {
	identityHashIndex,
	identityHeaderStyle,
	paletteIndexFor,
	paletteNameFor,
	paletteNameForColor,
	paletteNameForIndex,
	presenceAvatarEntries,
	resolveDistinctColors,
	shade
} from '../../src/lib/styles/palette';
import { protocolReference } from '../../src/lib/protocol/protocol-reference';

describe('identity hash and explicit index', () => {
	it.each([
		['', 0],
		['bob', 1],
		['Ada', 4],
		['😀', (((0xd83d * 31) >>> 0) + 0xde00) % 6]
	])('%j hashes to %i', (identity, index) => {
		expect(identityHashIndex(identity)).toBe(index);
	});

	it('honours a valid explicit index, 0 included, and hashes otherwise', () => {
		expect(paletteIndexFor('bob', 0)).toBe(0);
		for (const bad of [6, -1, 2.5, '2', null, undefined, NaN]) expect(paletteIndexFor('bob', bad)).toBe(1);
		expect(paletteNameFor('Ada')).toBe('lilac');
		expect(paletteNameForIndex(5)).toBe('slate');
		expect(paletteNameForIndex(6)).toBeNull();
	});

	it('matches the reference colours', () => {
		for (const [name, color] of protocolReference.identityPalette.colors) {
			expect(paletteNameForColor(` ${color.toUpperCase()} `)).toBe(name);
		}
	});

	it('builds header styles from a name, a colour or nothing', () => {
		expect(identityHeaderStyle('')).toBe('--identity-header-bg: #f06cc9; --identity-header-ink: #2b071b;');
		expect(identityHeaderStyle(' #6E8BFF ')).toBe('--identity-header-bg: #6e8bff; --identity-header-ink: #081129;');
		expect(identityHeaderStyle('amber')).toBe('--identity-header-bg: #e8b84b; --identity-header-ink: #271b04;');
		expect(identityHeaderStyle('#123456')).toBe('--identity-header-bg: #123456; --identity-header-ink: #2b071b;');
	});
});

describe('distinct colours', () => {
	it.each([
		['plum', ['#f322c3', '#f4a6d7', '#d80a83', '#f8d3f2']],
		['slate', ['#4a8db5', '#a9c2dc', '#3b6291', '#cde1ea']]
	] as const)('shades of %s', (name, shades) => {
		expect([1, 2, 3, 4].map((o) => shade(name, o))).toEqual(shades);
	});

	it('gives the identity that sorts first the palette colour and the next shade 1', () => {
		const colors = resolveDistinctColors([
			{ identity: 'zed', baseColor: 'plum' },
			{ identity: 'amy', baseColor: 'plum' },
			{ identity: 'amy', baseColor: 'blue' }
		]);
		expect(Object.fromEntries(colors)).toEqual({ amy: '#f06cc9', zed: '#f322c3' });
	});

	it('leaves six identities of six colours unchanged', () => {
		const names = ['plum', 'blue', 'green', 'amber', 'lilac', 'slate'] as const;
		const colors = resolveDistinctColors(names.map((n, i) => ({ identity: `p${i}`, paletteIndex: i })));
		expect([...colors.values()]).toEqual(protocolReference.identityPalette.colors.map(([, c]) => c));
	});

	it('sends the sixth member of a group to a spare colour, unchanged', () => {
		const group = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((identity) => ({ identity, baseColor: 'plum' as const }));
		const colors = resolveDistinctColors([...group, { identity: 'x', baseColor: 'blue' }]);
		expect(colors.get('f')).toBe('#7ff0a3');
		expect(colors.get('g')).toBe('#e8b84b');
		const crowd = resolveDistinctColors([...'abcdefghijklmn'].map((identity, i) => ({ identity, paletteIndex: i < 7 ? 0 : i - 6 })));
		expect(crowd.get('f')).toBe(shade('plum', 4));
	});

	it('turns a roster into avatar entries', () => {
		const entries = presenceAvatarEntries(
			[
				{ identity: 'me', name: 'Me', paletteIndex: 2, isLocal: true, micMuted: false, speaking: true },
				{ identity: 'you', name: 'You', paletteIndex: 2, micMuted: true, speaking: true }
			],
			{ markLocalName: true, localMicMuted: true }
		);
		expect(entries).toEqual([
			{ name: 'Me (you)', identity: 'green', resolvedColor: '#7ff0a3', muted: true, speaking: false, isYou: true },
			{ name: 'You', identity: 'green', resolvedColor: shade('green', 1), muted: true, speaking: false, isYou: false }
		]);
	});
});
