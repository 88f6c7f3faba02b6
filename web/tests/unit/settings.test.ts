import { describe, expect, it, vi } from 'vitest';
import {
	cameraStatusFromPermission,
	chipClicked,
	chipScrollTarget,
	currentSection,
	followScroll,
	initialFollowState,
	type BodyMetrics,
	type FollowState
} from '../../src/routes/settings/frame';
import { exportResultText, inviteLine, locallySavedView, removeKeysWithPrefix, runReset, serverRequest, updateCheckMessage } from '../../src/routes/settings/texts';
import { ORIGIN_GENERIC_ERROR, ORIGIN_HTTP_ERROR } from '../../src/lib/rooms/access-codes';
import { MemoryStorage } from './helpers';

// Eight sections 300 px apart in a body of 600 px showing 500 px at a time.
const tops = [0, 300, 600, 900, 1200, 1500, 1800, 2300];
const at = (scrollTop: number, sectionTops: readonly number[] = tops): BodyMetrics => ({ scrollTop, clientHeight: 500, scrollHeight: 2500, sectionTops });

describe('settings index', () => {
	it.each([
		[300, 294],
		[3, 0],
		[0, 0],
		[2300, 2000]
	])('a chip for a section at %i scrolls to %i', (top, target) => {
		expect(chipScrollTarget(top, 2500, 500)).toBe(target);
	});

	it('scrolls nowhere in a body that does not scroll', () => {
		expect(chipScrollTarget(400, 300, 500)).toBe(0);
	});

	it.each([
		[0, 0],
		[243, 0],
		[244, 1],
		[1143, 3],
		[1144, 4],
		[1900, 6],
		[1998, 7], // the end rule: 1998 + 500 >= 2500 - 2
		[1997, 6]
	])('at scroll position %i the current section is %i', (scrollTop, expected) => {
		expect(currentSection(at(scrollTop))).toBe(expected);
	});

	it('follows the position only once a pending target is reached or expired', () => {
		let s: FollowState = chipClicked(4, 1194, 1000);
		expect(s).toEqual({ current: 4, pending: 1194, expiresAt: 1800 });
		// On the way down the body passes sections 1 to 3: ignored.
		for (const y of [300, 700, 1000, 1192]) {
			s = followScroll(s, at(y), 1100);
			expect(s.current).toBe(4);
		}
		// Within a pixel of the target: the target clears, this event still ignored.
		s = followScroll(s, at(1193), 1200);
		expect(s).toEqual({ current: 4, pending: null, expiresAt: 0 });
		s = followScroll(s, at(700), 1210);
		expect(s.current).toBe(2);
	});

	it('lets a target expire when the scroll never reaches it', () => {
		let s = chipClicked(7, 2294, 0);
		s = followScroll(s, at(100), 800);
		expect(s.pending).toBe(2294);
		s = followScroll(s, at(100), 801);
		expect(s).toEqual({ current: 7, pending: null, expiresAt: 0 });
		expect(followScroll(s, at(100), 802).current).toBe(0);
	});

	it('starts on the first section with nothing pending', () => {
		expect(initialFollowState()).toEqual({ current: 0, pending: null, expiresAt: 0 });
	});

	it.each([
		['authorized', 'enabled'],
		['denied', 'denied'],
		['restricted', 'denied'],
		['not-determined', 'optional'],
		[null, 'optional'],
		[{ status: 'authorized' }, 'optional']
	])('camera permission %j shows as %s', (answer, shown) => {
		expect(cameraStatusFromPermission(answer)).toBe(shown);
	});
});

describe('settings texts', () => {
	it.each([
		[{ revealed: true, fileCount: 1, archivePath: '/tmp/a.zip' }, 'Revealed 1 log file'],
		[{ revealed: true, fileCount: 0, archivePath: '/tmp/a.zip' }, 'Revealed 0 log files'],
		[{ revealed: true, fileCount: 12, archivePath: '/tmp/a.zip' }, 'Revealed 12 log files'],
		[{ revealed: false, fileCount: 3, archivePath: '/home/u/tavix-logs.zip' }, 'Saved log zip: /home/u/tavix-logs.zip']
	])('export reply %j reads %j', (reply, text) => {
		expect(exportResultText(reply)).toBe(text);
	});

	it.each([
		[{ status: 'up-to-date' }, { status: 'You’re on the latest version', error: '' }],
		[
			{ status: 'available', version: '1.2.0' },
			{ status: 'Update 1.2.0 ready — use the Restart now toast to install', error: '' }
		],
		[{ status: 'available' }, { status: 'Update  ready — use the Restart now toast to install', error: '' }],
		[{ status: 'unavailable' }, { status: 'Updates aren’t available in this build', error: '' }],
		[
			{ status: 'error', error: 'Check your connection.' },
			{ status: '', error: 'Could not check for updates: Check your connection.' }
		],
		[
			{ status: 'error', error: '' },
			{ status: '', error: 'Could not check for updates' }
		]
	] as const)('update outcome %j', (result, message) => {
		expect(updateCheckMessage(result)).toEqual(message);
	});
});

