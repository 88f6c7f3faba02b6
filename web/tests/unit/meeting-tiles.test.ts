import { afterEach, describe, expect, it, vi } from 'vitest';
import { paletteColor, paletteInk, paletteNameForIndex } from '../../src/lib/styles/palette';
import type { PresenceParticipant } from '../../src/lib/rooms/rooms';
import {
	ActiveSpeakerTracker,
	CameraStrokes,
	deriveGalleryTiles,
	firstGrapheme,
	fullNameFits,
	identityColors,
	localCameraDrawId,
	localShareLabel,
	remoteShareLabel,
	shareCountText,
	videoFit,
	type GalleryInputs
} from '../../src/lib/meeting/tiles';
import { MISSING_DEVICE, resolveSavedDevice, switchResultText, cameraSwitchText } from '../../src/lib/meeting/devices';
import {
	HoverExpansion,
	PopupLayout,
	collapsedKeys,
	compactControls,
	initialCollapse,
	pillMinimum,
	placeDevicePicker,
	placePillMenu,
	responsiveClasses,
	stepCollapse
} from '../../src/lib/meeting/controls';
import { placeTooltip } from '../../src/lib/meeting/tooltip';

const entry = (identity: string, extra: Partial<PresenceParticipant> = {}): PresenceParticipant => ({
	identity,
	name: identity.toUpperCase(),
	isLocal: false,
	speaking: false,
	micMuted: false,
	paletteIndex: null,
	...extra
});

function inputs(extra: Partial<GalleryInputs> = {}): GalleryInputs {
	return {
		roster: [],
		remoteCameras: [],
		localParticipantId: 'me',
		localPaletteIndex: 3,
		localStream: null,
		localMuted: false,
		sharingActive: false,
		localShareCount: 0,
		speakingIdentities: [],
		activeSpeakerIdentity: null,
		sharingIdentities: new Set(),
		weakIdentities: new Set(),
		staleIdentities: new Set(),
		windowShareCounts: new Map(),
		...extra
	};
}

afterEach(() => vi.useRealTimers());

describe('gallery tiles', () => {
	it('marks the local tile, keeps its speaking ring off while muted, and takes colours from the roster', () => {
		const roster = [entry('bob', { paletteIndex: 0, speaking: true }), entry('me', { isLocal: true, speaking: true, name: 'Ann' })];
		const tiles = deriveGalleryTiles(inputs({ roster, localMuted: true, localShareCount: 2, sharingActive: true }));
		expect(tiles.map((t) => [t.id, t.name, t.speaking, t.muted, t.mirrored, t.sharing, t.shareCount])).toEqual([
			['bob', 'BOB', true, false, false, false, 0],
			['me', 'Ann (you)', false, true, true, true, 2]
		]);
		// Without a palette index the local user takes the chosen colour (index 3).
		const colors = identityColors(inputs({ roster }));
		expect([colors.paletteNameOf('me'), colors.paletteNameOf('bob')]).toEqual([paletteNameForIndex(3), paletteNameForIndex(0)]);
		expect(tiles[1].sharingLiveColor).toBe(paletteInk(colors.paletteNameOf('me')));
		expect(tiles[0].sharingLiveBackground).toBe(paletteColor(colors.paletteNameOf('bob')));
	});

	it('shows a stale camera as the placeholder, never the local preview, and appends cameras missing from the roster', () => {
		const roster = [entry('me', { isLocal: true }), entry('bob')];
		const remoteCameras = [
			{ identity: 'bob', name: 'Bob', drawWindowId: 0x80000011, stream: 'bob-stream' },
			{ identity: 'cy', name: 'Cy', drawWindowId: 0x80000022, stream: 'cy-stream' }
		];
		const tiles = deriveGalleryTiles(inputs({ roster, remoteCameras, localStream: 'mine', staleIdentities: new Set(['me', 'bob']) }));
		expect(tiles.map((t) => [t.id, t.videoOn, t.videoStream ?? null, t.drawWindowId ?? null])).toEqual([
			['me', true, 'mine', localCameraDrawId('me')],
			['bob', false, null, 0x80000011],
			['cy', true, 'cy-stream', 0x80000022]
		]);
		expect(tiles[2].muted).toBeUndefined();
		expect(localCameraDrawId('Ann Lee!') >>> 31).toBe(1);
	});

	it('counts and labels shares with whole, non-negative numbers', () => {
		expect([shareCountText(12), shareCountText(9), shareCountText(-2), shareCountText(2.7)]).toEqual(['9+', '9', '0', '2']);
		expect(remoteShareLabel(12, 'Bob')).toBe('12 windows shared by Bob — bring to front');
		expect(remoteShareLabel(1.9, 'Bob')).toBe('1 window shared by Bob — bring to front');
		expect(localShareLabel(1)).toBe('Sharing 1 window');
	});
});

