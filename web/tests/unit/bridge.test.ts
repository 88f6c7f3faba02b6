import { afterEach, describe, expect, it, vi } from 'vitest';
import {
	BridgeError,
	CommandNames,
	EventNames,
	UnprovidedCommands,
	emit,
	emitTo,
	errorValue,
	hasBridge,
	invoke,
	invokeUnprovided,
	listen,
	listenUnlessCancelled,
	once,
	shell
} from '../../src/lib/bridge';
import { resetTransportForTests } from '../../src/lib/bridge/transport';
import { installMockBridge } from '../../src/lib/bridge/mock-bridge.js';
import { inShell, newBus, outsideShell, settle } from './helpers';

afterEach(() => vi.unstubAllGlobals());

describe('name tables', () => {
	it('hold 188 commands and 48 events, keyed by their camelCase form', () => {
		expect(Object.keys(CommandNames)).toHaveLength(188);
		expect(new Set(Object.values(CommandNames)).size).toBe(188);
		expect(Object.keys(EventNames)).toHaveLength(48);
		expect(UnprovidedCommands).toHaveLength(25);
		expect(CommandNames.joinRoom).toBe('join_room_command');
		expect(CommandNames.logWindowStack).toBe('log_window_stack_command');
		expect(CommandNames.frontendReady).toBe('frontend_ready');
		expect(EventNames.sharePickerVisibilityChanged).toBe('share-picker-visibility-changed');
		const dropsSuffix = new Set(['join_room_command', 'leave_room_command', 'log_window_stack_command', 'start_camera_publish_command', 'stop_camera_publish_command']);
		for (const [key, name] of Object.entries(CommandNames)) {
			const base = dropsSuffix.has(name) ? name.slice(0, -'_command'.length) : name;
			expect(key).toBe(base.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase()));
		}
	});
});

describe('invoke', () => {
	it('sends {} when no argument object is given and resolves with the reply', async () => {
		const mock = inShell({ replies: { current_room: { roomName: 'room-x' } } });
		expect(hasBridge()).toBe(true);
		await expect(invoke(CommandNames.currentRoom)).resolves.toEqual({ roomName: 'room-x' });
		expect(mock.calls).toEqual([{ name: 'current_room', args: {} }]);
	});

	it('rejects with the core error value unchanged, text or tagged record', async () => {
		inShell({ replies: { create_room: { error: { kind: 'Backend', message: 'down' } }, list_rooms: { error: 'offline' } } });
		const tagged = await invoke(CommandNames.createRoom, { name: 'x' }).catch((e: unknown) => e);
		expect(tagged).toBeInstanceOf(BridgeError);
		expect(errorValue(tagged)).toEqual({ kind: 'Backend', message: 'down' });
		expect(errorValue(await invoke(CommandNames.listRooms).catch((e: unknown) => e))).toBe('offline');
	});

	it('takes at the type check only the commands the core provides', () => {
		// @ts-expect-error the table names this command, but the core does not register it
		const typed = () => invoke(CommandNames.logWindowStack);
		expect(typed).toBeTypeOf('function');
	});

	it('rejects a command the core does not register and keeps working', async () => {
		inShell({ replies: { current_room: null } });
		await expect(invokeUnprovided(CommandNames.logWindowStack)).rejects.toBeInstanceOf(BridgeError);
		await expect(invoke(CommandNames.currentRoom)).resolves.toBeNull();
	});

	it('settles each call with its own reply whatever order the core answers in', async () => {
		const mock = inShell();
		let releaseSlow: (v: string) => void = () => undefined;
		const bridge = (window as unknown as { __TAVIX_BRIDGE__: { call: (n: string, a: string) => Promise<string> } }).__TAVIX_BRIDGE__;
		const original = bridge.call.bind(bridge);
		bridge.call = (name, args) => (name === 'list_rooms' ? new Promise((r) => (releaseSlow = r)) : original(name, args));
		mock.reply('current_room', () => 'fast');
		const slow = invoke(CommandNames.listRooms);
		const fast = invoke(CommandNames.currentRoom);
		await expect(fast).resolves.toBe('fast');
		releaseSlow(JSON.stringify({ ok: ['slow'] }));
		await expect(slow).resolves.toEqual(['slow']);
	});

	it('treats a malformed reply envelope as a failed call', async () => {
		inShell();
		const bridge = (window as unknown as { __TAVIX_BRIDGE__: { call: () => Promise<string> } }).__TAVIX_BRIDGE__;
		for (const text of ['not json', '42', '{"value":1}']) {
			bridge.call = () => Promise.resolve(text);
			await expect(invoke(CommandNames.currentRoom)).rejects.toBeInstanceOf(BridgeError);
		}
	});

	it('puts the window label into window operations', async () => {
		const mock = inShell({ label: 'settings', replies: { 'plugin:window|set_size': null } });
		await shell.window('set_size', { value: { Logical: { width: 10, height: 20 } } });
		expect(mock.calls[0]).toEqual({ name: 'plugin:window|set_size', args: { label: 'settings', value: { Logical: { width: 10, height: 20 } } } });
	});

	it('is absent outside the shell and in frames', () => {
		outsideShell();
		expect(hasBridge()).toBe(false);
		resetTransportForTests();
		const frame: Record<string, unknown> = { top: {}, qt: { webChannelTransport: {} } };
		frame.self = frame;
		vi.stubGlobal('window', frame);
		expect(hasBridge()).toBe(false);
	});
});

