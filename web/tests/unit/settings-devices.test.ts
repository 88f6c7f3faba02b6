import { describe, expect, it } from 'vitest';
import type { CameraCaptureMode } from '../../src/lib/settings/camera';
import {
	CameraPreview,
	FALLBACK_CAMERAS,
	FALLBACK_MICS,
	IN_USE_REASON,
	MISSING_DEVICE,
	PREVIEW_TIMEOUT_MS,
	audioSelect,
	audioSwitchNote,
	browserDeviceFor,
	cameraModeNote,
	cameraSelect,
	cameraSwitchNote,
	choiceAfterModes,
	choiceForResolution,
	deviceOptions,
	frameRateSelect,
	listPlacement,
	modePrefs,
	previewErrorReason,
	resolutionSelect,
	seedModeChoice,
	stepIndex,
	type PreviewDeps,
	type StepKey,
	type StreamLike
} from '../../src/routes/settings/devices';

const mode = (width: number, height: number, num: number, den = 1): CameraCaptureMode => ({ width, height, frameRateNumerator: num, frameRateDenominator: den });
// 720p only at 29.97 fps, 480p at 15 and 30, nothing larger.
const webcam = [mode(1280, 720, 30000, 1001), mode(640, 480, 15), mode(640, 480, 30)];

describe('DeviceSelect step rule', () => {
	// Five options, 1 and 3 greyed out.
	const greyed = (i: number) => i === 1 || i === 3;
	it.each([
		['ArrowDown', 0, 2],
		['ArrowDown', 2, 4],
		['ArrowDown', 4, 0],
		['ArrowUp', 0, 4],
		['ArrowUp', 2, 0],
		['ArrowUp', 4, 2],
		['Home', 3, 0],
		['End', 0, 4]
	] as [StepKey, number, number][])('%s from %i goes to %i', (key, from, to) => {
		expect(stepIndex(5, from, key, greyed)).toBe(to);
	});
	it('Home searches downwards and End upwards past greyed options', () => {
		expect(stepIndex(4, 2, 'Home', (i) => i === 0)).toBe(1);
		expect(stepIndex(4, 1, 'End', (i) => i === 3)).toBe(2);
	});
	it('nothing moves when every other option is greyed out, or when all are', () => {
		expect(stepIndex(3, 1, 'ArrowDown', (i) => i !== 1)).toBe(1);
		expect(stepIndex(3, 1, 'End', () => true)).toBe(1);
		expect(stepIndex(0, 0, 'Home', () => false)).toBe(0);
	});
});

describe('DeviceSelect list placement', () => {
	const bounds = { top: 100, bottom: 700 };
	it.each([
		['room below', { top: 200, bottom: 234 }, 5, false, 220],
		['short list fits below a low trigger', { top: 600, bottom: 634 }, 1, false, 72],
		['no room below, more above', { top: 600, bottom: 634 }, 5, true, 220],
		['little room either side: the larger', { top: 180, bottom: 214 }, 8, false, 220],
		['above, clamped to its space', { top: 300, bottom: 600 }, 8, true, 194],
		['tiny space either side is clamped up to 72', { top: 120, bottom: 690 }, 3, true, 72]
	])('%s', (_name, trigger, count, above, max) => {
		expect(listPlacement(trigger, bounds, count)).toEqual({ above, maxHeight: max });
	});
});

