import { describe, expect, it } from 'vitest';
import {
	applyDraw,
	applyTelepointer,
	drawOpacity,
	endActivity,
	isDrawExpired,
	newOverlayState,
	parseOverlayQuery,
	pointerName,
	strokePoints,
	sweep
} from '../../src/lib/compositor/pointer-overlay';

// A viewport where snapping changes nothing measurable: 1000 px, ratio 1,
// and positions whose pixel minus the tip is whole.
const view = { width: 1000, height: 1000, ratio: 1 };
const at = (v: number, tip: number) => (v * 1000 + tip) / 1000;

function pointer(userId: string, x: number, y: number, extra: Record<string, unknown> = {}) {
	return { windowId: 7, userId, x: at(x, 4.583), y: at(y, 2.75), visible: true, ...extra };
}

describe('telepointers', () => {
	it('keeps only its own window and owner', () => {
		const s = newOverlayState(7, 'ann');
		expect(applyTelepointer(s, { ...pointer('bob', 0.5, 0.5), windowId: 8 }, 0, view).changed).toBe(false);
		expect(applyTelepointer(s, pointer('bob', 0.5, 0.5, { surfaceOwnerId: 'cy' }), 0, view).changed).toBe(false);
		expect(applyTelepointer(s, pointer('bob', 0.5, 0.5, { surfaceOwnerId: 'ann' }), 0, view).changed).toBe(true);
		expect([...s.pointers.keys()]).toEqual(['bob']);
	});

	it('snaps the tip onto a device pixel', () => {
		const s = newOverlayState(7, '');
		applyTelepointer(s, { windowId: 7, userId: 'bob', x: 0.5, y: 0.5, visible: true }, 0, { width: 101, height: 1, ratio: 2 });
		const p = s.pointers.get('bob')!;
		expect(((p.x * 101 - 4.583) * 2) % 1).toBeCloseTo(0, 9);
	});

	it.each([
		['  Ann   Lee ', 'x', 'Ann Lee'],
		['', '0f8fad5b-d9cb-469f-a165-70867728950e', 'Guest'],
		['', 'p-abc123-def456', 'Guest'],
		['', 'abcdef0123456789abcd', 'Guest'],
		['   ', 'ada_lovelace-2', 'Ada Lovelace 2'],
		[null, '', 'Guest']
	])('names %j / %j as %j', (name, id, want) => {
		expect(pointerName(name, id)).toBe(want);
	});

	it('marks a silent pointer idle at 2.5 s and removes it after 8 s', () => {
		const s = newOverlayState(7, '');
		applyTelepointer(s, pointer('bob', 0.2, 0.2), 0, view);
		expect(sweep(s, 2500).changed).toBe(false);
		sweep(s, 2501);
		expect(s.pointers.get('bob')!.idle).toBe(true);
		const before = s.pointers;
		expect(sweep(s, 2750).changed).toBe(false);
		expect(s.pointers).toBe(before); // nothing changed: the same collection
		expect(sweep(s, 8001).removedPointers).toEqual(['bob']);
		applyTelepointer(s, pointer('bob', 0.2, 0.2), 9000, view);
		expect(s.pointers.get('bob')!.idle).toBe(false);
	});

	it('clicks pulse and hold the control glow, typing shows the dots', () => {
		const s = newOverlayState(7, '');
		const r = applyTelepointer(s, pointer('bob', 0.2, 0.2, { activity: 'click' }), 0, view);
		expect(r.activity).toEqual({ userId: 'bob', clearTyping: false });
		expect(s.pointers.get('bob')!.pulseKey).toBe(1);
		applyTelepointer(s, pointer('bob', 0.2, 0.2, { activity: 'type' }), 10, view);
		expect(s.pointers.get('bob')).toMatchObject({ pulseKey: 1, controlActive: true, typing: true });
		endActivity(s, 'bob', false);
		expect(s.pointers.get('bob')).toMatchObject({ controlActive: false, typing: true });
		endActivity(s, 'bob', true);
		expect(s.pointers.get('bob')!.typing).toBe(false);
	});

	it('makes one handshake for two near clicks, then cools down', () => {
		const s = newOverlayState(7, '');
		applyTelepointer(s, pointer('bob', 0.5, 0.5, { activity: 'click' }), 1000, view);
		applyTelepointer(s, pointer('cy', 0.53, 0.54, { activity: 'click' }), 1400, view);
		expect(s.handshakes).toHaveLength(1);
		expect(s.handshakes[0].x).toBeCloseTo(at(0.515, 4.583), 6);
		applyTelepointer(s, pointer('bob', 0.53, 0.54, { activity: 'click' }), 2000, view);
		expect(s.handshakes).toHaveLength(1); // the pair is cooling down
		sweep(s, 2601);
		expect(s.handshakes).toHaveLength(0);
		applyTelepointer(s, pointer('dee', 0.9, 0.9, { activity: 'click' }), 2100, view);
		expect(s.handshakes).toHaveLength(0); // too far
	});
});

