// The local camera on the meeting page: the preview (the native self-view
// inside the shell, the browser's own camera outside it), the camera control
// with its publish, retry and deferral while the meeting connects, and the
// core's publish-state events. The core captures and publishes; the page
// asks and shows.
import { errorValue } from '../bridge';
import { CommandNames, type ProvidedCommand } from '../bridge/names';
import type { MeetingPhase } from './controller';

export const CameraTexts = {
	accessOff: 'Camera access is off — enable Tavix in Privacy & Security → Camera',
	previewUnavailable: 'Camera preview unavailable',
	stillConnecting: 'Camera is on for you — still connecting it for others…',
	publishFailed: 'Camera is on, but publishing to others failed',
	publishLost: 'Camera publish failed — others can’t see your video',
	denied: 'Camera permission was denied',
	notFound: 'No camera found',
	inUse: 'Camera is in use by another app — quit it and retry',
	timedOut: 'Camera request timed out — it may be held by another app'
} as const;

/** The notice a failed browser camera request shows, by the error's name. */
export function browserCameraErrorText(error: unknown): string {
	const name = error !== null && typeof error === 'object' && typeof (error as { name?: unknown }).name === 'string' ? (error as { name: string }).name : String(error);
	switch (name) {
		case 'NotAllowedError':
			return CameraTexts.denied;
		case 'NotFoundError':
		case 'OverconstrainedError':
			return CameraTexts.notFound;
		case 'NotReadableError':
			return CameraTexts.inUse;
		case 'TimeoutError':
			return CameraTexts.timedOut;
		default:
			return `Camera unavailable (${name})`;
	}
}

export interface PreviewSource {
	/** Opens the preview; rejects with the reason it could not. */
	open(): Promise<MediaStream>;
	/** Ends what `open` started (the native pump); the stream's tracks are stopped apart. */
	close(): void;
}

export interface CameraNotices {
	show(message: string): void;
	/** Stays until hidden, with Retry. */
	showSticky(message: string): void;
	hide(): void;
}

export interface LocalCameraDeps {
	inShell: boolean;
	invoke<T = unknown>(command: ProvidedCommand, args?: Record<string, unknown>): Promise<T>;
	meetingPhase(): MeetingPhase;
	preview: PreviewSource;
	notices: CameraNotices;
	/** Every change of `cameraOn` or of the preview stream. */
	changed(state: { cameraOn: boolean; preview: MediaStream | null }): void;
	log?: Pick<Console, 'warn' | 'error'>;
}

