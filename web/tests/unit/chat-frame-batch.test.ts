import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { frameBatch, frameFallbackMs } from '../../src/lib/chat/frame-batch';

describe('work batched per frame', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	// A clock whose frames come only when the test says so.
	function frames() {
		const waiting = new Map<number, () => void>();
		let next = 0;
		return {
			clock: {
				requestFrame: (fn: () => void) => (waiting.set(++next, fn), next),
				cancelFrame: (h: unknown) => void waiting.delete(h as number)
			},
			paint() {
				const due = [...waiting.values()];
				waiting.clear();
				due.forEach((fn) => fn());
			}
		};
	}

	it('runs a burst of asks once at the next frame, and again only when asked again', () => {
		const screen = frames();
		const run = vi.fn();
		const batch = frameBatch(run, screen.clock);
		for (let i = 0; i < 200; i++) batch.schedule();
		expect(run).not.toHaveBeenCalled();
		screen.paint();
		expect(run).toHaveBeenCalledTimes(1);
		vi.advanceTimersByTime(frameFallbackMs * 2);
		screen.paint();
		expect(run).toHaveBeenCalledTimes(1);
		batch.schedule();
		screen.paint();
		expect(run).toHaveBeenCalledTimes(2);
	});

	it('runs without frames, as a page off the screen gets none, and flushes or drops on demand', () => {
		const screen = frames();
		const run = vi.fn();
		const batch = frameBatch(run, screen.clock);
		batch.schedule();
		vi.advanceTimersByTime(frameFallbackMs);
		expect(run).toHaveBeenCalledTimes(1);
		screen.paint();
		expect(run).toHaveBeenCalledTimes(1);

		batch.schedule();
		batch.flush();
		expect(run).toHaveBeenCalledTimes(2);
		batch.schedule();
		batch.cancel();
		vi.advanceTimersByTime(frameFallbackMs);
		screen.paint();
		expect(run).toHaveBeenCalledTimes(2);
	});
});
