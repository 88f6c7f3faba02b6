// What the viewer of a remote shared window reads about it: the remote-control
// status vocabulary (labels, messages, kinds, the request time limits), the
// per-window statistics texts, and the gesture that resizes the remote window
// from one of its edges. Used by the surface (header) page and the control page.
import { CommandNames, invoke, type ProvidedCommand } from '$lib/bridge';
import { drawnName } from '$lib/meeting/names';

export const REMOTE_CONTROL_REQUEST_TIMEOUT_MS = 8000;
export const REMOTE_CONTROL_CONSENT_TIMEOUT_MS = 35000;
export const STATS_STALE_MS = 3000;
export const REQUEST_TIMEOUT_TEXT = 'Remote control request timed out. Check Accessibility on the shared Mac, then try again.';
export const CONSENT_TIMEOUT_TEXT = 'The sharer did not respond to the control request.';

export type StatusKind = 'activate' | 'terminate' | 'feedback';

export function remoteControlStatusKind(status: string): StatusKind {
	if (status === 'active') return 'activate';
	if (status === 'stopped' || status === 'disabled') return 'terminate';
	return 'feedback';
}

export function isPendingRemoteControlStatus(status: string | null | undefined): boolean {
	return status === 'requestUnavailable' || status === 'awaitingConsent';
}

const LABELS: Record<string, string> = {
	awaitingConsent: 'Waiting for approval',
	denied: 'Control denied',
	accessibilityDenied: 'Needs access',
	requestFailed: 'Input ignored',
	disabled: 'Disabled',
	targetPaused: 'Paused',
	targetUnavailable: 'Window out of reach',
	requestUnavailable: 'Control unavailable',
	textTruncated: 'Text capped',
	notForeground: 'Not foreground',
	occluded: 'Covered',
	integrityBlocked: 'Blocked',
	secureField: 'Secure field',
	unsupportedRoute: 'Unsupported',
	staleShareInstance: 'Share changed',
	injectionTimeout: 'Timed out'
};

/** The header chip's and the feedback banner's short text; null for no status. */
export function remoteControlStatusLabel(status: string | null | undefined): string | null {
	if (typeof status !== 'string' || status === '') return null;
	return Object.prototype.hasOwnProperty.call(LABELS, status) ? LABELS[status] : 'Input ignored';
}

const FIXED_MESSAGES: Record<string, string> = {
	targetUnavailable: "Your input didn't reach the shared window. Ask the sharer to bring it to the front; it may be minimized or on another desktop.",
	notForeground: 'Keyboard needs the shared app in front. Ask the sharer to click into it.',
	occluded: 'Another window is covering the shared window. Ask the sharer to bring it to the front.'
};

/** The longer explanation of a status, or null when there is nothing to explain. */
export function remoteControlStatusMessage(status: string | null | undefined, message?: string | null): string | null {
	if (typeof status !== 'string' || status === '' || status === 'active' || status === 'stopped') return null;
	if (Object.prototype.hasOwnProperty.call(FIXED_MESSAGES, status)) return FIXED_MESSAGES[status];
	return typeof message === 'string' && message !== '' ? message : 'Remote control is not available right now.';
}

/** Narrow enough for the compact control layout: anything up to 720 px, and anything that is not a number. */
export function isCompactControlWidth(width: unknown): boolean {
	return !(typeof width === 'number' && width > 720);
}

// ---- statistics ---------------------------------------------------------------------

export interface NetworkTrack {
	direction?: string | null;
	kind?: string | null;
	ownerIdentity?: string | null;
	windowId?: number | null;
	rawTrackName?: string | null;
	fps?: number | null;
	width?: number | null;
	height?: number | null;
	codecImpl?: string | null;
	actualKbps?: number | null;
	packetsLost?: number | null;
	framesDecoded?: number | null;
	framesDropped?: number | null;
	jitterBufferMs?: number | null;
	glassToGlassMs?: number | null;
	glassToGlassEstimateMs?: number | null;
	glassToGlassStatus?: string | null;
	streamState?: string | null;
}

