// The page's own window through the shell's window operations, and the
// meeting shape built on them. Every operation may fail (the access tables
// refuse set-resizable and start-resize-dragging to every window); callers
// swallow failures and the shape stays as it was.
import { hasBridge, listen, shell, type Unlisten } from '../bridge';
import { localStore, type StorageLike } from '../shell/storage';
import {
	HOME_MINIMUM,
	MEETING_DEFAULT,
	MEETING_MINIMUM,
	centreIn,
	keepOnScreen,
	meetingSizeFor,
	readWindowGeometry,
	readWindowSize,
	resizeGate,
	saveWindowGeometry,
	toPhysical,
	type Geometry,
	type Monitor,
	type Position,
	type ResizeGate,
	type Size
} from './geometry';

export type ResizeDirection = 'East' | 'North' | 'NorthEast' | 'NorthWest' | 'South' | 'SouthEast' | 'SouthWest' | 'West';

export interface WindowOps {
	/** Inner size, logical pixels. */
	innerSize(): Promise<Size>;
	/** Outer position, physical pixels. */
	outerPosition(): Promise<Position>;
	scaleFactor(): Promise<number>;
	currentMonitor(): Promise<Monitor | null>;
	availableMonitors(): Promise<Monitor[]>;
	setSize(size: Size): Promise<void>;
	setPosition(position: Position): Promise<void>;
	setMinSize(size: Size): Promise<void>;
	setResizable(resizable: boolean): Promise<void>;
	setShadow(shadow: boolean): Promise<void>;
	startDragging(): Promise<void>;
	startResizeDragging(direction: ResizeDirection): Promise<void>;
	onResized(handler: () => void): Promise<Unlisten>;
	onMoved(handler: () => void): Promise<Unlisten>;
	onScaleChanged(handler: () => void): Promise<Unlisten>;
}

/** Window events the shell delivers to the page of that window. */
export const WindowEvents = {
	resized: 'window-resized',
	moved: 'window-moved',
	scaleChanged: 'window-scale-changed',
	focusChanged: 'window-focus-changed'
} as const;