describe('events', () => {
	it('deliver {event, id, payload} to every subscriber until it unsubscribes', async () => {
		const mock = inShell();
		const seen: unknown[] = [];
		const unlisten = await listen(EventNames.presenceUpdate, (m) => seen.push(m));
		expect(mock.listening.has('presence-update')).toBe(true);
		mock.emit('presence-update', { roomName: 'r', participants: [] });
		mock.emit('room-left', { roomName: 'r' });
		expect(seen).toEqual([{ event: 'presence-update', id: expect.any(Number), payload: { roomName: 'r', participants: [] } }]);
		unlisten();
		unlisten();
		await settle();
		expect(mock.listening.has('presence-update')).toBe(false);
		mock.emit('presence-update', {});
		expect(seen).toHaveLength(1);
	});

	it('keep the shell subscribed while another handler of the same event lives', async () => {
		const mock = inShell();
		const a = vi.fn();
		const b = vi.fn();
		const offA = await listen(EventNames.roomLeft, a);
		await listen(EventNames.roomLeft, b);
		offA();
		await settle();
		mock.emit('room-left', {});
		expect(a).not.toHaveBeenCalled();
		expect(b).toHaveBeenCalledTimes(1);
		expect(mock.callsOf('plugin:event|listen')).toHaveLength(1);
		expect(mock.callsOf('plugin:event|unlisten')).toHaveLength(0);
	});

	it('once runs its handler for the first event only', async () => {
		const mock = inShell();
		const handler = vi.fn();
		await once(EventNames.shareStateChanged, handler);
		mock.emit('share-state-changed', { n: 1 });
		mock.emit('share-state-changed', { n: 2 });
		expect(handler).toHaveBeenCalledTimes(1);
		expect(handler.mock.calls[0][0].payload).toEqual({ n: 1 });
	});

	it('listenUnlessCancelled removes a subscription that completes after unmount', async () => {
		const mock = inShell({ latencyMs: 10 });
		const handler = vi.fn();
		const keep = vi.fn();
		let unmounted = false;
		listenUnlessCancelled(EventNames.hoverTabUpdate, handler, keep, () => unmounted);
		unmounted = true;
		await new Promise((r) => setTimeout(r, 40));
		expect(keep).not.toHaveBeenCalled();
		mock.emit('hover-tab-update', {});
		expect(handler).not.toHaveBeenCalled();
		expect(mock.listening.has('hover-tab-update')).toBe(false);
	});

	it('a page event reaches every window, the emitting one included; emitTo only the label', async () => {
		const bus = newBus();
		const other: Record<string, unknown> = {};
		const otherMock = installMockBridge(other, { label: 'window-picker', bus });
		const mock = inShell({ label: 'main', bus });
		otherMock.listening.add('session-changed');
		otherMock.listening.add('share-picker-changed');
		let otherSeen = 0;
		(other.__TAVIX_BRIDGE__ as { onEvent: (s: () => void) => void }).onEvent(() => otherSeen++);
		const own = vi.fn();
		await listen(EventNames.sessionChanged, own);
		await emit(EventNames.sessionChanged, { origin: 'x', session: {} });
		expect(own).toHaveBeenCalledTimes(1);
		expect(otherSeen).toBe(1);
		await emitTo('settings', EventNames.sharePickerChanged);
		expect(otherSeen).toBe(1);
		await emitTo('window-picker', EventNames.sharePickerChanged);
		expect(otherSeen).toBe(2);
		expect(mock.callsOf('plugin:event|emit_to')[0]).toEqual({ target: 'settings', event: 'share-picker-changed', payload: null });
	});

	it("refuses to emit the core's own events from a page", async () => {
		const mock = inShell();
		await expect(emit(EventNames.roomLeft, {})).rejects.toThrow('may not be emitted by a page');
		await expect(emitTo('main', EventNames.remoteControlStatus, {})).rejects.toThrow();
		expect(mock.calls).toHaveLength(0);
	});

	it('drops an event with a malformed payload and survives a throwing handler', async () => {
		inShell();
		const bridge = (window as unknown as { __TAVIX_BRIDGE__: { onEvent: (s: (n: string, p: string) => void) => void } }).__TAVIX_BRIDGE__;
		let sink: (name: string, payload: string) => void = () => undefined;
		const original = bridge.onEvent.bind(bridge);
		bridge.onEvent = (s) => {
			sink = s;
			original(s);
		};
		const good = vi.fn();
		await listen(EventNames.micMuteChanged, () => {
			throw new Error('boom');
		});
		await listen(EventNames.micMuteChanged, good);
		const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
		const warns = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
		sink('mic-mute-changed', '{"muted": tru');
		expect(good).not.toHaveBeenCalled();
		sink('mic-mute-changed', '{"muted":true}');
		expect(good).toHaveBeenCalledTimes(1);
		expect(errors).toHaveBeenCalledTimes(1);
		errors.mockRestore();
		warns.mockRestore();
	});
});
