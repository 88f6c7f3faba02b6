// The control surface's pure rules: the letterboxed mapping, which keys make
// a clipboard shortcut on each platform, the wrapping sequence and the send
// stamp, and the annotation's length cap.
import { describe, expect, it } from 'vitest';
import { ControlInput, Sequence, clipboardShortcut, mapPosition, parseControlQuery, stampSentAt, type KeyLike } from '../../src/lib/remote-window/control-input';

const key = (over: Partial<KeyLike>): KeyLike => ({ key: 'c', code: 'KeyC', repeat: false, location: 0, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...over });

describe('control input', () => {
	it('maps into the letterboxed content and clamps outside it', () => {
		const surface = { left: 0, top: 0, width: 1000, height: 1000 };
		const cases: [number, number, number, number, { x: number; y: number } | null][] = [
			[1920, 1080, 500, 0, { x: 0.5, y: 0 }],
			[1920, 1080, 500, 500, { x: 0.5, y: 0.5 }],
			[1920, 1080, 500, 218.75, { x: 0.5, y: 0 }],
			// Taller than the surface: pillarboxed.
			[500, 1000, 250, 500, { x: 0, y: 0.5 }],
			[500, 1000, 500, 500, { x: 0.5, y: 0.5 }],
			// Unknown source size: the whole surface.
			[0, 0, 250, 750, { x: 0.25, y: 0.75 }]
		];
		for (const [sw, sh, x, y, want] of cases) expect(mapPosition(surface, sw, sh, x, y)).toEqual(want);
		expect(mapPosition({ left: 0, top: 0, width: 0, height: 100 }, 0, 0, 1, 1)).toBeNull();
	});

	it('knows the clipboard shortcuts of each platform', () => {
		const cases: [Partial<KeyLike>, boolean, 'copy' | 'paste' | null][] = [
			[{ ctrlKey: true }, false, 'copy'],
			[{ ctrlKey: true, key: 'V', code: 'KeyV' }, false, 'paste'],
			[{ ctrlKey: true, shiftKey: true }, false, null],
			[{ ctrlKey: true, altKey: true }, false, null],
			[{ ctrlKey: true, metaKey: true }, false, null],
			[{ metaKey: true }, false, null],
			[{ metaKey: true }, true, 'copy'],
			[{ metaKey: true, ctrlKey: true }, true, null],
			// A layout whose C key gives another character still goes by its code.
			[{ ctrlKey: true, key: 'Unidentified', code: 'KeyC' }, false, 'copy'],
			[{ ctrlKey: true, key: 'x', code: 'KeyC' }, false, null]
		];
		for (const [over, mac, want] of cases) expect(clipboardShortcut(key(over), mac)).toBe(want);
	});

	it('wraps its sequence to 1 after 2^53 - 1 and keeps a safe sentAtMs', () => {
		const s = new Sequence();
		expect(s.next()).toBe(1);
		(s as unknown as { value: number }).value = Number.MAX_SAFE_INTEGER;
		expect(s.next()).toBe(Number.MAX_SAFE_INTEGER);
		expect(s.next()).toBe(1);
		expect(stampSentAt({ sentAtMs: 5 }, 99)).toEqual({ sentAtMs: 5 });
		for (const bad of [-1, 1.5, 2 ** 60, '5', null]) expect(stampSentAt({ sentAtMs: bad }, 99.7)).toEqual({ sentAtMs: 99 });
	});

	it('reads its query with defaults and caps an annotation at 256 characters without line breaks', () => {
		expect(parseControlQuery('')).toEqual({ windowId: 0, owner: '', sourceWidth: 0, sourceHeight: 0 });
		expect(parseControlQuery('?windowId=7&owner=a%20b&sourceWidth=-3&sourceHeight=x')).toEqual({ windowId: 7, owner: 'a b', sourceWidth: 0, sourceHeight: 0 });
		const sent: unknown[] = [];
		const input = new ControlInput(parseControlQuery('?windowId=7&owner=ann'), {
			call: async (_c, args) => void sent.push(args),
			requestFrame: () => 0,
			cancelFrame: () => undefined,
			setTimer: () => 0,
			clearTimer: () => undefined,
			now: () => 1000,
			random: () => 0.5,
			mac: false
		});
		input.setDrawActive(true);
		input.drawDown({ x: 0.5, y: 0.5 });
		input.drawUp({ x: 0.5, y: 0.5 });
		input.typeAnnotation('a\r\nb\u2028' + 'c'.repeat(300));
		expect(input.annotation?.text).toBe('ab' + 'c'.repeat(254));
		input.typeAnnotation('🎉');
		expect([...(input.annotation?.text ?? '')].length).toBe(256);
		input.setDrawActive(false);
		expect(sent.map((a) => (a as { draft: { type: string } }).draft.type)).toEqual(['begin', 'end', 'text']);
	});
});
