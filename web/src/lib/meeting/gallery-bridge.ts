// The gallery bridge: a hidden, subscribe-only connection of the meeting page
// to the media server, under an identity the core minted. It subscribes to
// every remote camera, hands the page one stream per participant, reports who
// shares windows, whose camera is paused or stale and who speaks, and sends
// the receive side's lifecycle, intervals and stream states to the core.
// The page's controller starts it when the meeting is connected; at most one
// bridge is current (the generation decides), and a lost bridge restarts
// with growing waits until it gives up.
import { CommandNames, type ProvidedCommand, type UnprovidedCommand } from '../bridge/names';
import { cameraWindowId } from '../protocol/tracks';
import {
	GALLERY_ROUTE,
	INTERVAL_MS,
	RECONCILE_EVERY_MS,
	RESTART_LIMIT,
	STATS_EVERY_MS,
	advanceInterval,
	classifyReceiveHealth,
	freshInterval,
	freshProgress,
	inboundFigures,
	normaliseLifecycle,
	observeProgress,
	restartDelayMs,
	streamStateOf,
	type InboundFigures,
	type IntervalState,
	type LifecycleInput,
	type ProgressState
} from './gallery-health';
import { presentedFrames, type PresentationSnapshot } from './presented-frames';
import type { RemoteCamera } from './tiles';
import { realTimers, type Timers } from './tiles';

// ---- what the bridge needs of the web client -------------------------------------------

export interface BridgeTrack {
	streamState?: string;
	mediaStreamTrack: MediaStreamTrack;
	getRTCStatsReport?(): Promise<{ forEach(run: (entry: Record<string, unknown>) => void): void } | undefined>;
}
export interface BridgePublication {
	kind: string;
	trackName: string;
	trackSid: string;
	track?: BridgeTrack;
	setSubscribed(subscribed: boolean): void;
	setVideoQuality(quality: 'high'): void;
}
export interface BridgeParticipant {
	identity: string;
	name?: string;
	isMicrophoneEnabled?: boolean;
	audioLevel?: number;
	isSpeaking?: boolean;
	trackPublications: Map<string, BridgePublication>;
}
export type BridgeRoomEvent =
	| 'trackPublished'
	| 'trackSubscribed'
	| 'trackUnsubscribed'
	| 'trackUnpublished'
	| 'trackStreamStateChanged'
	| 'activeSpeakersChanged'
	| 'participantDisconnected'
	| 'disconnected';
export interface BridgeRoom {
	remoteParticipants: Map<string, BridgeParticipant>;
	activeSpeakers: BridgeParticipant[];
	connect(url: string, token: string): Promise<void>;
	disconnect(): Promise<void>;
	/** Handlers get the web client's arguments: (publication, participant), (track, publication, participant), … */
	on(event: BridgeRoomEvent, handler: (...args: never[]) => void): void;
}

export interface GalleryReport {
	cameras: RemoteCamera[];
	activeSpeakers: { identity: string; name: string; audioLevel: number; isSpeaking: boolean }[];
	sharingIdentities: Set<string>;
	windowShareCounts: Map<string, number>;
	weakConnectionIdentities: Set<string>;
	staleCameraIdentities: Set<string>;
}

export interface GalleryBridgeDeps {
	/** The bridge's configuration, or null when there is none. */
	config(): Promise<{ url: string; token: string } | null>;
	createRoom(): BridgeRoom | Promise<BridgeRoom>;
	/** Fire-and-forget calls to the core; a rejection is the call's answer. */
	invoke(command: ProvidedCommand, args: Record<string, unknown>): Promise<unknown>;
	/** The same, for a report this core does not take: its rejection is expected. */
	invokeUnprovided(command: UnprovidedCommand, args: Record<string, unknown>): Promise<unknown>;
	meetingConnected(): boolean;
	pageAlive(): boolean;
	report(report: GalleryReport): void;
	/** Every stop, restarts included: the active-speaker tracker starts over. */
	resetSpeakers?(): void;
	localIdentity(): string;
	makeStream?(track: MediaStreamTrack): unknown;
	/** The tiles' presented-frame probes (the page's own by default). */
	presentation?: { snapshot(identity: string): PresentationSnapshot | null; forgetAll(): void };
	timers?: Timers;
	now?: () => number;
	interval?: (run: () => void, ms: number) => unknown;
	clearInterval?: (id: unknown) => void;
	log?: Pick<Console, 'warn' | 'info' | 'debug'>;
}

