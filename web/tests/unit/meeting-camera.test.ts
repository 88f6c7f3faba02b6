// The meeting page's cameras without a browser: the gallery bridge against a
// scripted room (restarts, subscriptions, staleness, pauses, lifecycle
// records), its pure bookkeeping, the local camera's publish with retry and
// deferral, and the self-view frame reader.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { GalleryBridge, type BridgeParticipant, type BridgePublication, type BridgeRoom, type BridgeRoomEvent, type GalleryReport } from '../../src/lib/meeting/gallery-bridge';
import { advanceInterval, classifyReceiveHealth, freshInterval, inboundFigures, normaliseLifecycle, restartDelayMs, streamStateOf } from '../../src/lib/meeting/gallery-health';
import { CameraTexts, LocalCamera, browserCameraErrorText, openBrowserCamera } from '../../src/lib/meeting/local-camera';
import { NativeSelfView, parseSelfViewFrame } from '../../src/lib/meeting/self-view';
import { FrameCounter, PresentedFrames } from '../../src/lib/meeting/presented-frames';
import type { MeetingPhase } from '../../src/lib/meeting/controller';

// ---- a scripted room ----------------------------------------------------------------------

class FakeRoom implements BridgeRoom {
	remoteParticipants = new Map<string, BridgeParticipant>();
	activeSpeakers: BridgeParticipant[] = [];
	handlers = new Map<BridgeRoomEvent, ((...args: never[]) => void)[]>();
	connects = 0;
	failConnect = false;
	disconnects = 0;
	/** Holds `connect` until released, for a connect that outlives its bridge. */
	hold: Promise<void> | null = null;
	async connect() {
		this.connects++;
		if (this.hold) await this.hold;
		// The web client reports a failed connect as a disconnection too, before it rejects.
		if (this.failConnect) {
			this.fire('disconnected');
			throw new Error('could not connect');
		}
	}
	async disconnect() {
		this.disconnects++;
	}
	on(event: BridgeRoomEvent, handler: (...args: never[]) => void) {
		this.handlers.set(event, [...(this.handlers.get(event) ?? []), handler]);
	}
	fire(event: BridgeRoomEvent, ...args: unknown[]) {
		for (const h of this.handlers.get(event) ?? []) (h as (...a: unknown[]) => void)(...args);
	}
}

function publication(trackName: string, trackSid: string, kind = 'video'): BridgePublication & { subscribed: boolean; frames: number | null } {
	const p = {
		kind,
		trackName,
		trackSid,
		subscribed: false,
		frames: null as number | null,
		track: undefined as BridgePublication['track'],
		setSubscribed(v: boolean) {
			p.subscribed = v;
		},
		setVideoQuality() {}
	};
	p.track = {
		streamState: 'active',
		mediaStreamTrack: {} as MediaStreamTrack,
		getRTCStatsReport: async () => new Map([['in', { id: 'in', type: 'inbound-rtp', kind: 'video', framesDecoded: p.frames, frameWidth: 640, frameHeight: 480 }]])
	};
	return p;
}

function participant(identity: string, ...pubs: BridgePublication[]): BridgeParticipant {
	return { identity, name: identity.toUpperCase(), trackPublications: new Map(pubs.map((p) => [p.trackSid, p])) };
}

function harness(options: { rooms?: FakeRoom[]; reject?: (command: string) => boolean } = {}) {
	let now = 1_000_000;
	const pending: { at: number; run: () => void; id: number }[] = [];
	let nextId = 1;
	const timers = {
		setTimeout: (run: () => void, ms: number) => {
			const id = nextId++;
			pending.push({ at: now + ms, run, id });
			return id;
		},
		clearTimeout: (id: unknown) => {
			const i = pending.findIndex((p) => p.id === id);
			if (i >= 0) pending.splice(i, 1);
		}
	};
	const calls: { command: string; args: Record<string, unknown> }[] = [];
	const reports: GalleryReport[] = [];
	const logs: string[] = [];
	const rooms = options.rooms ?? [new FakeRoom()];
	let made = 0;
	const speakerResets = { count: 0 };
	const bridge = new GalleryBridge({
		config: async () => ({ url: 'ws://127.0.0.1:1', token: 't' }),
		createRoom: () => rooms[Math.min(made++, rooms.length - 1)],
		invoke: async (command, args) => {
			calls.push({ command, args });
			if (options.reject?.(command)) throw new Error('rejected');
			return null;
		},
		invokeUnprovided: async (command, args) => {
			calls.push({ command, args });
			throw new Error('not provided');
		},
		meetingConnected: () => true,
		pageAlive: () => true,
		report: (r) => reports.push(r),
		resetSpeakers: () => speakerResets.count++,
		localIdentity: () => 'p-me',
		makeStream: (t) => ({ track: t }),
		timers,
		now: () => now,
		interval: () => 0,
		clearInterval: () => undefined,
		log: { warn: (m: string) => logs.push(m), info: (m: string) => logs.push(m), debug: (m: string) => logs.push(m) }
	});
	return {
		bridge,
		calls,
		reports,
		logs,
		rooms,
		pending,
		speakerResets,
		advance(ms: number) {
			now += ms;
		},
		/** Runs the next timer, moving the clock to it; answers its delay. */
		async runNextTimer(): Promise<number | null> {
			pending.sort((a, b) => a.at - b.at);
			const next = pending.shift();
			if (!next) return null;
			const waited = next.at - now;
			now = next.at;
			next.run();
			await flush();
			return waited;
		},
		lifecycle: () => calls.filter((c) => c.command === 'record_camera_receiver_lifecycle').map((c) => (c.args.lifecycle as { phase: string }).phase),
		last: () => reports[reports.length - 1]
	};
}

