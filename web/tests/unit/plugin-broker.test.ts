import { describe, expect, it } from 'vitest';
import {
	createPluginBroker,
	fetchRefusal,
	isEnvelope,
	jsonSize,
	PluginError,
	RateLimiter,
	toPlainData,
	type BrokerAdapter,
	type BrokerPlugin,
	type FrameWindow,
	type Participant
} from '../../src/lib/plugins/broker';
import type { PluginManifest } from '../../src/lib/plugins/manifest';

const self: Participant = { identity: 'ann', name: 'Ann Lee', isLocal: true, speaking: false, micMuted: false, paletteIndex: 2 };

function plugin(permissions: string[], contributes: PluginManifest['contributes'] = {}, id = 'acme.board'): BrokerPlugin {
	return {
		manifest: {
			manifestVersion: 1,
			id,
			version: '1.2.0',
			name: 'Board',
			description: '',
			apiVersion: 1,
			minHostVersion: '0.9.0',
			scope: 'meeting',
			entry: 'main.js',
			permissions,
			contributes
		},
		granted: permissions,
		source: 'registry'
	};
}

// A frame window that records what the broker posts to it.
class Frame implements FrameWindow {
	posted: { message: any; origin: string; transfer?: Transferable[] }[] = [];
	postMessage(message: unknown, origin: string, transfer?: Transferable[]) {
		this.posted.push({ message, origin, transfer });
	}
	responses() {
		return this.posted.map((p) => p.message).filter((m) => m.kind === 'res');
	}
	events(name?: string) {
		return this.posted.map((p) => p.message).filter((m) => m.kind === 'evt' && (name === undefined || m.event === name));
	}
}

function setup(permissions: string[], contributes: PluginManifest['contributes'] = {}, adapterOver: Partial<BrokerAdapter> = {}) {
	let clock = 1_000_000;
	const calls: unknown[][] = [];
	const warnings: string[] = [];
	const record =
		(name: string) =>
		async (...args: unknown[]) => {
			calls.push([name, ...args]);
		};
	const adapter: BrokerAdapter = {
		meeting: () => ({ self, participants: [self], room: { label: 'Standup', phase: 'connected' } }),
		stateSnapshot: () => ({ bob: { n: 1 } }),
		publishData: async (_p, m) => {
			calls.push(['publishData', m]);
		},
		setState: async (_p, v) => {
			calls.push(['setState', v]);
		},
		storage: { get: async () => 'stored', set: record('storage.set'), delete: record('storage.delete'), keys: async () => ['a'] },
		ui: {
			setButton: (_p, id, patch) => {
				calls.push(['setButton', id, patch]);
			},
			openSurface: record('openSurface'),
			closeSurface: record('closeSurface'),
			toast: record('toast')
		},
		fetch: async (_p, req) => ({ status: 200, headers: {}, body: JSON.stringify(req) }),
		clipboardWriteText: record('clipboard'),
		log: (id, level, args) => {
			calls.push(['log', level, args]);
		},
		chat: { post: record('chat.post'), respond: record('chat.respond') },
		...adapterOver
	};
	const broker = createPluginBroker({ adapter, hostVersion: '0.9.38', now: () => clock, warn: (m) => warnings.push(m) });
	const p = plugin(permissions, contributes);
	const frame = new Frame();
	broker.attach(p, frame);
	let nextId = 1;
	const request = async (method: string, params: unknown = {}) => {
		const id = nextId++;
		broker.handleMessage({ source: frame, data: { v: 1, kind: 'req', id, method, params } });
		for (let i = 0; i < 20; i++) await Promise.resolve();
		const res = frame.responses().find((r) => r.id === id);
		if (!res) throw new Error(`no response to ${method}`);
		return res;
	};
	return { broker, frame, calls, warnings, request, plugin: p, advance: (ms: number) => (clock += ms) };
}

const failure = (code: string, message: string) => ({ ok: false, error: { code, message } });