describe('active speaker', () => {
	it('promotes a speaker after 1.2 s first, and keeps the speaking set 1.6 s into silence', () => {
		vi.useFakeTimers();
		const t = new ActiveSpeakerTracker();
		t.update(['a', 'b']);
		expect(t.speakingIdentities).toEqual(['a', 'b']);
		vi.advanceTimersByTime(1199);
		expect(t.activeSpeakerIdentity).toBeNull();
		t.update(['a']); // the same candidate leaves its timer running
		vi.advanceTimersByTime(1);
		expect(t.activeSpeakerIdentity).toBe('a');
		t.update(['b', 'a']);
		vi.advanceTimersByTime(600);
		t.update(['a', 'b']); // a back on top cancels b's promotion
		vi.advanceTimersByTime(2000);
		expect(t.activeSpeakerIdentity).toBe('a');
		t.update([]);
		vi.advanceTimersByTime(1599);
		expect(t.speakingIdentities).toEqual(['a', 'b']);
		vi.advanceTimersByTime(1);
		expect(t.speakingIdentities).toEqual([]);
		expect(t.activeSpeakerIdentity).toBe('a');
		t.reset();
		expect(t.activeSpeakerIdentity).toBeNull();
	});

	it('loses a pending candidate to silence', () => {
		vi.useFakeTimers();
		const t = new ActiveSpeakerTracker();
		t.update(['b']);
		vi.advanceTimersByTime(1000);
		t.update([]);
		vi.advanceTimersByTime(5000);
		expect(t.activeSpeakerIdentity).toBeNull();
	});
});

describe('tile details', () => {
	it.each([
		[16 / 9, 16 / 9, 'cover'],
		[16 / 9, 4 / 3, 'cover'],
		[21 / 9, 4 / 3, 'contain'],
		[4 / 3, 16 / 9, 'contain'],
		[16 / 10, 16 / 9, 'cover']
	] as const)('video aspect %d in a tile of %d: %s', (video, tile, fit) => expect(videoFit(video, tile)).toBe(fit));

	it('fits names with hysteresis and falls back to the first grapheme', () => {
		expect(fullNameFits(100, 100.4, true)).toBe(true);
		expect(fullNameFits(100, 100.4, false)).toBe(false);
		expect(fullNameFits(100, 104, false)).toBe(true);
		expect(firstGrapheme('  Ab')).toBe('A');
		expect(firstGrapheme('👩‍💻 dev')).toBe('👩‍💻');
	});

	it('keeps camera strokes by drawer and stroke, clamps points, and fades them from 10 s to 10.8 s', () => {
		const s = new CameraStrokes('bob', 0x80000011);
		const base = { ownerIdentity: 'bob', windowId: 0x80000011, drawerIdentity: 'ann', drawerPaletteIndex: 1 };
		s.add({ ...base, type: 'begin', strokeId: 's1', points: [{ x: -1, y: 0.5 }] }, 0);
		s.add({ ...base, type: 'points', strokeId: 's1', points: [{ x: 2, y: 0.25 }] }, 1000);
		s.add({ ...base, type: 'clear', seq: 4 }, 1000);
		s.add({ ...base, windowId: 0x80000099, strokeId: 's1', points: [{ x: 0, y: 0 }] }, 1000);
		const stroke = s.strokes.get('bob:2147483665:ann:s1')!;
		expect(stroke.points).toEqual([
			{ x: 0, y: 0.5 },
			{ x: 1, y: 0.25 }
		]);
		expect([CameraStrokes.opacity(stroke, 11000), CameraStrokes.opacity(stroke, 11400), CameraStrokes.opacity(stroke, 11800)]).toEqual([1, 0.5, 0]);
		s.add({ ...base, type: 'begin', strokeId: 's1', points: [{ x: 0.1, y: 0.1 }] }, 2000);
		expect(s.strokes.get('bob:2147483665:ann:s1')!.points).toHaveLength(1);
		s.prune(12800);
		expect(s.strokes.size).toBe(0);
	});
});

