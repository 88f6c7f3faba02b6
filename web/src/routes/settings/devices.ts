// The Devices section's rules: which options each list shows and which are
// greyed out, the list box's placement and keyboard step, the camera-mode
// choice after the modes are read, the notes a switch leaves, and the
// camera preview with its generation, time-out and meeting hand-over.
import { CAMERA_PRESETS, FRAME_RATE_CHOICES, hasMode, hasResolution, type CameraCaptureMode } from '$lib/settings/camera';
import type { CameraMode } from '$lib/shell/session';

export interface DeviceOption {
	id: string;
	label: string;
}

export const FALLBACK_CAMERAS: DeviceOption[] = [{ id: 'builtin', label: 'Built-in Camera' }];
export const FALLBACK_MICS: DeviceOption[] = [{ id: 'builtin', label: 'Built-in Microphone' }];
export const FALLBACK_SPEAKERS: DeviceOption[] = [{ id: 'default', label: 'Built-in Speakers' }];

/** Stands in for a saved device that is not in the list. */
export const MISSING_DEVICE = 'tavix:missing-device';
export const MISSING_DEVICE_TEXT = 'Saved device not connected';
export const GREYED_MODES_NOTE = 'Greyed-out modes are not supported by this camera.';

/** The core's {id, name} entries as options; entries without an id are dropped. */
export function deviceOptions(value: unknown): DeviceOption[] {
	if (!Array.isArray(value)) return [];
	return value
		.filter((d): d is Record<string, unknown> => !!d && typeof d === 'object' && typeof (d as { id?: unknown }).id === 'string')
		.map((d) => ({ id: d.id as string, label: typeof d.name === 'string' && d.name !== '' ? d.name : (d.id as string) }));
}

/** A saved id against a list: the first device for none, itself when listed, else the marker. */
export function resolveSavedDevice(saved: string | null | undefined, devices: readonly DeviceOption[]): string {
	if (!saved) return devices[0]?.id ?? '';
	return devices.some((d) => d.id === saved) ? saved : MISSING_DEVICE;
}

export interface SelectModel {
	options: DeviceOption[];
	value: string;
	disabled: boolean;
	disabledOptions: Set<string>;
}

/** A microphone or speaker list: the core's when it has any, else the fallback. */
export function audioSelect(loaded: readonly DeviceOption[] | null, failed: boolean, fallback: readonly DeviceOption[], saved: string): SelectModel {
	const list = loaded && loaded.length > 0 ? [...loaded] : [...fallback];
	const value = resolveSavedDevice(saved, list);
	const options = value === MISSING_DEVICE ? [{ id: MISSING_DEVICE, label: MISSING_DEVICE_TEXT }, ...list] : list;
	return {
		options,
		value,
		disabled: failed || (loaded !== null && loaded.length === 0),
		disabledOptions: new Set([MISSING_DEVICE])
	};
}

/** The camera list: the core's once loaded without error, else the fallback. */
export function cameraSelect(loaded: readonly DeviceOption[] | null, failed: boolean, fallback: readonly DeviceOption[], saved: string): SelectModel {
	const options = loaded && !failed ? [...loaded] : [...fallback];
	const value = options.some((o) => o.id === saved) ? saved : (options[0]?.id ?? '');
	return { options, value, disabled: failed || (loaded !== null && loaded.length === 0), disabledOptions: new Set() };
}

export type PresetId = (typeof CAMERA_PRESETS)[number]['id'];

export function presetOf(id: string) {
	return CAMERA_PRESETS.find((p) => p.id === id) ?? CAMERA_PRESETS[0];
}

/** Presets but `auto` greyed out when the camera lacks their size. */
export function resolutionSelect(preset: string, modes: readonly CameraCaptureMode[], usable: boolean): SelectModel {
	const disabledOptions = new Set<string>();
	for (const p of CAMERA_PRESETS) if (p.id !== 'auto' && !hasResolution(modes, p.width, p.height)) disabledOptions.add(p.id);
	return { options: CAMERA_PRESETS.map((p) => ({ id: p.id, label: p.label })), value: preset, disabled: !usable, disabledOptions };
}

/** The rates: all greyed out with `auto`, else those the camera lacks at the preset's size. */
export function frameRateSelect(preset: string, fps: number, modes: readonly CameraCaptureMode[], usable: boolean): SelectModel {
	const p = presetOf(preset);
	const disabledOptions = new Set<string>();
	for (const r of FRAME_RATE_CHOICES) if (p.id === 'auto' || !hasMode(modes, p.width, p.height, r)) disabledOptions.add(String(r));
	return {
		options: FRAME_RATE_CHOICES.map((r) => ({ id: String(r), label: `${r} fps` })),
		value: String(fps),
		disabled: !usable || p.id === 'auto',
		disabledOptions
	};
}

