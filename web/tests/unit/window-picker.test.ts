import { describe, expect, it } from 'vitest';
import { DisplayMenu } from '../../src/lib/window-picker/display-menu';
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

describe('shared display menu', () => {
	// A scripted shell: menus get ids, a popup waits for the test to choose
	// (or for the menu to be released, which takes it off the screen).
	function shell(draw: () => unknown) {
		let next = 0;
		const made = new Map<number, { kind: string; options: Record<string, unknown> }>();
		const released: number[] = [];
		const commands: { command: string; args: Record<string, unknown> }[] = [];
		const warned: unknown[] = [];
		let answer: ((id: string | null) => void) | null = null;
		let popped: number | null = null;
		const menu = new DisplayMenu({
			menus: async (service, operation, args) => {
				if (service === 'menu' && operation === 'new') {
					made.set(++next, args as { kind: string; options: Record<string, unknown> });
					return { rid: next };
				}
				if (service === 'menu' && operation === 'popup') {
					popped = args.rid as number;
					return new Promise((ok) => (answer = ok));
				}
				released.push(args.rid as number);
				if (args.rid === popped) answer?.(null);
				return null;
			},
			call: async (command, args) => {
				commands.push({ command, args });
				if (command === 'share_overlay_draw_active') return draw();
				if (command === 'share_overlay_set_draw_active' && args.active === false) throw 'overlay gone';
				return null;
			},
			warn: (...a) => warned.push(a[0])
		});
		const settle = async () => {
			for (let i = 0; i < 20; i++) await Promise.resolve();
		};
		return { menu, made, released, commands, warned, settle, choose: (id: string | null) => answer?.(id) };
	}
	const shown = (made: Map<number, { kind: string; options: Record<string, unknown> }>) =>
		[...made.values()]
			.filter((m) => m.kind !== 'Menu')
			.map((m) => (m.kind === 'Predefined' ? '—' : `${m.options.text}${m.options.checked ? ' ✓' : ''}${m.options.enabled === false ? ' (off)' : ''}`));

	it('shows the drawing state and turns drawing on; every item is released', async () => {
		const s = shell(() => false);
		const done = s.menu.show(4, { x: 10, y: 40 });
		await s.settle();
		expect(shown(s.made)).toEqual(['Full control enabled (off)', '—', 'Draw on shared display']);
		expect(s.menu.openFor).toBe(4);
		s.choose('display-draw-4');
		await done;
		expect(s.commands.map((c) => [c.command, c.args])).toEqual([
			['share_overlay_draw_active', { windowId: 4 }],
			['share_overlay_set_draw_active', { windowId: 4, active: true }]
		]);
		expect(s.released.sort()).toEqual([...s.made.keys()].sort());
		expect(s.menu.openFor).toBeNull();
	});

	it('while drawing it offers to stop; a failed stop is logged; an unreadable state counts as off', async () => {
		const s = shell(() => true);
		const done = s.menu.show(4, { x: 0, y: 0 });
		await s.settle();
		expect(shown(s.made).at(-1)).toBe('Stop drawing on display ✓');
		s.choose('display-draw-4');
		await done;
		expect(s.warned).toEqual(['share_overlay_set_draw_active(4) failed']);

		const failing = shell(() => Promise.reject('no overlay'));
		void failing.menu.show(5, { x: 0, y: 0 });
		await failing.settle();
		expect(shown(failing.made).at(-1)).toBe('Draw on shared display');
	});

	it('closing takes an open menu off the screen and applies nothing', async () => {
		const s = shell(() => false);
		const done = s.menu.show(4, { x: 0, y: 0 });
		await s.settle();
		await s.menu.close();
		await done;
		expect(s.commands.map((c) => c.command)).toEqual(['share_overlay_draw_active']);
		expect(new Set(s.released)).toEqual(new Set(s.made.keys()));
		expect(s.menu.openFor).toBeNull();
	});
});
