import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { builtinCatalogue } from '../../src/lib/plugins/catalogue';
import { builtinBundles } from '../../src/lib/plugins/builtins';
import timer, { humanDuration, parseDuration } from '../../src/lib/plugins/builtin/timer.js';
import reactions from '../../src/lib/plugins/builtin/reactions.js';

describe('built-in bundles', () => {
	it('are valid bundles, enabled by default, with the permissions their code uses', () => {
		const warnings: string[] = [];
		const entries = builtinCatalogue(builtinBundles, (m) => warnings.push(m));
		expect(warnings).toEqual([]);
		expect(entries.map((e) => [e.manifest.id, e.manifest.version, e.source, e.enabledByDefault, e.manifest.permissions])).toEqual([
			['tavix.reactions', '1.0.0', 'builtin', true, ['meeting:read', 'data:publish', 'ui:toolbar-button', 'ui:popover', 'ui:overlay']],
			['tavix.timer', '1.0.0', 'builtin', true, ['chat:commands', 'chat:post']]
		]);
	});
});

describe('timer durations', () => {
	it.each([
		['90', 5400000],
		['1:30', 90000],
		['1:60', null],
		['5h', null],
		['4h', 14400000],
		['0s', null],
		['0', null],
		['1s', 1000],
		['2m30s', 150000],
		[' 1H30M ', 5400000],
		['1h30m1s', 5401000],
		['30s5m', null],
		['h', null],
		['1000', null],
		['99999s', null],
		['14400s', 14400000]
	])('%s → %s', (token, ms) => {
		expect(parseDuration(token)).toBe(ms);
	});

	it.each([
		[0, '0 s'],
		[90000, '1 min 30 s'],
		[5400000, '1 h 30 min'],
		[3601400, '1 h 1 s'],
		[400, '0 s']
	])('%s ms reads %s', (ms, text) => {
		expect(humanDuration(ms)).toBe(text);
	});
});

// The plug-in interface as the frame runtime gives it, reduced to what the
// built-ins use, recording what they ask for.
function fakeApi(self: { identity: string; name: string } | null = { identity: 'ann', name: 'Ann Lee' }) {
	const posts: string[] = [];
	const warnings: unknown[][] = [];
	const published: unknown[][] = [];
	const channels = new Map<string, { sent: unknown[]; subscribers: ((m: unknown) => void)[] }>();
	let command: ((c: { name: string; args: string }) => Promise<string | undefined>) | null = null;
	let dataListener: ((m: unknown) => void) | null = null;
	let postFails: Error | null = null;
	const api = {
		meeting: { self },
		chat: {
			post: async (text: string) => {
				if (postFails) throw postFails;
				posts.push(text);
			},
			onCommand: (name: string, handler: typeof command) => {
				expect(name).toBe('timer');
				command = handler;
			}
		},
		data: {
			publish: async (...args: unknown[]) => {
				published.push(args);
			},
			on: (sub: string, cb: (m: unknown) => void) => {
				expect(sub).toBe('emoji');
				dataListener = cb;
			}
		},
		ui: {
			channel: (id: string) => {
				const c = { sent: [] as unknown[], subscribers: [] as ((m: unknown) => void)[] };
				channels.set(id, c);
				return { postMessage: (m: unknown) => c.sent.push(m), onMessage: (cb: (m: unknown) => void) => c.subscribers.push(cb) };
			}
		},
		log: { warn: (...a: unknown[]) => warnings.push(a) }
	};
	return {
		api,
		posts,
		warnings,
		published,
		channels,
		run: (args: string) => command!({ name: 'timer', args }),
		receive: (m: unknown) => dataListener!(m),
		failPosts: (e: Error | null) => (postFails = e)
	};
}

