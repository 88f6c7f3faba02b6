// The app-wide notices every window shows: one transient toast at a time for
// connection, device, share and remote-control events, and the update toast
// derived from the page's update state. Plain logic; ToastHost.svelte draws it.
import type { Platform } from '../shell/platform';
import type { UpdateState } from '../update/client';
import { drawnName } from '../meeting/names';

export type ToastVariant = 'info' | 'degraded' | 'reconnected';

export interface ToastView {
	variant: ToastVariant;
	message: string;
	dismissible: boolean;
	actionLabel?: string;
	action?: () => void;
}

export const AUTO_DISMISS_MS = 4000;
export const RECONNECTING_TEXT = 'Reconnecting…';
export const DISCONNECTED_TEXT = 'Disconnected — connection lost';
export const RESTORING_TEXT = 'Restoring shared window…';

type Timers = {
	setTimeout: (run: () => void, ms: number) => unknown;
	clearTimeout: (handle: unknown) => void;
};

export interface ToastHostDeps {
	clearSavedMic: () => void;
	clearSavedSpeaker: () => void;
	switchFromSilentMic: (silentDeviceId: unknown, deviceId: unknown) => Promise<unknown>;
	openAccessibilitySettings: () => void;
	openScreenRecordingSettings: () => void;
	/** The room whose connection the meeting page handles, or null. */
	meetingOwnedRoom: () => string | null;
	/** A participant's name as the views show it, told apart against the room (as given when absent). */
	shownName?: (identity: string, name: string) => string;
	timers?: Timers;
}

const record = (value: unknown): Record<string, unknown> => (value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {});
const text = (value: unknown): string => (typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value));

function errorText(error: unknown): string {
	if (typeof error === 'string') return error;
	if (error instanceof Error) return error.message;
	const r = record(error);
	if (typeof r.message === 'string') return r.message;
	try {
		return JSON.stringify(error);
	} catch {
		return String(error);
	}
}

// ---- share errors ---------------------------------------------------------------

export interface ShareErrorView {
	text: string;
	openScreenRecordingSettings: boolean;
}

const GPU_ROI_DETAIL = 'Windows display-region capture could not maintain the GPU ROI path';

export function shareErrorView(error: unknown): ShareErrorView {
	let kind = 'unknown';
	let message: unknown;
	if (typeof error === 'string') message = error;
	else if (error !== null && typeof error === 'object' && !Array.isArray(error) && 'kind' in error) {
		kind = text((error as Record<string, unknown>).kind);
		message = (error as Record<string, unknown>).message;
	}
	let detail: string | null = null;
	if (typeof message === 'string' && message.trim() !== '') detail = message.trim();
	else if (typeof message === 'number' && Number.isFinite(message)) detail = String(message);
	const withDetail = (head: string) => (detail === null ? head : `${head} - ${detail}`);

	const plain = (t: string): ShareErrorView => ({ text: t, openScreenRecordingSettings: false });
	switch (kind) {
		case 'permissionDenied':
			return {
				text: 'Screen Recording is off - enable Tavix in Privacy & Security, then relaunch',
				openScreenRecordingSettings: true
			};
		case 'tooManyShares':
			return plain(`You can share up to ${detail ?? '4'} windows - stop one before sharing another`);
		case 'notInRoom':
			return plain('Join a room before sharing a window');
		case 'windowNotFound':
			return plain('That window is no longer available to share');
		case 'windowCaptureExcluded':
			return plain("That window's app blocks screen sharing");
		case 'displayNotFound':
			return plain('That display is no longer available to share');
		case 'roomConnect':
			return plain(withDetail('Could not connect to the room'));
		case 'capture':
			if (detail !== null && detail.includes(GPU_ROI_DETAIL)) return plain('Tavix View GPU capture could not start safely');
			return plain(withDetail('Could not capture that window'));
		case 'config':
			return plain(withDetail('Tavix is not configured for meetings'));
		case 'microphone':
			return plain(withDetail('Microphone is unavailable'));
		case 'camera':
			return plain(withDetail('Camera is unavailable'));
		default:
			return plain(detail === null ? 'Could not share that window' : `Could not share window - ${detail}`);
	}
}

