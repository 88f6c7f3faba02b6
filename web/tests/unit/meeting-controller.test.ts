import { afterEach, describe, expect, it, vi } from 'vitest';
import { BridgeError, CommandNames, emit, invoke, listen } from '../../src/lib/bridge';
import { joinRoomArguments } from '../../src/lib/rooms/rooms';
import {
	MeetingController,
	REJOIN_ATTEMPT_LIMIT_MS,
	REJOIN_NETWORK_POLL_MS,
	REJOIN_OFFLINE_LIMIT_MS,
	galleryStatePanel,
	isNetworkDown,
	joinErrorText,
	Texts,
	type MeetingState
} from '../../src/lib/meeting/controller';
import { inShell, settle } from './helpers';

const ROOM = 'room-0123456789abcdef0123456789abcdef';
const record = (name = ROOM, extra: Record<string, unknown> = {}) => ({
	id: '1-0',
	name,
	accessCode: 'abc-defg-hjk',
	displayName: 'Weekly sync',
	createdAtMs: 1,
	open: true,
	...extra
});
const me = { identity: 'p-1', name: 'Ann', isLocal: true, speaking: false, micMuted: true, paletteIndex: 2 };
const bob = { identity: 'p-2', name: 'Bob', isLocal: false, speaking: false, micMuted: false, paletteIndex: 0 };

/** Timers the test moves by hand. */
class Clock {
	now = 0;
	private queue: { at: number; run: () => void; id: number }[] = [];
	private next = 1;
	setTimeout = (run: () => void, ms: number) => {
		const id = this.next++;
		this.queue.push({ at: this.now + ms, run, id });
		return id;
	};
	clearTimeout = (id: unknown) => {
		this.queue = this.queue.filter((t) => t.id !== id);
	};
	pending = () => this.queue.map((t) => t.at - this.now).sort((a, b) => a - b);
	async advance(ms: number) {
		const end = this.now + ms;
		for (;;) {
			this.queue.sort((a, b) => a.at - b.at);
			const due = this.queue[0];
			if (!due || due.at > end) break;
			this.queue.shift();
			this.now = due.at;
			due.run();
			await settle();
		}
		this.now = end;
		await settle();
	}
}

/** The machine's network as the page hears of it, switched by the test. */
class Network {
	up = true;
	private listeners = new Set<() => void>();
	online = () => this.up;
	onOnline = (run: () => void) => {
		this.listeners.add(run);
		return () => this.listeners.delete(run);
	};
	set(up: boolean) {
		this.up = up;
		if (up) for (const run of [...this.listeners]) run();
	}
	get listening() {
		return this.listeners.size;
	}
}

function setUp(replies: Record<string, unknown> = {}, join?: () => Promise<unknown>) {
	const mock = inShell({ replies: { list_rooms: [record()], join_room_command: record(), room_presence: [me], leave_room_command: null, current_room: ROOM, ...replies } });
	const clock = new Clock();
	const navigations: string[] = [];
	const claims: string[] = [];
	const log = { error: vi.fn(), warn: vi.fn() };
	const gallery = { start: vi.fn(), stop: vi.fn(), cancelRestart: vi.fn(), resetRestarts: vi.fn() };
	const network = new Network();
	const controller = new MeetingController({
		roomName: ROOM,
		joinArguments: () => joinRoomArguments(ROOM, 'p-1', 'Ann', 'ask', 2),
		// A join the test answers itself, past the mock bridge (which a
		// reply that never comes would keep busy).
		invoke: (c, a) => (join && c === CommandNames.joinRoom ? (join() as never) : invoke(c, a)),
		listen: (e, h) => listen(e, h),
		emit: (e, p) => emit(e, p),
		navigate: async (path, options) => {
			navigations.push(options?.replaceState ? `replace ${path}` : path);
		},
		restoreHomeWindow: async () => undefined,
		claimRoom: (r) => claims.push(`claim ${r}`),
		releaseRoom: (r) => claims.push(`release ${r}`),
		pendingDisplayName: () => 'Typed name',
		gallery,
		network,
		timers: clock,
		log
	});
	let state!: MeetingState;
	controller.subscribe((s) => (state = s));
	const resilience: unknown[] = [];
	void listen('resilience-event', (m) => resilience.push(m.payload));
	return {
		mock,
		clock,
		controller,
		navigations,
		claims,
		log,
		gallery,
		network,
		resilience,
		get state() {
			return state;
		}
	};
}

