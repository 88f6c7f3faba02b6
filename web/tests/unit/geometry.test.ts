import { describe, expect, it, vi } from 'vitest';
import {
	createResizeGate,
	isCompactSize,
	keepOnScreen,
	meetingSizeFor,
	readWindowGeometry,
	readWindowSize,
	saveWindowGeometry,
	type Monitor
} from '../../src/lib/geometry/geometry';
import { applyMeetingGeometry, prepareMeetingWindow, type WindowOps } from '../../src/lib/geometry/window';
import { PillController, dockOrientation, pillWindowSizeFor, type PillView } from '../../src/lib/pill/controller';
import { StorageKeys } from '../../src/lib/shell/session';
import { MemoryStorage } from './helpers';

const monitor = (x: number, y: number, width: number, height: number, scaleFactor = 1, taskbar = 0): Monitor => ({
	position: { x, y },
	size: { width, height },
	workArea: { position: { x, y }, size: { width, height: height - taskbar } },
	scaleFactor
});

describe('stored geometry', () => {
	it.each([
		['{"width":0,"height":500,"x":1,"y":2}', null],
		['{"width":"800","height":500,"x":1,"y":2}', null],
		['{"width":800,"height":500,"x":null,"y":2}', null],
		['not json', null],
		['[800,500]', null],
		['{"width":800.4,"height":500.6,"x":10.5,"y":-3.2}', { width: 800, height: 501, x: 11, y: -3 }],
		['{"width":100,"height":100,"x":0,"y":0}', { width: 240, height: 160, x: 0, y: 0 }]
	])('reads %s', (text, expected) => {
		const storage = new MemoryStorage();
		storage.setItem(StorageKeys.meetingWindowGeometry, text);
		expect(readWindowGeometry('meeting', storage)).toEqual(expected);
	});

	it('reads a size without a position, writes the same normalisation and reports a refused write', () => {
		const storage = new MemoryStorage();
		storage.setItem(StorageKeys.mainWindowGeometry, '{"width":300,"height":700}');
		expect(readWindowSize('main', storage)).toEqual({ width: 380, height: 700 });
		expect(readWindowGeometry('main', storage)).toBeNull();
		expect(saveWindowGeometry('main', { width: 100.2, height: 600, x: 3.6, y: 4 }, storage)).toBe(true);
		expect(JSON.parse(storage.getItem(StorageKeys.mainWindowGeometry)!)).toEqual({ width: 380, height: 600, x: 4, y: 4 });
		storage.refuseWrites = true;
		expect(saveWindowGeometry('main', { width: 400, height: 600, x: 0, y: 0 }, storage)).toBe(false);
		expect(saveWindowGeometry('main', { width: 400, height: 600, x: 0, y: 0 }, null)).toBe(false);
	});

	it('never stores a meeting in a pill-like size', () => {
		expect(isCompactSize({ width: 500, height: 350 })).toBe(true);
		expect(isCompactSize({ width: 600, height: 350 })).toBe(false);
		expect(meetingSizeFor({ width: 300, height: 200 })).toEqual({ width: 300, height: 360 });
		expect(meetingSizeFor({ width: 100, height: 100 })).toEqual({ width: 240, height: 360 });
		expect(meetingSizeFor({ width: 600, height: 200 })).toEqual({ width: 600, height: 200 });
	});
});

