// Remembered window shapes and the placement rule that keeps a window on a
// visible monitor. Sizes are logical pixels, positions physical pixels, as the
// shell reports them; a monitor is described in physical pixels.
import { StorageKeys } from '../shell/session';
import { localStore, readText, type StorageLike } from '../shell/storage';

export interface Size {
	width: number;
	height: number;
}
export interface Position {
	x: number;
	y: number;
}
export type Geometry = Size & Position;
export interface Rect {
	position: Position;
	size: Size;
}
export interface Monitor extends Rect {
	workArea: Rect;
	scaleFactor: number;
}

export type Shape = 'main' | 'meeting' | 'pill';

export const SHAPES: Readonly<Record<Shape, { minimum: Size; default: Size | null; key: string }>> = {
	main: { minimum: { width: 380, height: 560 }, default: { width: 400, height: 640 }, key: StorageKeys.mainWindowGeometry },
	meeting: { minimum: { width: 240, height: 160 }, default: { width: 840, height: 560 }, key: StorageKeys.meetingWindowGeometry },
	pill: { minimum: { width: 1, height: 1 }, default: null, key: StorageKeys.pillWindowGeometry }
};

export const HOME_SIZE: Size = { width: 400, height: 640 };
export const HOME_MINIMUM: Size = SHAPES.main.minimum;
export const MEETING_MINIMUM: Size = SHAPES.meeting.minimum;
export const MEETING_DEFAULT: Size = { width: 840, height: 560 };

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function normalizeSize(shape: Shape, width: number, height: number): Size {
	const min = SHAPES[shape].minimum;
	return { width: Math.max(min.width, Math.round(width)), height: Math.max(min.height, Math.round(height)) };
}

function parse(shape: Shape, storage: StorageLike | null): Record<string, unknown> | null {
	const text = readText(storage, SHAPES[shape].key);
	if (text === null) return null;
	try {
		const value: unknown = JSON.parse(text);
		return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
	} catch {
		return null;
	}
}

export function readWindowSize(shape: Shape, storage: StorageLike | null = localStore()): Size | null {
	const v = parse(shape, storage);
	if (!v || !finite(v.width) || !finite(v.height) || v.width <= 0 || v.height <= 0) return null;
	return normalizeSize(shape, v.width, v.height);
}

export function readWindowGeometry(shape: Shape, storage: StorageLike | null = localStore()): Geometry | null {
	const size = readWindowSize(shape, storage);
	const v = parse(shape, storage);
	if (!size || !v || !finite(v.x) || !finite(v.y)) return null;
	return { ...size, x: Math.round(v.x), y: Math.round(v.y) };
}

export function saveWindowGeometry(shape: Shape, geometry: Geometry, storage: StorageLike | null = localStore()): boolean {
	if (!storage) return false;
	if (![geometry.width, geometry.height, geometry.x, geometry.y].every(finite) || geometry.width <= 0 || geometry.height <= 0) return false;
	const size = normalizeSize(shape, geometry.width, geometry.height);
	try {
		storage.setItem(SHAPES[shape].key, JSON.stringify({ ...size, x: Math.round(geometry.x), y: Math.round(geometry.y) }));
		return true;
	} catch {
		return false;
	}
}

/** Both sides small at once: the size of a pill, not of a meeting window. */
export function isCompactSize(size: Size): boolean {
	return size.width < 519 && size.height < 360;
}

/** Raises a size to the meeting minimum; a compact result gets a height of 360. */
export function meetingSizeFor(size: Size): Size {
	const raised = {
		width: Math.max(MEETING_MINIMUM.width, Math.round(size.width)),
		height: Math.max(MEETING_MINIMUM.height, Math.round(size.height))
	};
	return isCompactSize(raised) ? { width: raised.width, height: 360 } : raised;
}

export function toPhysical(size: Size, scaleFactor: number): Size {
	const scale = finite(scaleFactor) && scaleFactor > 0 ? scaleFactor : 1;
	return { width: Math.round(size.width * scale), height: Math.round(size.height * scale) };
}

// ---- placement -----------------------------------------------------------------------

function containsPoint(rect: Rect, p: Position): boolean {
	return p.x >= rect.position.x && p.x < rect.position.x + rect.size.width && p.y >= rect.position.y && p.y < rect.position.y + rect.size.height;
}