describe('token buckets', () => {
	it('start full, refill by rate up to the burst, and refuse a rate that is not positive', () => {
		const toast = new RateLimiter(0.5, 1);
		expect(toast.take('p', 0)).toBe(true);
		expect(toast.take('p', 1000)).toBe(false);
		expect(toast.take('p', 2000)).toBe(true);
		const chat = new RateLimiter(0.5, 6);
		expect(Array.from({ length: 7 }, () => chat.take('p', 0))).toEqual([true, true, true, true, true, true, false]);
		expect(chat.take('q', 0)).toBe(true);
		expect(new RateLimiter(0.5).burst).toBe(1);
		expect(new RateLimiter(30).burst).toBe(30);
		const l = new RateLimiter(10);
		for (let i = 0; i < 10; i++) l.take('p', 0);
		expect(l.take('p', 50)).toBe(false);
		expect(l.take('p', 100)).toBe(true);
		l.reset('p');
		expect(l.take('p', 100)).toBe(true);
		expect(() => new RateLimiter(0)).toThrow('perSecond must be > 0');
	});
});

describe('envelopes and sizes', () => {
	it.each([
		[{ v: 1, kind: 'req', id: 3, method: 'log' }, true],
		[{ v: 1, kind: 'req', id: 3.5, method: 'log' }, false],
		[{ v: 2, kind: 'req', id: 3, method: 'log' }, false],
		[{ v: 1, kind: 'res', id: 3.5, ok: true }, true],
		[{ v: 1, kind: 'res', id: 3, ok: 'yes' }, false],
		[{ v: 1, kind: 'evt', event: 'ready' }, true],
		[{ v: 1, kind: 'evt' }, false],
		[{ v: 1, kind: 'other' }, false],
		[[1], false],
		[null, false]
	])('%j valid: %s', (value, valid) => {
		expect(isEnvelope(value)).toBe(valid);
	});

	it('measures the UTF-8 length of the JSON text', () => {
		expect(jsonSize(undefined)).toBe(0);
		expect(jsonSize('é')).toBe(4);
		expect(jsonSize(1n as unknown)).toBe(Infinity);
		const cycle: Record<string, unknown> = {};
		cycle.self = cycle;
		expect(jsonSize(cycle)).toBe(Infinity);
	});

	it('copies reactive state into plain data and refuses deep nesting', () => {
		const bytes = new Uint8Array([1, 2]);
		const copy = toPlainData({ f: () => 1, s: Symbol('x'), bytes, list: [1, () => 2], when: new Date(5) }) as any;
		expect(copy).toEqual({ bytes, list: [1, null], when: new Date(5) });
		expect(copy.bytes).toBe(bytes);
		let deep: unknown = 1;
		for (let i = 0; i < 40; i++) deep = { deep };
		expect(() => toPlainData(deep)).toThrow(PluginError);
	});
});

describe('URL allowlist', () => {
	const grants = ['net:fetch:*.example.com', 'net:fetch:api.acme.io:8443', 'net:fetch:status.acme.io'];
	it.each([
		['not a url', 'invalid URL'],
		['http://api.example.com/x', 'only https URLs are allowed (http for localhost)'],
		['ftp://a.example.com/', 'only https URLs are allowed (http for localhost)'],
		['https://user:pw@a.example.com/', 'credentials in URLs are not allowed'],
		['https://a.example.com/x', null],
		['https://a.b.EXAMPLE.com/x', null],
		['https://example.com/x', 'host "example.com" is not in this plugin\'s allowlist'],
		['https://badexample.com/x', 'host "badexample.com" is not in this plugin\'s allowlist'],
		['https://api.acme.io:8443/x', null],
		['https://api.acme.io/x', 'host "api.acme.io" is not in this plugin\'s allowlist'],
		['https://api.acme.io:9000/x', 'host "api.acme.io" is not in this plugin\'s allowlist'],
		['https://status.acme.io:444/x', null],
		['http://localhost:9/x', 'host "localhost" is not in this plugin\'s allowlist']
	])('%s → %s', (url, reason) => {
		expect(fetchRefusal(url, grants)).toBe(reason);
	});

	it('admits user-entered origins only with their permission', () => {
		expect(fetchRefusal('https://mine.dev/x', ['net:fetch:user-urls'], ['https://mine.dev'])).toBeNull();
		expect(fetchRefusal('https://mine.dev/x', [], ['https://mine.dev'])).not.toBeNull();
		expect(fetchRefusal('https://mine.dev/x', ['net:fetch:user-urls'], [])).not.toBeNull();
	});
});