afterEach(() => vi.unstubAllGlobals());

describe('joining', () => {
	it('joins with the page arguments, takes the roster and claims the room', async () => {
		const t = setUp();
		expect(t.state).toMatchObject({ meetingPhase: 'connecting', roomLabel: 'Typed name', inviteAccessCode: null });
		expect(await t.controller.join()).toBe('joined');
		expect(t.mock.callsOf(CommandNames.joinRoom)).toEqual([
			{ roomName: ROOM, identity: 'p-1', displayName: 'Ann', remoteControlAllowed: true, remoteControlPolicy: 'ask', identityPaletteIndex: 2 }
		]);
		expect(t.state).toMatchObject({ meetingPhase: 'connected', presence: [me], roomLabel: 'Weekly sync', inviteAccessCode: 'abc-defg-hjk', stillJoined: true });
		expect(t.claims).toEqual([`claim ${ROOM}`]);
		expect(t.gallery.start).toHaveBeenCalledOnce();
		// A roster pushed for this room replaces it; one for another room does not.
		t.mock.emit('presence-update', { roomName: ROOM, participants: [me, bob] });
		t.mock.emit('presence-update', { roomName: 'room-other', participants: [] });
		await settle();
		expect(t.state.presence).toEqual([me, bob]);
		expect(t.state.presenceVersion).toBe(1);
	});

	it('labels the room from the remembered room when the join failed, and has no invite code without one', async () => {
		const t = setUp({ join_room_command: { error: 'nope' }, list_rooms: [record('room-other', { slug: ROOM, displayName: ' Design review ', accessCode: 'bcd-efgh-jkm' })] });
		await t.controller.join();
		await settle();
		expect(t.state).toMatchObject({ joinedRoom: null, roomLabel: 'Design review', inviteAccessCode: 'bcd-efgh-jkm' });
		const u = setUp({ join_room_command: { error: 'nope' }, list_rooms: [record('room-other', { displayName: 'room', accessCode: null })] });
		await u.controller.join();
		await settle();
		expect(u.state).toMatchObject({ rememberedRoom: null, roomLabel: 'Typed name' });
	});

	it('replaces its route when the core joined under another canonical name, and runs nothing more', async () => {
		const t = setUp({ join_room_command: record('room-ffffffffffffffffffffffffffffffff') });
		expect(await t.controller.join()).toBe('navigated');
		expect(t.navigations).toEqual(['replace /meeting/room-ffffffffffffffffffffffffffffffff']);
		expect(t.mock.callsOf(CommandNames.roomPresence)).toEqual([]);
		expect(t.state.meetingPhase).toBe('connecting');
	});

	it('drops a room_presence reply when a pushed roster arrived meanwhile', async () => {
		const t = setUp();
		t.mock.reply(CommandNames.roomPresence, () => {
			t.mock.emit('presence-update', { roomName: ROOM, participants: [me, bob] });
			return [me];
		});
		await t.controller.join();
		expect(t.state.presence).toEqual([me, bob]);
	});

	it('shows a failed join with its text, and "Try again" joins again', async () => {
		const t = setUp({ join_room_command: { error: { kind: 'token', message: 'backend token endpoint returned HTTP 403: forbidden' } } });
		expect(await t.controller.join()).toBe('failed');
		expect(t.state).toMatchObject({ meetingPhase: 'disconnected', joinFailed: true, disconnectMessage: Texts.notLetIn, stillJoined: false });
		expect(galleryStatePanel(t.state)).toEqual({ title: "Couldn't join this meeting", detail: Texts.notLetIn, tone: 'warning', actions: ['retry', 'back'] });
		expect(t.log.error).toHaveBeenCalledWith(`Failed to join room '${ROOM}'`, expect.anything());
		// A room-left after a failed join is ignored.
		t.controller.onRoomLeft({ roomName: ROOM, connectionLost: true });
		await t.clock.advance(30000);
		expect(t.mock.callsOf(CommandNames.joinRoom)).toHaveLength(1);
		t.mock.reply(CommandNames.joinRoom, () => record());
		await t.controller.retry();
		expect(t.state).toMatchObject({ meetingPhase: 'connected', joinFailed: false });
	});

	it.each([
		['backend token endpoint returned HTTP 429', Texts.tooMany],
		['Backend token endpoint returned http 403', Texts.notLetIn],
		['backend token endpoint returned HTTP 503', Texts.unreachable],
		['backend token request timed out after 8 s', Texts.unreachable],
		['backend token transport failed', Texts.unreachable],
		['connect failed (os error 10061)', Texts.refused],
		['connect failed (os error 13)', Texts.firewall],
		['connect failed (os error 65)', Texts.unroutable],
		['connect failed (os error 60)', Texts.timedOut],
		['connect failed (os error 104): connect attempt timed out', Texts.timedOut],
		['connect failed (os error 104)', Texts.generic],
		['', Texts.generic]
	])('join error %j reads as its text', (message, text) => {
		expect(joinErrorText(new BridgeError(message))).toBe(text);
		expect(joinErrorText(new BridgeError({ kind: 'connect', message }))).toBe(text);
		expect(joinErrorText(new Error(message))).toBe(text);
	});
});

