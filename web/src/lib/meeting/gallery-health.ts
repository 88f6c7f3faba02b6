// The gallery bridge's bookkeeping that needs no connection: restart delays,
// the receiver lifecycle's normalised report, decode progress and staleness,
// the 15 s interval windows, receive-health classification, the stream state
// and the inbound figures of a statistics report.

export const RESTART_LIMIT = 8;
export const STALE_AFTER_MS = 30000;
export const INTERVAL_MS = 15000;
export const STATS_EVERY_MS = 2000;
export const RECONCILE_EVERY_MS = 1000;
export const GALLERY_ROUTE = 'gallery-webview';

/** The wait before restart number `count` + 1: 2 s doubling to 60 s. */
export function restartDelayMs(count: number): number {
	return Math.min(2000 * 2 ** count, 60000);
}

export const LIFECYCLE_PHASES = [
	'bridge_connecting',
	'bridge_connected',
	'subscribe_requested',
	'subscribed',
	'first_decode',
	'unsubscribed',
	'bridge_disconnected',
	'interval_failed',
	'lifecycle_failed'
] as const;
export type LifecyclePhase = (typeof LIFECYCLE_PHASES)[number];

export interface LifecycleInput {
	phase: string;
	participantIdentity?: string | null;
	trackName?: string | null;
	trackSid?: string | null;
	detail?: string | null;
}

export interface LifecycleReport {
	phase: LifecyclePhase | 'unknown_phase';
	participantIdentity: string | null;
	trackName: string | null;
	trackSid: string | null;
	route: typeof GALLERY_ROUTE;
	detail: string | null;
	bridgeAgeMs: number | null;
}

/** Control characters out, trimmed, cut to `limit` characters; null when nothing is left. */
export function cleanText(value: unknown, limit: number): string | null {
	if (typeof value !== 'string') return null;
	// eslint-disable-next-line no-control-regex
	const text = [...value.replace(/[\u0000-\u001f\u007f]/g, '').trim()].slice(0, limit).join('');
	return text === '' ? null : text;
}

export function normaliseLifecycle(input: LifecycleInput, bridgeAgeMs: number): LifecycleReport {
	const phase = (LIFECYCLE_PHASES as readonly string[]).includes(input.phase) ? (input.phase as LifecyclePhase) : 'unknown_phase';
	return {
		phase,
		participantIdentity: cleanText(input.participantIdentity, 64),
		trackName: cleanText(input.trackName, 64),
		trackSid: cleanText(input.trackSid, 64),
		route: GALLERY_ROUTE,
		detail: cleanText(input.detail, 96),
		bridgeAgeMs: Number.isFinite(bridgeAgeMs) && bridgeAgeMs >= 0 ? Math.round(bridgeAgeMs) : null
	};
}

// ---- progress and intervals -------------------------------------------------------------

export interface ProgressState {
	lastFramesDecoded: number;
	lastProgressAt: number;
}

export const freshProgress = (now: number): ProgressState => ({ lastFramesDecoded: -1, lastProgressAt: now });

/**
 * One observation of the decoded-frame counter: a rise or a fall (a decoder
 * reset) is progress. Answers whether the camera is stale now.
 */
export function observeProgress(state: ProgressState, framesDecoded: number | null, now: number): boolean {
	if (framesDecoded !== null && framesDecoded !== state.lastFramesDecoded) {
		state.lastFramesDecoded = framesDecoded;
		state.lastProgressAt = now;
	}
	return now - state.lastProgressAt >= STALE_AFTER_MS;
}

export interface IntervalState {
	lastLoggedAt: number | null;
	lastLoggedFramesDecoded: number | null;
	intervalSequence: number;
	trackSid: string | null;
}

export const freshInterval = (): IntervalState => ({ lastLoggedAt: null, lastLoggedFramesDecoded: null, intervalSequence: 0, trackSid: null });

export interface IntervalWindow {
	intervalSequence: number;
	intervalMs: number;
	decodedFps: number;
}