export function findRemoteWindowTrack(snapshot: unknown, ownerIdentity: string, windowId: number): NetworkTrack | null {
	const tracks = snapshot !== null && typeof snapshot === 'object' ? (snapshot as { tracks?: unknown }).tracks : undefined;
	if (!Array.isArray(tracks)) return null;
	for (const t of tracks) {
		if (t === null || typeof t !== 'object') continue;
		const track = t as NetworkTrack;
		if (track.direction === 'recv' && track.kind === 'video' && track.ownerIdentity === ownerIdentity && track.windowId === windowId) return track;
	}
	return null;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function formatNumber(value: unknown, decimals = 0): string {
	return finite(value) ? value.toFixed(decimals) : 'n/a';
}

export function formatWithUnit(value: unknown, unit: string, decimals = 0): string {
	return finite(value) ? `${value.toFixed(decimals)} ${unit}` : 'n/a';
}

export function formatOwner(displayName: string | null | undefined, identity: string | null | undefined): string {
	// As every view draws a name: nothing in either can turn the text around.
	const name = drawnName(displayName ?? '');
	const id = drawnName(identity ?? '');
	if (name !== '' && id !== '' && name !== id) return `${name} (${id})`;
	return name !== '' ? name : id !== '' ? id : 'Unknown';
}

export function formatResolution(track: NetworkTrack | null | undefined): string {
	if (!track || !finite(track.width) || !finite(track.height) || track.width <= 0 || track.height <= 0) return 'n/a';
	return `${track.width}x${track.height}`;
}

export function formatPacketLoss(track: NetworkTrack | null | undefined): string {
	return `${formatNumber(track?.packetsLost)} cumulative`;
}

export function formatFrames(pushed: unknown, track: NetworkTrack | null | undefined): string {
	return `${formatNumber(pushed)} pushed / ${formatNumber(track?.framesDecoded)} decoded / ${formatNumber(track?.framesDropped)} dropped`;
}

export function formatFrameAge(timestampMs: number | null | undefined, nowMs: number): { label: string; stale: boolean } {
	if (!finite(timestampMs)) return { label: 'n/a', stale: true };
	const age = Math.max(0, nowMs - timestampMs);
	const label = age < 1000 ? `${Math.round(age)} ms ago` : `${(age / 1000).toFixed(1)} s ago`;
	return { label, stale: age >= STATS_STALE_MS };
}

const present = (v: unknown): v is number => v !== undefined && v !== null && typeof v === 'number';

export function formatGlassToGlass(track: NetworkTrack | null | undefined): { label: string; caveat: string } {
	if (track && present(track.glassToGlassMs)) {
		return {
			label: `${formatNumber(track.glassToGlassMs, 1)} ms measured`,
			caveat: 'Measured uses data-channel clock calibration before comparing sender and receiver timestamps.'
		};
	}
	if (track && present(track.glassToGlassEstimateMs)) {
		return {
			label: `${formatNumber(track.glassToGlassEstimateMs, 1)} ms estimate`,
			caveat:
				track.glassToGlassStatus === 'clock-sync-pending'
					? 'Exact measurement is waiting for clock calibration; estimate uses RTT/2 plus receiver jitter buffer and render budget.'
					: 'Estimate uses RTT/2 plus receiver jitter buffer and render budget.'
		};
	}
	return { label: 'n/a', caveat: 'Measured values need comparable sender and receiver clocks; estimate appears when available.' };
}

export interface LatencyChip {
	text: string;
	estimate: boolean;
	tooltip: string;
}

export function formatLatencyChip(track: NetworkTrack | null | undefined): LatencyChip | null {
	if (track && present(track.glassToGlassMs)) {
		return { text: `${formatNumber(track.glassToGlassMs)} ms`, estimate: false, tooltip: 'Measured glass-to-glass latency (data-channel clock calibration).' };
	}
	if (track && present(track.glassToGlassEstimateMs)) {
		return {
			text: `~${formatNumber(track.glassToGlassEstimateMs)} ms`,
			estimate: true,
			tooltip: 'Estimated glass-to-glass latency (RTT/2 plus receiver jitter buffer and render budget) -- not an exact measurement.'
		};
	}
	return null;
}

// ---- the resize gesture ---------------------------------------------------------------

export type ResizeDirection = 'North' | 'South' | 'East' | 'West' | 'NorthEast' | 'NorthWest' | 'SouthEast' | 'SouthWest';

interface Frame {
	x: number;
	y: number;
	width: number;
	height: number;
}

/** What the gesture needs of its surroundings; the page passes the real ones. */
export interface ResizeEnvironment {
	call: (command: ProvidedCommand, args: Record<string, unknown>) => Promise<unknown>;
	target: Pick<Window, 'addEventListener' | 'removeEventListener'>;
	requestFrame: (callback: () => void) => number;
	cancelFrame: (handle: number) => void;
}

function defaultEnvironment(): ResizeEnvironment {
	return {
		call: (command, args) => invoke(command, args),
		target: window,
		requestFrame: (cb) => window.requestAnimationFrame(cb),
		cancelFrame: (h) => window.cancelAnimationFrame(h)
	};
}

function stop(event: Event): void {
	event.preventDefault();
	event.stopPropagation();
}

/**
 * Starts resizing the remote window from a resize zone's pointer-down. Deltas
 * are always relative to the start frame the core answers, and at most one
 * resize command leaves per animation frame, carrying the newest delta.
 */
export async function beginRemoteWindowResize(
	event: PointerEvent,
	windowId: number,
	ownerIdentity: string,
	direction: ResizeDirection,
	env: ResizeEnvironment = defaultEnvironment()
): Promise<void> {
	if (event.button !== 0 || !finite(windowId) || windowId <= 0) return;
	stop(event);
	const current = event.currentTarget as Element | null;
	const zone = current && typeof current.setPointerCapture === 'function' ? current : null;
	const pointerId = event.pointerId;
	try {
		zone?.setPointerCapture(pointerId);
	} catch {
		/* a failure to capture is harmless */
	}
	const release = () => {
		try {
			if (zone?.hasPointerCapture(pointerId)) zone.releasePointerCapture(pointerId);
		} catch {
			/* already gone */
		}
	};
	const key = { windowId, ownerIdentity };
	const send = (args: Record<string, unknown>) => void env.call(CommandNames.compositorResizeWindow, { ...key, direction, ...args }).catch(() => undefined);

	let released = false;
	const early = (e: Event) => {
		released = true;
		stop(e);
		release();
	};
	env.target.addEventListener('pointerup', early);
	env.target.addEventListener('pointercancel', early);
	let frame: Frame;
	try {
		frame = (await env.call(CommandNames.compositorBeginResize, key)) as Frame;
	} catch {
		env.target.removeEventListener('pointerup', early);
		env.target.removeEventListener('pointercancel', early);
		return;
	}
	env.target.removeEventListener('pointerup', early);
	env.target.removeEventListener('pointercancel', early);
	const start = { startX: frame?.x, startY: frame?.y, startWidth: frame?.width, startHeight: frame?.height };
	if (released) {
		send({ ...start, deltaX: 0, deltaY: 0, finalize: true });
		return;
	}

	const originX = event.screenX;
	const originY = event.screenY;
	let pendingDelta: { deltaX: number; deltaY: number } | null = null;
	let lastSent: { deltaX: number; deltaY: number } | null = null;
	let scheduled: number | null = null;

	const flush = () => {
		scheduled = null;
		const delta = pendingDelta;
		pendingDelta = null;
		if (!delta) return;
		lastSent = delta;
		send({ ...start, ...delta, finalize: false });
	};
	const move = (e: Event) => {
		const p = e as PointerEvent;
		stop(p);
		pendingDelta = { deltaX: p.screenX - originX, deltaY: p.screenY - originY };
		if (scheduled === null) scheduled = env.requestFrame(flush);
	};
	const end = (e: Event) => {
		stop(e);
		if (scheduled !== null) env.cancelFrame(scheduled);
		scheduled = null;
		const delta = pendingDelta ?? lastSent ?? { deltaX: 0, deltaY: 0 };
		pendingDelta = null;
		send({ ...start, ...delta, finalize: true });
		env.target.removeEventListener('pointermove', move);
		env.target.removeEventListener('pointerup', end);
		env.target.removeEventListener('pointercancel', end);
		release();
	};
	env.target.addEventListener('pointermove', move);
	env.target.addEventListener('pointerup', end);
	env.target.addEventListener('pointercancel', end);
}
