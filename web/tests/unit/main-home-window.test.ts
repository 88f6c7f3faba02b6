import { describe, expect, it } from 'vitest';
import { createResizeGate, type Monitor, type Position, type Size } from '../../src/lib/geometry/geometry';
import type { WindowOps } from '../../src/lib/geometry/window';
import { StorageKeys } from '../../src/lib/shell/session';
import { setUpHomeWindow } from '../../src/routes/main/home-window';
import { MemoryStorage } from './helpers';

const monitor: Monitor = {
	position: { x: 0, y: 0 },
	size: { width: 1920, height: 1080 },
	workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } },
	scaleFactor: 1
};

function fakeWindow(size: Size, position: Position) {
	const ops: string[] = [];
	const state = { size: { ...size }, position: { ...position } };
	const win: WindowOps = {
		innerSize: async () => ({ ...state.size }),
		outerPosition: async () => ({ ...state.position }),
		scaleFactor: async () => 1,
		currentMonitor: async () => monitor,
		availableMonitors: async () => [monitor],
		setSize: async (s) => void (ops.push(`size ${s.width}x${s.height}`), (state.size = { ...s })),
		setPosition: async (p) => void (ops.push(`move ${p.x},${p.y}`), (state.position = { ...p })),
		setMinSize: async (s) => void ops.push(`min ${s.width}x${s.height}`),
		setResizable: async () => undefined,
		setShadow: async () => undefined,
		startDragging: async () => undefined,
		startResizeDragging: async () => undefined,
		onResized: async () => () => undefined,
		onMoved: async () => () => undefined,
		onScaleChanged: async () => () => undefined
	};
	return { win, ops, state };
}

describe('the home shape of the main window', () => {
	it('a window back from a meeting returns to the stored home size and position', async () => {
		const storage = new MemoryStorage();
		storage.setItem(StorageKeys.mainWindowGeometry, JSON.stringify({ width: 420, height: 700, x: 300, y: 120 }));
		const { win, ops, state } = fakeWindow({ width: 840, height: 560 }, { x: 10, y: 10 });
		const stop = await setUpHomeWindow(win, createResizeGate(), storage);
		expect(ops).toEqual(['min 380x560', 'size 420x700', 'move 300,120']);
		expect(state.position).toEqual({ x: 300, y: 120 });
		state.position = { x: 50, y: 60 };
		await stop();
		expect(JSON.parse(storage.getItem(StorageKeys.mainWindowGeometry) as string)).toEqual({ width: 420, height: 700, x: 50, y: 60 });
	});

	it('a window at the default size keeps its place, and an enlarged one does not overwrite the home geometry', async () => {
		const storage = new MemoryStorage();
		const { win, ops, state } = fakeWindow({ width: 400, height: 640 }, { x: 500, y: 200 });
		const stop = await setUpHomeWindow(win, createResizeGate(), storage);
		expect(ops).toEqual(['min 380x560']);
		state.size = { width: 840, height: 560 };
		await stop();
		expect(JSON.parse(storage.getItem(StorageKeys.mainWindowGeometry) as string)).toEqual({ width: 400, height: 640, x: 500, y: 200 });
	});
});