describe('device preferences', () => {
	const devices = [
		{ id: 'a', name: 'A' },
		{ id: 'b', name: 'B' }
	];
	it('resolves a saved id against the list', () => {
		expect([resolveSavedDevice('', devices), resolveSavedDevice('b', devices), resolveSavedDevice('gone', devices), resolveSavedDevice('', [])]).toEqual([
			'a',
			'b',
			MISSING_DEVICE,
			''
		]);
	});

	it.each([
		['microphone', null, null],
		['microphone', { micApplied: true, speakerApplied: false, inRoom: true }, 'Switched microphone'],
		['speaker', { micApplied: true, speakerApplied: false, inRoom: false }, 'Saved — applies when you join a room'],
		[
			'microphone',
			{ micApplied: false, speakerApplied: false, inRoom: true, micError: 'no live microphone track' },
			'Saved — microphone isn’t active in this meeting (check mic permission)'
		],
		['speaker', { micApplied: false, speakerApplied: false, inRoom: true, speakerError: 'no live microphone track' }, 'Could not switch speaker: no live microphone track'],
		['speaker', { micApplied: false, speakerApplied: false, inRoom: true }, 'Could not switch speaker: unknown error']
	] as const)('%s after %j reads %j', (kind, result, text) => expect(switchResultText(kind, result)).toBe(text));

	it('words a camera switch', () => {
		expect([cameraSwitchText({ applied: true, inRoom: true }), cameraSwitchText({ applied: false, inRoom: true }), cameraSwitchText({ applied: false, inRoom: false })]).toEqual([
			'Switched camera',
			null,
			'Saved — applies when you join a room'
		]);
	});
});

