import { describe, expect, it } from 'vitest';
import { ThumbnailStore, cardTitle, initialOf, parseSnapshot, thumbnailSource, type ThumbState } from '../../src/lib/window-picker/picker';

describe('window picker snapshot', () => {
	const now = 1_000_000;
	const good = (fetchedAt: number) => JSON.stringify({ windows: [{ windowId: 1, title: 'a', appName: 'x' }], sharedIds: [1, 'two', 3], fetchedAt });
	it.each([
		['fresh', good(now - 4999), true],
		['5000 ms old', good(now - 5000), false],
		['absent', null, false],
		['not JSON', '{', false],
		['windows not a list', JSON.stringify({ windows: {}, sharedIds: [], fetchedAt: now }), false],
		['no time', JSON.stringify({ windows: [], sharedIds: [] }), false]
	])('%s', (_name, text, accepted) => {
		const s = parseSnapshot(text, now);
		expect(s !== null).toBe(accepted);
		if (s) expect(s.sharedIds).toEqual([1, 3]);
	});
});

describe('window picker cards', () => {
	it('titles, initials and thumbnail sources', () => {
		expect(cardTitle({ windowId: 1, title: '  ', appName: 'Editor' })).toBe('Editor');
		expect(cardTitle({ windowId: 1, title: null, appName: 'Editor' })).toBe('Editor');
		expect(cardTitle({ windowId: 1, title: ' Notes ', appName: 'Editor' })).toBe('Notes');
		expect(initialOf('Ünïcode')).toBe('Ü');
		expect(thumbnailSource('data:image/png;base64,AAA')).toBe('data:image/png;base64,AAA');
		expect(thumbnailSource('AAA')).toBe('data:image/jpeg;base64,AAA');
	});
});

describe('thumbnail store', () => {
	function harness() {
		const calls: { id: number; force: boolean; resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
		const states = new Map<number, ThumbState>();
		const store = new ThumbnailStore(
			(id, force) => new Promise<string>((resolve, reject) => calls.push({ id, force, resolve, reject })),
			(id, s) => states.set(id, s)
		);
		const ask = (id: number) => store.request(id, states.get(id) ?? { state: 'idle' });
		return { calls, states, store, ask };
	}
	const settle = () => new Promise((r) => setTimeout(r, 0));

	it('runs two captures at a time, first in first out, and asks a failed card no more', async () => {
		const { calls, states, store, ask } = harness();
		for (const id of [1, 2, 3, 4]) ask(id);
		ask(1);
		expect(calls.map((c) => c.id)).toEqual([1, 2]);
		expect(states.get(3)).toEqual({ state: 'loading' });
		calls[0].resolve('AAA');
		await settle();
		expect(states.get(1)).toEqual({ state: 'ready', src: 'data:image/jpeg;base64,AAA' });
		expect(calls.map((c) => c.id)).toEqual([1, 2, 3]);
		calls[1].reject('gone');
		await settle();
		expect(states.get(2)).toEqual({ state: 'failed' });
		ask(2);
		expect(calls.map((c) => c.id)).toEqual([1, 2, 3, 4]);
		expect(store.inFlight).toBe(2);
		expect(calls.every((c) => !c.force)).toBe(true);
	});

	it('drops replies of captures started before a forced refresh, which then forces', async () => {
		const { calls, states, store, ask } = harness();
		ask(1);
		ask(2);
		store.reset();
		states.clear();
		ask(3);
		ask(4);
		// The two older captures still count against the limit.
		expect(calls.map((c) => c.id)).toEqual([1, 2]);
		calls[0].resolve('data:old');
		await settle();
		expect(store.images.size).toBe(0);
		expect(states.get(1)).toBeUndefined();
		expect(calls.map((c) => [c.id, c.force])).toEqual([
			[1, false],
			[2, false],
			[3, true]
		]);
	});
});
