// Drawing with the local pointer and keyboard on a window's page: strokes go
// out as `begin`, batches of `points` every 50 ms (at most 128 a draft) and
// `end`; typed text becomes a pending annotation at the last point, committed
// as one `text` draft on the next press, on a 6 px move or when drawing ends.
// The module holds no DOM: the page maps its events to normalised points and
// hands them over, so the rules can run under a fake clock.

export interface DrawPoint {
	x: number;
	y: number;
}

export type DrawDraftType = 'begin' | 'points' | 'end' | 'text';

export interface DrawDraft {
	type: DrawDraftType;
	windowId: number;
	ownerIdentity: string;
	strokeId: string;
	seq: number;
	points: DrawPoint[];
	text?: string;
}

export interface PendingText {
	annotationId: string;
	anchor: DrawPoint;
	text: string;
}

export const DRAW_FLUSH_MS = 50;
export const DRAW_MAX_POINTS = 128;
export const DRAW_MOVE_PX = 6;
export const DRAW_TEXT_LIMIT = 256;

export interface DrawInputHost {
	windowId(): number;
	ownerIdentity(): string;
	send(draft: DrawDraft): void;
	now(): number;
	// The page's size in CSS pixels, for the 6 px rule.
	size(): { width: number; height: number };
	setTimer(fn: () => void, ms: number): unknown;
	clearTimer(handle: unknown): void;
	random?(): number;
	// The pending annotation changed (shown by the page).
	changed?(): void;
}

// Window id, "-", the time in base 36, "-", six random base-36 characters.
export function drawId(windowId: number, nowMs: number, random: () => number = Math.random): string {
	let tail = '';
	for (let i = 0; i < 6; i++) tail += Math.min(35, Math.floor(random() * 36)).toString(36);
	return `${windowId}-${Math.max(0, Math.floor(nowMs)).toString(36)}-${tail}`;
}

const LINE_BREAKS = /[\r\n\u2028\u2029]/g;

// How the pending annotation is laid: left-anchored, or right-anchored past
// x 0.62, squeezed horizontally to fit the room on its side.
export function pendingTextLayout(anchor: DrawPoint, text: string): { right: boolean; squeeze: number } {
	const right = anchor.x > 0.62;
	const room = Math.max(0.04, right ? anchor.x : 1 - anchor.x);
	const estimate = Math.max(0.01, 0.0085 * [...text].length + 0.025);
	return { right, squeeze: Math.min(1, room / estimate) };
}

export class DrawInput {
	private seq = 0;
	private last: DrawPoint | null = null;
	private stroke: string | null = null;
	private queue: DrawPoint[] = [];
	private flushTimer: unknown = null;
	pending: PendingText | null = null;

	constructor(private readonly host: DrawInputHost) {}

	get drawingStroke(): boolean {
		return this.stroke !== null;
	}

	private emit(type: DrawDraftType, strokeId: string, points: DrawPoint[], text?: string) {
		// Without an owner the drawing has no surface to land on.
		const ownerIdentity = this.host.ownerIdentity();
		if (ownerIdentity === '') return;
		this.seq += 1;
		const draft: DrawDraft = { type, windowId: this.host.windowId(), ownerIdentity, strokeId, seq: this.seq, points };
		if (text !== undefined) draft.text = text;
		this.host.send(draft);
	}

	private newId(): string {
		return drawId(this.host.windowId(), this.host.now(), this.host.random ?? Math.random);
	}

	private farEnough(a: DrawPoint, b: DrawPoint): boolean {
		const { width, height } = this.host.size();
		const dx = (a.x - b.x) * Math.max(1, width);
		const dy = (a.y - b.y) * Math.max(1, height);
		return Math.hypot(dx, dy) >= DRAW_MOVE_PX;
	}

	// Sends the pending annotation when it holds more than blanks.
	commitText() {
		const p = this.pending;
		if (!p) return;
		this.pending = null;
		if (p.text.trim() !== '') this.emit('text', p.annotationId, [p.anchor], p.text);
		this.host.changed?.();
	}

	pointerDown(point: DrawPoint) {
		this.commitText();
		this.last = point;
		this.stroke = this.newId();
		this.queue = [];
		this.emit('begin', this.stroke, [point]);
	}

	pointerMove(point: DrawPoint) {
		if (this.last && !this.farEnough(point, this.last)) return;
		this.commitText();
		this.last = point;
		if (this.stroke === null) return;
		this.queue.push(point);
		if (this.flushTimer === null)
			this.flushTimer = this.host.setTimer(() => {
				this.flushTimer = null;
				this.flush();
			}, DRAW_FLUSH_MS);
	}

	flush() {
		if (this.flushTimer !== null) {
			this.host.clearTimer(this.flushTimer);
			this.flushTimer = null;
		}
		if (this.stroke === null) return;
		const points = this.queue;
		this.queue = [];
		for (let i = 0; i < points.length; i += DRAW_MAX_POINTS) this.emit('points', this.stroke, points.slice(i, i + DRAW_MAX_POINTS));
	}

	// Release or cancel; `point` null when the release cannot be mapped.
	pointerUp(point: DrawPoint | null) {
		if (this.stroke === null) return;
		this.flush();
		this.emit('end', this.stroke, point ? [point] : []);
		if (point) this.last = point;
		this.resetStroke();
	}

	resetStroke() {
		if (this.flushTimer !== null) this.host.clearTimer(this.flushTimer);
		this.flushTimer = null;
		this.queue = [];
		this.stroke = null;
	}

	// Typed characters and composed text extend the annotation at the last point.
	typeText(chars: string) {
		if (!this.last) return;
		const clean = chars.replace(LINE_BREAKS, '');
		if (clean === '') return;
		if (!this.pending) this.pending = { annotationId: this.newId(), anchor: this.last, text: '' };
		this.pending.text = [...(this.pending.text + clean)].slice(0, DRAW_TEXT_LIMIT).join('');
		this.host.changed?.();
	}

	// A key press while drawing; true when the page should stop it going further.
	key(key: string, mods: { ctrl?: boolean; meta?: boolean; alt?: boolean } = {}): boolean {
		if (key === 'Escape') {
			if (this.pending) {
				this.pending = null;
				this.host.changed?.();
			}
		} else if (key === 'Backspace') {
			if (this.pending) {
				const chars = [...this.pending.text];
				chars.pop();
				this.pending = chars.length ? { ...this.pending, text: chars.join('') } : null;
				this.host.changed?.();
			}
		} else if ([...key].length === 1 && !mods.ctrl && !mods.meta && !mods.alt) {
			this.typeText(key);
		}
		return true;
	}

	// Drawing switched on or off: off commits the pending text first; both
	// forget the last point and the stroke.
	setActive(active: boolean) {
		if (!active) this.commitText();
		this.last = null;
		this.resetStroke();
	}

	// The page goes away.
	dispose() {
		this.commitText();
		this.resetStroke();
	}
}
