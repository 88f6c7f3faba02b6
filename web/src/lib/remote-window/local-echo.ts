// What the control page shows of the viewer's own input before the sharer's
// machine has taken it: a short ripple where a click or wheel turn went, a
// flash for every key, and the typed text edited like a one-line field,
// marked as sent but not confirmed. Only the page's session record switches
// it on. Timers are injected so the rules run under a fake clock.

export const ECHO_RIPPLE_MS = 150;
export const ECHO_FLASH_MS = 150;
export const ECHO_TEXT_CLEAR_MS = 2000;
export const ECHO_EDGE_PX = 12;

export interface EchoPoint {
	x: number;
	y: number;
}

export interface Ripple extends EchoPoint {
	id: number;
}

export interface EchoEnvironment {
	setTimer: (callback: () => void, ms: number) => unknown;
	clearTimer: (handle: unknown) => void;
	/** Called after every change, so the page can redraw. */
	changed: () => void;
}

export interface EchoKey {
	key: string;
	ctrlKey: boolean;
	metaKey: boolean;
	altKey: boolean;
}

export class LocalEcho {
	ripples: Ripple[] = [];
	flashes: number[] = [];
	text = '';
	/** Where the last pointer-down was, in page pixels. */
	anchor: EchoPoint | null = null;

	private nextId = 1;
	private readonly timers = new Set<unknown>();
	private clearTimer: unknown = null;

	constructor(private readonly env: EchoEnvironment) {}

	private later(ms: number, run: () => void): unknown {
		const handle = this.env.setTimer(() => {
			this.timers.delete(handle);
			run();
			this.env.changed();
		}, ms);
		this.timers.add(handle);
		return handle;
	}

	ripple(at: EchoPoint): void {
		const id = this.nextId++;
		this.ripples = [...this.ripples, { id, x: at.x, y: at.y }];
		this.later(ECHO_RIPPLE_MS, () => (this.ripples = this.ripples.filter((r) => r.id !== id)));
		this.env.changed();
	}

	pointerDown(at: EchoPoint): void {
		this.anchor = { x: at.x, y: at.y };
		this.ripple(at);
	}

	/** A key down that left as a key draft. */
	key(e: EchoKey): void {
		const id = this.nextId++;
		this.flashes = [...this.flashes, id];
		this.later(ECHO_FLASH_MS, () => (this.flashes = this.flashes.filter((f) => f !== id)));
		if (!(e.ctrlKey || e.metaKey || e.altKey)) {
			if (e.key === 'Enter') this.text = '';
			else if (e.key === 'Backspace') this.text = [...this.text].slice(0, -1).join('');
			else if ([...e.key].length === 1) this.text += e.key;
		}
		if (this.clearTimer !== null) {
			this.env.clearTimer(this.clearTimer);
			this.timers.delete(this.clearTimer);
		}
		this.clearTimer = this.later(ECHO_TEXT_CLEAR_MS, () => {
			this.clearTimer = null;
			this.text = '';
		});
		this.env.changed();
	}

	/** Where the echoed text goes: the last press, else the middle 60 % down, kept inside the edges. */
	textPosition(width: number, height: number): EchoPoint {
		const at = this.anchor ?? { x: width / 2, y: height * 0.6 };
		const inside = (v: number, size: number) => (size <= 2 * ECHO_EDGE_PX ? size / 2 : Math.min(size - ECHO_EDGE_PX, Math.max(ECHO_EDGE_PX, v)));
		return { x: inside(at.x, width), y: inside(at.y, height) };
	}

	clear(): void {
		for (const t of this.timers) this.env.clearTimer(t);
		this.timers.clear();
		this.clearTimer = null;
		this.ripples = [];
		this.flashes = [];
		this.text = '';
		this.anchor = null;
		this.env.changed();
	}
}