describe('keepOnScreen', () => {
	const left = monitor(0, 0, 1920, 1080, 1, 40);
	const right = monitor(1920, 0, 2560, 1440, 2);

	it.each([
		['inside stays', { x: 100, y: 100 }, { width: 400, height: 300 }, [left], { x: 100, y: 100, changed: false, recentered: false }],
		['rounded', { x: 100.4, y: 99.6 }, { width: 400, height: 300 }, [left], { x: 100, y: 100, changed: false, recentered: false }],
		['past the right edge is clamped', { x: 1700, y: 100 }, { width: 400, height: 300 }, [left], { x: 1520, y: 100, changed: true, recentered: false }],
		['into the work area above the taskbar', { x: 100, y: 900 }, { width: 400, height: 300 }, [left], { x: 100, y: 740, changed: true, recentered: false }],
		['centre on the second monitor picks it', { x: 3000, y: 1300 }, { width: 400, height: 300 }, [left, right], { x: 3000, y: 1140, changed: true, recentered: false }],
		['larger than the work area sits at its origin', { x: 50, y: 50 }, { width: 2000, height: 1200 }, [left], { x: 0, y: 0, changed: true, recentered: false }],
		// A monitor that is gone: the window overlaps nothing and is centred on the nearest one.
		['off every monitor is centred on the nearest', { x: -3000, y: 200 }, { width: 400, height: 300 }, [left, right], { x: 760, y: 370, changed: true, recentered: true }],
		['no monitors leaves it', { x: 10.6, y: 20 }, { width: 400, height: 300 }, [], { x: 11, y: 20, changed: false, recentered: false }]
	])('%s', (_name, position, size, monitors, expected) => {
		expect(keepOnScreen(position, size, monitors)).toEqual(expected);
	});

	it('prefers the current monitor when the centre is on none', () => {
		// Centre below both monitors, equally near each work area: the current one (first candidate) wins.
		const a = monitor(0, 0, 1000, 1000);
		const b = monitor(1000, 0, 1000, 1000);
		expect(keepOnScreen({ x: 800, y: 1100 }, { width: 400, height: 100 }, [a, b], b)).toEqual({ x: 1300, y: 450, changed: true, recentered: true });
		expect(keepOnScreen({ x: 800, y: 1100 }, { width: 400, height: 100 }, [a, b])).toEqual({ x: 300, y: 450, changed: true, recentered: true });
	});
});

describe('resize gate', () => {
	it('stays active while any run is marked and 650 ms after each ends, success or failure', async () => {
		const pending: (() => void)[] = [];
		const gate = createResizeGate({ setTimeout: (run) => pending.push(run) });
		const one = gate.run(async () => 'done');
		const two = gate.run(async () => {
			throw new Error('refused');
		});
		expect(gate.active).toBe(true);
		await expect(one).resolves.toBe('done');
		await expect(two).rejects.toThrow('refused');
		expect(pending).toHaveLength(2);
		pending.shift()!();
		expect(gate.active).toBe(true);
		pending.shift()!();
		expect(gate.active).toBe(false);
	});
});

// ---- a window the tests can watch ------------------------------------------------------

class FakeWindow implements WindowOps {
	size = { width: 400, height: 640 };
	position = { x: 100, y: 100 };
	scale = 1;
	monitors: Monitor[] = [monitor(0, 0, 1920, 1080)];
	minSize = { width: 0, height: 0 };
	shadow = true;
	ops: string[] = [];
	handlers: Record<string, () => void> = {};
	async innerSize() {
		return { ...this.size };
	}
	async outerPosition() {
		return { ...this.position };
	}
	async scaleFactor() {
		return this.scale;
	}
	async currentMonitor() {
		return this.monitors[0] ?? null;
	}
	async availableMonitors() {
		return [...this.monitors];
	}
	async setSize(size: { width: number; height: number }) {
		this.ops.push(`size ${size.width}x${size.height}`);
		this.size = { ...size };
	}
	async setPosition(p: { x: number; y: number }) {
		this.ops.push(`move ${p.x},${p.y}`);
		this.position = { ...p };
	}
	async setMinSize(size: { width: number; height: number }) {
		this.minSize = { ...size };
	}
	async setResizable(): Promise<void> {
		throw 'Command plugin:window|set_resizable not allowed by ACL';
	}
	async setShadow(value: boolean) {
		this.shadow = value;
	}
	async startDragging() {}
	async startResizeDragging(): Promise<void> {
		throw 'not allowed';
	}
	async onResized(h: () => void) {
		this.handlers.resized = h;
		return () => delete this.handlers.resized;
	}
	async onMoved(h: () => void) {
		this.handlers.moved = h;
		return () => delete this.handlers.moved;
	}
	async onScaleChanged(h: () => void) {
		this.handlers.scale = h;
		return () => delete this.handlers.scale;
	}
	/** The user resizes or moves the window. */
	user(change: { width?: number; height?: number; x?: number; y?: number }) {
		this.size = { width: change.width ?? this.size.width, height: change.height ?? this.size.height };
		this.position = { x: change.x ?? this.position.x, y: change.y ?? this.position.y };
		if (change.width !== undefined || change.height !== undefined) this.handlers.resized?.();
		if (change.x !== undefined || change.y !== undefined) this.handlers.moved?.();
	}
}