describe('device options', () => {
	const core = [
		{ id: 'usb', label: 'USB Mic' },
		{ id: 'hdmi', label: 'HDMI' }
	];
	it.each([
		['the saved device', core, false, 'hdmi', 'hdmi', false, 2],
		['none saved: the first', core, false, '', 'usb', false, 2],
		['unplugged: the marker, first and greyed', core, false, 'gone', MISSING_DEVICE, false, 3],
		['not loaded yet: the fallback', null, false, '', 'builtin', false, 1],
		['an empty list: fallback, disabled', [], false, '', 'builtin', true, 1],
		['a failed load: disabled', null, true, 'gone', MISSING_DEVICE, true, 2]
	])('%s', (_name, loaded, failed, saved, value, disabled, count) => {
		const m = audioSelect(loaded, failed, FALLBACK_MICS, saved);
		expect([m.value, m.disabled, m.options.length]).toEqual([value, disabled, count]);
		if (value === MISSING_DEVICE) expect(m.options[0]).toEqual({ id: MISSING_DEVICE, label: 'Saved device not connected' });
		expect(m.disabledOptions.has(MISSING_DEVICE)).toBe(true);
	});
	it.each([
		['loaded: the saved camera', [{ id: 'c1', label: 'Cam' }], false, 'c1', 'c1', false],
		['loaded: an unknown saved camera gives the first', [{ id: 'c1', label: 'Cam' }], false, 'x', 'c1', false],
		['until loaded: the fallback', null, false, 'c1', 'builtin', false],
		['failed: fallback, disabled', null, true, '', 'builtin', true],
		['empty: nothing selected, disabled', [], false, '', '', true]
	])('camera %s', (_name, loaded, failed, saved, value, disabled) => {
		const m = cameraSelect(loaded, failed, FALLBACK_CAMERAS, saved);
		expect([m.value, m.disabled]).toEqual([value, disabled]);
	});
	it('takes the core entries with an id, labelled by name or id', () => {
		expect(deviceOptions([{ id: 'a', name: 'A' }, { id: 'b', name: '' }, { name: 'no id' }, null])).toEqual([
			{ id: 'a', label: 'A' },
			{ id: 'b', label: 'b' }
		]);
		expect(deviceOptions({})).toEqual([]);
	});
});

describe('camera modes', () => {
	it('greys out what the camera lacks; 29.97 fps counts as 30', () => {
		expect([...resolutionSelect('720p', webcam, true).disabledOptions].sort()).toEqual(['1080p', '4k']);
		expect([...frameRateSelect('720p', 30, webcam, true).disabledOptions]).toEqual(['15', '60']);
		const auto = frameRateSelect('auto', 30, webcam, true);
		expect([auto.disabled, auto.disabledOptions.size]).toEqual([true, 3]);
		expect(resolutionSelect('auto', [], false).disabled).toBe(true);
	});
	it.each([
		['a saved 4K on a camera without it falls back to auto', { width: 3840, height: 2160, frameRate: 30 }, { preset: 'auto', fps: 30, apply: true }],
		['a saved 720p at 60 takes 30, the first rate it has', { width: 1280, height: 720, frameRate: 60 }, { preset: '720p', fps: 30, apply: true }],
		['a saved 720p at 30 stands', { width: 1280, height: 720, frameRate: 30 }, { preset: '720p', fps: 30, apply: false }],
		['a saved odd rate keeps the chosen one', { width: 640, height: 480, frameRate: 24 }, { preset: '480p', fps: 30, apply: false }],
		['nothing saved: auto', null, { preset: 'auto', fps: 30, apply: false }]
	])('%s', (_name, saved, expected) => {
		const seeded = seedModeChoice(saved, 'auto', 30);
		expect(choiceAfterModes(seeded.preset, seeded.fps, webcam)).toEqual(expected);
	});
	it('choosing a resolution keeps a supported rate, else takes the first supported', () => {
		expect(choiceForResolution('480p', 15, webcam)).toEqual({ preset: '480p', fps: 15 });
		expect(choiceForResolution('720p', 15, webcam)).toEqual({ preset: '720p', fps: 30 });
		expect(choiceForResolution('auto', 60, webcam)).toEqual({ preset: 'auto', fps: 60 });
	});
	it('auto sends nulls and saves none', () => {
		expect(modePrefs('auto', 30)).toEqual({ width: null, height: null, frameRate: null, saved: null });
		expect(modePrefs('1080p', 60)).toEqual({ width: 1920, height: 1080, frameRate: 60, saved: { width: 1920, height: 1080, frameRate: 60 } });
	});
});