it.each([
	['signal failure: ws failure: connect: Network is unreachable', true],
	['connect failed (os error 101)', true],
	['connect failed (os error 10051)', true],
	['connect failed: No route to host', true],
	['connect attempt timed out after 10s', false],
	['connect failed (os error 111)', false],
	['', false]
])('join error %j says the network is down: %s', (message, down) => {
	expect(isNetworkDown(new BridgeError(message))).toBe(down);
	expect(isNetworkDown(new BridgeError({ kind: 'roomConnect', message }))).toBe(down);
});

describe('room-left', () => {
	it('goes home 900 ms after the meeting ends, the user left elsewhere, or a session of the same identity took this one’s place', async () => {
		for (const [payload, text] of [
			[{ roomName: ROOM, connectionLost: false }, Texts.ended],
			[{ roomName: ROOM, userLeave: true }, Texts.userLeft],
			[{ roomName: ROOM, connectionLost: false, disconnectReason: 'duplicateIdentity' }, Texts.joinedElsewhere],
			[{ roomName: ROOM, connectionLost: false, disconnectReason: 'somethingNew' }, Texts.ended]
		] as const) {
			const t = setUp();
			await t.controller.join();
			t.mock.emit('room-left', { roomName: 'room-other', connectionLost: false });
			await settle();
			expect(t.state.meetingPhase).toBe('connected');
			t.mock.emit('room-left', payload);
			await settle();
			expect(t.state).toMatchObject({ meetingPhase: 'disconnected', disconnectMessage: text });
			expect(galleryStatePanel(t.state).title).toBe('Disconnected');
			if ('disconnectReason' in payload && payload.disconnectReason === 'duplicateIdentity') expect(text).toMatch(/^You joined this meeting from another place/);
			await t.clock.advance(899);
			expect(t.navigations).toEqual([]);
			await t.clock.advance(1);
			expect(t.navigations).toEqual(['/main']);
		}
	});

	it('holds a connection loss that arrives during the first join and rejoins right after it', async () => {
		const t = setUp();
		t.mock.reply(CommandNames.joinRoom, () => {
			t.mock.emit('room-left', { roomName: ROOM, connectionLost: true, stoppedShareCount: 2 });
			return record();
		});
		await t.controller.join();
		await settle();
		expect(t.state.rejoin).toEqual({ attempt: 0, total: 0 });
		expect(t.resilience).toEqual([{ kind: 'reconnecting' }]);
		t.mock.reply(CommandNames.joinRoom, () => record());
		await t.clock.advance(1000);
		expect(t.state.meetingPhase).toBe('connected');
		expect(t.resilience).toEqual([{ kind: 'reconnecting' }, { kind: 'reconnected', message: 'Reconnected — sharing your windows again' }]);
	});

	it('ignores room-left while leaving', async () => {
		const t = setUp();
		await t.controller.join();
		await t.controller.handleLeave();
		t.mock.emit('room-left', { roomName: ROOM, userLeave: true });
		await t.clock.advance(2000);
		expect(t.navigations).toEqual(['/main']);
		expect(t.mock.callsOf(CommandNames.leaveRoom)).toHaveLength(1);
	});
});