describe('meeting shape', () => {
	it('applies a stored 300 × 200 meeting geometry as 300 × 360 and keeps it on screen', async () => {
		const storage = new MemoryStorage();
		storage.setItem(StorageKeys.meetingWindowGeometry, JSON.stringify({ width: 300, height: 200, x: 1800, y: 50 }));
		const win = new FakeWindow();
		const result = await applyMeetingGeometry(win, null, storage);
		expect(result).toEqual({ width: 300, height: 360, x: 1620, y: 50 });
		expect(readWindowGeometry('meeting', storage)).toEqual(result);
	});

	it('moves a geometry stored on a detached monitor to the centre of the nearest work area', async () => {
		const storage = new MemoryStorage();
		storage.setItem(StorageKeys.meetingWindowGeometry, JSON.stringify({ width: 840, height: 560, x: 4000, y: 300 }));
		const win = new FakeWindow();
		expect(await applyMeetingGeometry(win, null, storage)).toEqual({ width: 840, height: 560, x: 540, y: 260 });
	});

	it('enlarges a home-sized window to the default and centres it when nothing is stored', async () => {
		const storage = new MemoryStorage();
		const win = new FakeWindow();
		win.monitors = [monitor(0, 0, 1920, 1080, 2)];
		const gate = createResizeGate({ setTimeout: () => undefined });
		await prepareMeetingWindow(win, gate, storage);
		// 400 × 640 raised to at least 840 × 560 is 840 × 640; at scale 2 that is 1680 × 1280
		// physical, taller than the work area, so it sits at its top.
		expect(win.ops).toEqual(['size 840x640', 'move 120,0']);
		expect(win.minSize).toEqual({ width: 380, height: 560 });
		expect(readWindowGeometry('meeting', storage)).toEqual({ width: 840, height: 640, x: 120, y: 0 });
	});

	it('raises the minimum to the home minimum only for a window that large', async () => {
		const storage = new MemoryStorage();
		storage.setItem(StorageKeys.meetingWindowGeometry, JSON.stringify({ width: 900, height: 500, x: 10, y: 10 }));
		const win = new FakeWindow();
		await prepareMeetingWindow(win, createResizeGate({ setTimeout: () => undefined }), storage);
		expect(win.minSize).toEqual({ width: 240, height: 160 });
		storage.setItem(StorageKeys.meetingWindowGeometry, JSON.stringify({ width: 900, height: 700, x: 10, y: 10 }));
		await prepareMeetingWindow(win, createResizeGate({ setTimeout: () => undefined }), storage);
		expect(win.minSize).toEqual({ width: 380, height: 560 });
	});
});