describe('switch notes', () => {
	it.each([
		[{ applied: true }, 'Switched camera mode', 'Switched camera'],
		[{ applied: false, inRoom: true, error: 'busy' }, 'Could not switch camera mode: busy', 'Could not switch camera: busy'],
		[{ applied: false, inRoom: true }, 'Saved — applies when you enable the camera', 'Saved — applies when you enable the camera'],
		[{ applied: false, inRoom: false }, 'Saved — applies when you join a room', 'Saved — applies when you join a room'],
		[null, '', '']
	])('%j', (result, modeText, cameraText) => {
		expect(cameraModeNote(result)).toBe(modeText);
		expect(cameraSwitchNote(result)).toBe(cameraText);
	});
	it('a camera that fell back to the default says so first', () => {
		expect(cameraSwitchNote({ applied: true, usedDefaultFallback: true })).toBe('Camera not found, using default');
	});
	it.each([
		['microphone', { micApplied: true, inRoom: true }, 'Switched microphone'],
		['speaker', { micApplied: true, speakerApplied: false, inRoom: false }, 'Saved — applies when you join a room'],
		['microphone', { micApplied: false, inRoom: true, micError: 'no live microphone track' }, 'Saved — microphone isn’t active in this meeting (check mic permission)'],
		['speaker', { speakerApplied: false, inRoom: true, speakerError: 'no live microphone track' }, 'Could not switch speaker: no live microphone track'],
		['speaker', { speakerApplied: false, inRoom: true }, 'Could not switch speaker: unknown error']
	] as const)('%s %j', (kind, result, text) => {
		expect(audioSwitchNote(kind, result)).toBe(text);
	});
});