describe('the rejoin loop', () => {
	it('waits 1, 3, 8 and 15 s, shows its attempts, and after the fourth failure says so and offers to try again', async () => {
		const t = setUp();
		await t.controller.join();
		t.mock.reply(CommandNames.joinRoom, () => {
			throw 'connect attempt timed out';
		});
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		expect(galleryStatePanel(t.state)).toMatchObject({ title: 'Connection lost', detail: 'Reconnecting…', tone: 'warning' });
		expect(t.state.presence).toEqual([]);
		expect(t.gallery.stop).toHaveBeenCalled();
		const joins = () => t.mock.callsOf(CommandNames.joinRoom).length;
		const at: number[] = [];
		for (const wait of [1000, 3000, 8000, 15000]) {
			await t.clock.advance(wait - 1);
			const before = joins();
			await t.clock.advance(1);
			expect(joins()).toBe(before + 1);
			at.push(t.clock.now);
		}
		expect(at).toEqual([1000, 4000, 12000, 27000]);
		expect(galleryStatePanel(t.state)).toEqual({ title: "Couldn't reconnect", detail: Texts.rejoinFailed, tone: 'warning', actions: ['retry', 'back'] });
		expect(t.state).toMatchObject({ meetingPhase: 'disconnected', rejoinFailed: true, rejoin: null, stillJoined: false });
		expect(t.log.warn.mock.calls.map((c) => c[0])).toEqual([1, 2, 3, 4].map((a) => `rejoin attempt ${a}/4 failed`));
		expect(t.resilience.at(-1)).toEqual({ kind: 'disconnected', reason: 'rejoinFailed' });
		// The rejoin ends with the page's last word: the core leaves this room
		// only, and forgets what the loss would have shared again.
		expect(t.mock.callsOf(CommandNames.leaveRoom)).toEqual([{ roomName: ROOM }]);
		// The page stays until the user chooses; "Try again" joins again.
		await t.clock.advance(60000);
		expect(t.navigations).toEqual([]);
		expect(joins()).toBe(5);
		t.mock.reply(CommandNames.joinRoom, () => record());
		await t.controller.retry();
		expect(joins()).toBe(6);
		expect(t.state).toMatchObject({ meetingPhase: 'connected', rejoinFailed: false });
		expect(galleryStatePanel(t.state).title).toBeNull();
	});

	it('gives up an attempt that takes longer than its limit and goes on with the next', async () => {
		let joins = 0;
		let answer: (v: unknown) => void = () => undefined;
		const t = setUp({}, () => {
			joins++;
			// The first join is the page's own; the first rejoin never answers.
			if (joins === 2) return new Promise(() => undefined);
			if (joins === 3) return new Promise((resolve) => (answer = resolve));
			return Promise.resolve(record());
		});
		await t.controller.join();
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		await t.clock.advance(1000);
		expect(joins).toBe(2);
		expect(t.state.rejoin).toEqual({ attempt: 1, total: 4 });
		await t.clock.advance(REJOIN_ATTEMPT_LIMIT_MS - 1);
		expect(t.state.rejoin).toEqual({ attempt: 1, total: 4 });
		await t.clock.advance(1);
		expect(t.log.warn.mock.calls.map((c) => c[0])).toEqual(['rejoin attempt 1/4 failed']);
		await t.clock.advance(3000);
		expect(joins).toBe(3);
		expect(t.state.rejoin).toEqual({ attempt: 2, total: 4 });
		answer(record());
		await settle();
		expect(t.state).toMatchObject({ meetingPhase: 'connected', rejoin: null });
	});

	it.each([
		{ core: ROOM, phase: 'connected', title: null, leaves: [] },
		{ core: null, phase: 'disconnected', title: "Couldn't reconnect", leaves: [{ roomName: ROOM }] }
	])('ends a last attempt that outlasts its limit as the core has it (core in $core)', async ({ core, phase, title, leaves }) => {
		let joins = 0;
		const t = setUp({ current_room: core }, () => {
			joins++;
			if (joins === 1) return Promise.resolve(record());
			// Three attempts fail; the fourth's reply never comes to the page.
			if (joins < 5) return Promise.reject('connect attempt timed out');
			return new Promise(() => undefined);
		});
		await t.controller.join();
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true, stoppedShareCount: 1 });
		await settle();
		await t.clock.advance(1000 + 3000 + 8000 + 15000);
		expect(joins).toBe(5);
		expect(t.state.rejoin).toEqual({ attempt: 4, total: 4 });
		expect(t.mock.callsOf(CommandNames.currentRoom)).toHaveLength(0);
		await t.clock.advance(REJOIN_ATTEMPT_LIMIT_MS);
		expect(t.mock.callsOf(CommandNames.currentRoom)).toHaveLength(1);
		expect(t.state).toMatchObject({ meetingPhase: phase, rejoin: null });
		expect(galleryStatePanel(t.state).title).toBe(title);
		expect(t.mock.callsOf(CommandNames.leaveRoom)).toEqual(leaves);
		expect(t.resilience.at(-1)).toEqual(core ? { kind: 'reconnected', message: 'Reconnected — sharing your window again' } : { kind: 'disconnected', reason: 'rejoinFailed' });
	});

	it('spends no attempt while the network is down, and rejoins the moment it is back', async () => {
		const t = setUp();
		await t.controller.join();
		const joins = () => t.mock.callsOf(CommandNames.joinRoom).length;
		t.mock.reply(CommandNames.joinRoom, () => {
			throw 'signal failure: ws failure: connect: Network is unreachable';
		});
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		await t.clock.advance(1000);
		expect(joins()).toBe(2);
		expect(t.state.rejoin).toEqual({ attempt: 0, total: 4, waitingForNetwork: true });
		expect(galleryStatePanel(t.state).detail).toBe('Waiting for the network… Tavix reconnects as soon as it is back.');
		// Looked at again every 5 s for as long as it stays down, far past
		// what the four attempts would last, without spending them.
		for (let n = 3; n < 30; n++) {
			await t.clock.advance(REJOIN_NETWORK_POLL_MS);
			expect(joins()).toBe(n);
		}
		expect(t.state).toMatchObject({ meetingPhase: 'connecting', rejoin: { attempt: 0, total: 4, waitingForNetwork: true } });
		// The page hears that it is offline: nothing is tried until it is back.
		t.network.set(false);
		await t.clock.advance(REJOIN_NETWORK_POLL_MS * 3);
		expect(joins()).toBe(29);
		t.mock.reply(CommandNames.joinRoom, () => record());
		await t.clock.advance(1000);
		t.network.set(true);
		await settle();
		expect(joins()).toBe(30);
		expect(t.state).toMatchObject({ meetingPhase: 'connected', rejoin: null });
		expect(t.network.listening).toBe(0);
		expect(t.log.warn.mock.calls.every((c) => c[0] === 'rejoin: the network is down; trying again once it is back')).toBe(true);
	});

	it('cuts a wait between attempts short when the network comes back', async () => {
		const t = setUp();
		await t.controller.join();
		t.mock.reply(CommandNames.joinRoom, () => {
			throw 'connect attempt timed out';
		});
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		await t.clock.advance(4000);
		expect(t.mock.callsOf(CommandNames.joinRoom)).toHaveLength(3);
		t.mock.reply(CommandNames.joinRoom, () => record());
		await t.clock.advance(2000);
		t.network.set(true);
		await settle();
		expect(t.mock.callsOf(CommandNames.joinRoom)).toHaveLength(4);
		expect(t.state).toMatchObject({ meetingPhase: 'connected', rejoin: null });
	});

	it('gives up on a network that stays down, and says so', async () => {
		const t = setUp();
		await t.controller.join();
		t.network.set(false);
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		await t.clock.advance(REJOIN_OFFLINE_LIMIT_MS);
		expect(t.state.rejoin).toMatchObject({ waitingForNetwork: true });
		await t.clock.advance(REJOIN_NETWORK_POLL_MS * 2);
		expect(t.mock.callsOf(CommandNames.joinRoom)).toHaveLength(1);
		expect(galleryStatePanel(t.state)).toMatchObject({ title: "Couldn't reconnect", actions: ['retry', 'back'] });
		// Back to the rooms: the core hears that the room is left for good.
		t.controller.returnHome(t.state.disconnectMessage, 0);
		await t.clock.advance(0);
		expect(t.mock.callsOf(CommandNames.leaveRoom)).toHaveLength(1);
		expect(t.navigations).toEqual(['/main']);
	});

	it('shows the attempt in progress and reconnects without a share note', async () => {
		const t = setUp();
		await t.controller.join();
		t.mock.reply(CommandNames.joinRoom, () => record());
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true, stoppedShareCount: 0 });
		await settle();
		// A second loss during the loop starts no second loop.
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		expect(t.resilience).toEqual([{ kind: 'reconnecting' }]);
		await t.clock.advance(1000);
		expect(t.state).toMatchObject({ meetingPhase: 'connected', rejoin: null });
		expect(t.resilience.at(-1)).toEqual({ kind: 'reconnected', message: 'Reconnected' });
		expect(t.gallery.resetRestarts).toHaveBeenCalled();
	});

	it('shows the core restoring the connection under a joined meeting, and lets its own rejoin take over from it', async () => {
		const t = setUp();
		await t.controller.join();
		t.mock.emit('resilience-event', { kind: 'micDeviceChanged', deviceName: 'USB' });
		t.mock.emit('resilience-event', { kind: 'reconnecting' });
		await settle();
		expect(t.state).toMatchObject({ meetingPhase: 'connected', linkReconnecting: true, rejoin: null });
		expect(galleryStatePanel(t.state)).toMatchObject({ title: 'Reconnecting…', tone: 'info', actions: [] });
		t.mock.emit('resilience-event', { kind: 'reconnected', message: 'Reconnected' });
		await settle();
		expect(t.state.linkReconnecting).toBe(false);
		expect(galleryStatePanel(t.state).title).toBeNull();
		// The room lost after all: the page's own rejoin shows its attempts instead.
		t.mock.emit('resilience-event', { kind: 'reconnecting' });
		await settle();
		t.mock.reply(CommandNames.joinRoom, () => record());
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		expect(t.state.linkReconnecting).toBe(false);
		expect(galleryStatePanel(t.state).title).toBe('Connection lost');
		await t.clock.advance(1000);
		expect(t.state).toMatchObject({ meetingPhase: 'connected', linkReconnecting: false });
	});

	it('handles a loss that arrives during the successful attempt once the loop is done', async () => {
		const t = setUp();
		await t.controller.join();
		let attempts = 0;
		t.mock.reply(CommandNames.joinRoom, () => {
			attempts++;
			if (attempts === 1) t.mock.emit('room-left', { roomName: ROOM, connectionLost: true, stoppedShareCount: 1 });
			return record();
		});
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		await t.clock.advance(1000);
		// The deferred loss started a fresh loop.
		expect(t.state.rejoin).toEqual({ attempt: 0, total: 0 });
		expect(t.resilience).toEqual([{ kind: 'reconnecting' }, { kind: 'reconnecting' }]);
		await t.clock.advance(1000);
		expect(t.resilience.at(-1)).toEqual({ kind: 'reconnected', message: 'Reconnected — sharing your window again' });
	});

	it('ends as cancelled when the user leaves during a wait, and undoes a join that lands after the leave', async () => {
		const t = setUp();
		await t.controller.join();
		t.mock.reply(CommandNames.joinRoom, () => {
			throw 'nope';
		});
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		await t.controller.handleLeave();
		await t.clock.advance(1000);
		expect(t.resilience.at(-1)).toEqual({ kind: 'reconnectAbandoned' });
		expect(t.mock.callsOf(CommandNames.joinRoom)).toHaveLength(1);

		const u = setUp();
		await u.controller.join();
		u.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		u.mock.reply(CommandNames.joinRoom, () => {
			// The user presses Leave while this attempt is in flight.
			void u.controller.handleLeave();
			return record();
		});
		await u.clock.advance(1000);
		expect(u.resilience.at(-1)).toEqual({ kind: 'reconnectAbandoned' });
		expect(u.mock.callsOf(CommandNames.currentRoom)).toHaveLength(1);
		expect(u.mock.callsOf(CommandNames.leaveRoom)).toHaveLength(2);
	});

	it('stops silently once the page is gone', async () => {
		const t = setUp();
		await t.controller.join();
		t.mock.emit('room-left', { roomName: ROOM, connectionLost: true });
		await settle();
		t.controller.dispose();
		await t.clock.advance(30000);
		expect(t.mock.callsOf(CommandNames.joinRoom)).toHaveLength(1);
		expect(t.resilience).toEqual([{ kind: 'reconnecting' }]);
		// The rejoin goes with the page: the core forgets what it kept for it.
		expect(t.mock.callsOf(CommandNames.leaveRoom)).toEqual([{ roomName: ROOM }]);
		expect(t.claims).toEqual([`claim ${ROOM}`, `release ${ROOM}`]);
	});
});