describe('pill maths', () => {
	it('sizes the pill window with its margin and popup room', () => {
		expect(pillWindowSizeFor(null, 'horizontal', false)).toBeNull();
		expect(pillWindowSizeFor({ width: 0, height: 40 }, 'horizontal', false)).toBeNull();
		expect(pillWindowSizeFor({ width: 200.2, height: 46 }, 'horizontal', false)).toEqual({ width: 237, height: 82 });
		expect(pillWindowSizeFor({ width: 200, height: 46 }, 'horizontal', true)).toEqual({ width: 260, height: 342 });
		expect(pillWindowSizeFor({ width: 46, height: 200 }, 'vertical', true)).toEqual({ width: 342, height: 260 });
	});

	it.each([
		['left edge', { left: 10, right: 1500, top: 400, bottom: 500 }, 'horizontal', 'vertical'],
		['top edge', { left: 600, right: 700, top: 5, bottom: 900 }, 'vertical', 'horizontal'],
		['corner, side nearer by more than 16', { left: 2, right: 1500, top: 30, bottom: 900 }, 'horizontal', 'vertical'],
		['corner, within the tie margin keeps it', { left: 10, right: 1500, top: 20, bottom: 900 }, 'horizontal', 'horizontal'],
		['corner, top nearer by more than 16', { left: 40, right: 1500, top: 0, bottom: 900 }, 'vertical', 'horizontal'],
		['open screen keeps it', { left: 300, right: 300, top: 300, bottom: 300 }, 'vertical', 'vertical']
	] as const)('docks at the %s', (_name, distances, current, expected) => {
		expect(dockOrientation(distances, 1, current)).toBe(expected);
	});

	it('scales the docking threshold with the monitor', () => {
		expect(dockOrientation({ left: 60, right: 2000, top: 400, bottom: 400 }, 1, 'horizontal')).toBe('horizontal');
		expect(dockOrientation({ left: 60, right: 2000, top: 400, bottom: 400 }, 2, 'horizontal')).toBe('vertical');
	});
});

// ---- the controller --------------------------------------------------------------------

function pillFixture(storage = new MemoryStorage()) {
	const win = new FakeWindow();
	win.size = { width: 840, height: 560 };
	win.position = { x: 500, y: 200 };
	const timers: { run: () => void; id: number }[] = [];
	let next = 1;
	const timerApi = {
		setTimeout: (run: () => void) => {
			const id = next++;
			timers.push({ run, id });
			return id;
		},
		clearTimeout: (id: unknown) => {
			const i = timers.findIndex((t) => t.id === id);
			if (i >= 0) timers.splice(i, 1);
		}
	};
	const flush = async () => {
		for (let round = 0; round < 20; round++) {
			await new Promise((r) => setTimeout(r, 0));
			const due = timers.splice(0);
			for (const t of due) t.run();
			if (due.length === 0) await new Promise((r) => setTimeout(r, 0));
		}
	};
	const body = { classList: new Set<string>() };
	const classList = {
		toggle: (name: string, on?: boolean) => ((on ?? !body.classList.has(name)) ? body.classList.add(name) : body.classList.delete(name), true),
		remove: (...names: string[]) => names.forEach((n) => body.classList.delete(n)),
		contains: (n: string) => body.classList.has(n)
	} as unknown as DOMTokenList;
	const pillMode = vi.fn((_active: boolean) => Promise.resolve(null));
	const gate = createResizeGate(timerApi);
	let pill = { width: 200, height: 46 };
	const view: PillView = {
		measurePill: () => (controller.orientation === 'vertical' ? { width: pill.height, height: pill.width } : pill),
		measurePillMinimum: () => ({ width: 46, height: 46 }),
		popupContentOpen: () => false
	};
	const controller = new PillController({
		window: win,
		gate,
		storage,
		timers: timerApi,
		rendered: () => Promise.resolve(),
		setPillMode: pillMode,
		reportPillMode: true,
		body: { classList }
	});
	return {
		win,
		controller,
		storage,
		flush,
		body: body.classList,
		pillMode,
		view,
		setPill: (size: { width: number; height: number }) => (pill = size)
	};
}

