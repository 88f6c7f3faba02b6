// Participants and tiles: the gallery's tiles derived from the presence roster
// and the remote cameras, identity colours, the debounced active speaker, and
// the small decisions a tile makes (video fit, name fitting, share-count
// labels, drawings on cameras).
import {
	identityHashIndex,
	isValidPaletteIndex,
	paletteColor,
	paletteInk,
	paletteNameFor,
	paletteNameForIndex,
	PALETTE_NAMES,
	resolveDistinctColors,
	type ColorEntry,
	type PaletteName
} from '../styles/palette';
import type { PresenceParticipant } from '../rooms/rooms';
import { cameraTrackName, cameraWindowId } from '../protocol/tracks';
import { distinctNames } from './names';

export interface RemoteCamera {
	identity: string;
	name: string;
	drawWindowId: number;
	stream: unknown;
}

export interface GalleryTile {
	id: string;
	name: string;
	videoOn: boolean;
	videoStream?: unknown;
	drawWindowId?: number;
	mirrored: boolean;
	speaking: boolean;
	activeSpeaker: boolean;
	muted?: boolean;
	weakConnection: boolean;
	isLocal?: boolean;
	sharing: boolean;
	shareCount: number;
	sharingLiveBackground: string;
	sharingLiveColor: string;
	/** The tag drawn beside `name` that tells it apart from a name it could pass for; null when it needs none. */
	nameTag: string | null;
}

export interface GalleryInputs {
	roster: readonly PresenceParticipant[];
	remoteCameras: readonly RemoteCamera[];
	localParticipantId: string;
	localPaletteIndex: number | null;
	localStream: unknown;
	localMuted: boolean;
	sharingActive: boolean;
	localShareCount: number;
	speakingIdentities: readonly string[];
	activeSpeakerIdentity: string | null;
	sharingIdentities: ReadonlySet<string>;
	weakIdentities: ReadonlySet<string>;
	staleIdentities: ReadonlySet<string>;
	windowShareCounts: ReadonlyMap<string, number>;
}

// ---- colours ----------------------------------------------------------------------

/** The palette index an identity is drawn in, or null when only its hash decides. */
export function paletteIndexOf(identity: string, roster: readonly PresenceParticipant[], localParticipantId: string, localPaletteIndex: number | null): number | null {
	const entry = roster.find((p) => p.identity === identity);
	if (entry && isValidPaletteIndex(entry.paletteIndex)) return entry.paletteIndex;
	const isLocal = entry ? entry.isLocal : identity === localParticipantId;
	return isLocal && isValidPaletteIndex(localPaletteIndex) ? localPaletteIndex : null;
}

export interface IdentityColors {
	resolvedColorFor(identity: string): string;
	paletteNameOf(identity: string): PaletteName;
	inkFor(identity: string): string;
}

export function identityColors(inputs: Pick<GalleryInputs, 'roster' | 'remoteCameras' | 'localParticipantId' | 'localPaletteIndex'>): IdentityColors {
	const { roster, remoteCameras, localParticipantId, localPaletteIndex } = inputs;
	const entries: ColorEntry[] = [];
	const seen = new Set<string>();
	const add = (identity: string) => {
		if (seen.has(identity)) return;
		seen.add(identity);
		entries.push({ identity, paletteIndex: paletteIndexOf(identity, roster, localParticipantId, localPaletteIndex) });
	};
	for (const c of remoteCameras) add(c.identity);
	for (const p of roster) add(p.identity);
	const resolved = resolveDistinctColors(entries);
	const paletteNameOf = (identity: string) => paletteNameFor(identity, paletteIndexOf(identity, roster, localParticipantId, localPaletteIndex));
	return {
		paletteNameOf,
		resolvedColorFor: (identity) => resolved.get(identity) ?? paletteColor(paletteNameOf(identity)),
		inkFor: (identity) => paletteInk(paletteNameOf(identity))
	};
}