/**
 * Advances the interval state by one statistics pass. The state restarts on
 * a new track sid or a counter that went backwards; its first observation only
 * starts it. Once 15 s have passed the next window closes.
 */
export function advanceInterval(state: IntervalState, trackSid: string | null, framesDecoded: number | null, now: number): IntervalWindow | null {
	const restarted = state.trackSid !== trackSid || (framesDecoded !== null && state.lastLoggedFramesDecoded !== null && framesDecoded < state.lastLoggedFramesDecoded);
	if (restarted || state.lastLoggedAt === null) {
		state.trackSid = trackSid;
		state.lastLoggedAt = now;
		state.lastLoggedFramesDecoded = framesDecoded;
		if (restarted) state.intervalSequence = 0;
		return null;
	}
	const length = now - state.lastLoggedAt;
	if (length < INTERVAL_MS) return null;
	const decoded = framesDecoded === null || state.lastLoggedFramesDecoded === null ? null : Math.max(0, framesDecoded - state.lastLoggedFramesDecoded);
	state.intervalSequence += 1;
	state.lastLoggedAt = now;
	state.lastLoggedFramesDecoded = framesDecoded;
	return { intervalSequence: state.intervalSequence, intervalMs: length, decodedFps: decoded === null ? 0 : (decoded * 1000) / length };
}

// ---- health and stream state ------------------------------------------------------------

export interface ReceiveHealth {
	cadence: 'reduced' | 'severe' | 'stalled';
	decoderRender: 'decoder_degraded' | 'not_applicable';
	stallCause: 'stream_paused' | 'decode_stale' | 'decode_zero' | 'not_applicable';
}

/** 'none' without a decoded-frame counter; 'healthy' at 24 fps and above; else the finding. */
export function classifyReceiveHealth(input: { hasCounter: boolean; decodedFps: number; paused: boolean; stale: boolean }): 'none' | 'healthy' | ReceiveHealth {
	if (!input.hasCounter) return 'none';
	if (input.paused) return { cadence: 'stalled', decoderRender: 'not_applicable', stallCause: 'stream_paused' };
	if (input.stale) return { cadence: 'stalled', decoderRender: 'decoder_degraded', stallCause: 'decode_stale' };
	if (input.decodedFps >= 24) return 'healthy';
	if (input.decodedFps >= 10) return { cadence: 'reduced', decoderRender: 'decoder_degraded', stallCause: 'not_applicable' };
	if (input.decodedFps > 0) return { cadence: 'severe', decoderRender: 'decoder_degraded', stallCause: 'not_applicable' };
	return { cadence: 'stalled', decoderRender: 'decoder_degraded', stallCause: 'decode_zero' };
}

export interface StreamState {
	streamState: 'active' | 'paused' | 'stalled';
	degraded: boolean;
	stallCause: ReceiveHealth['stallCause'];
}

export function streamStateOf(health: 'none' | 'healthy' | ReceiveHealth, paused: boolean, stale: boolean): StreamState {
	if (paused) return { streamState: 'paused', degraded: false, stallCause: 'stream_paused' };
	const finding = typeof health === 'string' ? null : health;
	if (stale || finding?.cadence === 'stalled') {
		const cause = finding && finding.stallCause !== 'not_applicable' ? finding.stallCause : stale ? 'decode_stale' : 'decode_zero';
		return { streamState: 'stalled', degraded: false, stallCause: cause };
	}
	return { streamState: 'active', degraded: finding?.cadence === 'reduced' || finding?.cadence === 'severe', stallCause: 'not_applicable' };
}

// ---- statistics ------------------------------------------------------------------------

