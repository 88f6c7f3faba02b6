import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyInsetClip, computeFlip, fadeSlideBase, flipAnimation, flipKeyframes, isFlipInFlight, motionBaseMs, motionFastMs, motionFlipMs } from '../../src/lib/styles/motion';

function withReducedMotion(reduce: boolean) {
	vi.stubGlobal('window', { matchMedia: (q: string) => ({ matches: reduce && q === '(prefers-reduced-motion: reduce)' }) });
	vi.stubGlobal('getComputedStyle', () => ({ borderTopLeftRadius: '12px' }));
}

afterEach(() => {
	vi.unstubAllGlobals();
	vi.useRealTimers();
});

describe('durations and fades', () => {
	it('use 120/180/220 ms, and 0 with no slide under reduced motion', () => {
		withReducedMotion(false);
		expect([motionFastMs(), motionBaseMs(), motionFlipMs()]).toEqual([120, 180, 220]);
		expect(fadeSlideBase().css(0.5, 0.5)).toBe('opacity: 0.5; transform: translateY(2px);');
		withReducedMotion(true);
		expect([motionFastMs(), motionBaseMs(), motionFlipMs()]).toEqual([0, 0, 0]);
		expect(fadeSlideBase().css(0.5, 0.5)).toBe('opacity: 0.5; transform: translateY(0px);');
		const el = {} as Element;
		expect(flipAnimation(el, { from: { left: 0, top: 0, width: 200, height: 100 }, to: { left: 0, top: 0, width: 100, height: 100 } }).duration).toBe(0);
		expect(isFlipInFlight(el)).toBe(false);
	});
});

describe('FLIP', () => {
	it('ignores changes below the tolerances and invalid boxes', () => {
		expect(computeFlip({ left: 10, top: 10, width: 100, height: 50 }, { left: 10.3, top: 10.2, width: 100.4, height: 50.3 })).toBeNull();
		expect(computeFlip({ left: 0, top: 0, width: 0, height: 10 }, { left: 0, top: 0, width: 10, height: 10 })).toBeNull();
		expect(computeFlip({ left: 0, top: 0, width: NaN, height: 10 }, { left: 0, top: 0, width: 10, height: 10 })).toBeNull();
	});

	it('covers the old box and clips top and bottom when a wide box becomes square', () => {
		const flip = computeFlip({ left: 0, top: 0, width: 200, height: 100 }, { left: 0, top: 0, width: 100, height: 100 });
		expect(flip).toEqual({ dx: 0, dy: -50, scale: 2, insetX: 0, insetY: 25 });
		expect(flipKeyframes(flip!, 8)).toEqual([
			{ transform: 'translate(0px, -50px) scale(2)', transformOrigin: 'top left', clipPath: 'inset(25px 0px 25px 0px round 8px)' },
			{ transform: 'translate(0px, 0px) scale(1)', transformOrigin: 'top left', clipPath: 'inset(0px 0px 0px 0px round 8px)' }
		]);
	});

	it('starts a second reorder from the visible, clipped box', () => {
		withReducedMotion(false);
		// The flight lasts 220 ms by the clock; a loaded machine may stall longer
		// than that between two lines, so the clock stands still here and moves
		// only where the test moves it.
		vi.useFakeTimers({ toFake: ['performance'] });
		const el = {} as Element;
		const wide = { left: 0, top: 0, width: 200, height: 100 };
		const square = { left: 0, top: 0, width: 100, height: 100 };
		const first = flipAnimation(el, { from: wide, to: square });
		expect(first.duration).toBe(220);
		expect(isFlipInFlight(el)).toBe(true);
		first.tick(0.5, 0.5);
		expect(first.css(0.5, 0.5)).toBe('transform: translate(0px, -25px) scale(1.5); transform-origin: top left; clip-path: inset(12.5px 0px 12.5px 0px round 12px);');
		// Mid-flight the element shows a 1.5x-scaled clip of 12.5px: 18.75px off each vertical edge.
		const second = flipAnimation(el, { from: square, to: { left: 0, top: 200, width: 100, height: 100 } });
		const expected = computeFlip({ left: 0, top: 18.75, width: 100, height: 62.5 }, { left: 0, top: 200, width: 100, height: 100 });
		expect(second.css(1, 1)).toContain(`scale(${Math.round(expected!.scale * 1e5) / 1e5})`);
		expect(second.css(1, 1)).toContain(`translate(0px, ${Math.round(expected!.dy * 1e3) / 1e3}px)`);
		// Once its time is up, a flight no longer shapes the next one.
		vi.advanceTimersByTime(221);
		expect(isFlipInFlight(el)).toBe(false);
		const third = flipAnimation(el, { from: square, to: wide });
		expect(third.css(1, 1)).toBe(flipAnimation({} as Element, { from: square, to: wide }).css(1, 1));
	});

	it.each([
		['inset(10px 20px)', { left: 40, top: 20, width: 120, height: 60 }],
		['inset(10px 20px 30px 40px round 4px)', { left: 80, top: 20, width: 80, height: 20 }],
		['inset(1 2 3 4 5)', null],
		['inset(10px abc)', null],
		['inset(10px', null]
	])('applyInsetClip(%j)', (clip, expected) => {
		const rect = { left: 0, top: 0, width: 200, height: 100 };
		expect(applyInsetClip(rect, 100, clip)).toEqual(expected ?? rect);
	});
});