const flush = async () => {
	for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('gallery bridge', () => {
	it('restarts a lost bridge after 2, 4, 8, 16, 32, 60, 60 and 60 s, then gives up', async () => {
		const first = new FakeRoom();
		const failing = new FakeRoom();
		failing.failConnect = true;
		const h = harness({ rooms: [first, failing] });
		await h.bridge.start();
		first.fire('disconnected');
		const waits: number[] = [];
		for (let wait = await h.runNextTimer(); wait !== null; wait = await h.runNextTimer()) waits.push(wait);
		expect(waits).toEqual([2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);
		expect(failing.connects).toBe(8);
		expect(h.logs).toContain('gallery bridge: giving up after repeated restarts');
		// Each restart stopped the bridge first, the active-speaker tracker with it.
		expect(h.speakerResets.count).toBe(9);
	});

	it('does not retry a first start that failed, and a requested stop does not restart', async () => {
		const failing = new FakeRoom();
		failing.failConnect = true;
		const h = harness({ rooms: [failing] });
		await h.bridge.start();
		expect(h.pending).toHaveLength(0);
		const room = new FakeRoom();
		const g = harness({ rooms: [room] });
		await g.bridge.start();
		g.bridge.stop();
		room.fire('disconnected');
		expect(g.pending).toHaveLength(0);
		// A bridge that never connected was never there: no disconnection is recorded for it.
		expect(h.lifecycle()).toEqual(['bridge_connecting']);
	});

	it('drops a bridge whose connect finished after a stop, and keeps the one started after it', async () => {
		let release: () => void = () => undefined;
		const late = new FakeRoom();
		late.hold = new Promise((r) => (release = r));
		const current = new FakeRoom();
		current.remoteParticipants.set('p-bob', participant('p-bob', publication('tavix-camera-p-bob', 'TR_bob')));
		const h = harness({ rooms: [late, current] });
		const first = h.bridge.start();
		await flush();
		h.bridge.stop();
		await h.bridge.start();
		release();
		await first;
		expect(late.disconnects).toBe(1);
		expect(current.disconnects).toBe(0);
		expect(h.bridge.connected).toBe(true);
		// The late room's events no longer reach the page.
		late.fire('participantDisconnected', current.remoteParticipants.get('p-bob'));
		late.fire('disconnected');
		expect(h.pending).toHaveLength(0);
		expect(h.lifecycle().filter((p) => p === 'bridge_disconnected')).toEqual([]);
	});

	it('subscribes remote cameras only, counts window shares, and never subscribes its own camera', async () => {
		const room = new FakeRoom();
		const own = publication('tavix-camera-p-me', 'TR_own');
		const bobCam = publication('tavix-camera-p-bob', 'TR_bob');
		const bobWin1 = publication('tavix-window-p-bob-1', 'TR_w1');
		const bobWin2 = publication('tavix-window-p-bob-2', 'TR_w2');
		const mic = publication('tavix-mic', 'TR_mic', 'audio');
		room.remoteParticipants.set('p-me', participant('p-me', own));
		room.remoteParticipants.set('p-bob', participant('p-bob', bobCam, bobWin1, bobWin2, mic));
		const h = harness({ rooms: [room] });
		await h.bridge.start();
		expect([own.subscribed, bobCam.subscribed, bobWin1.subscribed, mic.subscribed]).toEqual([false, true, false, false]);
		expect(h.last().windowShareCounts.get('p-bob')).toBe(2);
		expect([...h.last().sharingIdentities]).toEqual(['p-bob']);

		room.fire('trackSubscribed', bobCam.track, bobCam, room.remoteParticipants.get('p-bob'));
		expect(h.last().cameras.map((c) => [c.identity, c.name])).toEqual([['p-bob', 'P-BOB']]);
		room.fire('trackUnpublished', bobWin1, room.remoteParticipants.get('p-bob'));
		expect(h.last().windowShareCounts.get('p-bob')).toBe(1);
		room.fire('trackUnpublished', bobCam, room.remoteParticipants.get('p-bob'));
		expect(h.last().cameras).toEqual([]);
		expect(h.lifecycle()).toEqual(['bridge_connecting', 'bridge_connected', 'subscribe_requested', 'subscribed', 'unsubscribed']);
	});

	it('shows the last subscribed camera of a participant, which an older one leaving does not take away', async () => {
		const room = new FakeRoom();
		const older = publication('tavix-camera-p-bob', 'TR_old');
		const newer = publication('tavix-camera-p-bob', 'TR_new');
		const bob = participant('p-bob', older, newer);
		room.remoteParticipants.set('p-bob', bob);
		const h = harness({ rooms: [room] });
		await h.bridge.start();
		room.fire('trackSubscribed', older.track, older, bob);
		room.fire('trackSubscribed', newer.track, newer, bob);
		const shownStream = () => (h.last().cameras[0]?.stream as { track: unknown } | undefined)?.track;
		expect(shownStream()).toBe(newer.track!.mediaStreamTrack);
		room.fire('trackUnsubscribed', older.track, older, bob);
		expect(h.last().cameras).toHaveLength(1);
		expect(shownStream()).toBe(newer.track!.mediaStreamTrack);
		room.fire('trackUnpublished', newer, bob);
		expect(h.last().cameras).toEqual([]);
	});

	it('forgets everything of a participant who leaves, and only theirs', async () => {
		const room = new FakeRoom();
		const bobCam = publication('tavix-camera-p-bob', 'TR_bob');
		const eveCam = publication('tavix-camera-p-eve', 'TR_eve');
		const bob = participant('p-bob', bobCam, publication('tavix-window-p-bob-1', 'TR_w1'));
		const eve = participant('p-eve', eveCam, publication('tavix-window-p-eve-1', 'TR_w2'));
		bob.isMicrophoneEnabled = true;
		eve.isMicrophoneEnabled = true;
		room.remoteParticipants.set('p-bob', bob);
		room.remoteParticipants.set('p-eve', eve);
		const h = harness({ rooms: [room] });
		await h.bridge.start();
		for (const [cam, who] of [
			[bobCam, bob],
			[eveCam, eve]
		] as const) {
			room.fire('trackSubscribed', cam.track, cam, who);
			cam.track!.streamState = 'paused';
			room.fire('trackStreamStateChanged', cam, 'paused', who);
		}
		room.fire('activeSpeakersChanged', [bob, eve, { ...participant('p-mute'), isMicrophoneEnabled: false }]);
		expect(h.last().activeSpeakers.map((s) => s.identity)).toEqual(['p-bob', 'p-eve']);

		room.fire('participantDisconnected', bob);
		const r = h.last();
		expect(r.cameras.map((c) => c.identity)).toEqual(['p-eve']);
		expect([...r.sharingIdentities]).toEqual(['p-eve']);
		expect([...r.weakConnectionIdentities]).toEqual(['p-eve']);
		expect(r.activeSpeakers.map((s) => s.identity)).toEqual(['p-eve']);
		// Bob's statistics went with him: a pass reads Eve's camera only.
		bobCam.frames = 10;
		eveCam.frames = 10;
		await h.bridge.statisticsPass();
		expect(
			h.calls
				.filter((c) => c.command === 'record_camera_receiver_lifecycle' && (c.args.lifecycle as { phase: string }).phase === 'first_decode')
				.map((c) => (c.args.lifecycle as { participantIdentity: string }).participantIdentity)
		).toEqual(['p-eve']);
	});

	it('records interval_failed when the core rejects an interval report', async () => {
		const room = new FakeRoom();
		const cam = publication('tavix-camera-p-bob', 'TR_bob');
		room.remoteParticipants.set('p-bob', participant('p-bob', cam));
		const h = harness({ rooms: [room], reject: (c) => c === 'record_camera_receiver_interval' });
		await h.bridge.start();
		room.fire('trackSubscribed', cam.track, cam, room.remoteParticipants.get('p-bob'));
		cam.frames = 0;
		await h.bridge.statisticsPass();
		h.advance(15000);
		cam.frames = 450;
		await h.bridge.statisticsPass();
		await flush();
		const interval = h.calls.find((c) => c.command === 'record_camera_receiver_interval')?.args.interval as Record<string, unknown>;
		expect(interval).toMatchObject({
			participantIdentity: 'p-bob',
			route: 'gallery-webview',
			intervalSequence: 1,
			intervalMs: 15000,
			decodedFps: 30,
			streamState: 'active',
			stallCause: 'not_applicable'
		});
		// Healthy at 30 fps: no receive-health call.
		expect(h.calls.some((c) => c.command === 'record_camera_receive_health')).toBe(false);
		const failed = h.calls.map((c) => c.args.lifecycle as { phase: string; detail: string } | undefined).filter((l) => l?.phase === 'interval_failed');
		expect(failed.map((l) => l!.detail)).toEqual(['invoke_rejected']);
	});

	it('turns a camera stale after 30 s without decode progress and back on the next progress', async () => {
		const room = new FakeRoom();
		const cam = publication('tavix-camera-p-bob', 'TR_bob');
		room.remoteParticipants.set('p-bob', participant('p-bob', cam));
		const h = harness({ rooms: [room] });
		await h.bridge.start();
		room.fire('trackSubscribed', cam.track, cam, room.remoteParticipants.get('p-bob'));
		cam.frames = 40;
		await h.bridge.statisticsPass();
		expect(h.lifecycle()).toContain('first_decode');
		for (let t = 0; t < 14; t++) {
			h.advance(2000);
			await h.bridge.statisticsPass();
		}
		expect(h.last().staleCameraIdentities.has('p-bob')).toBe(false);
		h.advance(2000);
		await h.bridge.statisticsPass();
		expect(h.last().staleCameraIdentities.has('p-bob')).toBe(true);
		cam.frames = 41;
		h.advance(2000);
		await h.bridge.statisticsPass();
		expect(h.last().staleCameraIdentities.has('p-bob')).toBe(false);
		const states = h.calls.filter((c) => c.command === 'record_video_stream_state').map((c) => [c.args.state, c.args.source]);
		expect(states).toEqual([
			['stalled', 'gallery-bridge-freeze-watchdog'],
			['active', 'gallery-bridge-freeze-watchdog']
		]);
		// The flat first window (at 16 s) decoded nothing; the second (at 32 s) one frame in 16 s.
		const health = h.calls.filter((c) => c.command === 'record_camera_receive_health').map((c) => [c.args.cadence, c.args.stallCause]);
		expect(health).toEqual([
			['stalled', 'decode_zero'],
			['severe', 'not_applicable']
		]);
		const intervals = h.calls.filter((c) => c.command === 'record_camera_receiver_interval').map((c) => c.args.interval as Record<string, unknown>);
		expect(intervals.map((i) => [i.intervalSequence, i.streamState, i.decodedWidth])).toEqual([
			[1, 'stalled', 640],
			[2, 'active', 640]
		]);
	});

	it('reports a paused camera once, not on every reconcile', async () => {
		const room = new FakeRoom();
		const cam = publication('tavix-camera-p-bob', 'TR_bob');
		room.remoteParticipants.set('p-bob', participant('p-bob', cam));
		const h = harness({ rooms: [room] });
		await h.bridge.start();
		room.fire('trackSubscribed', cam.track, cam, room.remoteParticipants.get('p-bob'));
		cam.track!.streamState = 'PAUSED';
		for (let i = 0; i < 3; i++) room.fire('trackStreamStateChanged', cam, 'paused', room.remoteParticipants.get('p-bob'));
		expect(h.last().weakConnectionIdentities.has('p-bob')).toBe(true);
		cam.track!.streamState = 'active';
		room.fire('trackStreamStateChanged', cam, 'active', room.remoteParticipants.get('p-bob'));
		const states = h.calls.filter((c) => c.command === 'record_video_stream_state').map((c) => c.args.state);
		expect(states).toEqual(['paused', 'active']);
		expect(h.last().weakConnectionIdentities.size).toBe(0);
	});

	it('follows a rejected lifecycle record with exactly one lifecycle_failed record', async () => {
		const h = harness({ reject: (c) => c === 'record_camera_receiver_lifecycle' });
		await h.bridge.start();
		await flush();
		// Two rejected records, each followed by one failure record (itself rejected, and not followed).
		const records = h.calls.filter((c) => c.command === 'record_camera_receiver_lifecycle').map((c) => c.args.lifecycle as { phase: string; detail: string });
		expect(records.filter((r) => r.phase !== 'lifecycle_failed').map((r) => r.phase)).toEqual(['bridge_connecting', 'bridge_connected']);
		expect(records.filter((r) => r.phase === 'lifecycle_failed').map((r) => r.detail)).toEqual(['after=bridge_connecting', 'after=bridge_connected']);
	});

	it('leaves the bridge when it disconnects and forgets every camera and list', async () => {
		const room = new FakeRoom();
		const cam = publication('tavix-camera-p-bob', 'TR_bob');
		room.remoteParticipants.set('p-bob', participant('p-bob', cam, publication('tavix-window-p-bob-1', 'TR_w')));
		const h = harness({ rooms: [room] });
		await h.bridge.start();
		room.fire('trackSubscribed', cam.track, cam, room.remoteParticipants.get('p-bob'));
		room.fire('disconnected');
		expect(h.last().cameras).toEqual([]);
		expect(h.last().sharingIdentities.size).toBe(0);
		const disconnected = h.calls.find((c) => (c.args.lifecycle as { phase?: string })?.phase === 'bridge_disconnected');
		expect((disconnected?.args.lifecycle as { detail: string }).detail).toBe('cameras=1 failures=0');
	});
});

describe('gallery bookkeeping', () => {
	it('waits 2 s doubling to 60 s between restarts', () => {
		expect([0, 1, 2, 3, 4, 5, 6, 7].map(restartDelayMs)).toEqual([2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000]);
	});

	it('classifies the receive health and the stream state', () => {
		const cases: [string, { hasCounter: boolean; decodedFps: number; paused: boolean; stale: boolean }, unknown, unknown][] = [
			['no counter', { hasCounter: false, decodedFps: 0, paused: true, stale: true }, 'none', { streamState: 'paused', degraded: false, stallCause: 'stream_paused' }],
			[
				'paused',
				{ hasCounter: true, decodedFps: 30, paused: true, stale: true },
				{ cadence: 'stalled', decoderRender: 'not_applicable', stallCause: 'stream_paused' },
				{ streamState: 'paused', degraded: false, stallCause: 'stream_paused' }
			],
			[
				'stale',
				{ hasCounter: true, decodedFps: 30, paused: false, stale: true },
				{ cadence: 'stalled', decoderRender: 'decoder_degraded', stallCause: 'decode_stale' },
				{ streamState: 'stalled', degraded: false, stallCause: 'decode_stale' }
			],
			['24 fps', { hasCounter: true, decodedFps: 24, paused: false, stale: false }, 'healthy', { streamState: 'active', degraded: false, stallCause: 'not_applicable' }],
			[
				'23.9 fps',
				{ hasCounter: true, decodedFps: 23.9, paused: false, stale: false },
				{ cadence: 'reduced', decoderRender: 'decoder_degraded', stallCause: 'not_applicable' },
				{ streamState: 'active', degraded: true, stallCause: 'not_applicable' }
			],
			[
				'10 fps',
				{ hasCounter: true, decodedFps: 10, paused: false, stale: false },
				{ cadence: 'reduced', decoderRender: 'decoder_degraded', stallCause: 'not_applicable' },
				{ streamState: 'active', degraded: true, stallCause: 'not_applicable' }
			],
			[
				'0.5 fps',
				{ hasCounter: true, decodedFps: 0.5, paused: false, stale: false },
				{ cadence: 'severe', decoderRender: 'decoder_degraded', stallCause: 'not_applicable' },
				{ streamState: 'active', degraded: true, stallCause: 'not_applicable' }
			],
			[
				'0 fps',
				{ hasCounter: true, decodedFps: 0, paused: false, stale: false },
				{ cadence: 'stalled', decoderRender: 'decoder_degraded', stallCause: 'decode_zero' },
				{ streamState: 'stalled', degraded: false, stallCause: 'decode_zero' }
			]
		];
		for (const [label, input, health, state] of cases) {
			const found = classifyReceiveHealth(input);
			expect(found, label).toEqual(health);
			expect(streamStateOf(found, input.paused, input.stale), label).toEqual(state);
		}
	});

	it('normalises lifecycle reports', () => {
		const long = 'x'.repeat(100);
		const report = normaliseLifecycle({ phase: 'subscribed', participantIdentity: ' \u0001p-bob\u007f ', trackName: long, trackSid: '   ', detail: long }, 12.6);
		expect(report).toEqual({
			phase: 'subscribed',
			participantIdentity: 'p-bob',
			trackName: 'x'.repeat(64),
			trackSid: null,
			route: 'gallery-webview',
			detail: 'x'.repeat(96),
			bridgeAgeMs: 13
		});
		expect(normaliseLifecycle({ phase: 'exploded' }, NaN)).toMatchObject({ phase: 'unknown_phase', bridgeAgeMs: null, participantIdentity: null });
		expect(normaliseLifecycle({ phase: 'first_decode' }, -1).bridgeAgeMs).toBeNull();
	});

	it('closes an interval every 15 s and restarts on a new track or a counter reset', () => {
		const s = freshInterval();
		expect(advanceInterval(s, 'TR_a', 0, 0)).toBeNull();
		expect(advanceInterval(s, 'TR_a', 300, 14000)).toBeNull();
		expect(advanceInterval(s, 'TR_a', 450, 15000)).toEqual({ intervalSequence: 1, intervalMs: 15000, decodedFps: 30 });
		expect(advanceInterval(s, 'TR_a', 750, 31000)).toEqual({ intervalSequence: 2, intervalMs: 16000, decodedFps: 18.75 });
		// A reset counter starts over without a window.
		expect(advanceInterval(s, 'TR_a', 10, 47000)).toBeNull();
		expect(advanceInterval(s, 'TR_a', 160, 62000)?.intervalSequence).toBe(1);
		expect(advanceInterval(s, 'TR_b', 170, 80000)).toBeNull();
		// Without a counter the rate is 0.
		expect(advanceInterval(s, 'TR_b', null, 95000)?.decodedFps).toBe(0);
	});

	it('reads the inbound and path figures of a statistics report', () => {
		const report = (...entries: Record<string, unknown>[]) => new Map(entries.map((e) => [String(e.id), e]));
		const small = { id: 'in-s', type: 'inbound-rtp', kind: 'video', frameWidth: 320, frameHeight: 180, framesDecoded: 99 };
		const big = {
			id: 'in-b',
			type: 'inbound-rtp',
			kind: 'video',
			frameWidth: 640,
			frameHeight: 480,
			framesDecoded: 900,
			framesPerSecond: 29.5,
			packetsReceived: 990,
			packetsLost: 10,
			jitter: 0.004,
			jitterBufferDelay: 1.5,
			totalDecodeTime: 2.25,
			totalFreezesDuration: 0.5,
			decoderImplementation: 'libvpx'
		};
		const audio = { id: 'in-a', type: 'inbound-rtp', kind: 'audio', packetsReceived: 5000 };
		const local = { id: 'lc', type: 'local-candidate', protocol: 'udp', candidateType: 'relay', relayProtocol: 'tls' };
		const remote = { id: 'rc', type: 'remote-candidate', candidateType: 'host' };
		const other = { id: 'lc2', type: 'local-candidate', protocol: 'tcp', candidateType: 'host' };
		const selected = { id: 'cp1', type: 'candidate-pair', localCandidateId: 'lc', remoteCandidateId: 'rc', currentRoundTripTime: 0.012, availableIncomingBitrate: 2_500_000 };
		const nominated = { id: 'cp2', type: 'candidate-pair', localCandidateId: 'lc2', remoteCandidateId: 'rc', nominated: true };
		const first = { id: 'cp0', type: 'candidate-pair', localCandidateId: 'lc2', remoteCandidateId: 'rc' };

		const f = inboundFigures(
			report(small, audio, big, local, other, remote, first, nominated, selected, { id: 't', type: 'transport', selectedCandidatePairId: 'cp1', selectedCandidatePairChanges: 3 })
		);
		expect(f).toMatchObject({
			framesDecoded: 900,
			decodedWidth: 640,
			decodedHeight: 480,
			browserFps: 29.5,
			jitterMs: 4,
			jitterBufferDelayMs: 1500,
			totalDecodeTimeMs: 2250,
			totalFreezesDurationMs: 500,
			lossPct: 1,
			decoderImplementation: 'libvpx',
			pathProtocol: 'udp',
			pathLocalCandidateType: 'relay',
			pathRemoteCandidateType: 'host',
			pathRelayProtocol: 'tls',
			pathSelectedPairChanges: 3,
			pathRoundTripTimeMs: 12,
			pathAvailableIncomingKbps: 2500
		});
		// Without a transport's choice the nominated pair, else the first pair.
		expect(inboundFigures(report(big, local, other, remote, first, nominated)).pathProtocol).toBe('tcp');
		expect(inboundFigures(report(big, local, other, remote, { ...selected, id: 'cp9' }, first)).pathProtocol).toBe('udp');
		// No packets: no loss figure; no video entry: every figure missing.
		expect(inboundFigures(report({ ...big, packetsReceived: 0, packetsLost: 0 })).lossPct).toBeNull();
		const none = inboundFigures(report(audio));
		expect(Object.values(none).every((v) => v === null)).toBe(true);
	});
});

// ---- the local camera --------------------------------------------------------------------

function camera(opts: { inShell?: boolean; phase?: MeetingPhase; permission?: string; start?: (n: number) => unknown; previewFails?: boolean; publishState?: unknown } = {}) {
	let phase: MeetingPhase = opts.phase ?? 'connected';
	const calls: string[] = [];
	const notices: string[] = [];
	let starts = 0;
	const stopped: string[] = [];
	const stream = { getTracks: () => [{ stop: () => stopped.push('track') }] } as unknown as MediaStream;
	const cam = new LocalCamera({
		inShell: opts.inShell ?? true,
		invoke: async <T>(command: string) => {
			calls.push(command);
			if (command === 'check_camera') return (opts.permission ?? 'authorized') as T;
			if (command === 'camera_publish_state') return (opts.publishState ?? null) as T;
			if (command === 'start_camera_publish_command') {
				const r = opts.start ? await opts.start(++starts) : { published: true };
				if (r instanceof Error) throw r;
				return r as T;
			}
			return null as T;
		},
		meetingPhase: () => phase,
		preview: {
			open: async () => {
				if (opts.previewFails) throw Object.assign(new Error('busy'), { name: 'NotReadableError' });
				return stream;
			},
			close: () => stopped.push('pump')
		},
		notices: { show: (m) => notices.push(`show ${m}`), showSticky: (m) => notices.push(`sticky ${m}`), hide: () => notices.push('hide') },
		changed: () => undefined,
		log: { warn: () => undefined, error: () => undefined }
	});
	return { cam, calls, notices, stopped, setPhase: (p: MeetingPhase) => (phase = p) };
}

describe('local camera', () => {
	it('defers a publish refused as not in room while the meeting connects, and publishes once connected', async () => {
		const c = camera({ phase: 'connecting', start: (n) => (n === 1 ? new Error(' not in room ') : { published: true }) });
		await c.cam.turnOn();
		expect(c.cam.deferred).toBe(true);
		expect(c.notices.some((n) => n.startsWith('sticky'))).toBe(false);
		c.setPhase('connected');
		c.cam.meetingConnected();
		await flush();
		expect(c.calls.filter((x) => x === 'start_camera_publish_command')).toHaveLength(2);
		expect(c.cam.deferred).toBe(false);
		expect(c.cam.cameraOn).toBe(true);
	});

	it('fails a not-in-room publish in a meeting connected throughout, and tries again when it next connects', async () => {
		const c = camera({ phase: 'connected', start: (n) => (n === 1 ? new Error('not in room') : { published: true }) });
		await c.cam.turnOn();
		expect(c.notices).toContain(`sticky ${CameraTexts.publishFailed}`);
		expect(c.cam.deferred).toBe(true);
		c.cam.meetingConnected();
		await flush();
		expect(c.calls.filter((x) => x === 'start_camera_publish_command')).toHaveLength(2);
	});

	it('answers each outcome of turning on with its notice', async () => {
		const cases: [string, Parameters<typeof camera>[0], string][] = [
			['still connecting for others', { start: () => ({ published: false }) }, `show ${CameraTexts.stillConnecting}`],
			['another error', { start: () => new Error('capture failed') }, `sticky ${CameraTexts.publishFailed}`],
			['permission off', { permission: 'denied' }, `show ${CameraTexts.accessOff}`],
			['preview unavailable in the shell', { previewFails: true }, `show ${CameraTexts.previewUnavailable}`],
			['browser camera busy', { previewFails: true, inShell: false }, `show ${CameraTexts.inUse}`]
		];
		for (const [label, opts, notice] of cases) {
			const c = camera(opts);
			await c.cam.turnOn();
			expect(c.notices, label).toContain(notice);
		}
		const denied = camera({ permission: 'restricted' });
		await denied.cam.turnOn();
		expect(denied.calls).toEqual(['check_camera', 'open_privacy_settings']);
	});

	it('ignores the answer of a publish cancelled by turning off', async () => {
		let release: (v: unknown) => void = () => undefined;
		const c = camera({ start: () => new Promise((r) => (release = r)) });
		const on = c.cam.turnOn();
		await flush();
		await c.cam.turnOff();
		release({ published: true });
		await on;
		expect(c.cam.cameraOn).toBe(false);
	});

	it('follows the core: publishing acquires the preview; a stop with an error drops it with the sticky notice', async () => {
		const c = camera();
		c.cam.onPublishState({ publishing: true, error: null });
		await flush();
		expect([c.cam.cameraOn, c.cam.preview !== null]).toEqual([true, true]);
		c.cam.onPublishState({ publishing: false, error: 'camera capture stopped' });
		expect([c.cam.cameraOn, c.cam.preview]).toEqual([false, null]);
		expect(c.stopped).toEqual(['track', 'pump']);
		expect(c.notices[c.notices.length - 1]).toBe(`sticky ${CameraTexts.publishLost}`);
		const quiet = camera();
		quiet.cam.onPublishState({ publishing: false, error: null });
		expect(quiet.notices.some((n) => n.startsWith('sticky'))).toBe(false);
	});

	it('after the mount follows what the core already does: publishing or only intended', async () => {
		const cases: [string, unknown, boolean][] = [
			['publishing', { publishing: true, intended: true }, true],
			['intended, still starting', { publishing: false, intended: true }, true],
			['neither', { publishing: false, intended: false }, false]
		];
		for (const [label, state, on] of cases) {
			const c = camera({ publishState: state });
			await c.cam.reconcile();
			expect([c.cam.cameraOn, c.cam.preview !== null], label).toEqual([on, on]);
			expect(c.calls.includes('start_camera_publish_command'), label).toBe(false);
		}
	});

	it('asks the browser for 720p30 and gives up after 10 s, stopping a stream that comes later', async () => {
		vi.useFakeTimers();
		try {
			const asked: unknown[] = [];
			let answer: (s: MediaStream) => void = () => undefined;
			const stopped: string[] = [];
			const late = { getTracks: () => [{ stop: () => stopped.push('late') }] } as unknown as MediaStream;
			const media = {
				getUserMedia: (c: unknown) => {
					asked.push(c);
					return new Promise<MediaStream>((r) => (answer = r));
				}
			};
			const opening = openBrowserCamera(media as Pick<MediaDevices, 'getUserMedia'>);
			const outcome = opening.then(
				() => 'opened',
				(e) => browserCameraErrorText(e)
			);
			expect(asked).toEqual([{ video: { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } }, audio: false }]);
			await vi.advanceTimersByTimeAsync(9999);
			await vi.advanceTimersByTimeAsync(1);
			expect(await outcome).toBe(CameraTexts.timedOut);
			answer(late);
			await flush();
			expect(stopped).toEqual(['late']);

			// In time: the stream is the preview.
			const quick = { getTracks: () => [] } as unknown as MediaStream;
			const ok = openBrowserCamera({ getUserMedia: async () => quick });
			expect(await ok).toBe(quick);
		} finally {
			vi.useRealTimers();
		}
	});

	it('names browser camera errors', () => {
		const names: [string, string][] = [
			['NotAllowedError', CameraTexts.denied],
			['NotFoundError', CameraTexts.notFound],
			['OverconstrainedError', CameraTexts.notFound],
			['NotReadableError', CameraTexts.inUse],
			['TimeoutError', CameraTexts.timedOut],
			['AbortError', 'Camera unavailable (AbortError)']
		];
		for (const [name, text] of names) expect(browserCameraErrorText({ name })).toBe(text);
	});
});

describe('self-view frames', () => {
	const frame = (width: number, height: number, timestamp: bigint, extra = 0) => {
		const bytes = new ArrayBuffer(16 + width * height * 1.5 + extra);
		const view = new DataView(bytes);
		view.setUint32(0, width, true);
		view.setUint32(4, height, true);
		view.setBigUint64(8, timestamp, true);
		return bytes;
	};

	it('reads a packed frame and refuses empty, truncated and odd-sided ones', () => {
		const f = frame(640, 480, 1_700_000_000_123_456n);
		expect(f.byteLength).toBe(460816);
		const parsed = parseSelfViewFrame(f);
		expect(parsed).toMatchObject({ width: 640, height: 480, timestamp: 1_700_000_000_123_456 });
		expect(parsed?.nv12.byteOffset).toBe(16);
		expect(parsed?.nv12.byteLength).toBe(460800);
		expect(parseSelfViewFrame(new ArrayBuffer(0))).toBeNull();
		expect(parseSelfViewFrame(f.slice(0, 460815))).toBeNull();
		expect(parseSelfViewFrame(frame(639, 480, 1n, 1000))).toBeNull();
		expect(parseSelfViewFrame(frame(0, 0, 1n))).toBeNull();
	});
});

describe('self-view pump', () => {
	afterEach(() => vi.unstubAllGlobals());

	class FakeVideoFrame {
		static made: FakeVideoFrame[] = [];
		closed = false;
		constructor(
			readonly data: Uint8Array,
			readonly init: Record<string, unknown>
		) {
			FakeVideoFrame.made.push(this);
		}
		close() {
			this.closed = true;
		}
	}

	function pump(options: { noContext?: boolean } = {}) {
		FakeVideoFrame.made = [];
		vi.stubGlobal('VideoFrame', FakeVideoFrame);
		const drawnFrames: unknown[] = [];
		const streams: { fps: number; stopped: number }[] = [];
		const canvases: { width: number; height: number }[] = [];
		const document = {
			createElement: () => {
				const canvas = {
					width: 300,
					height: 150,
					getContext: () => (options.noContext ? null : { drawImage: (f: unknown) => drawnFrames.push(f) }),
					captureStream: (fps: number) => {
						const stream = { fps, stopped: 0, getTracks: () => [{ stop: () => stream.stopped++ }] };
						streams.push(stream);
						return stream;
					}
				};
				canvases.push(canvas);
				return canvas;
			}
		} as unknown as Document;
		const frames = new Map<number, () => void>();
		let nextFrame = 1;
		const pulls: { resolve(b: ArrayBuffer): void; reject(e: unknown): void }[] = [];
		const warnings: string[] = [];
		const view = new NativeSelfView({
			pull: () => new Promise<ArrayBuffer>((resolve, reject) => pulls.push({ resolve, reject })),
			document,
			requestFrame: (run) => {
				frames.set(nextFrame, run);
				return nextFrame++;
			},
			cancelFrame: (id) => frames.delete(id),
			log: { warn: (m: string) => warnings.push(m) }
		});
		/** One display refresh: runs the animation-frame callbacks due now. */
		const refresh = async () => {
			const due = [...frames.entries()];
			frames.clear();
			for (const [, run] of due) run();
			await flush();
		};
		return { view, drawnFrames, streams, canvases, frames, pulls, warnings, refresh };
	}

	const packed = (width: number, height: number, timestamp: number) => {
		const bytes = new ArrayBuffer(16 + width * height * 1.5);
		const v = new DataView(bytes);
		v.setUint32(0, width, true);
		v.setUint32(4, height, true);
		v.setBigUint64(8, BigInt(timestamp), true);
		return bytes;
	};

	it('keeps one pull in flight and draws each new time stamp once, at its size', async () => {
		const p = pump();
		const stream = p.view.start() as unknown as { fps: number };
		expect(stream.fps).toBe(60);
		expect(p.canvases[0]).toMatchObject({ width: 640, height: 360 });

		await p.refresh();
		await p.refresh();
		await p.refresh();
		expect(p.pulls).toHaveLength(1);
		p.pulls[0].resolve(packed(320, 240, 1000));
		await flush();
		expect(p.view.drawn).toBe(1);
		expect(p.canvases[0]).toMatchObject({ width: 320, height: 240 });
		const made = FakeVideoFrame.made[0];
		expect(made.init).toEqual({
			format: 'NV12',
			codedWidth: 320,
			codedHeight: 240,
			timestamp: 1000,
			layout: [
				{ offset: 0, stride: 320 },
				{ offset: 76800, stride: 320 }
			]
		});
		expect([made.data.byteOffset, made.data.byteLength, made.closed]).toEqual([16, 115200, true]);

		// The same time stamp again, then an empty reply: nothing new drawn.
		await p.refresh();
		p.pulls[1].resolve(packed(320, 240, 1000));
		await flush();
		await p.refresh();
		p.pulls[2].resolve(new ArrayBuffer(0));
		await flush();
		expect([p.view.drawn, FakeVideoFrame.made.length]).toEqual([1, 1]);

		// A failed pull is logged and the pump goes on.
		await p.refresh();
		p.pulls[3].reject(new Error('bridge gone'));
		await flush();
		expect(p.warnings).toEqual(['native self-view: frame pull failed']);
		await p.refresh();
		p.pulls[4].resolve(packed(640, 480, 2000));
		await flush();
		expect(p.view.drawn).toBe(2);
		expect(p.canvases[0]).toMatchObject({ width: 640, height: 480 });

		// Stopping cancels the next animation frame and ends the preview's tracks; a late reply draws nothing.
		await p.refresh();
		p.view.stop();
		expect([p.frames.size, p.streams[0].stopped, p.view.active]).toEqual([0, 1, false]);
		p.pulls[5].resolve(packed(640, 480, 3000));
		await flush();
		expect(p.view.drawn).toBe(2);
	});

	it('stops a running pump when started again, and fails without a 2d context', () => {
		const p = pump();
		p.view.start();
		p.view.start();
		expect(p.streams.map((s) => s.stopped)).toEqual([1, 0]);
		expect(p.frames.size).toBe(1);
		expect(() => pump({ noContext: true }).view.start()).toThrow('2d canvas context unavailable');
	});
});

describe('presented-frame probes', () => {
	it('counts gaps of 100 and 250 ms, the largest and the excess, the running gap included', () => {
		const c = new FrameCounter();
		for (const t of [0, 33, 66, 200, 500, 533]) c.frame(t);
		expect(c.counts).toMatchObject({ probeStarts: 1, presentedFrames: 6, gapCount100Ms: 2, gapCount250Ms: 1, maxGapMs: 300, excessGapMs: 234 });
		const shot = c.snapshot(700, true);
		expect(shot).toMatchObject({ maxGapMs: 300, excessGapMs: 301, currentGapMs: 167 });
		expect(c.snapshot(900, false).currentGapMs).toBeNull();
		// A reset leaves no gap across it.
		c.resetTiming();
		c.frame(5000);
		expect(c.counts.gapCount100Ms).toBe(2);
	});

	it('measures the presented rate over windows of at least a second', () => {
		const c = new FrameCounter();
		for (let i = 0; i <= 45; i++) c.frame(i * (1000 / 30));
		expect(c.lastFps).toBeCloseTo(30, 5);
		// The running window holds 15 frames: its own rate.
		expect(c.snapshot(1500, true).presentedFps).toBeCloseTo(30, 5);
	});

	class FakeVideo extends EventTarget {
		paused = false;
		readyState = 0;
		private next: ((now: number) => void) | null = null;
		requestVideoFrameCallback(run: (now: number) => void) {
			this.next = run;
			return 1;
		}
		cancelVideoFrameCallback() {
			this.next = null;
		}
		present(now: number) {
			const run = this.next;
			this.next = null;
			run?.(now);
		}
	}

	it('carries counts to the next probe of the same identity, skips paused frames, and forgets on a disconnection', () => {
		let now = 0;
		const probes = new PresentedFrames(() => now, null);
		const first = new FakeVideo();
		let ready = 0;
		probes.start('p-bob', first as unknown as HTMLVideoElement, () => ready++);
		for (const t of [10, 43, 76]) first.present(t);
		expect(ready).toBe(1);
		first.paused = true;
		first.present(500);
		expect(probes.snapshot('p-bob')?.presentedFrames).toBe(3);

		const second = new FakeVideo();
		second.readyState = 2;
		probes.start('p-bob', second as unknown as HTMLVideoElement, () => ready++);
		expect(ready).toBe(2);
		second.present(1000);
		now = 1000;
		expect(probes.snapshot('p-bob')).toMatchObject({ probeStarts: 2, presentedFrames: 4, gapCount100Ms: 0, rvfcAvailable: true, observing: true, readyState: 2 });
		// The old element's frames no longer count.
		first.paused = false;
		first.present(1100);
		expect(probes.snapshot('p-bob')?.presentedFrames).toBe(4);

		probes.forgetAll();
		expect(probes.snapshot('p-bob')).toBeNull();
		probes.start('p-bob', new FakeVideo() as unknown as HTMLVideoElement);
		expect(probes.snapshot('p-bob')).toMatchObject({ probeStarts: 1, presentedFrames: 0 });
	});
});