function num(value: unknown, fallback: number): number {
	return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

function rect(value: unknown): { position: Position; size: Size } {
	const r = (value ?? {}) as { position?: Record<string, unknown>; size?: Record<string, unknown> };
	return {
		position: { x: num(r.position?.x, 0), y: num(r.position?.y, 0) },
		size: { width: num(r.size?.width, 0), height: num(r.size?.height, 0) }
	};
}

export function parseMonitor(value: unknown): Monitor | null {
	if (value === null || typeof value !== 'object') return null;
	const v = value as Record<string, unknown>;
	const outer = rect(v);
	return { ...outer, workArea: v.workArea ? rect(v.workArea) : outer, scaleFactor: num(v.scaleFactor, 1) };
}

/** The current window through `plugin:window|<operation>`. */
export function shellWindow(): WindowOps {
	const op = <T>(name: string, value?: Record<string, unknown>) => shell.window<T>(name, value);
	const ops: WindowOps = {
		async innerSize() {
			const [size, scale] = await Promise.all([op<Size>('inner_size'), ops.scaleFactor()]);
			return { width: num(size?.width, 0) / scale, height: num(size?.height, 0) / scale };
		},
		async outerPosition() {
			const p = await op<Position>('outer_position');
			return { x: num(p?.x, 0), y: num(p?.y, 0) };
		},
		async scaleFactor() {
			const s = await op<number>('scale_factor');
			return num(s, 1) > 0 ? num(s, 1) : 1;
		},
		currentMonitor: async () => parseMonitor(await op('current_monitor')),
		async availableMonitors() {
			const list = await op<unknown[]>('available_monitors');
			return Array.isArray(list) ? list.map(parseMonitor).filter((m): m is Monitor => m !== null) : [];
		},
		setSize: async (size) => void (await op('set_size', { width: size.width, height: size.height })),
		setPosition: async (p) => void (await op('set_position', { x: p.x, y: p.y })),
		setMinSize: async (size) => void (await op('set_min_size', { width: size.width, height: size.height })),
		setResizable: async (value) => void (await op('set_resizable', { value })),
		setShadow: async (value) => void (await op('set_shadow', { value })),
		startDragging: async () => void (await op('start_dragging')),
		startResizeDragging: async (direction) => void (await op('start_resize_dragging', { direction })),
		onResized: (handler) => listen(WindowEvents.resized, handler),
		onMoved: (handler) => listen(WindowEvents.moved, handler),
		onScaleChanged: (handler) => listen(WindowEvents.scaleChanged, handler)
	};
	return ops;
}

export const ignoreFailure = (promise: Promise<unknown>): Promise<void> =>
	promise.then(
		() => undefined,
		() => undefined
	);

/** The scale of the current monitor, or the window's when no monitor is reported. */
export async function currentScale(win: WindowOps): Promise<{ scale: number; monitor: Monitor | null }> {
	const monitor = await win.currentMonitor().catch(() => null);
	if (monitor && monitor.scaleFactor > 0) return { scale: monitor.scaleFactor, monitor };
	return { scale: await win.scaleFactor(), monitor };
}

export async function currentGeometry(win: WindowOps): Promise<Geometry> {
	const [size, position] = await Promise.all([win.innerSize(), win.outerPosition()]);
	return { width: Math.round(size.width), height: Math.round(size.height), x: Math.round(position.x), y: Math.round(position.y) };
}

/** Places the window (physical position, logical size) on screen and moves it when that changes anything. */
export async function placeOnScreen(win: WindowOps, position: Position, size: Size): Promise<Position> {
	const { scale, monitor } = await currentScale(win);
	const monitors = await win.availableMonitors().catch(() => [] as Monitor[]);
	const placed = keepOnScreen(position, toPhysical(size, scale), monitors, monitor);
	const current = await win.outerPosition().catch(() => null);
	if (!current || current.x !== placed.x || current.y !== placed.y) await win.setPosition({ x: placed.x, y: placed.y });
	return { x: placed.x, y: placed.y };
}

export async function keepWindowOnScreen(win: WindowOps): Promise<void> {
	const [position, size] = await Promise.all([win.outerPosition(), win.innerSize()]);
	await placeOnScreen(win, position, size);
}

export async function centreOnMonitor(win: WindowOps, size: Size): Promise<void> {
	const monitor = await win.currentMonitor().catch(() => null);
	if (!monitor) return keepWindowOnScreen(win);
	const target = centreIn(toPhysical(size, monitor.scaleFactor), monitor.workArea);
	await win.setPosition(target);
}

/**
 * Sizes the window for a meeting: a given or stored geometry, else a stored
 * size centred on its monitor, else the current size raised to the default.
 */
export async function applyMeetingGeometry(win: WindowOps, geometry?: Geometry | null, storage: StorageLike | null = localStore()): Promise<Geometry> {
	const full = geometry ?? readWindowGeometry('meeting', storage);
	if (full) {
		const size = meetingSizeFor(full);
		await win.setSize(size);
		const position = await placeOnScreen(win, full, size);
		const result = { ...size, ...position };
		saveWindowGeometry('meeting', result, storage);
		return result;
	}
	const storedSize = readWindowSize('meeting', storage);
	if (storedSize) {
		const size = meetingSizeFor(storedSize);
		await win.setSize(size);
		await centreOnMonitor(win, size);
		return currentGeometry(win);
	}
	const current = await win.innerSize();
	const target = meetingSizeFor({ width: Math.max(current.width, MEETING_DEFAULT.width), height: Math.max(current.height, MEETING_DEFAULT.height) });
	if (current.width < target.width || current.height < target.height) await win.setSize(target);
	await centreOnMonitor(win, target);
	return currentGeometry(win);
}

/** Shapes the main window for a meeting before the page navigates to it. */
export async function prepareMeetingWindow(
	win: WindowOps | null = hasBridge() ? shellWindow() : null,
	gate: ResizeGate = resizeGate,
	storage: StorageLike | null = localStore()
): Promise<void> {
	if (!win) return;
	await gate
		.run(async () => {
			await ignoreFailure(win.setResizable(true));
			await win.setShadow(true);
			await win.setMinSize(MEETING_MINIMUM);
			const result = await applyMeetingGeometry(win, null, storage);
			saveWindowGeometry('meeting', result, storage);
			if (result.width >= HOME_MINIMUM.width && result.height >= HOME_MINIMUM.height) await win.setMinSize(HOME_MINIMUM);
		})
		.catch(() => undefined);
}