export const CAMERA_PREFIX = 'tavix-camera-';
export const WINDOW_PREFIX = 'tavix-window-';

interface CameraSlot {
	identity: string;
	publication: BridgePublication;
	track: BridgeTrack;
	trackName: string;
	trackSid: string;
	firstDecode: boolean;
	progress: ProgressState;
	interval: IntervalState;
	stale: boolean;
}

const fixed = (v: number | null, digits = 1) => (v === null ? 'unknown' : v.toFixed(digits));
const plain = (v: number | string | null) => (v === null ? 'unknown' : String(v));

export class GalleryBridge {
	private room: BridgeRoom | null = null;
	private generation = 0;
	private restarts = 0;
	private stopRequested = false;
	private restartTimer: unknown = null;
	private createdAt = 0;
	private lifecycleFailures = 0;
	private timersRunning: unknown[] = [];
	private readonly cameras = new Map<string, RemoteCamera>();
	private readonly slots = new Map<string, CameraSlot>();
	private readonly shares = new Map<string, Set<string>>();
	private readonly paused = new Map<string, boolean>();
	private readonly weak = new Set<string>();
	private readonly stale = new Set<string>();
	private speakers: GalleryReport['activeSpeakers'] = [];
	private readonly timers: Timers;
	private readonly now: () => number;
	private readonly log: Pick<Console, 'warn' | 'info' | 'debug'>;
	private readonly presentation: NonNullable<GalleryBridgeDeps['presentation']>;

	constructor(private readonly deps: GalleryBridgeDeps) {
		this.presentation = deps.presentation ?? presentedFrames;
		this.timers = deps.timers ?? realTimers;
		this.now = deps.now ?? (() => Date.now());
		this.log = deps.log ?? console;
	}

	get restartCount(): number {
		return this.restarts;
	}
	get connected(): boolean {
		return this.room !== null;
	}

	// ---- start, stop, restart ------------------------------------------------------------

	async start(): Promise<void> {
		const generation = this.generation;
		const restart = this.restarts > 0;
		let config: { url: string; token: string } | null;
		try {
			config = await this.deps.config();
		} catch (error) {
			this.log.warn('gallery bridge unavailable', error);
			if (restart && this.deps.meetingConnected()) this.restart();
			return;
		}
		if (!config || generation !== this.generation || !this.deps.pageAlive()) return;
		this.stopRequested = false;
		let room: BridgeRoom | null = null;
		try {
			room = await this.deps.createRoom();
			await this.connect(room, config, generation);
		} catch (error) {
			this.log.warn('gallery bridge unavailable', error);
			if (generation === this.generation) this.clearTimers();
			room?.disconnect().catch(() => undefined);
			if (restart && generation === this.generation && this.deps.meetingConnected()) this.restart();
			return;
		}
		if (generation !== this.generation || !this.deps.pageAlive()) {
			room.disconnect().catch(() => undefined);
			return;
		}
		this.restarts = 0;
	}

	/** Bumps the generation, forgets every camera and list, and disconnects. */
	stop(): void {
		this.generation++;
		this.stopRequested = true;
		this.clearTimers();
		const room = this.room;
		this.room = null;
		this.forgetAll(true);
		this.deps.resetSpeakers?.();
		this.presentation.forgetAll();
		room?.disconnect().catch(() => undefined);
	}

	cancelRestart(): void {
		if (this.restartTimer !== null) this.timers.clearTimeout(this.restartTimer);
		this.restartTimer = null;
	}

	resetRestarts(): void {
		this.restarts = 0;
	}

	restart(): void {
		this.stop();
		this.cancelRestart();
		if (this.restarts >= RESTART_LIMIT) {
			this.log.warn('gallery bridge: giving up after repeated restarts');
			return;
		}
		const wait = restartDelayMs(this.restarts);
		this.restartTimer = this.timers.setTimeout(() => {
			this.restartTimer = null;
			this.restarts++;
			if (this.deps.pageAlive() && this.deps.meetingConnected()) void this.start();
		}, wait);
	}

	// ---- connecting ---------------------------------------------------------------------