function squaredDistance(rect: Rect, p: Position): number {
	const dx = Math.max(rect.position.x - p.x, 0, p.x - (rect.position.x + rect.size.width));
	const dy = Math.max(rect.position.y - p.y, 0, p.y - (rect.position.y + rect.size.height));
	return dx * dx + dy * dy;
}

function overlapArea(a: Rect, b: Rect): number {
	const w = Math.min(a.position.x + a.size.width, b.position.x + b.size.width) - Math.max(a.position.x, b.position.x);
	const h = Math.min(a.position.y + a.size.height, b.position.y + b.size.height) - Math.max(a.position.y, b.position.y);
	return w > 0 && h > 0 ? w * h : 0;
}

export function candidateMonitors(monitors: readonly Monitor[], current: Monitor | null | undefined): Monitor[] {
	return current ? [current, ...monitors] : [...monitors];
}

/** The monitor holding the window's centre, else the one whose work area is nearest to it (earlier wins a tie). */
export function chooseMonitor(candidates: readonly Monitor[], centre: Position): Monitor | null {
	if (candidates.length === 0) return null;
	const holder = candidates.find((m) => containsPoint(m, centre));
	if (holder) return holder;
	let best = candidates[0];
	let bestDistance = squaredDistance(best.workArea, centre);
	for (const m of candidates.slice(1)) {
		const d = squaredDistance(m.workArea, centre);
		if (d < bestDistance) {
			best = m;
			bestDistance = d;
		}
	}
	return best;
}

function clampAxis(value: number, origin: number, extent: number, size: number): number {
	return Math.min(Math.max(value, origin), origin + Math.max(0, extent - size));
}

/** Clamps a position into a work area: every coordinate between its origin and origin + (extent − window). */
export function clampInto(position: Position, size: Size, area: Rect): Position {
	return {
		x: clampAxis(Math.round(position.x), area.position.x, area.size.width, size.width),
		y: clampAxis(Math.round(position.y), area.position.y, area.size.height, size.height)
	};
}

export function centreIn(size: Size, area: Rect): Position {
	return clampInto(
		{
			x: area.position.x + Math.max(0, Math.round((area.size.width - size.width) / 2)),
			y: area.position.y + Math.max(0, Math.round((area.size.height - size.height) / 2))
		},
		size,
		area
	);
}

export interface Placement extends Position {
	changed: boolean;
	recentered: boolean;
}

/** Keeps a window (physical position and size) on a visible monitor. */
export function keepOnScreen(position: Position, size: Size, monitors: readonly Monitor[], current?: Monitor | null): Placement {
	const rounded = { x: Math.round(position.x), y: Math.round(position.y) };
	const candidates = candidateMonitors(monitors, current);
	const centre = { x: position.x + size.width / 2, y: position.y + size.height / 2 };
	const chosen = chooseMonitor(candidates, centre);
	if (!chosen) return { ...rounded, changed: false, recentered: false };
	const windowRect: Rect = { position: rounded, size };
	if (!candidates.some((m) => overlapArea(windowRect, m.workArea) > 0)) {
		return { ...centreIn(size, chosen.workArea), changed: true, recentered: true };
	}
	const clamped = clampInto(rounded, size, chosen.workArea);
	return { ...clamped, changed: clamped.x !== rounded.x || clamped.y !== rounded.y, recentered: false };
}

// ---- the gate ------------------------------------------------------------------------

export const GATE_TAIL_MS = 650;

export interface ResizeGate {
	/** Marks the gate active, runs the action, and unmarks it 650 ms after the action ends. */
	run<T>(action: () => Promise<T> | T): Promise<T>;
	readonly active: boolean;
}

export function createResizeGate(timers: { setTimeout: (run: () => void, ms: number) => unknown } = { setTimeout: (r, ms) => setTimeout(r, ms) }): ResizeGate {
	let marks = 0;
	return {
		async run<T>(action: () => Promise<T> | T): Promise<T> {
			marks++;
			try {
				return await action();
			} finally {
				timers.setTimeout(() => {
					marks--;
				}, GATE_TAIL_MS);
			}
		},
		get active() {
			return marks > 0;
		}
	};
}

/** The page's one gate: window handlers ignore resize and move events while it is active. */
export const resizeGate: ResizeGate = createResizeGate();