/** The active speaker's colour name and resolved colour; without one, the local user's. */
export function activeColors(inputs: GalleryInputs, colors: IdentityColors): { activeIdentity: PaletteName; activeColor: string } {
	const local = inputs.roster.find((p) => p.isLocal);
	const who = inputs.activeSpeakerIdentity ?? local?.identity ?? inputs.localParticipantId;
	return { activeIdentity: colors.paletteNameOf(who), activeColor: colors.resolvedColorFor(who) };
}

// ---- tiles ------------------------------------------------------------------------

export function localCameraDrawId(identity: string): number {
	return cameraWindowId(cameraTrackName(identity));
}

export function deriveGalleryTiles(inputs: GalleryInputs, colors: IdentityColors = identityColors(inputs)): GalleryTile[] {
	const speakingSet = new Set<string>(inputs.speakingIdentities);
	for (const p of inputs.roster) if (p.speaking) speakingSet.add(p.identity);
	const cameras = new Map(inputs.remoteCameras.map((c) => [c.identity, c]));
	const inRoster = new Set(inputs.roster.map((p) => p.identity));
	const shownName = distinctNames([...inputs.roster, ...inputs.remoteCameras.filter((c) => !inRoster.has(c.identity))]);
	const tiles: GalleryTile[] = [];
	const shared = (identity: string, ownCount: number, ownSharing: boolean) => ({
		sharing: ownSharing || inputs.sharingIdentities.has(identity),
		shareCount: ownCount,
		sharingLiveBackground: colors.resolvedColorFor(identity),
		sharingLiveColor: colors.inkFor(identity)
	});
	for (const p of inputs.roster) {
		const camera = cameras.get(p.identity);
		const stream = p.isLocal ? inputs.localStream : camera?.stream;
		const hasStream = stream !== null && stream !== undefined;
		const stale = inputs.staleIdentities.has(p.identity) && !(p.isLocal && hasStream);
		const videoOn = hasStream && !stale;
		const muted = p.isLocal ? inputs.localMuted : p.micMuted;
		const shown = shownName(p.identity, p.name);
		const tile: GalleryTile = {
			id: p.identity,
			name: p.isLocal ? `${shown.name} (you)` : shown.name,
			nameTag: shown.tag,
			videoOn,
			mirrored: p.isLocal,
			speaking: speakingSet.has(p.identity) && !muted,
			activeSpeaker: p.identity === inputs.activeSpeakerIdentity,
			muted,
			weakConnection: inputs.weakIdentities.has(p.identity),
			isLocal: p.isLocal,
			...shared(p.identity, p.isLocal ? inputs.localShareCount : (inputs.windowShareCounts.get(p.identity) ?? 0), p.isLocal && inputs.sharingActive)
		};
		if (videoOn) tile.videoStream = stream;
		if (hasStream) tile.drawWindowId = p.isLocal ? localCameraDrawId(p.identity) : camera?.drawWindowId;
		tiles.push(tile);
	}
	for (const c of inputs.remoteCameras) {
		if (inRoster.has(c.identity)) continue;
		const hasStream = c.stream !== null && c.stream !== undefined;
		const videoOn = hasStream && !inputs.staleIdentities.has(c.identity);
		const shown = shownName(c.identity, c.name);
		const tile: GalleryTile = {
			id: c.identity,
			name: shown.name,
			nameTag: shown.tag,
			videoOn,
			mirrored: false,
			speaking: speakingSet.has(c.identity),
			activeSpeaker: c.identity === inputs.activeSpeakerIdentity,
			weakConnection: inputs.weakIdentities.has(c.identity),
			...shared(c.identity, inputs.windowShareCounts.get(c.identity) ?? 0, false)
		};
		if (videoOn) tile.videoStream = c.stream;
		if (hasStream) tile.drawWindowId = c.drawWindowId;
		tiles.push(tile);
	}
	return tiles;
}