// ---- the update toast -----------------------------------------------------------

export type UpdateToastAction = 'install' | 'open-applications' | 'download-installer';

export interface UpdateToastContent {
	variant: ToastVariant;
	message: string;
	dismissible: boolean;
	actionLabel?: string;
	action?: UpdateToastAction;
}

export function updateToastContent(update: UpdateState, readOnlyLocation: boolean): UpdateToastContent | null {
	switch (update.kind) {
		case 'downloading':
			return { variant: 'info', message: 'Updating Tavix…', dismissible: false };
		case 'relaunching':
			return { variant: 'info', message: 'Update installed — relaunching…', dismissible: false };
		case 'available': {
			const head = update.version ? `Update ${update.version} ready` : 'Update ready';
			return readOnlyLocation
				? { variant: 'info', message: `${head} — move Tavix to Applications to install`, dismissible: true, actionLabel: 'Open Applications', action: 'open-applications' }
				: { variant: 'info', message: `${head} — restart to install`, dismissible: true, actionLabel: 'Restart now', action: 'install' };
		}
		case 'failed':
			return update.recovery === 'download-installer'
				? { variant: 'degraded', message: update.message, dismissible: true, actionLabel: 'Download installer', action: 'download-installer' }
				: { variant: 'degraded', message: `Update check failed: ${update.message}`, dismissible: true };
		default:
			return null;
	}
}

/** The product site's origin is a build setting; only the path and query are fixed. */
export const PRODUCT_SITE_ORIGIN: string = (import.meta.env?.VITE_TAVIX_SITE_ORIGIN as string | undefined) || 'https://tavix.app';

/**
 * The installer download page. Linux gets its own platform value: sending a
 * Linux user to the macOS installer would be a plainly wrong answer.
 */
export function installerDownloadUrl(platform: Platform, origin = PRODUCT_SITE_ORIGIN): string {
	const name = platform === 'windows' ? 'windows' : platform === 'macos' ? 'macos' : 'linux';
	return `${origin.replace(/\/+$/, '')}/api/download?platform=${name}`;
}

// ---- the transient toast --------------------------------------------------------

export interface ShowOptions {
	auto?: boolean;
	dismissible?: boolean;
	actionLabel?: string;
	action?: () => void;
}

type Listener = (toast: ToastView | null) => void;

export class ToastHost {
	private current: ToastView | null = null;
	private timer: unknown = null;
	private readonly listeners = new Set<Listener>();
	private readonly timers: Timers;
	/** The window whose shared-window repair is in progress. */
	private repairingWindowId: unknown = null;
	private accessibilityOpened = false;

