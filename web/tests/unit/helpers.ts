import { vi } from 'vitest';
import { installMockBridge, type MockBus } from '../../src/lib/bridge/mock-bridge.js';
import { resetEventsForTests } from '../../src/lib/bridge';
import { resetTransportForTests } from '../../src/lib/bridge/transport';

export class MemoryStorage implements Storage {
	private map = new Map<string, string>();
	refuseWrites = false;
	get length() {
		return this.map.size;
	}
	clear() {
		this.map.clear();
	}
	getItem(key: string) {
		return this.map.has(key) ? (this.map.get(key) as string) : null;
	}
	key(index: number) {
		return [...this.map.keys()][index] ?? null;
	}
	removeItem(key: string) {
		this.map.delete(key);
	}
	setItem(key: string, value: string) {
		if (this.refuseWrites) throw new Error('QuotaExceededError');
		this.map.set(key, String(value));
	}
}

/** Puts this test in a desktop-shell window with a mock bridge. */
export function inShell(options: Parameters<typeof installMockBridge>[1] = {}) {
	resetTransportForTests();
	resetEventsForTests();
	const win: Record<string, unknown> = {};
	win.top = win;
	win.self = win;
	vi.stubGlobal('window', win);
	return installMockBridge(win, options);
}

/** Puts this test outside the shell (a plain browser tab). */
export function outsideShell() {
	resetTransportForTests();
	resetEventsForTests();
	const win: Record<string, unknown> = {};
	win.top = win;
	win.self = win;
	vi.stubGlobal('window', win);
}

export const newBus = (): MockBus => ({ windows: [] });

export const settle = () => new Promise((resolve) => setTimeout(resolve, 5));