describe('pill controller', () => {
	it('collapses a meeting window shrunk to 500 × 350, but not one of 600 × 350', async () => {
		const f = pillFixture();
		f.controller.attach(f.view);
		await f.flush();
		f.win.ops = [];
		f.win.user({ width: 600, height: 350 });
		await f.flush();
		expect(f.controller.expanded).toBe(true);
		expect(readWindowGeometry('meeting', f.storage)).toMatchObject({ width: 600, height: 350 });
		f.win.user({ width: 500, height: 350 });
		await f.flush();
		expect(f.controller.expanded).toBe(false);
		expect(f.win.size).toEqual({ width: 236, height: 82 });
		expect(f.win.shadow).toBe(false);
		expect(f.win.minSize).toEqual({ width: 82, height: 82 });
		expect([...f.body]).toEqual(['pill-mode']);
		expect(f.pillMode.mock.calls.map((c) => c[0])).toEqual([false, true]);
		// The compact size did not replace the remembered expanded geometry.
		expect(readWindowGeometry('meeting', f.storage)).toMatchObject({ width: 600, height: 350 });
	});

	it('expands a pill widened by more than 80 back to its remembered geometry', async () => {
		const f = pillFixture();
		f.controller.attach(f.view);
		await f.flush();
		f.win.user({ width: 900, height: 600, x: 300, y: 150 });
		await f.flush();
		f.controller.expanded = false;
		await f.flush();
		expect(f.win.size).toEqual({ width: 236, height: 82 });
		f.win.user({ width: 236 + 80 });
		await f.flush();
		expect(f.controller.expanded).toBe(false);
		f.win.user({ width: 236 + 81 });
		await f.flush();
		expect(f.controller.expanded).toBe(true);
		expect(f.win.size).toEqual({ width: 900, height: 600 });
		expect(f.win.position).toEqual({ x: 300, y: 150 });
		expect(f.body.size).toBe(0);
	});

	it('ignores its own changes while the gate is active', async () => {
		const f = pillFixture();
		f.controller.attach(f.view);
		await f.flush();
		f.controller.expanded = false;
		// The shell reports the pill-sized window while the gate's tail runs.
		await new Promise((r) => setTimeout(r, 0));
		f.win.handlers.resized?.();
		await f.flush();
		expect(f.controller.expanded).toBe(false);
	});

	it('turns vertical at the left edge and keeps that edge; horizontal at the top', async () => {
		const f = pillFixture();
		f.controller.attach(f.view);
		await f.flush();
		f.controller.expanded = false;
		await f.flush();
		f.win.user({ x: 20, y: 400 });
		await f.flush();
		expect(f.controller.orientation).toBe('vertical');
		expect(f.win.size).toEqual({ width: 82, height: 236 });
		expect(f.win.position.x).toBe(20);
		// Centre kept vertically: 400 + 82/2 - 236/2 = 323.
		expect(f.win.position.y).toBe(323);
		f.win.user({ x: 900, y: 10 });
		await f.flush();
		expect(f.controller.orientation).toBe('horizontal');
		expect(f.win.position.y).toBe(10);
		expect(readWindowGeometry('pill', f.storage)).toEqual({ width: 236, height: 82, ...f.win.position });
	});

	it('makes room for a popup and gives it back', async () => {
		const f = pillFixture();
		f.controller.attach(f.view);
		await f.flush();
		f.controller.expanded = false;
		await f.flush();
		const before = { ...f.win.position };
		f.controller.setPillMoreOpen(true);
		await f.flush();
		expect(f.controller.pillPopupHostOpen).toBe(true);
		expect(f.body.has('pill-popup-mode')).toBe(true);
		expect(f.win.size).toEqual({ width: 260, height: 342 });
		expect(f.win.position).toEqual(before);
		f.controller.setPillMoreOpen(false);
		await f.flush();
		expect(f.win.size).toEqual({ width: 236, height: 82 });
		expect(f.body.has('pill-popup-mode')).toBe(false);
	});

	it('restores the home window from the pill and leaves pill mode', async () => {
		const storage = new MemoryStorage();
		storage.setItem(StorageKeys.mainWindowGeometry, JSON.stringify({ width: 420, height: 700, x: 40, y: 30 }));
		const f = pillFixture(storage);
		f.controller.attach(f.view);
		await f.flush();
		f.controller.expanded = false;
		await f.flush();
		await f.controller.restoreHomeWindow();
		expect(f.win.size).toEqual({ width: 420, height: 700 });
		expect(f.win.position).toEqual({ x: 40, y: 30 });
		expect(f.win.minSize).toEqual({ width: 380, height: 560 });
		expect(f.body.size).toBe(0);
		expect(f.controller.expanded).toBe(true);
		expect(f.pillMode.mock.calls.at(-1)).toEqual([false]);
		expect(readWindowGeometry('pill', storage)).not.toBeNull();
		f.controller.dispose();
		expect(f.win.handlers).toEqual({});
	});
});