// ---- active speaker -----------------------------------------------------------------

export const PROMOTE_MS = 1200;
export const CLEAR_MS = 1600;

export interface Timers {
	setTimeout(run: () => void, ms: number): unknown;
	clearTimeout(handle: unknown): void;
}

export const realTimers: Timers = {
	setTimeout: (run, ms) => setTimeout(run, ms),
	clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
};

/** Debounces the media server's active-speaker lists into a speaking set and one active speaker. */
export class ActiveSpeakerTracker {
	speakingIdentities: string[] = [];
	activeSpeakerIdentity: string | null = null;
	private pending: string | null = null;
	private promoteTimer: unknown = null;
	private clearTimer: unknown = null;

	constructor(
		private readonly onChange: () => void = () => undefined,
		private readonly timers: Timers = realTimers
	) {}

	private cancelPending(): void {
		if (this.promoteTimer !== null) this.timers.clearTimeout(this.promoteTimer);
		this.promoteTimer = null;
		this.pending = null;
	}

	private cancelClear(): void {
		if (this.clearTimer !== null) this.timers.clearTimeout(this.clearTimer);
		this.clearTimer = null;
	}

	update(identities: readonly string[]): void {
		if (identities.length === 0) {
			this.cancelClear();
			this.clearTimer = this.timers.setTimeout(() => {
				this.clearTimer = null;
				this.speakingIdentities = [];
				this.onChange();
			}, CLEAR_MS);
			this.cancelPending();
			return;
		}
		this.cancelClear();
		this.speakingIdentities = [...identities];
		const candidate = identities[0];
		if (candidate === this.activeSpeakerIdentity) {
			this.cancelPending();
		} else if (candidate !== this.pending) {
			this.cancelPending();
			this.pending = candidate;
			this.promoteTimer = this.timers.setTimeout(() => {
				this.promoteTimer = null;
				if (this.pending === candidate) {
					this.activeSpeakerIdentity = candidate;
					this.pending = null;
					this.onChange();
				}
			}, PROMOTE_MS);
		}
		this.onChange();
	}

	reset(): void {
		this.cancelPending();
		this.cancelClear();
		this.speakingIdentities = [];
		this.activeSpeakerIdentity = null;
		this.onChange();
	}

	dispose(): void {
		this.cancelPending();
		this.cancelClear();
	}
}

// ---- what a tile shows ------------------------------------------------------------------

/** Cover the tile unless that crops more than a third of the width or a tenth of the height. */
export function videoFit(videoAspect: number, tileAspect: number): 'cover' | 'contain' {
	if (!(videoAspect > 0) || !(tileAspect > 0)) return 'cover';
	if (videoAspect > tileAspect) return 1 - tileAspect / videoAspect > 0.3383333333333333 ? 'contain' : 'cover';
	return 1 - videoAspect / tileAspect > 0.105 ? 'contain' : 'cover';
}

const segmenter: { segment(text: string): Iterable<{ segment: string }> } | null = (() => {
	const S = (Intl as unknown as { Segmenter?: new (locale?: string, o?: { granularity: string }) => { segment(text: string): Iterable<{ segment: string }> } }).Segmenter;
	return typeof S === 'function' ? new S(undefined, { granularity: 'grapheme' }) : null;
})();

export function firstGrapheme(name: string): string {
	const text = name.trim();
	if (text === '') return '';
	if (segmenter) for (const g of segmenter.segment(text)) return g.segment;
	return String.fromCodePoint(text.codePointAt(0) as number);
}

/** Whether the full name fits, with a little hysteresis so that it does not flicker. */
export function fullNameFits(fullWidth: number, available: number, showingFull: boolean): boolean {
	return showingFull ? fullWidth <= available + 0.5 : fullWidth <= available - 4;
}

const wholeCount = (n: number) => Math.max(0, Math.trunc(Number.isFinite(n) ? n : 0));