const messageOf = (error: unknown): string => {
	const value = errorValue(error);
	if (typeof value === 'string') return value;
	if (value instanceof Error) return value.message;
	if (value !== null && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') return (value as { message: string }).message;
	return '';
};

export class LocalCamera {
	cameraOn = false;
	preview: MediaStream | null = null;
	/** A publish that waits for the meeting to be connected. */
	deferred = false;
	private attempt = 0;
	private disposed = false;
	private readonly log: Pick<Console, 'warn' | 'error'>;

	constructor(private readonly deps: LocalCameraDeps) {
		this.log = deps.log ?? console;
	}

	private changed(): void {
		if (!this.disposed) this.deps.changed({ cameraOn: this.cameraOn, preview: this.preview });
	}

	/** The camera control: on when off, off when on. */
	toggle(): Promise<void> {
		return this.cameraOn ? this.turnOff() : this.turnOn();
	}

	/** The camera control when off, and Retry on the sticky notice. */
	async turnOn(): Promise<void> {
		let permission: unknown = 'authorized';
		try {
			permission = await this.deps.invoke(CommandNames.checkCamera);
			if (permission === 'not-determined') permission = await this.deps.invoke(CommandNames.requestCamera);
		} catch {
			/* no answer: the capture itself will tell */
		}
		if (this.disposed) return;
		if (permission === 'denied' || permission === 'restricted') {
			this.deps.notices.show(CameraTexts.accessOff);
			this.deps.invoke(CommandNames.openPrivacySettings, { which: 'camera' }).catch(() => undefined);
			return;
		}
		if (!(await this.acquirePreview())) return;
		if (!this.deps.inShell) {
			this.deps.notices.hide();
			return;
		}
		await this.publishWithRetry();
	}

	/** Starts the preview unless one runs; true when there is one. */
	async acquirePreview(): Promise<boolean> {
		if (this.preview) {
			this.cameraOn = true;
			this.changed();
			return true;
		}
		let stream: MediaStream;
		try {
			stream = await this.deps.preview.open();
		} catch (error) {
			if (this.deps.inShell) {
				this.log.warn('native self-view unavailable', error);
				this.deps.notices.show(CameraTexts.previewUnavailable);
			} else {
				this.log.warn('camera self-view: getUserMedia failed', error);
				this.deps.notices.show(browserCameraErrorText(error));
			}
			return false;
		}
		if (this.disposed) {
			for (const t of stream.getTracks()) t.stop();
			this.deps.preview.close();
			return false;
		}
		this.preview = stream;
		this.cameraOn = true;
		this.changed();
		return true;
	}

	async publishWithRetry(): Promise<void> {
		const token = ++this.attempt;
		this.deferred = false;
		const phaseAtStart = this.deps.meetingPhase();
		try {
			const reply = await this.deps.invoke<{ published?: unknown }>(CommandNames.startCameraPublish);
			if (token !== this.attempt || this.disposed) return;
			if (reply?.published === false) {
				this.deps.notices.show(CameraTexts.stillConnecting);
			} else {
				this.cameraOn = true;
				this.deps.notices.hide();
				this.changed();
			}
		} catch (error) {
			if (token !== this.attempt || this.disposed) return;
			if (messageOf(error).trim() === 'not in room') {
				this.deferred = true;
				const now = this.deps.meetingPhase();
				if (phaseAtStart !== 'connecting' && now !== 'connecting') {
					this.publishFailed(error);
					return;
				}
				if (now === 'connected') await this.publishWithRetry();
				return;
			}
			this.publishFailed(error);
		}
	}

	private publishFailed(error: unknown): void {
		this.log.warn('native camera publish failed', error);
		this.deps.notices.showSticky(CameraTexts.publishFailed);
	}

	/** The meeting became connected (after the mount): a deferred publish runs again. */
	meetingConnected(): void {
		if (this.deferred && !this.disposed) void this.publishWithRetry();
	}

	cancelPublishing(): void {
		this.attempt++;
		this.deferred = false;
	}

	private dropPreview(): void {
		this.cancelPublishing();
		for (const t of this.preview?.getTracks() ?? []) t.stop();
		this.preview = null;
		this.cameraOn = false;
		this.deps.preview.close();
	}

	/** The camera control when on. */
	async turnOff(): Promise<void> {
		this.dropPreview();
		this.deps.notices.hide();
		this.changed();
		if (this.deps.inShell) await this.deps.invoke(CommandNames.stopCameraPublish).catch(() => undefined);
	}

	/** "camera-publish-state" from the core. */
	onPublishState(payload: unknown): void {
		if (this.disposed) return;
		const p = (payload ?? {}) as { publishing?: unknown; error?: unknown };
		if (p.publishing === true) {
			this.deps.notices.hide();
			this.cameraOn = true;
			this.changed();
			if (!this.preview) void this.acquirePreview();
			return;
		}
		this.log.warn('native camera publish failed or stopped', p.error ?? null);
		this.dropPreview();
		this.changed();
		if (typeof p.error === 'string' ? p.error !== '' : p.error !== undefined && p.error !== null) this.deps.notices.showSticky(CameraTexts.publishLost);
	}

	/** After the mount inside the shell: what the core already does. */
	async reconcile(): Promise<void> {
		let state: { publishing?: unknown; intended?: unknown } | null;
		try {
			state = await this.deps.invoke(CommandNames.cameraPublishState);
		} catch {
			return;
		}
		if (this.disposed || !state) return;
		if (state.publishing === true) {
			this.cameraOn = true;
			this.changed();
		}
		if ((state.publishing === true || state.intended === true) && !this.preview) await this.acquirePreview();
	}

	/** The page goes: the preview is released; the publication is the page's caller's call. */
	dispose(): void {
		this.dropPreview();
		this.disposed = true;
	}
}

/**
 * The browser's own camera, for the preview outside the shell: ideally
 * 1280 × 720 at 30 fps; a request that has not answered in 10 s fails as
 * timed out (and a late stream is stopped). It asks for no particular
 * device: the saved camera names a core device, which only the shell can
 * map to a browser one, and inside the shell the preview is the core's
 * self-view instead (the core holds the device).
 */
export function openBrowserCamera(media: Pick<MediaDevices, 'getUserMedia'> = navigator.mediaDevices, timeoutMs = 10000): Promise<MediaStream> {
	return new Promise((resolve, reject) => {
		let settled = false;
		const timer = setTimeout(() => {
			settled = true;
			reject(Object.assign(new Error('camera request timed out'), { name: 'TimeoutError' }));
		}, timeoutMs);
		media.getUserMedia({ video: { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } }, audio: false }).then(
			(stream) => {
				clearTimeout(timer);
				if (settled) for (const t of stream.getTracks()) t.stop();
				else resolve(stream);
				settled = true;
			},
			(error) => {
				clearTimeout(timer);
				if (!settled) reject(error);
				settled = true;
			}
		);
	});
}