	private async connect(room: BridgeRoom, config: { url: string; token: string }, generation: number): Promise<void> {
		this.createdAt = this.now();
		this.lifecycle({ phase: 'bridge_connecting' });
		this.log.info('gallery bridge: connecting hidden receiver');
		this.listen(room, generation);
		await room.connect(config.url, config.token);
		if (generation !== this.generation) return;
		this.room = room;
		const n = room.remoteParticipants.size;
		this.lifecycle({ phase: 'bridge_connected', detail: `remote_participants=${n}` });
		this.log.info(`gallery bridge: connected hidden receiver remote_participants=${n}`);
		const every = this.deps.interval ?? ((run: () => void, ms: number) => setInterval(run, ms));
		this.timersRunning.push(
			every(() => this.reconcileStreamStates(), RECONCILE_EVERY_MS),
			every(() => void this.statisticsPass(), STATS_EVERY_MS)
		);
		for (const participant of room.remoteParticipants.values()) {
			for (const publication of participant.trackPublications.values()) {
				this.requestCamera(publication, participant);
				if (this.isWindowShare(publication)) this.shareSet(participant.identity).add(publication.trackSid || publication.trackName);
			}
		}
		this.takeSpeakers(room.activeSpeakers);
		this.reconcileStreamStates();
		this.sendReport();
	}

	private clearTimers(): void {
		const clear = this.deps.clearInterval ?? ((id: unknown) => clearInterval(id as ReturnType<typeof setInterval>));
		for (const id of this.timersRunning.splice(0)) clear(id);
	}

	private ageMs(): number {
		return this.now() - this.createdAt;
	}

	isCamera(publication: BridgePublication, participant: BridgeParticipant): boolean {
		return publication.kind === 'video' && publication.trackName.startsWith(CAMERA_PREFIX) && participant.identity !== this.deps.localIdentity();
	}

	private isWindowShare(publication: BridgePublication): boolean {
		return publication.kind === 'video' && publication.trackName.startsWith(WINDOW_PREFIX);
	}

	private shareSet(identity: string): Set<string> {
		let set = this.shares.get(identity);
		if (!set) this.shares.set(identity, (set = new Set()));
		return set;
	}

	private requestCamera(publication: BridgePublication, participant: BridgeParticipant): void {
		if (!this.isCamera(publication, participant)) return;
		publication.setVideoQuality('high');
		this.lifecycle({ phase: 'subscribe_requested', participantIdentity: participant.identity, trackName: publication.trackName, trackSid: publication.trackSid });
		this.log.info(`gallery bridge: camera subscription requested for '${participant.identity}' track='${publication.trackName}' bridge_age_ms=${Math.round(this.ageMs())}`);
		publication.setSubscribed(true);
	}

	// ---- room events --------------------------------------------------------------------

