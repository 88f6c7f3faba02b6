// The rows of the control page's statistics panel: what the compositor knows
// of the remote window, next to what the network snapshot says of the video
// track that carries it. Every value falls back to a readable placeholder, so
// a window without statistics or a track not yet received still shows rows.
import {
	findRemoteWindowTrack,
	formatFrameAge,
	formatFrames,
	formatGlassToGlass,
	formatNumber,
	formatOwner,
	formatPacketLoss,
	formatResolution,
	formatWithUnit,
	type NetworkTrack
} from './status';

export const DEBUG_POLL_MS = 1000;
export const DEBUG_UNAVAILABLE_TEXT = 'Debug stats unavailable';

export interface WindowDebugStats {
	ownerDisplayName?: string | null;
	ownerIdentity?: string | null;
	sourceTitle?: string | null;
	sourcePixelWidth?: number | null;
	sourcePixelHeight?: number | null;
	displayPixelWidth?: number | null;
	displayPixelHeight?: number | null;
	receiverScale?: number | null;
	framesReceived?: number | null;
	framesDisplayEnqueued?: number | null;
	lastFrameReceivedMs?: number | null;
	lastDisplayEnqueuedMs?: number | null;
}

export interface DebugRow {
	label: string;
	value: string;
	note?: string;
	stale?: boolean;
}

const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');
const positive = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;

function windowStats(value: unknown): WindowDebugStats | null {
	return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as WindowDebugStats) : null;
}

/** The panel's rows for the window's statistics and the network snapshot, either of which may be missing. */
export function debugRows(windowId: number, owner: string, statsValue: unknown, snapshot: unknown, nowMs: number): DebugRow[] {
	const stats = windowStats(statsValue);
	const track: NetworkTrack | null = findRemoteWindowTrack(snapshot, text(stats?.ownerIdentity) || owner, windowId);
	const g2g = formatGlassToGlass(track);
	const lastFrame = formatFrameAge(stats?.lastFrameReceivedMs, nowMs);
	const lastEnqueued = formatFrameAge(stats?.lastDisplayEnqueuedMs, nowMs);
	const source = positive(stats?.sourcePixelWidth) && positive(stats?.sourcePixelHeight) ? `${stats.sourcePixelWidth} x ${stats.sourcePixelHeight}` : 'n/a';
	const display = stats ? `${formatNumber(stats.displayPixelWidth)} x ${formatNumber(stats.displayPixelHeight)} @ ${formatNumber(stats.receiverScale, 2)}x` : 'n/a';
	return [
		{ label: 'Shared by', value: formatOwner(stats?.ownerDisplayName, text(stats?.ownerIdentity) || owner) },
		{ label: 'Source', value: text(stats?.sourceTitle) || 'Shared window' },
		{ label: 'Window ID', value: String(windowId) },
		{ label: 'Track', value: text(track?.rawTrackName) || 'track pending' },
		{ label: 'FPS received', value: formatNumber(track?.fps, 1) },
		{ label: 'Resolution', value: formatResolution(track) },
		{ label: 'Source pixels', value: source },
		{ label: 'Display request', value: display },
		{ label: 'Decoder', value: text(track?.codecImpl) || 'n/a' },
		{ label: 'Bitrate recv', value: formatWithUnit(track?.actualKbps, 'kbps', 0) },
		{ label: 'Packet loss', value: formatPacketLoss(track) },
		{ label: 'Frames', value: formatFrames(stats?.framesReceived, track) },
		{ label: 'Frames enqueued', value: formatWithUnit(stats?.framesDisplayEnqueued, 'display layer', 0) },
		{ label: 'Jitter buffer', value: formatWithUnit(track?.jitterBufferMs, 'ms cumulative avg', 1) },
		{ label: 'G2G latency', value: g2g.label, note: g2g.caveat },
		{ label: 'Last frame', value: lastFrame.label, stale: lastFrame.stale },
		{ label: 'Last enqueued', value: lastEnqueued.label, stale: lastEnqueued.stale },
		{ label: 'Stream', value: text(track?.streamState) || 'unknown' }
	];
}

export interface DebugPollEnvironment {
	fetch: () => Promise<[unknown, unknown]>;
	setInterval: (callback: () => void, ms: number) => unknown;
	clearInterval: (handle: unknown) => void;
	/** Called with both answers, or with null when either fetch failed. */
	update: (answers: [unknown, unknown] | null) => void;
}

/**
 * Polls both sources together while the panel is shown: at once and then
 * every second. An answer that arrives after the panel closed is dropped.
 */
export class DebugPoller {
	private handle: unknown = null;
	private generation = 0;

	constructor(private readonly env: DebugPollEnvironment) {}

	get running(): boolean {
		return this.handle !== null;
	}

	start(): void {
		if (this.handle !== null) return;
		const generation = ++this.generation;
		const poll = () => {
			this.env.fetch().then(
				(answers) => generation === this.generation && this.env.update(answers),
				() => generation === this.generation && this.env.update(null)
			);
		};
		this.handle = this.env.setInterval(poll, DEBUG_POLL_MS);
		poll();
	}

	stop(): void {
		if (this.handle !== null) this.env.clearInterval(this.handle);
		this.handle = null;
		this.generation++;
	}
}