/** The first of 15, 30 and 60 the camera has at the preset's size, or `fps` when none. */
export function firstSupportedRate(preset: string, fps: number, modes: readonly CameraCaptureMode[]): number {
	const p = presetOf(preset);
	return FRAME_RATE_CHOICES.find((r) => hasMode(modes, p.width, p.height, r)) ?? fps;
}

export interface ModeChoice {
	preset: string;
	fps: number;
	/** Whether the choice changed and must be applied. */
	apply: boolean;
}

/** The choice seeded from the saved mode, the first time the modes are read. */
export function seedModeChoice(saved: CameraMode | null, preset: string, fps: number): { preset: string; fps: number } {
	if (!saved) return { preset, fps };
	const match = CAMERA_PRESETS.find((p) => p.id !== 'auto' && p.width === saved.width && p.height === saved.height);
	return {
		preset: match ? match.id : preset,
		fps: (FRAME_RATE_CHOICES as readonly number[]).includes(saved.frameRate) ? saved.frameRate : fps
	};
}

/** After the camera's modes are read: an unsupported size falls back to auto, an unsupported rate to the first supported one. */
export function choiceAfterModes(preset: string, fps: number, modes: readonly CameraCaptureMode[]): ModeChoice {
	if (preset === 'auto') return { preset, fps, apply: false };
	const p = presetOf(preset);
	if (!hasResolution(modes, p.width, p.height)) return { preset: 'auto', fps, apply: true };
	if (!hasMode(modes, p.width, p.height, fps)) return { preset, fps: firstSupportedRate(preset, fps, modes), apply: true };
	return { preset, fps, apply: false };
}

/** Choosing a resolution keeps the rate when the camera has it there, else takes the first it has. */
export function choiceForResolution(preset: string, fps: number, modes: readonly CameraCaptureMode[]): { preset: string; fps: number } {
	if (preset === 'auto') return { preset, fps };
	const p = presetOf(preset);
	return { preset, fps: hasMode(modes, p.width, p.height, fps) ? fps : firstSupportedRate(preset, fps, modes) };
}

/** What `set_camera_prefs` gets, and what the session record keeps. */
export function modePrefs(preset: string, fps: number): { width: number | null; height: number | null; frameRate: number | null; saved: CameraMode | null } {
	if (preset === 'auto') return { width: null, height: null, frameRate: null, saved: null };
	const p = presetOf(preset);
	return { width: p.width, height: p.height, frameRate: fps, saved: { width: p.width, height: p.height, frameRate: fps } };
}

// ---- notes -------------------------------------------------------------------

const errorText = (e: unknown): string => {
	if (typeof e === 'string') return e;
	if (e && typeof e === 'object') {
		const v = (e as { value?: unknown; message?: unknown }).value ?? (e as { message?: unknown }).message;
		if (typeof v === 'string') return v;
	}
	return String(e);
};
export { errorText as noteErrorText };

interface ModeResult {
	applied?: boolean;
	inRoom?: boolean;
	error?: string | null;
}
export function cameraModeNote(result: ModeResult | null | undefined): string {
	if (!result) return '';
	if (result.applied) return 'Switched camera mode';
	if (result.inRoom && result.error) return `Could not switch camera mode: ${result.error}`;
	if (result.inRoom) return 'Saved — applies when you enable the camera';
	return 'Saved — applies when you join a room';
}

interface CameraResult extends ModeResult {
	usedDefaultFallback?: boolean;
}
export function cameraSwitchNote(result: CameraResult | null | undefined): string {
	if (!result) return '';
	if (result.usedDefaultFallback) return 'Camera not found, using default';
	if (result.applied) return 'Switched camera';
	if (result.inRoom && result.error) return `Could not switch camera: ${result.error}`;
	if (result.inRoom) return 'Saved — applies when you enable the camera';
	return 'Saved — applies when you join a room';
}

export interface AudioSwitchResult {
	micApplied?: boolean;
	speakerApplied?: boolean;
	inRoom?: boolean;
	micError?: string | null;
	speakerError?: string | null;
}
export type AudioKind = 'microphone' | 'speaker';