describe('control bar and pill', () => {
	it('collapses the second plug-in button first and comes back without oscillating', () => {
		const plugins = ['plugin:p/one', 'plugin:p/two'];
		// Widths the cells need at each level: every collapse saves 60 px; compact saves 100 more.
		const need = (level: number) => (level <= 5 ? 700 - 60 * level : 300 - 100);
		let s = initialCollapse(plugins);
		const run = (available: number) => {
			for (let i = 0; i < 10; i++) s = stepCollapse(s, plugins, need(s.level), available);
		};
		run(470);
		expect([...collapsedKeys(s, plugins)]).toEqual(['plugin:p/two', 'plugin:p/one', 'invite', 'chat']);
		run(250);
		expect(compactControls(s, plugins)).toBe(true);
		const levels: number[] = [];
		for (let i = 0; i < 10; i++) {
			s = stepCollapse(s, plugins, need(s.level), 520);
			levels.push(s.level);
		}
		expect(levels.at(-1)).toBe(3);
		expect(new Set(levels.slice(-4)).size).toBe(1);
		// A changed set of plug-in buttons starts over.
		expect(stepCollapse(s, ['plugin:p/one'], 100, 1000).level).toBe(0);
	});

	it('derives the rail, compact and floating classes', () => {
		expect(responsiveClasses(0, 0)).toMatchObject({ rail: false, compactWindow: false, floatingTopBar: false });
		expect(responsiveClasses(800, 400)).toMatchObject({ rail: true, compactWindow: true, floatingTopBar: true, railRows: 8 });
		expect(responsiveClasses(600, 700)).toMatchObject({ rail: false, compactWindow: true, floatingTopBar: false });
		expect(responsiveClasses(500, 560)).toMatchObject({ rail: false, compactWindow: true, floatingTopBar: true });
	});

	it('places the device picker above the bar when it fits, else where there is more room', () => {
		const win = { width: 800, height: 600 };
		const bar = { left: 0, right: 800, top: 500, bottom: 582 };
		const anchor = { left: 100, right: 124, top: 510, bottom: 560 };
		expect(placeDevicePicker(anchor, bar, win, { width: 300, height: 200 }, false)).toEqual({ left: 8, top: 292, maxHeight: 484 });
		const high = { left: 0, right: 800, top: 60, bottom: 142 };
		expect(placeDevicePicker({ ...anchor, right: 700 }, high, win, { width: 300, height: 200 }, false)).toEqual({ left: 400, top: 150, maxHeight: 442 });
		const rail = { left: 740, right: 800, top: 0, bottom: 400 };
		expect(placeDevicePicker({ left: 750, right: 790, top: 10, bottom: 50 }, rail, { width: 800, height: 400 }, { width: 300, height: 200 }, true)).toEqual({
			left: 432,
			top: 8,
			maxHeight: 384
		});
	});

	it('opens the pill menu below a pill near the top and keeps it inside the stage', () => {
		const stage = { width: 600, height: 400 };
		expect(placePillMenu({ left: 100, right: 515, top: 10, bottom: 76 }, stage, { width: 200, height: 150 }, 'horizontal')).toEqual({ left: 315, top: 84 });
		expect(placePillMenu({ left: 100, right: 515, top: 300, bottom: 366 }, stage, { width: 200, height: 150 }, 'horizontal')).toEqual({ left: 315, top: 142 });
		expect(placePillMenu({ left: 20, right: 86, top: 0, bottom: 380 }, stage, { width: 200, height: 150 }, 'vertical')).toEqual({ left: 94, top: 230 });
		expect(pillMinimum()).toEqual({ length: 415, thickness: 66 });
	});

	it('keeps the hover expansion through a return within 260 ms', () => {
		vi.useFakeTimers();
		const changes: boolean[] = [];
		const h = new HoverExpansion((v) => changes.push(v));
		h.enter();
		h.leave();
		vi.advanceTimersByTime(200);
		h.enter();
		vi.advanceTimersByTime(500);
		expect(changes).toEqual([true]);
		h.leave();
		vi.advanceTimersByTime(260);
		expect(changes).toEqual([true, false]);
	});

	it('holds the popup layout until the stage shrinks back', () => {
		const p = new PopupLayout();
		expect(p.resized({ width: 450, height: 100 })).toBe(false);
		expect(p.setOpen(true, { width: 450, height: 100 })).toBe(true);
		expect(p.resized({ width: 710, height: 360 })).toBe(true);
		// Closing alone changes nothing: the window has yet to shrink.
		expect(p.setOpen(false, { width: 710, height: 360 })).toBe(true);
		expect(p.resized({ width: 600, height: 300 })).toBe(true);
		expect(p.resized({ width: 451, height: 102 })).toBe(false);
		expect(p.resized({ width: 460, height: 100 })).toBe(false);
		expect(p.setOpen(true, { width: 460, height: 100 })).toBe(true);
		expect(p.setOpen(false, { width: 460, height: 100 })).toBe(true);
		expect(p.resized({ width: 460, height: 100 })).toBe(false);
	});

	it('keeps a tooltip 12 px inside the window, and above its control near the bottom', () => {
		const win = { width: 400, height: 300 };
		expect(placeTooltip({ left: 370, right: 394, top: 100, bottom: 124 }, { width: 200, height: 30 }, win)).toEqual({ left: 188, top: 130 });
		expect(placeTooltip({ left: 0, right: 24, top: 100, bottom: 124 }, { width: 200, height: 30 }, win)).toEqual({ left: 12, top: 130 });
		expect(placeTooltip({ left: 100, right: 140, top: 250, bottom: 290 }, { width: 100, height: 30 }, win)).toEqual({ left: 70, top: 214 });
	});
});