describe('the timer command', () => {
	beforeEach(() => vi.useFakeTimers({ now: 0 }));
	afterEach(() => vi.useRealTimers());

	it('answers privately for help, bad durations and lists, and posts starts and ends for everyone', async () => {
		const t = fakeApi();
		timer.activate(t.api);
		const usage = 'Usage: /timer 5m [label], /timer list, /timer cancel [label]. Durations: 90s, 5m, 1h30m, 1:30, or minutes.';
		expect(await t.run('')).toBe(usage);
		expect(await t.run(' HELP ')).toBe(usage);
		expect(await t.run('5h standup')).toBe(`Not a duration: "5h". ${usage}`);
		expect(await t.run('list')).toBe('No timers running. Start one with /timer 5m [label].');
		expect(await t.run('2m30s standup')).toBeUndefined();
		expect(await t.run('5s')).toBeUndefined();
		expect(t.posts).toEqual(['⏱ Timer started: standup, 2 min 30 s', '⏱ Timer started: 5 s']);
		vi.advanceTimersByTime(4600);
		expect(await t.run('list')).toBe('standup: 2 min 25 s left · Timer: 1 s left');
		vi.advanceTimersByTime(400);
		expect(t.posts.at(-1)).toBe("⏱ Time's up: 5 s");
		vi.advanceTimersByTime(145000);
		expect(t.posts.at(-1)).toBe("⏱ Time's up: standup (2 min 30 s)");
		expect(await t.run('list')).toBe('No timers running. Start one with /timer 5m [label].');
	});

	it('runs three timers at most and cancels the newest, or the newest of a label in any case', async () => {
		const t = fakeApi();
		timer.activate(t.api);
		await t.run('10m standup');
		await t.run('20m Standup');
		await t.run('30m tea');
		expect(await t.run('1m')).toBe('You already have 3 timers running. Cancel one with /timer cancel.');
		expect(t.posts).toHaveLength(3);
		expect(await t.run('stop STANDUP')).toBeUndefined();
		expect(t.posts.at(-1)).toBe('⏱ Timer cancelled: Standup, 20 min');
		expect(await t.run('cancel lunch')).toBe('No running timer called "lunch".');
		expect(await t.run('cancel')).toBeUndefined();
		expect(t.posts.at(-1)).toBe('⏱ Timer cancelled: tea, 30 min');
		await t.run('cancel');
		expect(await t.run('cancel')).toBe('No timers running.');
		vi.advanceTimersByTime(3600000);
		expect(t.posts.filter((p) => p.includes("Time's up"))).toEqual([]);
	});

	it('starts no timer whose start cannot be posted, and logs an end that cannot be', async () => {
		const t = fakeApi();
		timer.activate(t.api);
		t.failPosts(Object.assign(new Error('not connected to a meeting'), { code: 'unavailable' }));
		expect(await t.run('1m')).toBe("Couldn't start the timer: not connected to a meeting.");
		expect(await t.run('list')).toBe('No timers running. Start one with /timer 5m [label].');
		t.failPosts(null);
		await t.run('1m tea');
		t.failPosts(Object.assign(new Error('chat quota exceeded'), { code: 'rate-limited' }));
		await vi.advanceTimersByTimeAsync(60000);
		expect(t.warnings).toEqual([["Time's up for tea, 1 min could not be posted: rate-limited"]]);
		expect(await t.run('x'.repeat(3))).toBe('Not a duration: "xxx". Usage: /timer 5m [label], /timer list, /timer cancel [label]. Durations: 90s, 5m, 1h30m, 1:30, or minutes.');
	});
});

describe('reactions', () => {
	beforeEach(() => vi.useFakeTimers({ now: 10000 }));
	afterEach(() => vi.useRealTimers());

	it('shows and sends four picks a second, drops the rest and emoji outside the set', () => {
		const r = fakeApi();
		reactions.activate(r.api);
		const pick = (emoji: string) => r.channels.get('picker')!.subscribers.forEach((s) => s({ kind: 'pick', emoji }));
		for (let i = 0; i < 5; i++) pick('🎉');
		pick('💩');
		expect(r.channels.get('fx')!.sent).toEqual(Array(4).fill({ kind: 'react', emoji: '🎉', name: 'Ann Lee' }));
		expect(r.published).toEqual(Array(4).fill(['emoji', { e: '🎉', t: 10000 }, { reliable: false }]));
		vi.advanceTimersByTime(1001);
		pick('👍');
		expect(r.published).toHaveLength(5);
	});

	it('floats others’ reactions with the sender the room names, never its own echo or a foreign emoji', () => {
		const r = fakeApi(null);
		reactions.activate(r.api);
		const bytes = (v: unknown) => new TextEncoder().encode(JSON.stringify(v));
		const msg = (e: unknown, sender: object) => ({ sub: 'emoji', sender, payload: bytes({ e, t: 1 }), json: { e, t: 1 } });
		r.receive(msg('🔥', { identity: 'bob', name: 'Bob Stone', isLocal: false }));
		r.receive(msg('🔥', { identity: 'me', name: 'Me', isLocal: true }));
		r.receive(msg('💩', { identity: 'bob', name: 'Bob Stone', isLocal: false }));
		r.receive({ sub: 'emoji', sender: { identity: 'bob', name: 'Bob', isLocal: false }, payload: new Uint8Array([1]), json: undefined });
		expect(r.channels.get('fx')!.sent).toEqual([{ kind: 'react', emoji: '🔥', name: 'Bob Stone' }]);
		r.channels.get('picker')!.subscribers.forEach((s) => s({ kind: 'pick', emoji: '👀' }));
		expect(r.channels.get('fx')!.sent.at(-1)).toEqual({ kind: 'react', emoji: '👀', name: 'You' });
	});
});