describe('camera preview', () => {
	class Track {
		stopped = false;
		constructor(readonly deviceId = 'dev-a') {}
		stop() {
			this.stopped = true;
		}
		getSettings() {
			return { deviceId: this.deviceId };
		}
	}
	const streamOf = (deviceId?: string) => {
		const track = new Track(deviceId);
		return { track, stream: { getTracks: () => [track], getVideoTracks: () => [track] } as StreamLike };
	};

	function rig(over: Partial<PreviewDeps> = {}) {
		const pending: { constraints: MediaStreamConstraints; resolve: (s: StreamLike) => void; reject: (e: unknown) => void }[] = [];
		const timers: (() => void)[] = [];
		const logs: [string, string | null][] = [];
		let publish: { publishing?: boolean; intended?: boolean } | null = { publishing: false, intended: false };
		const preview = new CameraPreview({
			publishState: async () => publish,
			permission: async () => 'authorized',
			getUserMedia: (constraints) => new Promise((resolve, reject) => pending.push({ constraints, resolve, reject })),
			enumerateDevices: async () => [
				{ kind: 'videoinput', deviceId: 'dev-a', label: '' },
				{ kind: 'audioinput', deviceId: 'mic', label: 'Mic' }
			],
			nameOf: () => undefined,
			log: (state, reason) => logs.push([state, reason]),
			onChange: () => undefined,
			setTimer: (f) => timers.push(f),
			clearTimer: () => undefined,
			...over
		});
		const settle = () => new Promise((r) => setTimeout(r, 0));
		return { preview, pending, timers, logs, settle, setPublish: (p: typeof publish) => (publish = p) };
	}

	it('shows the stream it asked for and labels unnamed browser cameras', async () => {
		const r = rig();
		const starting = r.preview.start('builtin');
		await r.settle();
		expect(r.pending[0].constraints.video).toEqual({ width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } });
		const { stream } = streamOf();
		r.pending[0].resolve(stream);
		await starting;
		expect(r.preview.stream).toBe(stream);
		expect(r.preview.browserCameras).toEqual([{ id: 'dev-a', label: 'Camera 1' }]);
		expect(r.logs).toEqual([['acquired', null]]);
	});

	it('times out after 10 s and stops a stream that arrives later', async () => {
		const r = rig();
		const starting = r.preview.start('builtin');
		await r.settle();
		expect(PREVIEW_TIMEOUT_MS).toBe(10000);
		r.timers.shift()?.();
		await starting;
		expect(r.preview.reason).toBe('camera request timed out');
		expect(r.logs).toEqual([['failed', 'TimeoutError']]);
		const late = streamOf();
		r.pending[0].resolve(late.stream);
		await r.settle();
		expect(late.track.stopped).toBe(true);
		expect(r.preview.stream).toBeNull();
	});

	it('switching fast leaves only the last choice running', async () => {
		const r = rig({ nameOf: (id) => ({ a: 'Cam A', b: 'Cam B', c: 'Cam C' })[id] });
		const starts: Promise<void>[] = [];
		for (const id of ['a', 'b', 'c']) {
			starts.push(r.preview.start(id));
			await r.settle();
		}
		expect(r.pending.length).toBe(3);
		const streams = r.pending.map(() => streamOf());
		r.pending.forEach((p, i) => p.resolve(streams[i].stream));
		await Promise.all(starts);
		expect(streams.map((s) => s.track.stopped)).toEqual([true, true, false]);
		expect(r.preview.stream).toBe(streams[2].stream);
		expect(r.preview.requested).toBe('c');
	});

	it('a browser camera found by name is asked for by its id, and a late match restarts once', async () => {
		expect(browserDeviceFor('n1', ' Cam A ', [{ deviceId: 'x', label: 'Cam A' }])).toBe('x');
		expect(
			browserDeviceFor('n1', 'Cam A', [
				{ deviceId: 'x', label: 'Cam A' },
				{ deviceId: 'y', label: 'Cam A' }
			])
		).toBeNull();
		expect(browserDeviceFor('x', undefined, [{ deviceId: 'x', label: '' }])).toBe('x');

		const r = rig({
			nameOf: () => 'Cam B',
			enumerateDevices: async () => [
				{ kind: 'videoinput', deviceId: 'dev-a', label: 'Cam A' },
				{ kind: 'videoinput', deviceId: 'dev-b', label: 'Cam B' }
			]
		});
		const starting = r.preview.start('native-b');
		await r.settle();
		// Labels are unknown before the first grant: the default camera first.
		r.pending[0].resolve(streamOf('dev-a').stream);
		await r.settle();
		await r.settle();
		expect(r.pending[1].constraints.video).toMatchObject({ deviceId: { exact: 'dev-b' } });
		r.pending[1].resolve(streamOf('dev-b').stream);
		await starting;
		expect(r.pending.length).toBe(2);
	});

	it.each([
		['NotAllowedError', 'camera permission denied'],
		['NotFoundError', 'no camera found'],
		['OverconstrainedError', 'no camera found'],
		['NotReadableError', 'camera is in use by another app'],
		['NotSupportedError', 'camera unavailable'],
		[undefined, 'camera unavailable']
	])('a %s reads "%s"', (name, text) => {
		expect(previewErrorReason(name)).toBe(text);
	});

	it('no media support fails as NotSupportedError; a denied permission asks nothing', async () => {
		const r = rig({ getUserMedia: null });
		await r.preview.start('builtin');
		expect([r.preview.reason, r.logs.at(-1)]).toEqual(['camera unavailable', ['failed', 'NotSupportedError']]);
		const d = rig({ permission: async () => 'denied' });
		await d.preview.start('builtin');
		expect([d.preview.reason, d.pending.length]).toEqual(['camera permission denied', 0]);
	});

	it('follows the meeting camera: off while it is on, back without user action', async () => {
		const r = rig();
		r.setPublish({ publishing: false, intended: true });
		await r.preview.start('builtin');
		expect([r.preview.inUse, r.preview.reason, r.pending.length]).toEqual([true, IN_USE_REASON, 0]);
		r.setPublish({ publishing: false, intended: false });
		r.preview.meetingCamera(false, 'builtin');
		await r.settle();
		expect(r.preview.inUse).toBe(false);
		const { stream, track } = streamOf();
		r.pending[0].resolve(stream);
		await r.settle();
		await r.settle();
		expect(r.preview.stream).toBe(stream);
		// The meeting takes the camera: released with its reason.
		r.preview.meetingCamera(true, 'builtin');
		expect([track.stopped, r.preview.reason, r.logs.at(-1)]).toEqual([true, IN_USE_REASON, ['released', 'meeting-camera']]);
		// A second "on" changes nothing; an "off" while not held for the meeting neither.
		r.preview.meetingCamera(true, 'builtin');
		expect(r.logs.filter(([s]) => s === 'released').length).toBe(1);
	});

	it('a start still running when the page ends has no effect', async () => {
		const r = rig();
		const starting = r.preview.start('builtin');
		await r.settle();
		r.preview.dispose();
		const { stream, track } = streamOf();
		r.pending[0].resolve(stream);
		await starting;
		expect([track.stopped, r.preview.stream]).toEqual([true, null]);
	});
});