describe('the broker', () => {
	it('posts init with the granted snapshots, transferring a port, to "*"', () => {
		const full = setup(['meeting:read', 'data:publish']);
		const init = full.frame.posted[0];
		expect(init.origin).toBe('*');
		expect(init.message).toMatchObject({
			v: 1,
			kind: 'evt',
			event: 'init',
			payload: {
				pluginId: 'acme.board',
				version: '1.2.0',
				scope: 'meeting',
				apiVersion: 1,
				grantedPermissions: ['meeting:read', 'data:publish'],
				hostVersion: '0.9.38',
				hostSupports: { native: false, frames: false },
				meeting: { self, room: { label: 'Standup', phase: 'connected' } },
				state: { bob: { n: 1 } },
				shares: null,
				surface: null
			}
		});
		const blind = setup(['data:publish']);
		expect(blind.frame.posted[0].message.payload).toMatchObject({ meeting: null, state: null });
		const { port1 } = new MessageChannel();
		const surface = new Frame();
		blind.broker.attach(blind.plugin, surface, { surface: { id: 'fx', kind: 'overlay' }, port: port1 });
		expect(surface.posted[0].transfer).toEqual([port1]);
		expect(surface.posted[0].message.payload.surface).toEqual({ id: 'fx', kind: 'overlay' });
		port1.close();
	});

	it('filters events by permission and sends data only to the logic frame', () => {
		const { broker, frame, plugin: p } = setup(['data:publish']);
		const surface = new Frame();
		broker.attach(p, surface, { surface: { id: 'fx', kind: 'overlay' } });
		broker.emit('acme.board', 'meeting.participant-joined', self);
		broker.emit('acme.board', 'state.changed', { identity: 'bob', value: 1 });
		broker.broadcast('ui.action', { source: 'toolbar', buttonId: 'go' });
		broker.deliverData('acme.board', { sub: null, sender: self, payload: new Uint8Array([7]) });
		expect(frame.events().map((e) => e.event)).toEqual(['init', 'ui.action', 'data.message']);
		expect(surface.events().map((e) => e.event)).toEqual(['init', 'ui.action']);
		expect(broker.pluginIds()).toEqual(['acme.board']);
		broker.detach(surface);
		expect(broker.instances()).toHaveLength(1);
	});

	it('answers only its frames and warns of malformed envelopes without answering', () => {
		const { broker, frame, warnings } = setup([]);
		expect(broker.handleMessage({ source: {}, data: { v: 1, kind: 'req', id: 1, method: 'log' } })).toBe(false);
		expect(broker.handleMessage({ source: frame, data: { v: 2, kind: 'req', id: 1, method: 'log' } })).toBe(true);
		expect(warnings).toEqual(['plugin acme.board: malformed envelope ignored']);
		expect(frame.responses()).toEqual([]);
	});

	it('passes the four frame events to the host and ignores the rest', () => {
		const seen: unknown[] = [];
		const { broker, frame } = setup([], {}, { onFrameEvent: (...a) => seen.push(a) });
		for (const event of ['ready', 'activated', 'error', 'dismiss', 'other']) broker.handleMessage({ source: frame, data: { v: 1, kind: 'evt', event, payload: { x: 1 } } });
		expect(seen.map((a: any) => a[1])).toEqual(['ready', 'activated', 'error', 'dismiss']);
	});

	it('refuses unknown methods and missing permissions, warning a denial once', async () => {
		const { request, warnings } = setup([]);
		expect(await request('nope')).toMatchObject(failure('invalid', 'unknown method "nope"'));
		expect(await request('toString')).toMatchObject(failure('invalid', 'unknown method "toString"'));
		expect(await request('data.publish', { payload: 'x' })).toMatchObject(failure('denied', '"data.publish" requires permission "data:publish"'));
		await request('data.publish', {});
		expect(warnings).toEqual(['plugin acme.board: data.publish denied: "data.publish" requires permission "data:publish"']);
	});

	it('checks data publishes: bytes, size, sub-topic, destinations, and a quota per kind', async () => {
		const { request, calls } = setup(['data:publish']);
		const bytes = (n: number) => new Uint8Array(n);
		expect(await request('data.publish', { payload: 'text' })).toMatchObject(failure('invalid', 'payload must be bytes'));
		expect(await request('data.publish', { payload: new Uint8Array(new SharedArrayBuffer(4)) })).toMatchObject(
			failure('invalid', 'payload must not be backed by a SharedArrayBuffer')
		);
		expect(await request('data.publish', { payload: bytes(16385) })).toMatchObject(failure('invalid', 'payload exceeds 16384 bytes'));
		expect(await request('data.publish', { payload: bytes(1), sub: 'Bad' })).toMatchObject(failure('invalid', 'sub is missing or malformed'));
		expect(await request('data.publish', { payload: bytes(1), to: Array(65).fill('x') })).toMatchObject(failure('invalid', 'to must be a list of identities'));
		expect(await request('data.publish', { payload: bytes(16384), sub: 'moves', to: ['bob'] })).toMatchObject({ ok: true });
		expect(calls.at(-1)).toEqual(['publishData', { sub: 'moves', payload: bytes(16384), reliable: true, to: ['bob'] }]);
		for (let i = 0; i < 9; i++) await request('data.publish', { payload: bytes(1) });
		expect(await request('data.publish', { payload: bytes(1) })).toMatchObject(failure('rate-limited', 'reliable quota exceeded'));
		const lossy = [];
		for (let i = 0; i < 31; i++) lossy.push(await request('data.publish', { payload: bytes(1), reliable: false }));
		expect(lossy.filter((r) => r.ok)).toHaveLength(30);
		expect(lossy[30]).toMatchObject(failure('rate-limited', 'lossy quota exceeded'));
		expect(calls.at(-1)).toEqual(['publishData', { sub: null, payload: bytes(1), reliable: false }]);
	});

	it('turns adapter failures into the plug-in error codes and logs the core text', async () => {
		const coded = Object.assign(new Error('not connected to a meeting'), { code: 'unavailable' });
		const { request, warnings } = setup(
			['data:publish', 'state:write'],
			{},
			{
				publishData: async () => {
					throw coded;
				},
				setState: async () => {
					throw 'plugin acme.board exceeded its state publish quota';
				}
			}
		);
		expect(await request('data.publish', { payload: new Uint8Array(1) })).toMatchObject(failure('unavailable', 'not connected to a meeting'));
		expect(await request('state.set', { value: 'x'.repeat(2047) })).toMatchObject(failure('invalid', 'state exceeds 2048 bytes'));
		expect(await request('state.set', { value: 'x'.repeat(2046) })).toMatchObject(failure('internal', 'host error'));
		expect(warnings).toEqual(['plugin acme.board: state.set failed: plugin acme.board exceeded its state publish quota']);
	});

	it('checks storage keys and values, with writes and deletes on one quota', async () => {
		const { request, calls } = setup(['storage']);
		expect(await request('storage.get', { key: 'a b' })).toMatchObject(failure('invalid', 'key is missing or malformed'));
		expect(await request('storage.get', { key: 'prefs.v1' })).toMatchObject({ ok: true, result: 'stored' });
		expect(await request('storage.set', { key: 'k', value: 'x'.repeat(65535) })).toMatchObject(failure('invalid', 'value exceeds 65536 bytes'));
		expect(await request('storage.keys')).toMatchObject({ ok: true, result: ['a'] });
		for (let i = 0; i < 19; i++) await request('storage.set', { key: 'k', value: i });
		expect(await request('storage.delete', { key: 'k' })).toMatchObject({ ok: true });
		// The delete takes its token before its key is checked.
		expect(await request('storage.delete', {})).toMatchObject(failure('rate-limited', 'storage quota exceeded'));
		expect(calls.filter((c) => c[0] === 'storage.set')).toHaveLength(19);
	});

	it('keeps only valid button fields and declared contributions', async () => {
		const contributes = { toolbarButtons: [{ id: 'go', label: 'Go', icon: 'play' }], surfaces: { popover: { id: 'pick' } } };
		const { request, calls } = setup([], contributes);
		expect(await request('ui.setButton', { buttonId: 'stop', patch: {} })).toMatchObject(failure('invalid', 'no declared button "stop"'));
		expect(await request('ui.setButton', { buttonId: 'go', patch: { label: 'A much too long label' } })).toMatchObject(
			failure('invalid', 'label must be 1..14 chars (UI text must never truncate)')
		);
		expect(await request('ui.setButton', { buttonId: 'go', patch: { icon: 'Bad' } })).toMatchObject(failure('invalid', 'icon must be a lowercase icon name'));
		await request('ui.setButton', { buttonId: 'go', patch: { label: 'Went', badge: Infinity, disabled: 'yes', extra: 1 } });
		await request('ui.setButton', { buttonId: 'go', patch: { badge: null, disabled: true } });
		expect(calls.filter((c) => c[0] === 'setButton')).toEqual([
			['setButton', 'go', { label: 'Went' }],
			['setButton', 'go', { badge: null, disabled: true }]
		]);
		expect(await request('ui.openSurface', { surfaceId: 'fx' })).toMatchObject(failure('invalid', 'no declared surface "fx"'));
		expect(await request('ui.openSurface', { surfaceId: 'pick' })).toMatchObject({ ok: true });
	});

	it('limits toasts to one every two seconds and checks their text', async () => {
		const { request, advance, calls } = setup(['ui:toast']);
		expect(await request('ui.toast', { text: '   ' })).toMatchObject(failure('invalid', 'toast text must be 1..80 chars'));
		expect(await request('ui.toast', { text: 'x'.repeat(81) })).toMatchObject(failure('invalid', 'toast text must be 1..80 chars'));
		expect(await request('ui.toast', { text: 'one', variant: 'degraded' })).toMatchObject({ ok: true });
		advance(1000);
		expect(await request('ui.toast', { text: 'two' })).toMatchObject(failure('rate-limited', 'toast quota exceeded'));
		advance(1000);
		expect(await request('ui.toast', { text: 'three', variant: 'loud' })).toMatchObject({ ok: true });
		expect(calls.filter((c) => c[0] === 'toast').map((c) => c.slice(2))).toEqual([
			['one', 'degraded'],
			['three', 'info']
		]);
	});

	it('fetches only allowed URLs with safe headers', async () => {
		const { request } = setup(['net:fetch:api.acme.io']);
		expect(await request('net.fetch', { url: 'https://evil.io/' })).toMatchObject(failure('denied', 'host "evil.io" is not in this plugin\'s allowlist'));
		expect(await request('net.fetch', { url: 'https://api.acme.io/', method: 'trace' })).toMatchObject(failure('invalid', 'unsupported HTTP method'));
		expect(await request('net.fetch', { url: 'https://api.acme.io/', body: 'x'.repeat(1048577) })).toMatchObject(failure('invalid', 'body too large'));
		const res = await request('net.fetch', {
			url: 'https://api.acme.io/v1',
			method: 'post',
			headers: { Accept: 'text/plain', Cookie: 'c', AUTHORIZATION: 'a', Origin: 'o', referer: 'r', Host: 'h', n: 5 },
			body: '{}'
		});
		expect(JSON.parse(res.result.body)).toEqual({ url: 'https://api.acme.io/v1', method: 'POST', headers: { Accept: 'text/plain' }, body: '{}' });
		for (let i = 0; i < 4; i++) await request('net.fetch', { url: 'https://api.acme.io/' });
		expect(await request('net.fetch', { url: 'https://api.acme.io/' })).toMatchObject(failure('rate-limited', 'net quota exceeded'));
	});

	it('forwards at most 16 log arguments of 2000 characters and drops lines over quota silently', async () => {
		const { request, calls } = setup([]);
		expect(await request('log', { level: 'trace' })).toMatchObject(failure('invalid', 'bad level'));
		await request('log', { level: 'info', args: [...Array(19).fill('a'), 'last', { n: 1 }].map((a, i) => (i === 0 ? 'x'.repeat(2500) : a)) });
		const [, level, args] = calls[0] as [string, string, string[]];
		expect(level).toBe('info');
		expect(args).toHaveLength(16);
		expect(args[0]).toHaveLength(2000);
		for (let i = 0; i < 25; i++) expect(await request('log', { level: 'debug', args: [String(i)] })).toMatchObject({ ok: true });
		expect(calls.filter((c) => c[0] === 'log')).toHaveLength(20);
	});

	it('checks chat posts as the chat does and keeps the chat quota', async () => {
		const { request, calls } = setup(['chat:post']);
		expect(await request('chat.post', { text: 5 })).toMatchObject(failure('invalid', 'text is missing'));
		for (const text of ['', 'x'.repeat(2001), 'a\u202eb', 'bell\u0007'])
			expect(await request('chat.post', { text })).toMatchObject(failure('invalid', 'text must be 1..2000 chars of plain text (no control or bidi characters)'));
		expect(await request('chat.post', { text: 'a\r\nb\rc\td' })).toMatchObject({ ok: true });
		expect(calls[0]).toEqual(['chat.post', expect.anything(), 'a\nb\nc\td']);
		for (let i = 0; i < 5; i++) await request('chat.post', { text: 'x' });
		expect(await request('chat.post', { text: 'x' })).toMatchObject(failure('rate-limited', 'chat quota exceeded'));
		const bare = setup(['chat:post'], {}, { chat: undefined });
		expect(await bare.request('chat.post', { text: 'x' })).toMatchObject(failure('unavailable', 'this host has no meeting chat'));
	});

	it('hands out command ids that only their plug-in may answer, once, within 60 s', async () => {
		const commands = { chatCommands: [{ name: 'timer', description: 'Count down' }] };
		const { broker, frame, request, advance, calls } = setup(['chat:commands', 'meeting:read'], commands);
		const other = plugin(['chat:commands'], commands, 'acme.other');
		const otherFrame = new Frame();
		broker.attach(other, otherFrame);
		expect(broker.deliverChatCommand('acme.board', { name: 'nope', args: '', invoker: self })).toBeNull();
		expect(broker.deliverChatCommand('acme.missing', { name: 'timer', args: '', invoker: self })).toBeNull();
		const first = broker.deliverChatCommand('acme.board', { name: 'timer', args: '5m', invoker: self });
		const second = broker.deliverChatCommand('acme.other', { name: 'timer', args: '', invoker: self });
		expect([first, second]).toEqual(['cmd-1', 'cmd-2']);
		expect(frame.events('chat.command')[0].payload).toEqual({ commandId: 'cmd-1', name: 'timer', args: '5m', invoker: self });
		expect(otherFrame.events('chat.command')[0].payload.invoker).toBeNull();
		const wrongOwner = failure('invalid', 'no command of this plugin is waiting for an answer (answer once, within 60 s)');
		expect(await request('chat.respond', { commandId: 'cmd-2', text: 'hi' })).toMatchObject(wrongOwner);
		expect(await request('chat.respond', { commandId: 'cmd-1', text: 'Started' })).toMatchObject({ ok: true });
		expect(await request('chat.respond', { commandId: 'cmd-1', text: 'Again' })).toMatchObject(wrongOwner);
		expect(calls).toEqual([['chat.respond', expect.anything(), 'Started']]);
		const late = broker.deliverChatCommand('acme.board', { name: 'timer', args: '', invoker: self });
		advance(61000);
		expect(await request('chat.respond', { commandId: late, text: 'Late' })).toMatchObject(wrongOwner);
	});

	it('uses up a command id whose answer the ui quota refuses', async () => {
		const commands = { chatCommands: [{ name: 'timer', description: 'Count down' }], toolbarButtons: [{ id: 'go', label: 'Go', icon: 'play' }] };
		const { broker, request } = setup(['chat:commands'], commands);
		for (let i = 0; i < 30; i++) await request('ui.setButton', { buttonId: 'go', patch: {} });
		const id = broker.deliverChatCommand('acme.board', { name: 'timer', args: '', invoker: null });
		expect(await request('chat.respond', { commandId: id, text: 'x' })).toMatchObject(failure('rate-limited', 'ui quota exceeded'));
		expect(await request('chat.respond', { commandId: id, text: 'x' })).toMatchObject(
			failure('invalid', 'no command of this plugin is waiting for an answer (answer once, within 60 s)')
		);
	});
});