export function shareCountText(count: number): string {
	const n = wholeCount(count);
	return n > 9 ? '9+' : String(n);
}

export function localShareLabel(count: number): string {
	const n = wholeCount(count);
	return `Sharing ${n} ${n === 1 ? 'window' : 'windows'}`;
}

export function remoteShareLabel(count: number, name: string): string {
	const n = wholeCount(count);
	return `${n} ${n === 1 ? 'window' : 'windows'} shared by ${name} — bring to front`;
}

export function spotlightTileLabel(name: string, spotlighted: boolean, sharing: boolean): string {
	if (spotlighted) return `${name} is spotlighted; click to return to gallery`;
	return sharing ? `Spotlight ${name}'s gallery feed; shared window stays separate` : `Spotlight ${name}`;
}

// ---- drawings on cameras ---------------------------------------------------------------

export const DRAW_CAMERA_BIT = 0x80000000;
export const isCameraDrawId = (windowId: unknown) => typeof windowId === 'number' && windowId >>> 0 >= DRAW_CAMERA_BIT;

export interface DrawMessage {
	type?: string;
	ownerIdentity?: string;
	windowId?: number;
	drawerIdentity?: string;
	drawerPaletteIndex?: number | null;
	strokeId?: string | null;
	seq?: number;
	points?: readonly { x: number; y: number }[];
}

export interface Stroke {
	key: string;
	color: string;
	points: { x: number; y: number }[];
	lastMs: number;
}

export const STROKE_HOLD_MS = 10000;
export const STROKE_GONE_MS = 10800;

const unit = (v: number) => Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));

/** The strokes drawn on one camera tile, fed with the page's drawing messages. */
export class CameraStrokes {
	readonly strokes = new Map<string, Stroke>();
	private seen = 0;

	constructor(
		private readonly ownerIdentity: string,
		private readonly windowId: number
	) {}

	/** Takes the messages not taken before (the page's list only grows at its end, keeping the last 241). */
	take(messages: readonly DrawMessage[], nowMs: number, total = messages.length): void {
		const fresh = Math.min(messages.length, total - this.seen);
		this.seen = total;
		for (const m of messages.slice(messages.length - Math.max(0, fresh))) this.add(m, nowMs);
	}

	add(m: DrawMessage, nowMs: number): void {
		if (m.ownerIdentity !== this.ownerIdentity || m.windowId !== this.windowId) return;
		const stroke = m.strokeId ? m.strokeId : m.seq !== undefined ? `seq-${m.seq}` : null;
		if (stroke === null) return;
		const key = [m.ownerIdentity, m.windowId, m.drawerIdentity ?? '', stroke].join(':');
		const points = (m.points ?? []).map((p) => ({ x: unit(p.x), y: unit(p.y) }));
		const existing = this.strokes.get(key);
		const index = isValidPaletteIndex(m.drawerPaletteIndex) ? m.drawerPaletteIndex : identityHashIndex(m.drawerIdentity ?? '');
		const color = paletteColor(paletteNameForIndex(index) ?? PALETTE_NAMES[0]);
		if (!existing || m.type === 'begin') this.strokes.set(key, { key, color, points, lastMs: nowMs });
		else {
			existing.points.push(...points);
			existing.lastMs = nowMs;
		}
	}

	/** Opacity of a stroke at a time: full for 10 s, fading to nothing at 10.8 s. */
	static opacity(stroke: Stroke, nowMs: number): number {
		const age = nowMs - stroke.lastMs;
		if (age <= STROKE_HOLD_MS) return 1;
		if (age >= STROKE_GONE_MS) return 0;
		return 1 - (age - STROKE_HOLD_MS) / (STROKE_GONE_MS - STROKE_HOLD_MS);
	}

	prune(nowMs: number): void {
		for (const [key, s] of this.strokes) if (nowMs - s.lastMs >= STROKE_GONE_MS) this.strokes.delete(key);
	}
}