describe('leaving and renaming', () => {
	it('leaves, logs a refused leave, and goes home at once', async () => {
		const t = setUp({ leave_room_command: { error: 'not in a room' } });
		await t.controller.join();
		await t.controller.handleLeave();
		expect(t.log.error).toHaveBeenCalledWith('Failed to leave room', expect.anything());
		expect(t.navigations).toEqual(['/main']);
		expect(t.state.stillJoined).toBe(false);
	});

	it('renames under the joined name and sends null for an empty or unchanged name', async () => {
		const t = setUp({ rename_room: record(ROOM, { displayName: 'Standup' }) });
		await t.controller.join();
		await t.controller.handleRenameRoom('  Standup ');
		await t.controller.handleRenameRoom('   ');
		await t.controller.handleRenameRoom(ROOM);
		expect(t.mock.callsOf(CommandNames.renameRoom)).toEqual([
			{ idOrCode: ROOM, displayName: 'Standup' },
			{ idOrCode: ROOM, displayName: null },
			{ idOrCode: ROOM, displayName: null }
		]);
		expect(t.state.roomLabel).toBe('Standup');
		t.mock.reply(CommandNames.renameRoom, () => {
			throw 'no such room';
		});
		await expect(t.controller.handleRenameRoom('x')).rejects.toBeInstanceOf(BridgeError);
		expect(t.log.error).toHaveBeenCalledWith('Failed to rename room', expect.anything());
	});
});