describe('server origins', () => {
	it.each([
		['save', 'https://tokens.example.com/api/token/', '', { ok: true, backendUrl: 'https://tokens.example.com', inviteOrigin: null }],
		['save', '  ', 'https://meet.example.org', { ok: true, backendUrl: null, inviteOrigin: 'https://meet.example.org' }],
		['save', 'http://[::1]:8080', '', { ok: true, backendUrl: 'http://[::1]:8080', inviteOrigin: null }],
		['save', 'http://192.168.1.20:7880', '', { ok: false, error: ORIGIN_HTTP_ERROR }],
		// The backend is validated first; its message wins.
		['save', 'https://a.example/path', 'http://10.0.0.1', { ok: false, error: ORIGIN_GENERIC_ERROR }],
		['save', '', 'http://10.0.0.1', { ok: false, error: ORIGIN_HTTP_ERROR }],
		// Each "Use default" checks only the other field.
		['backend-default', 'not a url', 'https://meet.example.org/', { ok: true, backendUrl: null, inviteOrigin: 'https://meet.example.org' }],
		['backend-default', '', 'ftp://x', { ok: false, error: ORIGIN_GENERIC_ERROR }],
		['invite-default', 'https://t.example', 'nonsense', { ok: true, backendUrl: 'https://t.example', inviteOrigin: null }],
		['invite-default', 'http://lan.example', '', { ok: false, error: ORIGIN_HTTP_ERROR }]
	] as const)('%s with backend %j and invite %j', (action, backend, invite, expected) => {
		expect(serverRequest(action, backend, invite)).toEqual(expected);
	});

	it('applies a save locally outside the shell', () => {
		const before = { backendUrl: null, inviteOrigin: null, effectiveBackendUrl: null, effectiveInviteOrigin: 'https://meet.tavix.app', backendSource: 'none' };
		expect(locallySavedView(before, 'https://t.example', null)).toEqual({
			...before,
			backendUrl: 'https://t.example',
			effectiveBackendUrl: 'https://t.example',
			backendSource: 'settings'
		});
		expect(locallySavedView(before, null, 'https://m.example')).toEqual({ ...before, inviteOrigin: 'https://m.example', effectiveInviteOrigin: 'https://m.example' });
		expect(inviteLine(locallySavedView(before, null, null))).toBe('Copied links start with https://meet.tavix.app.');
	});
});

describe('reset', () => {
	function steps(fail: Partial<Record<'leaveRoom' | 'resetLocalRooms' | 'quit', unknown>> = {}, inShell = true) {
		const order: string[] = [];
		const async = (name: 'leaveRoom' | 'resetLocalRooms' | 'quit') => async () => {
			order.push(name);
			if (name in fail) throw fail[name];
		};
		const sync = (name: string) => () => void order.push(name);
		return {
			order,
			steps: {
				inShell,
				leaveRoom: async('leaveRoom'),
				resetLocalRooms: async('resetLocalRooms'),
				resetSession: sync('resetSession'),
				clearLocalData: sync('clearLocalData'),
				clearPendingNames: sync('clearPendingNames'),
				showDone: sync('showDone'),
				quit: async('quit')
			}
		};
	}
	const all = ['leaveRoom', 'resetLocalRooms', 'resetSession', 'clearLocalData', 'clearPendingNames', 'showDone', 'quit'];

	it.each([
		['in the shell', {}, true, all, null],
		['with no room to leave', { leaveRoom: 'not in a room' }, true, all, null],
		['when the rooms cannot be reset', { resetLocalRooms: 'disk full' }, true, ['leaveRoom', 'resetLocalRooms'], 'disk full'],
		['when quitting fails', { quit: 'busy' }, true, all, 'busy'],
		['outside the shell', {}, false, ['resetSession', 'clearLocalData', 'clearPendingNames', 'showDone'], null]
	] as const)('runs its steps in order %s', async (_name, fail, inShell, expected, error) => {
		const { order, steps: s } = steps(fail, inShell);
		const outcome = await runReset(s).then(
			() => null,
			(e) => e
		);
		expect(order).toEqual(expected);
		expect(outcome).toBe(error);
	});

	it('removes every key with the prefix, listed before any is removed', () => {
		const storage = new MemoryStorage();
		for (const k of ['tavix.pendingRoomDisplayName.a', 'other', 'tavix.pendingRoomDisplayName.b', 'tavix.pendingRoomDisplayName.c']) storage.setItem(k, '1');
		removeKeysWithPrefix(storage, 'tavix.pendingRoomDisplayName.');
		expect(storage.length).toBe(1);
		expect(storage.getItem('other')).toBe('1');
	});
});

describe('opening loads', () => {
	it('marks once, after the last load and the loads it started have settled', async () => {
		vi.resetModules();
		const { LOADS_SETTLED_MARK, openingLoad } = await import('../../src/routes/settings/loads');
		const mark = vi.spyOn(performance, 'mark');
		const turn = () => new Promise((r) => setTimeout(r, 5));
		let finishList!: () => void;
		let failModes!: (e: unknown) => void;
		openingLoad(Promise.resolve('debug'));
		// The camera list starts the modes as it settles.
		openingLoad(new Promise<void>((r) => (finishList = r))).then(() => openingLoad(new Promise((_, f) => (failModes = f))).catch(() => undefined));
		await turn();
		expect(mark).not.toHaveBeenCalled();
		finishList();
		await turn();
		expect(mark).not.toHaveBeenCalled();
		failModes(new Error('no camera'));
		await turn();
		expect(mark.mock.calls.filter(([name]) => name === LOADS_SETTLED_MARK)).toHaveLength(1);
		// A load after the mark changes nothing.
		openingLoad(Promise.resolve(1));
		await turn();
		expect(mark.mock.calls.filter(([name]) => name === LOADS_SETTLED_MARK)).toHaveLength(1);
		mark.mockRestore();
	});
});