export interface InboundFigures {
	framesDecoded: number | null;
	decodedWidth: number | null;
	decodedHeight: number | null;
	browserFps: number | null;
	framesReceived: number | null;
	framesRendered: number | null;
	framesDropped: number | null;
	freezeCount: number | null;
	totalFreezesDurationMs: number | null;
	bytesReceived: number | null;
	packetsReceived: number | null;
	packetsLost: number | null;
	packetsDiscarded: number | null;
	retransmittedPacketsReceived: number | null;
	keyFramesDecoded: number | null;
	nackCount: number | null;
	pliCount: number | null;
	firCount: number | null;
	jitterMs: number | null;
	jitterBufferDelayMs: number | null;
	jitterBufferEmittedCount: number | null;
	totalDecodeTimeMs: number | null;
	lossPct: number | null;
	decoderImplementation: string | null;
	pathProtocol: string | null;
	pathLocalCandidateType: string | null;
	pathRemoteCandidateType: string | null;
	pathRelayProtocol: string | null;
	pathSelectedPairChanges: number | null;
	pathRoundTripTimeMs: number | null;
	pathAvailableIncomingKbps: number | null;
}

type Entry = Record<string, unknown>;
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const ms = (v: unknown): number | null => {
	const n = num(v);
	return n === null ? null : n * 1000;
};

/** The figures of one track's statistics report (a Map-like of entries by id). */
export function inboundFigures(report: { forEach(run: (entry: Entry) => void): void }): InboundFigures {
	const entries: Entry[] = [];
	report.forEach((e) => entries.push(e));
	const byId = new Map(entries.map((e) => [String(e.id), e]));
	let inbound: Entry | null = null;
	let area = -1;
	for (const e of entries) {
		if (e.type !== 'inbound-rtp' || (e.kind ?? e.mediaType) !== 'video') continue;
		const a = (num(e.frameWidth) ?? 0) * (num(e.frameHeight) ?? 0);
		if (a > area) {
			area = a;
			inbound = e;
		}
	}
	const transport = entries.find((e) => e.type === 'transport');
	const pairs = entries.filter((e) => e.type === 'candidate-pair');
	const pair =
		(transport && typeof transport.selectedCandidatePairId === 'string' ? byId.get(transport.selectedCandidatePairId) : undefined) ??
		pairs.find((p) => p.nominated === true) ??
		pairs[0];
	const local = pair ? byId.get(String(pair.localCandidateId)) : undefined;
	const remote = pair ? byId.get(String(pair.remoteCandidateId)) : undefined;
	const i = inbound ?? {};
	const lost = num(i.packetsLost);
	const received = num(i.packetsReceived);
	const incoming = num(pair?.availableIncomingBitrate);
	return {
		framesDecoded: num(i.framesDecoded),
		decodedWidth: num(i.frameWidth),
		decodedHeight: num(i.frameHeight),
		browserFps: num(i.framesPerSecond),
		framesReceived: num(i.framesReceived),
		framesRendered: num(i.framesRendered),
		framesDropped: num(i.framesDropped),
		freezeCount: num(i.freezeCount),
		totalFreezesDurationMs: ms(i.totalFreezesDuration),
		bytesReceived: num(i.bytesReceived),
		packetsReceived: received,
		packetsLost: lost,
		packetsDiscarded: num(i.packetsDiscarded),
		retransmittedPacketsReceived: num(i.retransmittedPacketsReceived),
		keyFramesDecoded: num(i.keyFramesDecoded),
		nackCount: num(i.nackCount),
		pliCount: num(i.pliCount),
		firCount: num(i.firCount),
		jitterMs: ms(i.jitter),
		jitterBufferDelayMs: ms(i.jitterBufferDelay),
		jitterBufferEmittedCount: num(i.jitterBufferEmittedCount),
		totalDecodeTimeMs: ms(i.totalDecodeTime),
		lossPct: lost !== null && received !== null && lost + received > 0 ? (lost * 100) / (lost + received) : null,
		decoderImplementation: str(i.decoderImplementation),
		pathProtocol: str(local?.protocol),
		pathLocalCandidateType: str(local?.candidateType),
		pathRemoteCandidateType: str(remote?.candidateType),
		pathRelayProtocol: str(local?.relayProtocol),
		pathSelectedPairChanges: num(transport?.selectedCandidatePairChanges),
		pathRoundTripTimeMs: ms(pair?.currentRoundTripTime),
		pathAvailableIncomingKbps: incoming === null ? null : incoming / 1000
	};
}