	private listen(room: BridgeRoom, generation: number): void {
		const on = <A extends unknown[]>(event: BridgeRoomEvent, run: (...args: A) => void) =>
			room.on(event, ((...args: A) => {
				if (generation === this.generation) run(...args);
			}) as unknown as (...args: never[]) => void);
		on('trackPublished', (publication: BridgePublication, participant: BridgeParticipant) => {
			this.requestCamera(publication, participant);
			if (this.isWindowShare(publication)) {
				this.shareSet(participant.identity).add(publication.trackSid || publication.trackName);
				this.sendReport();
			}
		});
		on('trackSubscribed', (track: BridgeTrack, publication: BridgePublication, participant: BridgeParticipant) => {
			if (!this.isCamera(publication, participant)) return;
			publication.setVideoQuality('high');
			this.lifecycle({ phase: 'subscribed', participantIdentity: participant.identity, trackName: publication.trackName, trackSid: publication.trackSid });
			this.log.info(`gallery bridge: camera subscribed for '${participant.identity}' track='${publication.trackName}' bridge_age_ms=${Math.round(this.ageMs())}`);
			this.applyStreamState(publication, participant.identity, false);
			const make = this.deps.makeStream ?? ((t: MediaStreamTrack) => new MediaStream([t]));
			this.cameras.set(participant.identity, {
				identity: participant.identity,
				name: participant.name || participant.identity,
				drawWindowId: cameraWindowId(publication.trackName),
				stream: make(track.mediaStreamTrack)
			});
			this.slots.set(participant.identity, {
				identity: participant.identity,
				publication,
				track,
				trackName: publication.trackName,
				trackSid: publication.trackSid,
				firstDecode: false,
				progress: freshProgress(this.now()),
				interval: freshInterval(),
				stale: false
			});
			this.stale.delete(participant.identity);
			this.sendReport();
		});
		on('trackUnsubscribed', (_track: BridgeTrack, publication: BridgePublication, participant: BridgeParticipant) => {
			if (this.isCamera(publication, participant)) this.dropCamera(publication, participant.identity, 'track_unsubscribed');
		});
		on('trackUnpublished', (publication: BridgePublication, participant: BridgeParticipant) => {
			if (this.isCamera(publication, participant)) this.dropCamera(publication, participant.identity, 'track_unpublished');
			else if (this.isWindowShare(publication)) {
				this.shares.get(participant.identity)?.delete(publication.trackSid || publication.trackName);
				if (this.shares.get(participant.identity)?.size === 0) this.shares.delete(participant.identity);
				this.sendReport();
			}
		});
		on('trackStreamStateChanged', (publication: BridgePublication, _state: string, participant: BridgeParticipant) => {
			if (this.isCamera(publication, participant)) this.applyStreamState(publication, participant.identity, true);
		});
		on('activeSpeakersChanged', (speakers: BridgeParticipant[]) => {
			this.takeSpeakers(speakers);
			this.sendReport();
		});
		on('participantDisconnected', (participant: BridgeParticipant) => {
			const id = participant.identity;
			this.cameras.delete(id);
			this.slots.delete(id);
			this.shares.delete(id);
			this.weak.delete(id);
			this.stale.delete(id);
			for (const key of [...this.paused.keys()]) if (key.startsWith(`${id}\u0000`)) this.paused.delete(key);
			this.speakers = this.speakers.filter((s) => s.identity !== id);
			this.sendReport();
		});
		on('disconnected', () => {
			// The web client also reports a connect that failed as a
			// disconnection; that bridge was never retained, and its start's own
			// failure path decides (a failed first start is not retried).
			if (this.room !== room) return;
			this.lifecycle({ phase: 'bridge_disconnected', detail: `cameras=${this.cameras.size} failures=${this.lifecycleFailures}` });
			this.clearTimers();
			this.room = null;
			this.forgetAll(false);
			this.presentation.forgetAll();
			if (!this.stopRequested && this.deps.meetingConnected()) this.restart();
		});
	}

	private dropCamera(publication: BridgePublication, identity: string, detail: string): void {
		this.lifecycle({ phase: 'unsubscribed', participantIdentity: identity, trackName: publication.trackName, trackSid: publication.trackSid, detail });
		this.paused.delete(this.pauseKey(identity, publication));
		// The last subscribed camera of a participant is the one shown; an
		// older one going away leaves it in place.
		const slot = this.slots.get(identity);
		const shown = !slot || slot.publication === publication || (slot.trackSid !== '' && slot.trackSid === publication.trackSid);
		if (shown) {
			this.cameras.delete(identity);
			this.slots.delete(identity);
			this.weak.delete(identity);
		}
		this.sendReport();
	}

	private forgetAll(quiet: boolean): void {
		const hadSomething = this.cameras.size + this.shares.size + this.weak.size + this.stale.size + this.speakers.length > 0;
		this.cameras.clear();
		this.slots.clear();
		this.shares.clear();
		this.paused.clear();
		this.weak.clear();
		this.stale.clear();
		this.speakers = [];
		if (hadSomething || quiet) this.sendReport();
	}

	private takeSpeakers(speakers: readonly BridgeParticipant[]): void {
		this.speakers = speakers
			.filter((s) => s.isMicrophoneEnabled !== false)
			.map((s) => ({ identity: s.identity, name: s.name || s.identity, audioLevel: s.audioLevel ?? 0, isSpeaking: s.isSpeaking === true }));
	}

	// ---- stream states ------------------------------------------------------------------

	private pauseKey(identity: string, publication: BridgePublication): string {
		return `${identity}\u0000${publication.trackSid || publication.trackName}`;
	}

	private applyStreamState(publication: BridgePublication, identity: string, report: boolean): boolean {
		const isPaused = (publication.track?.streamState ?? '').toLowerCase() === 'paused';
		const key = this.pauseKey(identity, publication);
		if ((this.paused.get(key) ?? false) === isPaused) return false;
		this.paused.set(key, isPaused);
		if (isPaused) this.weak.add(identity);
		else this.weak.delete(identity);
		this.fire(CommandNames.recordVideoStreamState, {
			participantIdentity: identity,
			trackName: publication.trackName,
			state: isPaused ? 'paused' : 'active',
			source: 'livekit-js-stream-state'
		});
		if (report) this.sendReport();
		return true;
	}