/** The note a microphone or speaker switch leaves; empty without a result. */
export function audioSwitchNote(kind: AudioKind, result: AudioSwitchResult | null | undefined): string {
	if (!result) return '';
	if (kind === 'microphone' ? result.micApplied : result.speakerApplied) return `Switched ${kind}`;
	if (!result.inRoom) return 'Saved — applies when you join a room';
	const error = kind === 'microphone' ? result.micError : result.speakerError;
	if (kind === 'microphone' && error === 'no live microphone track') return 'Saved — microphone isn’t active in this meeting (check mic permission)';
	return `Could not switch ${kind}: ${error || 'unknown error'}`;
}

// ---- the list box ------------------------------------------------------------

export const LIST_MAX_PX = 220;
export const LIST_MIN_PX = 72;
export const OPTION_PX = 38;
export const LIST_PAD_PX = 12;
export const LIST_MARGIN_PX = 6;

export interface Box {
	top: number;
	bottom: number;
}

/** Where the list opens: below unless it does not fit there and above has more room. */
export function listPlacement(trigger: Box, bounds: Box, optionCount: number): { above: boolean; maxHeight: number } {
	const below = bounds.bottom - trigger.bottom - LIST_MARGIN_PX;
	const above = trigger.top - bounds.top - LIST_MARGIN_PX;
	const wanted = Math.min(LIST_MAX_PX, OPTION_PX * optionCount + LIST_PAD_PX);
	const up = below < wanted && above > below;
	const room = Math.floor(up ? above : below);
	return { above: up, maxHeight: Math.min(LIST_MAX_PX, Math.max(LIST_MIN_PX, room)) };
}

export type StepKey = 'ArrowDown' | 'ArrowUp' | 'Home' | 'End';

/** The option a key moves to from `from`, skipping greyed-out ones; `from` when none is enabled. */
export function stepIndex(n: number, from: number, key: StepKey, isDisabled: (i: number) => boolean): number {
	if (n <= 0) return from;
	const first = key === 'Home' ? 0 : key === 'End' ? n - 1 : key === 'ArrowDown' ? (from + 1) % n : (from - 1 + n) % n;
	const direction = key === 'Home' || key === 'ArrowDown' ? 1 : -1;
	let i = first;
	for (let tries = 0; tries < n; tries++) {
		if (!isDisabled(i)) return i;
		i = (i + direction + n) % n;
		if (i === first) break;
	}
	return from;
}

// ---- the camera preview ------------------------------------------------------

export const PREVIEW_TIMEOUT_MS = 10000;
export const IN_USE_REASON = 'preview stays off while your camera is on in a meeting';

const REASONS: Record<string, string> = {
	NotAllowedError: 'camera permission denied',
	NotFoundError: 'no camera found',
	OverconstrainedError: 'no camera found',
	NotReadableError: 'camera is in use by another app',
	TimeoutError: 'camera request timed out'
};
export function previewErrorReason(name: string | undefined): string {
	return (name && REASONS[name]) || 'camera unavailable';
}

export interface BrowserInput {
	deviceId: string;
	label: string;
}

/** The browser's device id for a native camera: the same id, else the one input labelled with its name. */
export function browserDeviceFor(nativeId: string, nativeName: string | undefined, inputs: readonly BrowserInput[]): string | null {
	if (inputs.some((i) => i.deviceId === nativeId)) return nativeId;
	const name = (nativeName ?? '').trim();
	if (!name) return null;
	const matches = inputs.filter((i) => i.deviceId && i.label.trim() === name);
	return matches.length === 1 ? matches[0].deviceId : null;
}

interface TrackLike {
	stop(): void;
	getSettings?(): { deviceId?: string };
}
export interface StreamLike {
	getTracks(): TrackLike[];
	getVideoTracks?(): TrackLike[];
}

export interface PreviewDeps {
	publishState: () => Promise<{ publishing?: boolean; intended?: boolean } | null>;
	/** The camera permission; null outside the shell. */
	permission: () => Promise<string | null>;
	getUserMedia: ((constraints: MediaStreamConstraints) => Promise<StreamLike>) | null;
	enumerateDevices: () => Promise<{ kind: string; deviceId: string; label: string }[]>;
	/** The native camera's name for an id. */
	nameOf: (id: string) => string | undefined;
	log: (state: 'acquired' | 'released' | 'failed', reason: string | null) => void;
	onChange: () => void;
	setTimer?: (f: () => void, ms: number) => unknown;
	clearTimer?: (handle: unknown) => void;
}

function namedError(name: string, message: string): Error {
	const e = new Error(message);
	e.name = name;
	return e;
}

/**
 * The preview of the chosen camera. Each start takes a new generation; a
 * stream that arrives for an older one, or after the time-out, is stopped.
 */
