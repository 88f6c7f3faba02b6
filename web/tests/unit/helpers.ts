import { vi } from 'vitest';
import { installMockBridge, type MockBridge, type MockBus } from '../../src/lib/bridge/mock-bridge.js';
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

// Every mock bridge this file made: a test's chain of calls may outlive the
// test, and its late calls would land in the next test's bridge.
const bridges = new Set<MockBridge>();

/** Puts this test in a desktop-shell window with a mock bridge. */
export function inShell(options: Parameters<typeof installMockBridge>[1] = {}) {
	resetTransportForTests();
	resetEventsForTests();
	const win: Record<string, unknown> = {};
	win.top = win;
	win.self = win;
	vi.stubGlobal('window', win);
	const mock = installMockBridge(win, options);
	bridges.add(mock);
	return mock;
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

const turn = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Lets the page logic run until it waits on nothing but the test: a short pause,
 * then turns of the event loop until every mock bridge has answered all its
 * calls. Each reply is a timer, and code that awaits it may make the next call,
 * so a pause of fixed length alone falls short of a chain of calls whenever a
 * loaded machine runs the timers late. A turn queued after a reply runs after
 * that reply and everything it set off, so once no reply is outstanding the
 * chain has ended.
 */
export async function settle() {
	await turn(5);
	while ([...bridges].some((b) => b.pending() > 0)) await turn(0);
}