	private reconcileStreamStates(): void {
		let changed = false;
		for (const slot of this.slots.values()) changed = this.applyStreamState(slot.publication, slot.identity, false) || changed;
		if (changed) this.sendReport();
	}

	// ---- statistics ---------------------------------------------------------------------

	async statisticsPass(): Promise<void> {
		const generation = this.generation;
		let staleChanged = false;
		for (const slot of [...this.slots.values()]) {
			let figures: InboundFigures | null = null;
			try {
				const report = await slot.track.getRTCStatsReport?.();
				if (report) figures = inboundFigures(report);
			} catch {
				figures = null;
			}
			if (generation !== this.generation || this.slots.get(slot.identity) !== slot) continue;
			const now = this.now();
			const decoded = figures?.framesDecoded ?? null;
			const stale = observeProgress(slot.progress, decoded, now);
			if (!slot.firstDecode && decoded !== null && decoded > 0) {
				slot.firstDecode = true;
				this.lifecycle({ phase: 'first_decode', participantIdentity: slot.identity, trackName: slot.trackName, trackSid: slot.trackSid, detail: `frames_decoded=${decoded}` });
				this.log.info(`gallery bridge: first camera decode for '${slot.identity}' frames_decoded=${decoded} bridge_age_ms=${Math.round(this.ageMs())}`);
			}
			const window = advanceInterval(slot.interval, slot.trackSid, decoded, now);
			if (window) this.sendInterval(slot, figures, window.intervalSequence, window.intervalMs, window.decodedFps, stale, now);
			if (stale !== slot.stale) {
				slot.stale = stale;
				staleChanged = true;
				if (stale) {
					this.stale.add(slot.identity);
					this.log.warn(`gallery bridge: camera tile stale (no decode progress) for '${slot.identity}'`);
				} else this.stale.delete(slot.identity);
				this.fire(CommandNames.recordVideoStreamState, {
					participantIdentity: slot.identity,
					trackName: slot.trackName,
					state: stale ? 'stalled' : 'active',
					source: 'gallery-bridge-freeze-watchdog'
				});
			}
		}
		if (staleChanged && generation === this.generation) this.sendReport();
	}