describe('drawings', () => {
	it('fades from 10 s to 10.8 s', () => {
		expect(drawOpacity(10000)).toBe(1);
		expect(drawOpacity(10400)).toBeCloseTo(0.5, 9);
		expect(isDrawExpired(10799)).toBe(false);
		expect(isDrawExpired(10800)).toBe(true);
	});

	it('builds strokes from begin, points and end, also without the begin', () => {
		const s = newOverlayState(7, '');
		const base = { windowId: 7, drawerIdentity: 'bob', strokeId: 's' };
		expect(applyDraw(s, { ...base, type: 'points', points: [{ x: 1.5, y: -1 }] }, 0)).toBe(true);
		applyDraw(s, { ...base, type: 'end', points: [{ x: 0.5, y: 0.5 }] }, 100);
		const stroke = s.strokes.get('bob:s')!;
		expect(stroke.points).toEqual([
			{ x: 1, y: 0 },
			{ x: 0.5, y: 0.5 }
		]);
		expect(stroke.complete).toBe(true);
		expect(strokePoints(stroke.points)).toBe('100.000,0.000 50.000,50.000');
		expect(strokePoints([{ x: 0, y: 0 }])).toBeNull(); // one point is not drawn
		expect(applyDraw(s, { ...base, windowId: 8, type: 'begin', points: [] }, 0)).toBe(false);
		expect(applyDraw(s, { windowId: 7, type: 'begin', points: [] }, 0)).toBe(false);

		sweep(s, 10500);
		expect(s.strokes.get('bob:s')!.opacity).toBeCloseTo(0.5, 9);
		sweep(s, 10900);
		expect(s.strokes.size).toBe(0);
	});

	it('keeps a text annotation only with an anchor and a text', () => {
		const s = newOverlayState(7, '');
		const base = { windowId: 7, drawerIdentity: 'bob', strokeId: 't', type: 'text' };
		expect(applyDraw(s, { ...base, text: 'hi', points: [] }, 0)).toBe(false);
		expect(applyDraw(s, { ...base, text: '', points: [{ x: 0.1, y: 0.1 }] }, 0)).toBe(false);
		expect(applyDraw(s, { ...base, text: '<b>hi</b>', points: [{ x: 0.1, y: 0.1 }] }, 0)).toBe(true);
		expect(s.texts.get('bob:t')!.text).toBe('<b>hi</b>');
	});
});

describe('query', () => {
	it('reads the sharer use and refuses a malformed border colour', () => {
		const q = parseOverlayQuery('?windowId=9&surface=sharer&drawToolbar=1&ownerIdentity=a%20b&shareBorder=1&shareBorderColor=%23A0b1C2');
		expect(q).toEqual({
			windowId: 9,
			ownerIdentity: 'a b',
			sharer: true,
			shareBorder: true,
			shareBorderColor: '#A0b1C2',
			drawToolbar: true
		});
		expect(parseOverlayQuery('?shareBorder=1&shareBorderColor=red')).toMatchObject({ shareBorder: false, shareBorderColor: null, windowId: 0 });
	});
});