export class CameraPreview {
	stream: StreamLike | null = null;
	reason = '';
	inUse = false;
	requested: string | null = null;
	browserCameras: DeviceOption[] = [];
	private inputs: BrowserInput[] = [];
	private generation = 0;
	private readonly setTimer: (f: () => void, ms: number) => unknown;
	private readonly clearTimer: (h: unknown) => void;

	constructor(private deps: PreviewDeps) {
		this.setTimer = deps.setTimer ?? ((f, ms) => setTimeout(f, ms));
		this.clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
	}

	release(reason: string): void {
		this.generation++;
		const s = this.stream;
		this.stream = null;
		if (s) {
			for (const t of s.getTracks()) t.stop();
			this.deps.log('released', reason);
		}
		this.deps.onChange();
	}

	async start(cameraId: string): Promise<void> {
		this.release('reacquire');
		const generation = this.generation;
		this.requested = cameraId;
		this.reason = '';
		let state: { publishing?: boolean; intended?: boolean } | null;
		try {
			state = await this.deps.publishState();
		} catch {
			state = null;
		}
		if (generation !== this.generation) return;
		if (state && (state.publishing || state.intended)) {
			this.inUse = true;
			this.reason = IN_USE_REASON;
			this.deps.onChange();
			return;
		}
		this.inUse = false;
		const permission = await this.deps.permission().catch(() => null);
		if (generation !== this.generation) return;
		if (permission === 'denied' || permission === 'restricted') {
			this.reason = 'camera permission denied';
			this.deps.onChange();
			return;
		}
		const found = browserDeviceFor(cameraId, this.deps.nameOf(cameraId), this.inputs);
		try {
			const stream = await this.request(found, generation);
			if (generation !== this.generation) {
				for (const t of stream.getTracks()) t.stop();
				return;
			}
			this.stream = stream;
			this.deps.log('acquired', null);
			this.deps.onChange();
			const devices = await this.deps.enumerateDevices().catch(() => []);
			if (generation !== this.generation) return;
			const video = devices.filter((d) => d.kind === 'videoinput');
			this.inputs = video.map((d) => ({ deviceId: d.deviceId, label: d.label }));
			this.browserCameras = video.map((d, i) => ({ id: d.deviceId, label: d.label || `Camera ${i + 1}` }));
			this.deps.onChange();
			if (found === null) {
				const now = browserDeviceFor(cameraId, this.deps.nameOf(cameraId), this.inputs);
				const track = stream.getVideoTracks?.()[0] ?? stream.getTracks()[0];
				const current = track?.getSettings?.().deviceId;
				if (now !== null && now !== current) await this.start(cameraId);
			}
		} catch (e) {
			if (generation !== this.generation) return;
			this.release('failed');
			const name = e && typeof e === 'object' && 'name' in e ? String((e as { name: unknown }).name) : undefined;
			this.deps.log('failed', name ?? 'unknown');
			this.reason = previewErrorReason(name);
			this.deps.onChange();
		}
	}

	private request(deviceId: string | null, generation: number): Promise<StreamLike> {
		const gum = this.deps.getUserMedia;
		if (!gum) return Promise.reject(namedError('NotSupportedError', 'media devices are not supported'));
		const video: MediaTrackConstraints = { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } };
		if (deviceId) video.deviceId = { exact: deviceId };
		return new Promise<StreamLike>((resolve, reject) => {
			let timedOut = false;
			const timer = this.setTimer(() => {
				timedOut = true;
				reject(namedError('TimeoutError', 'camera request timed out'));
			}, PREVIEW_TIMEOUT_MS);
			gum({ video, audio: false }).then(
				(stream) => {
					this.clearTimer(timer);
					if (timedOut || generation !== this.generation) {
						// Too late: nobody shows it.
						for (const t of stream.getTracks()) t.stop();
						if (!timedOut) resolve(stream);
						return;
					}
					resolve(stream);
				},
				(error) => {
					this.clearTimer(timer);
					if (!timedOut) reject(error);
				}
			);
		});
	}

	/** The meeting's camera turned on or off ("camera-intent-changed", "camera-publish-state"). */
	meetingCamera(on: boolean, selected: string): void {
		if (on && !this.inUse) {
			this.inUse = true;
			this.release('meeting-camera');
			this.reason = IN_USE_REASON;
			this.deps.onChange();
		} else if (!on && this.inUse) {
			this.inUse = false;
			void this.start(selected);
		}
	}

	/** The page ends: a start in progress ends without effect. */
	dispose(): void {
		this.release('teardown');
	}
}