	private sendInterval(slot: CameraSlot, f: InboundFigures | null, sequence: number, intervalMs: number, decodedFps: number, stale: boolean, now: number): void {
		const paused = this.paused.get(this.pauseKey(slot.identity, slot.publication)) ?? false;
		const gap = now - slot.progress.lastProgressAt;
		const v = (key: keyof InboundFigures) => (f ? f[key] : null);
		this.log.debug(
			`gallery bridge: camera decode health for '${slot.identity}' -- frames_decoded=${plain(v('framesDecoded'))} decoded_fps=${fixed(decodedFps)} browser_fps=${fixed(v('browserFps') as number | null)} frames_dropped=${plain(v('framesDropped'))} freeze_count=${plain(v('freezeCount'))} freeze_ms=${fixed(v('totalFreezesDurationMs') as number | null)} packets_received=${plain(v('packetsReceived'))} packets_lost=${plain(v('packetsLost'))} packets_discarded=${plain(v('packetsDiscarded'))} retransmitted_packets=${plain(v('retransmittedPacketsReceived'))} bytes_received=${plain(v('bytesReceived'))} nack=${plain(v('nackCount'))} pli=${plain(v('pliCount'))} fir=${plain(v('firCount'))} key_frames_decoded=${plain(v('keyFramesDecoded'))} jitter_buffer_ms=${fixed(v('jitterBufferDelayMs') as number | null)} jitter_buffer_emitted=${plain(v('jitterBufferEmittedCount'))} decode_ms=${fixed(v('totalDecodeTimeMs') as number | null)} decoder='${plain(v('decoderImplementation'))}' gap_since_last_frame_ms=${Math.round(gap)}`
		);
		const health = classifyReceiveHealth({ hasCounter: v('framesDecoded') !== null, decodedFps, paused, stale });
		if (typeof health !== 'string') this.deps.invokeUnprovided(CommandNames.recordCameraReceiveHealth, { ...health }).catch(() => undefined);
		const state = streamStateOf(health, paused, stale);
		const shown = this.presentation.snapshot(slot.identity);
		const interval = {
			participantIdentity: slot.identity,
			trackName: slot.trackName,
			trackSid: slot.trackSid,
			route: GALLERY_ROUTE,
			intervalSequence: sequence,
			intervalMs: Math.round(intervalMs),
			framesDecoded: v('framesDecoded'),
			decodedFps,
			decodedWidth: v('decodedWidth'),
			decodedHeight: v('decodedHeight'),
			framesReceived: v('framesReceived'),
			framesRendered: v('framesRendered'),
			framesDropped: v('framesDropped'),
			freezeCount: v('freezeCount'),
			totalFreezesDurationMs: v('totalFreezesDurationMs'),
			bytesReceived: v('bytesReceived'),
			packetsReceived: v('packetsReceived'),
			packetsLost: v('packetsLost'),
			packetsDiscarded: v('packetsDiscarded'),
			retransmittedPacketsReceived: v('retransmittedPacketsReceived'),
			keyFramesDecoded: v('keyFramesDecoded'),
			nackCount: v('nackCount'),
			pliCount: v('pliCount'),
			firCount: v('firCount'),
			jitterMs: v('jitterMs'),
			jitterBufferDelayMs: v('jitterBufferDelayMs'),
			jitterBufferEmittedCount: v('jitterBufferEmittedCount'),
			totalDecodeTimeMs: v('totalDecodeTimeMs'),
			lossPct: v('lossPct'),
			decoderImplementation: v('decoderImplementation'),
			presentedFrames: shown?.presentedFrames ?? null,
			presentedFps: shown?.presentedFps ?? null,
			presentationProbeStarts: shown?.probeStarts ?? null,
			presentationRvfcAvailable: shown?.rvfcAvailable ?? null,
			presentationReadyState: shown?.readyState ?? null,
			presentationPaused: shown?.paused ?? null,
			presentationHidden: shown?.hidden ?? null,
			presentationObserving: shown?.observing ?? null,
			presentationGapCount100Ms: shown?.gapCount100Ms ?? null,
			presentationGapCount250Ms: shown?.gapCount250Ms ?? null,
			presentationMaxGapMs: shown ? Math.round(shown.maxGapMs) : null,
			presentationExcessGapMs: shown ? Math.round(shown.excessGapMs) : null,
			presentationCurrentGapMs: shown?.currentGapMs === null || shown?.currentGapMs === undefined ? null : Math.round(shown.currentGapMs),
			pathProtocol: v('pathProtocol'),
			pathLocalCandidateType: v('pathLocalCandidateType'),
			pathRemoteCandidateType: v('pathRemoteCandidateType'),
			pathRelayProtocol: v('pathRelayProtocol'),
			pathSelectedPairChanges: v('pathSelectedPairChanges'),
			pathRoundTripTimeMs: v('pathRoundTripTimeMs'),
			pathAvailableIncomingKbps: v('pathAvailableIncomingKbps'),
			streamState: state.streamState,
			stallCause: state.stallCause,
			gapSinceLastFrameMs: Math.round(gap)
		};
		this.deps
			.invoke(CommandNames.recordCameraReceiverInterval, { interval })
			.catch(() => this.lifecycle({ phase: 'interval_failed', participantIdentity: slot.identity, trackName: slot.trackName, trackSid: slot.trackSid, detail: 'invoke_rejected' }));
	}

	// ---- reports ------------------------------------------------------------------------

	private fire(command: ProvidedCommand, args: Record<string, unknown>): void {
		this.deps.invoke(command, args).catch(() => undefined);
	}

	private lifecycle(input: LifecycleInput): void {
		const report = normaliseLifecycle(input, this.ageMs());
		this.deps.invoke(CommandNames.recordCameraReceiverLifecycle, { lifecycle: report }).catch(() => {
			this.lifecycleFailures++;
			this.log.warn(`gallery bridge: receiver lifecycle record failed phase='${report.phase}' attempt=${this.lifecycleFailures}`);
			if (report.phase !== 'lifecycle_failed') this.lifecycle({ phase: 'lifecycle_failed', detail: `after=${report.phase}` });
		});
	}

	private sendReport(): void {
		const counts = new Map<string, number>();
		for (const [id, set] of this.shares) if (set.size > 0) counts.set(id, set.size);
		this.deps.report({
			cameras: [...this.cameras.values()],
			activeSpeakers: [...this.speakers],
			sharingIdentities: new Set(counts.keys()),
			windowShareCounts: counts,
			weakConnectionIdentities: new Set(this.weak),
			staleCameraIdentities: new Set(this.stale)
		});
	}
}

/** Interval reports go out once per this many milliseconds per camera. */
export const GALLERY_INTERVAL_MS = INTERVAL_MS;
