// The hover tab's geometry and texts: the place on a window's perimeter (one
// number from 0 to 1 clockwise from the top-left corner, a quarter a side),
// the nearest place for a dragged tab, and the labels of its button.
import type { HoverTabSide, ShareControlMode } from '$lib/share/share-options';

export const TAB_SIZE = 40;
export const DEFAULT_POSITION = 0.375;
/** How far a press must move before it is a drag. */
export const DRAG_THRESHOLD_PX = 6;
/** How much nearer another side's track must be before the tab changes side. */
export const SIDE_HYSTERESIS_PX = 6;

export const SIDES: readonly HoverTabSide[] = ['top', 'right', 'bottom', 'left'];

export interface Frame {
	x: number;
	y: number;
	width: number;
	height: number;
}

/** Fractional part (negatives wrap), cut to 12 decimal places; not finite: the middle of the right edge. */
export function normalizePosition(p: number): number {
	if (!Number.isFinite(p)) return DEFAULT_POSITION;
	let r = p - Math.floor(p);
	r = Math.round(r * 1e12) / 1e12;
	return r >= 1 ? 0 : r;
}

export function sideIndex(side: HoverTabSide): number {
	return SIDES.indexOf(side);
}

export function sideOf(position: number): HoverTabSide {
	return SIDES[Math.min(3, Math.floor(normalizePosition(position) * 4))];
}

export function middleOf(side: HoverTabSide): number {
	return (sideIndex(side) + 0.5) / 4;
}

export function readSide(text: unknown): HoverTabSide {
	return typeof text === 'string' && (SIDES as readonly string[]).includes(text) ? (text as HoverTabSide) : 'right';
}

interface Track {
	x: number;
	y: number;
	dx: number;
	dy: number;
	length: number;
}

function tracks(f: Frame, w: number, h: number): Track[] {
	const c = 4 * Math.max(w / 40, h / 40);
	const across = Math.max(0, f.width - w - 2 * c);
	const down = Math.max(0, f.height - h - 2 * c);
	return [
		{ x: f.x + c + w / 2, y: f.y - h / 2, dx: 1, dy: 0, length: across },
		{ x: f.x + f.width + w / 2, y: f.y + c + h / 2, dx: 0, dy: 1, length: down },
		{ x: f.x + f.width - c - w / 2, y: f.y + f.height + h / 2, dx: -1, dy: 0, length: across },
		{ x: f.x - w / 2, y: f.y + f.height - c - h / 2, dx: 0, dy: -1, length: down }
	];
}

function project(t: Track, px: number, py: number): { distance: number; fraction: number } {
	const along = t.length > 0 ? Math.min(t.length, Math.max(0, (px - t.x) * t.dx + (py - t.y) * t.dy)) : 0;
	const qx = t.x + t.dx * along;
	const qy = t.y + t.dy * along;
	return { distance: Math.hypot(px - qx, py - qy), fraction: t.length > 0 ? along / t.length : 0 };
}

/** The nearest place on the perimeter for a tab centred on (px, py); the tab keeps its side unless another is more than 6 px nearer. */
export function nearestPlace(px: number, py: number, frame: Frame, current: HoverTabSide, w = TAB_SIZE, h = TAB_SIZE): { position: number; side: HoverTabSide } {
	const all = tracks(frame, w, h).map((t) => project(t, px, py));
	let best = 0;
	for (let i = 1; i < 4; i++) if (all[i].distance < all[best].distance) best = i;
	const own = sideIndex(current);
	if (best !== own && own >= 0 && all[own].distance - all[best].distance <= SIDE_HYSTERESIS_PX) best = own;
	const t = Math.min(1 - 1e-9, Math.max(1e-9, all[best].fraction));
	return { position: normalizePosition((best + t) / 4), side: SIDES[best] };
}

export function validFrame(f: unknown): f is Frame {
	if (!f || typeof f !== 'object') return false;
	const r = f as Record<string, unknown>;
	return [r.x, r.y, r.width, r.height].every((v) => typeof v === 'number' && Number.isFinite(v)) && (r.width as number) > 0 && (r.height as number) > 0;
}

export function actionText(shared: boolean): string {
	return shared ? 'Stop sharing' : 'Share this window';
}

export function dragDirection(side: HoverTabSide): string {
	return side === 'top' || side === 'bottom' ? 'horizontally' : 'vertically';
}

export function statusSentence(o: { refusal: string | null; drawing: boolean; controlled: boolean; controlMode: ShareControlMode }): string {
	if (o.refusal) return o.refusal;
	if (o.drawing) return 'Drawing is active on this shared window.';
	if (o.controlled) return `A participant is controlling this window in ${o.controlMode === 'fullControl' ? 'full-control' : 'cursor-preserving'} mode.`;
	return '';
}

/** The button's native tooltip: the action, then how to move the tab and open its options. */
export function buttonTooltip(shared: boolean, side: HoverTabSide): string {
	return `${actionText(shared)} — drag ${dragDirection(side)} to move; right-click for options`;
}

export function buttonLabel(shared: boolean, side: HoverTabSide, status: string): string {
	const base = `${actionText(shared)}. Drag ${dragDirection(side)} to move; right-click for options`;
	return status ? `${base}. ${status}` : base;
}

/**
 * Sends drag positions: at most one in flight, at most one a frame, a newer
 * position replacing a waiting one.
 */
export class UpdateCoalescer {
	private inFlight = false;
	private pending: number | null = null;
	private scheduled = false;
	private stopped = false;

	constructor(
		private readonly send: (position: number) => Promise<unknown>,
		private readonly nextFrame: (run: () => void) => void,
		private readonly onFailure: () => void
	) {}

	push(position: number): void {
		this.stopped = false;
		this.pending = position;
		this.schedule();
	}

	stop(): void {
		this.stopped = true;
		this.pending = null;
	}

	private schedule(): void {
		if (this.scheduled || this.inFlight || this.pending === null) return;
		this.scheduled = true;
		this.nextFrame(() => {
			this.scheduled = false;
			if (this.stopped || this.inFlight || this.pending === null) return;
			const p = this.pending;
			this.pending = null;
			this.inFlight = true;
			this.send(p).then(
				() => {
					this.inFlight = false;
					this.schedule();
				},
				() => {
					this.inFlight = false;
					this.pending = null;
					if (!this.stopped) this.onFailure();
				}
			);
		});
	}
}

/** Runs calls one after another: each waits for the previous to settle. */
export class SerialChain {
	private tail: Promise<unknown> = Promise.resolve();
	run<T>(call: () => Promise<T>): Promise<T> {
		const next = this.tail.then(call, call);
		this.tail = next.catch(() => undefined);
		return next;
	}
}
