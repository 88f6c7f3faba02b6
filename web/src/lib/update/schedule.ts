// The background update schedule: a check every few hours, one after the
// computer wakes (a tick that arrives far too late), one when the network comes
// back, never two at once and never closer together than the spacing allows,
// except the periodic one.

export type ScheduleOutcome = 'deferred' | 'checked' | string | void;
export type ScheduleReason = 'periodic' | 'wake' | 'network';

export interface ScheduleClock {
	now(): number;
	setInterval(run: () => void, ms: number): unknown;
	clearInterval(handle: unknown): void;
}

export interface UpdateScheduleOptions {
	runCheck: (reason: ScheduleReason) => ScheduleOutcome | Promise<ScheduleOutcome>;
	isBusy?: () => boolean;
	intervalMs?: number;
	tickMs?: number;
	wakeGapMs?: number;
	minSpacingMs?: number;
	lastCheckAt?: number;
	clock?: ScheduleClock;
	/** Where the online event comes from; the window by default. */
	onlineTarget?: Pick<EventTarget, 'addEventListener' | 'removeEventListener'> | null;
}

export interface UpdateSchedule {
	stop(): void;
	notifyWake(): void;
	notifyNetworkChange(): void;
	pump(): void;
}

const systemClock: ScheduleClock = {
	now: () => Date.now(),
	setInterval: (run, ms) => setInterval(run, ms),
	clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>)
};

export function createUpdateSchedule(options: UpdateScheduleOptions): UpdateSchedule {
	const clock = options.clock ?? systemClock;
	const intervalMs = options.intervalMs ?? 21_600_000;
	const tickMs = options.tickMs ?? 60_000;
	const wakeGapMs = options.wakeGapMs ?? 600_000;
	const minSpacingMs = options.minSpacingMs ?? 1_800_000;
	const isBusy = options.isBusy ?? (() => false);
	const online = options.onlineTarget !== undefined ? options.onlineTarget : typeof window === 'undefined' ? null : window;

	let lastCheckAt = options.lastCheckAt ?? clock.now();
	let expectedTick = clock.now() + tickMs;
	let pending: ScheduleReason | null = null;
	let running = false;
	let stopped = false;

	const keepPending = (reason: ScheduleReason) => {
		if (pending === null) pending = reason;
	};

	function finish(reason: ScheduleReason, outcome: ScheduleOutcome): void {
		running = false;
		if (outcome === 'deferred') {
			keepPending(reason);
			return;
		}
		pending = null;
		lastCheckAt = clock.now();
	}

	function failed(): void {
		// A failing check still counts for the spacing, so a broken endpoint is
		// not asked again at every tick.
		running = false;
		lastCheckAt = clock.now();
	}

	function attempt(reason: ScheduleReason): void {
		if (stopped || running) return;
		if (reason !== 'periodic' && clock.now() - lastCheckAt < minSpacingMs) return;
		if (isBusy()) {
			keepPending(reason);
			return;
		}
		running = true;
		let result: ScheduleOutcome | Promise<ScheduleOutcome>;
		try {
			result = options.runCheck(reason);
		} catch {
			failed();
			return;
		}
		if (result !== null && typeof result === 'object' && typeof (result as Promise<ScheduleOutcome>).then === 'function') {
			(result as Promise<ScheduleOutcome>).then((outcome) => finish(reason, outcome), failed);
		} else {
			finish(reason, result as ScheduleOutcome);
		}
	}

	function tick(): void {
		if (stopped) return;
		const now = clock.now();
		const late = now - expectedTick;
		expectedTick = now + tickMs;
		if (late >= wakeGapMs) attempt('wake');
		else if (pending !== null) attempt(pending);
		else if (now - lastCheckAt >= intervalMs) attempt('periodic');
	}

	const onOnline = () => attempt('network');
	const handle = clock.setInterval(tick, tickMs);
	online?.addEventListener('online', onOnline);

	return {
		stop() {
			if (stopped) return;
			stopped = true;
			clock.clearInterval(handle);
			online?.removeEventListener('online', onOnline);
		},
		notifyWake: () => attempt('wake'),
		notifyNetworkChange: () => attempt('network'),
		pump() {
			if (pending !== null) attempt(pending);
		}
	};
}