	constructor(private readonly deps: ToastHostDeps) {
		this.timers = deps.timers ?? {
			setTimeout: (run, ms) => setTimeout(run, ms),
			clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>)
		};
	}

	get toast(): ToastView | null {
		return this.current;
	}

	subscribe(run: Listener): () => void {
		this.listeners.add(run);
		run(this.current);
		return () => this.listeners.delete(run);
	}

	private set(next: ToastView | null): void {
		this.current = next;
		for (const l of [...this.listeners]) l(next);
	}

	private cancelTimer(): void {
		if (this.timer !== null) this.timers.clearTimeout(this.timer);
		this.timer = null;
	}

	show(variant: ToastVariant, message: string, options: ShowOptions = {}): void {
		this.cancelTimer();
		const auto = options.auto ?? false;
		const view: ToastView = { variant, message, dismissible: auto || (options.dismissible ?? false) };
		if (options.actionLabel !== undefined && options.action) {
			view.actionLabel = options.actionLabel;
			view.action = options.action;
		}
		this.set(view);
		if (auto) {
			this.timer = this.timers.setTimeout(() => {
				this.timer = null;
				this.set(null);
			}, AUTO_DISMISS_MS);
		}
	}

	dismiss(): void {
		this.cancelTimer();
		this.set(null);
	}

	private hideIf(message: string): void {
		if (this.current?.message === message) this.dismiss();
	}

	dispose(): void {
		this.cancelTimer();
		this.listeners.clear();
	}

	onResilience(payload: unknown): void {
		const p = record(payload);
		const auto = { auto: true };
		switch (p.kind) {
			case 'reconnecting':
				return this.show('degraded', RECONNECTING_TEXT);
			case 'reconnected':
				return this.show('reconnected', text(p.message), auto);
			case 'disconnected':
				return this.show('degraded', DISCONNECTED_TEXT);
			case 'reconnectAbandoned':
				return this.hideIf(RECONNECTING_TEXT);
			case 'micDeviceChanged':
				if (p.usingDefault === true) this.deps.clearSavedMic();
				return this.show('reconnected', `Switched to ${text(p.deviceName)}`, auto);
			case 'micDeviceFailed':
			case 'speakerDeviceFailed':
			case 'micPublicationRepairFailed':
			case 'cameraPublicationRepairFailed':
				return this.show('degraded', text(p.message), auto);
			case 'remoteWindowLimit':
				return this.show('degraded', this.windowLimitText(p), auto);
			case 'micSilentOffer':
				return this.show('degraded', `No sound from ${text(p.silentDevice)} — switch to ${text(p.deviceName)}?`, {
					dismissible: true,
					actionLabel: 'Switch',
					action: () => this.switchMic(p.silentDeviceId, p.deviceId)
				});
			case 'micSwitchedFromSilent':
				return this.show('reconnected', `No sound from ${text(p.silentDevice)} — switched to ${text(p.deviceName)}`, auto);
			case 'speakerDeviceChanged':
				if (p.usingDefault === true) this.deps.clearSavedSpeaker();
				return this.show('reconnected', `Switched speakers to ${text(p.deviceName)}`, auto);
			case 'sharePublicationRepairRecovering':
				this.repairingWindowId = p.windowId ?? null;
				return this.show('degraded', RESTORING_TEXT);
			case 'sharePublicationRepairCancelled':
				if (this.repairingWindowId !== null && p.windowId === this.repairingWindowId) {
					this.hideIf(RESTORING_TEXT);
					this.repairingWindowId = null;
				}
				return;
			case 'sharePublicationRepairRestored':
				this.repairingWindowId = null;
				return this.show('reconnected', 'Shared window restored', auto);
			case 'sharePublicationRepairFailed':
				this.repairingWindowId = null;
				return this.show('degraded', 'Shared window could not be restored', auto);
			default:
				return;
		}
	}

	// One participant's windows held back: the participant named as every
	// view names them, not as the name came.
	private windowLimitText(p: Record<string, unknown>): string {
		const limit = p.limit;
		if (typeof p.ownerIdentity !== 'string' || typeof limit !== 'number' || !Number.isInteger(limit)) return text(p.message);
		const name = (this.deps.shownName ?? ((_identity: string, given: string) => drawnName(given) || 'Someone'))(p.ownerIdentity, text(p.ownerName).trim() || p.ownerIdentity);
		return `${name} is sharing more than ${limit} windows; only ${limit} are shown`;
	}

	private switchMic(silentDeviceId: unknown, deviceId: unknown): void {
		this.dismiss();
		this.deps.switchFromSilentMic(silentDeviceId, deviceId).catch((error: unknown) => {
			this.show('degraded', `Could not switch microphone: ${errorText(error)}`, { auto: true });
		});
	}

	onRoomLeft(payload: unknown): void {
		const p = record(payload);
		if (p.connectionLost !== true) return;
		if (p.roomName === this.deps.meetingOwnedRoom()) return;
		this.show('degraded', DISCONNECTED_TEXT);
	}

	onRemoteControlStatus(payload: unknown): void {
		const p = record(payload);
		if (p.status === 'accessibilityDenied') {
			this.show('degraded', text(p.message), { auto: true });
			if (!this.accessibilityOpened) {
				this.accessibilityOpened = true;
				this.deps.openAccessibilitySettings();
			}
		} else if (p.status === 'textTruncated') {
			this.show('degraded', text(p.message), { auto: true });
		}
	}

	onShareError(payload: unknown): void {
		const p = record(payload);
		if (p.wasStarting !== true) return;
		const view = shareErrorView(p.error);
		this.show('degraded', view.text, { auto: true });
		if (view.openScreenRecordingSettings) this.deps.openScreenRecordingSettings();
	}
}
