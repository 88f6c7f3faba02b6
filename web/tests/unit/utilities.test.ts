import { afterEach, describe, expect, it, vi } from 'vitest';
import { avatarFallback, avatarLetterSize, avatarRingColor } from '../../src/lib/controls/avatar';
import { cameraLeavePolicy, cameraPreviewPolicy, hasMode, hasResolution, listCameraModes, modeFrameRate } from '../../src/lib/settings/camera';
import { backendLabel, setBackendLabel } from '../../src/lib/rooms/backend-label';
import { isReadOnlyLocation, launchLocationClass, launchRoute, relocationText } from '../../src/lib/shell/launch';
import { ensureCameraPermission, checkMicrophone, openPrivacySettings, requestScreenRecording } from '../../src/lib/shell/permissions';
import { detectPlatform, takesWindowsBranch } from '../../src/lib/shell/platform';
import { normalizeRoutePath, routeClass } from '../../src/lib/shell/routes';
import { displayWindowTitle, headerShareLabel, headerWindowTitle, shareLabel, splitAtLastSeparator, stripAppSuffix } from '../../src/lib/compositor/window-titles';
import { inShell, outsideShell, settle } from './helpers';

afterEach(() => vi.unstubAllGlobals());

describe('platform', () => {
	it.each([
		['Mozilla/5.0 (Windows NT 10.0; Win64; x64) Mobile', 'windows'],
		['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
		['Mozilla/5.0 (Macintosh; iPad)', 'other'],
		['Mozilla/5.0 (X11; Linux x86_64) QtWebEngine/6.4.2 Chrome/102.0.5005.177', 'other'],
		['', 'other']
	])('%j is %s', (ua, platform) => {
		expect(detectPlatform(ua)).toBe(platform);
	});

	// Linux's desktop takes the pages' "on Windows" branches; macOS and
	// whatever is neither keep theirs.
	it.each([
		['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', true],
		['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177 Safari/537.36', true],
		['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/139.0.0.0 Safari/537.36', true],
		['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', false],
		['Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile', false],
		['Mozilla/5.0 (X11; CrOS x86_64 15633.69.0)', false],
		['', false]
	])('%j takes the Windows branch: %s', (ua, windows) => {
		expect(takesWindowsBranch(ua)).toBe(windows);
	});
});

describe('window titles', () => {
	it.each([
		['', 'Shared window', 'Shared window'],
		['   ', 'Shared window', 'Shared window'],
		['TAVIX-WINDOW-12', 'Shared window', 'Shared window'],
		['tavix-window-capture', 'Shared window', 'Shared window'],
		['tavix-camera-web-tester', 'Camera', 'Camera'],
		['Inbox - Mail', 'Inbox', 'Inbox - Mail'],
		['Page - Docs — Google Docs', 'Page', 'Page - Docs — Google Docs'],
		['Page - Docs — Sheets', 'Page - Docs', 'Page - Docs — Sheets'],
		['tavix-window-3 — Report.pdf', 'Report.pdf', 'Report.pdf'],
		['Draft —', 'Draft', 'Draft —'],
		['- leading', '- leading', '- leading'],
		['Notes – Editor', 'Notes', 'Notes – Editor']
	])('%j shows %j, header %j', (title, display, header) => {
		expect(displayWindowTitle(title)).toBe(display);
		expect(headerWindowTitle(title)).toBe(header);
	});

	it('splits at the last separator only when the head is not empty', () => {
		expect(splitAtLastSeparator('a - b — c')).toEqual({ head: 'a - b', separator: '—', suffix: 'c' });
		expect(splitAtLastSeparator(' - b')).toBeNull();
		expect(stripAppSuffix('  plain  ')).toBe('plain');
	});

	it('joins title and name with " by "', () => {
		expect(shareLabel('Inbox - Mail', '  ')).toBe('Inbox by Someone');
		expect(headerShareLabel('Inbox - Mail', ' Ada ')).toBe('Inbox - Mail by Ada');
	});
});

describe('permissions', () => {
	it('return the fallbacks when the core fails or is absent', async () => {
		const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
		inShell();
		expect(await checkMicrophone()).toBe('not-determined');
		expect(await requestScreenRecording()).toEqual({ granted: false, wasGranted: false, autoRelaunchRecommended: false });
		outsideShell();
		expect(await checkMicrophone()).toBe('not-determined');
		warn.mockRestore();
	});

	it('request the camera only when it was never asked', async () => {
		const mock = inShell({ replies: { check_camera: 'not-determined', request_camera: 'authorized' } });
		expect(await ensureCameraPermission()).toBe('authorized');
		mock.reply('check_camera', () => 'denied');
		expect(await ensureCameraPermission()).toBe('denied');
		expect(mock.callsOf('request_camera')).toHaveLength(1);
	});

	it('openPrivacySettings falls back to the opener, which refuses the settings URL here', async () => {
		const logs: string[] = [];
		vi.spyOn(console, 'info').mockImplementation((m: string) => void logs.push(m));
		vi.spyOn(console, 'warn').mockImplementation((m: string) => void logs.push(m));
		const mock = inShell({ replies: { open_privacy_settings: false, 'plugin:opener|open_url': { error: 'Not allowed to open url x' } } });
		await openPrivacySettings('camera');
		expect(logs).toEqual([
			'openPrivacySettings(camera): requesting native settings opener',
			'openPrivacySettings(camera): native opener returned false, falling back',
			'openPrivacySettings(camera): failed to open'
		]);
		expect(mock.callsOf('open_privacy_settings')).toEqual([{ which: 'camera' }]);
		vi.restoreAllMocks();
	});
});

describe('launch', () => {
	it.each([
		['disk_image', false, false, false, '/relocate'],
		['translocated', true, true, true, '/relocate'],
		[null, false, false, true, '/onboarding'],
		['other', true, false, false, '/main'],
		['other', true, true, false, '/onboarding'],
		['other', true, true, true, '/main']
	])('location %j, onboarded %s, bridge %s, granted %s -> %s', (location, onboardingComplete, hasBridge, permissionsGranted, route) => {
		expect(launchRoute({ location, onboardingComplete, hasBridge, permissionsGranted })).toBe(route);
	});

	it('reads an unknown location class as "other"', async () => {
		const mock = inShell({ replies: { launch_location_class: 'mars' } });
		expect(await launchLocationClass()).toBe('other');
		mock.reply('launch_location_class', () => {
			throw 'gone';
		});
		vi.spyOn(console, 'warn').mockImplementation(() => undefined);
		expect(await launchLocationClass()).toBe('other');
		expect(isReadOnlyLocation('other')).toBe(false);
		expect(relocationText('disk_image').reveal).toBe(true);
		expect(relocationText('other').detail).toMatch(/^Tavix is running from a read-only location/);
		vi.restoreAllMocks();
	});
});

describe('camera', () => {
	const ntsc = { width: 1280, height: 720, frameRateNumerator: 30000, frameRateDenominator: 1001 };
	it('rounds frame rates and matches modes', () => {
		expect(modeFrameRate(ntsc)).toBe(30);
		expect(modeFrameRate({ ...ntsc, frameRateDenominator: 0 })).toBe(0);
		expect(hasMode([ntsc], 1280, 720, 30)).toBe(true);
		expect(hasMode([ntsc], 1280, 720, 60)).toBe(false);
		expect(hasResolution([ntsc], 640, 480)).toBe(false);
		expect(cameraPreviewPolicy({ publishing: false, intended: true })).toEqual({ activate: false, acquirePreview: true });
		expect(cameraLeavePolicy({ stillJoined: true })).toEqual({ releaseSelfViewPreview: true, stopCameraPublish: false });
	});

	it('asks for modes only inside the shell', async () => {
		outsideShell();
		expect(await listCameraModes('cam')).toBeNull();
		const mock = inShell({ replies: { list_camera_modes: [ntsc] } });
		expect(await listCameraModes(null)).toEqual([ntsc]);
		expect(mock.callsOf('list_camera_modes')).toEqual([{ preferredDeviceId: null }]);
	});
});

describe('backend label', () => {
	it('follows the server settings view', async () => {
		const seen: (string | null)[] = [];
		const stop = backendLabel.subscribe((s) => seen.push(s.label));
		setBackendLabel({ effectiveBackendUrl: 'https://tok.example:8443/api', backendSource: 'settings' });
		setBackendLabel({ effectiveBackendUrl: 'https://tok.example', backendSource: 'default' });
		stop();
		await settle();
		expect(seen).toEqual([null, 'Custom server: tok.example:8443', null]);
	});
});

describe('routes', () => {
	it.each([
		['index.html', '/'],
		['/index.html', '/'],
		['/compositor/index.html', '/compositor'],
		['/main.html', '/main'],
		['/compositor/surface.html', '/compositor/surface'],
		['/compositor/pointer', '/compositor/pointer'],
		['/meeting/room-1', '/meeting/room-1']
	])('%j opens %j', (path, route) => {
		expect(normalizeRoutePath(path)).toBe(route);
	});

	it.each([
		['/', 'app-shell'],
		['/meeting/x', 'app-shell'],
		['/settings.html', 'app-shell'],
		['/compositor/pointer', 'overlay'],
		['/hover-tab', 'overlay'],
		['/region-window.html', 'overlay'],
		['/hover-tabs', 'plain'],
		['/window-picker', 'plain'],
		['/relocate', 'plain']
	])('%j is %s', (path, cls) => {
		expect(routeClass(path)).toBe(cls);
	});
});

describe('avatar', () => {
	it.each([
		['  ada ', false, undefined, 'A'],
		['😀 Smile', false, undefined, '😀'],
		['', false, undefined, '?'],
		['   ', false, 'person', null],
		['', true, 'person', '?'],
		['élan', false, undefined, 'É']
	] as const)('%j (image %s, placeholder %s) falls back to %j', (name, hasSource, placeholder, letter) => {
		const fallback = avatarFallback(name, hasSource, placeholder);
		if (letter === null) expect(fallback).toEqual({ kind: 'silhouette' });
		else expect(fallback).toEqual({ kind: 'letter', letter });
	});

	it('sizes letters at 36% with a 10 px floor and picks the ring colour', () => {
		expect(avatarLetterSize(20)).toBe(10);
		expect(avatarLetterSize(64)).toBe(23);
		expect(avatarLetterSize(32)).toBe(12);
		expect(avatarRingColor('#123456', 'plum')).toBe('#123456');
		expect(avatarRingColor(null, 'plum')).toBe('var(--id-plum)');
		expect(avatarRingColor(undefined, undefined)).toBeNull();
	});
});
