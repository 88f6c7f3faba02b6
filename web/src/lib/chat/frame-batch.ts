// Work that a burst of events asks for many times and that only needs doing
// once before the screen shows it: the chat's view of a flood of messages is
// drawn once a frame, not once a message.

export interface FrameBatch {
	/** Asks for one run before the next frame; asking again meanwhile adds nothing. */
	schedule(): void;
	/** Runs now what was asked for, if anything. */
	flush(): void;
	/** Drops what was asked for. */
	cancel(): void;
}

export interface FrameClock {
	requestFrame?: (fn: () => void) => unknown;
	cancelFrame?: (handle: unknown) => void;
	setTimer?: (fn: () => void, ms: number) => unknown;
	clearTimer?: (handle: unknown) => void;
}

// A page that is not on the screen gets no frames: a timer runs what waits
// all the same, so the state behind it is never left behind.
export const frameFallbackMs = 100;

export function frameBatch(run: () => void, clock: FrameClock = {}): FrameBatch {
	const requestFrame = clock.requestFrame ?? (typeof requestAnimationFrame === 'function' ? (fn: () => void) => requestAnimationFrame(fn) : undefined);
	const cancelFrame = clock.cancelFrame ?? ((h: unknown) => cancelAnimationFrame(h as number));
	const setTimer = clock.setTimer ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
	const clearTimer = clock.clearTimer ?? ((h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>));
	let frame: unknown = null;
	let timer: unknown = null;
	let asked = false;

	const stop = () => {
		if (frame !== null) cancelFrame(frame);
		if (timer !== null) clearTimer(timer);
		frame = timer = null;
	};
	const flush = () => {
		stop();
		if (!asked) return;
		asked = false;
		run();
	};
	return {
		schedule() {
			if (asked) return;
			asked = true;
			if (requestFrame) frame = requestFrame(flush);
			timer = setTimer(flush, frameFallbackMs);
		},
		flush,
		cancel() {
			asked = false;
			stop();
		}
	};
}
