// What a tile's video element actually presents: frames counted by the
// element's per-frame callback while it plays on a visible page, the gaps
// between them (100 ms and 250 ms and more, the largest, the excess over
// 100 ms), and the presented rate over windows of at least 1 s. One probe per
// identity; a new probe of the same identity carries the counts on, and the
// gallery receiver's disconnection forgets them all. The gallery's interval
// reports carry the snapshot.

export interface ProbeCounts {
	probeStarts: number;
	presentedFrames: number;
	gapCount100Ms: number;
	gapCount250Ms: number;
	maxGapMs: number;
	excessGapMs: number;
}

export interface PresentationSnapshot extends ProbeCounts {
	presentedFps: number | null;
	currentGapMs: number | null;
	rvfcAvailable: boolean;
	readyState: number | null;
	paused: boolean | null;
	hidden: boolean | null;
	observing: boolean;
}

const zero = (): ProbeCounts => ({ probeStarts: 0, presentedFrames: 0, gapCount100Ms: 0, gapCount250Ms: 0, maxGapMs: 0, excessGapMs: 0 });

/** The counting of one probe, apart from the element. */
export class FrameCounter {
	counts: ProbeCounts;
	lastPresentedAt: number | null = null;
	private windowStart: number | null = null;
	private windowFrames = 0;
	lastFps: number | null = null;

	constructor(carried: ProbeCounts = zero()) {
		this.counts = { ...carried, probeStarts: carried.probeStarts + 1 };
	}

	/** Play, pause, emptied and visibility changes: no gap spans them. */
	resetTiming(): void {
		this.lastPresentedAt = null;
		this.windowStart = null;
		this.windowFrames = 0;
	}

	frame(now: number): void {
		const c = this.counts;
		c.presentedFrames++;
		if (this.lastPresentedAt !== null) {
			const gap = now - this.lastPresentedAt;
			if (gap >= 100) {
				c.gapCount100Ms++;
				c.excessGapMs += gap - 100;
			}
			if (gap >= 250) c.gapCount250Ms++;
			c.maxGapMs = Math.max(c.maxGapMs, gap);
		}
		this.lastPresentedAt = now;
		if (this.windowStart === null) {
			this.windowStart = now;
			this.windowFrames = 1;
			return;
		}
		this.windowFrames++;
		const length = now - this.windowStart;
		if (length >= 1000) {
			this.lastFps = ((this.windowFrames - 1) * 1000) / length;
			this.windowStart = now;
			this.windowFrames = 1;
		}
	}

	/** The counts now; the gap still running is part of the largest and of the excess. */
	snapshot(now: number, observing: boolean): Pick<PresentationSnapshot, keyof ProbeCounts | 'presentedFps' | 'currentGapMs'> {
		const c = { ...this.counts };
		const current = observing && this.lastPresentedAt !== null ? now - this.lastPresentedAt : null;
		if (current !== null) {
			c.maxGapMs = Math.max(c.maxGapMs, current);
			if (current > 100) c.excessGapMs += current - 100;
		}
		let fps = this.lastFps;
		if (this.windowStart !== null && this.windowFrames >= 2 && this.lastPresentedAt !== null && this.lastPresentedAt > this.windowStart) {
			fps = ((this.windowFrames - 1) * 1000) / (this.lastPresentedAt - this.windowStart);
		}
		return { ...c, presentedFps: fps, currentGapMs: current };
	}
}

type FrameCallbackVideo = HTMLVideoElement & {
	requestVideoFrameCallback?: (run: (now: number) => void) => number;
	cancelVideoFrameCallback?: (id: number) => void;
};

interface Probe {
	generation: number;
	counter: FrameCounter;
	video: FrameCallbackVideo;
	ready: boolean;
	stopped: boolean;
	stop(): void;
}

export class PresentedFrames {
	private generation = 0;
	private readonly probes = new Map<string, Probe>();
	private readonly saved = new Map<string, ProbeCounts>();

	constructor(
		private readonly now: () => number = () => performance.now(),
		private readonly doc: Pick<Document, 'visibilityState' | 'addEventListener' | 'removeEventListener'> | null = typeof document === 'undefined' ? null : document
	) {}

	/** A tile's probe for its video element; `onReady` on the first presented frame. Answers its stop. */
	start(identity: string, video: HTMLVideoElement, onReady: () => void = () => undefined): () => void {
		const previous = this.probes.get(identity);
		if (previous) {
			this.saved.set(identity, { ...previous.counter.counts });
			previous.stop();
		}
		const counter = new FrameCounter(this.saved.get(identity));
		const v = video as FrameCallbackVideo;
		let callbackId: number | null = null;
		const probe: Probe = {
			generation: ++this.generation,
			counter,
			video: v,
			ready: false,
			stopped: false,
			stop: () => {
				if (probe.stopped) return;
				probe.stopped = true;
				if (callbackId !== null) v.cancelVideoFrameCallback?.(callbackId);
				for (const e of ['play', 'pause', 'emptied'] as const) v.removeEventListener(e, reset);
				v.removeEventListener('loadeddata', markReady);
				this.doc?.removeEventListener('visibilitychange', reset);
				this.saved.set(identity, { ...counter.counts });
				if (this.probes.get(identity) === probe) this.probes.delete(identity);
			}
		};
		const markReady = () => {
			if (probe.ready || probe.stopped) return;
			probe.ready = true;
			onReady();
		};
		const reset = () => counter.resetTiming();
		const visible = () => (this.doc ? this.doc.visibilityState !== 'hidden' : true);
		const onFrame = (now: number) => {
			if (probe.stopped) return;
			if (!v.paused && visible()) counter.frame(now);
			else counter.resetTiming();
			markReady();
			callbackId = v.requestVideoFrameCallback?.(onFrame) ?? null;
		};
		for (const e of ['play', 'pause', 'emptied'] as const) v.addEventListener(e, reset);
		v.addEventListener('loadeddata', markReady);
		this.doc?.addEventListener('visibilitychange', reset);
		if (typeof v.requestVideoFrameCallback === 'function') callbackId = v.requestVideoFrameCallback(onFrame);
		this.probes.set(identity, probe);
		if (v.readyState >= 2) markReady();
		return probe.stop;
	}

	snapshot(identity: string): PresentationSnapshot | null {
		const probe = this.probes.get(identity);
		if (!probe) return null;
		const v = probe.video;
		const observing = !probe.stopped && typeof v.requestVideoFrameCallback === 'function';
		return {
			...probe.counter.snapshot(this.now(), observing),
			rvfcAvailable: typeof v.requestVideoFrameCallback === 'function',
			readyState: typeof v.readyState === 'number' ? v.readyState : null,
			paused: typeof v.paused === 'boolean' ? v.paused : null,
			hidden: this.doc ? this.doc.visibilityState === 'hidden' : null,
			observing
		};
	}

	/** The gallery receiver went: every probe stops and every total is forgotten. */
	forgetAll(): void {
		for (const probe of [...this.probes.values()]) probe.stop();
		this.probes.clear();
		this.saved.clear();
	}
}

/** The page's probes: the tiles start them, the gallery receiver reads and forgets them. */
export const presentedFrames = new PresentedFrames();
