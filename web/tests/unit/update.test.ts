import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
	classifyUpdateError,
	describeUpdateFailure,
	formatBuildVersion,
	installUpdate,
	resetUpdateState,
	runUpdateCheck,
	updateErrorText,
	updateState,
	type UpdateState
} from '../../src/lib/update/client';
import { createUpdateSchedule, type ScheduleClock } from '../../src/lib/update/schedule';
import { createCheckRequester, readLastCheckMs } from '../../src/lib/update/requests';
import { StorageKeys } from '../../src/lib/shell/session';
import { MemoryStorage, inShell, outsideShell, settle } from './helpers';

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
});

describe('update failure classification', () => {
	it.each([
		['The previous Tavix is safe in the trash', 'restore-previous'],
		['cannot update from a read-only disk image', 'move-to-applications'],
		['app and temp dir are on different disks', 'move-to-applications'],
		['An administrator password is required', 'needs-admin'],
		['this update is incompatible with macOS 12', 'incompatible'],
		['failed to unpack the update (signature ok)', 'install'],
		['could not extract archive', 'install'],
		['Signature could not verify', 'signature'],
		['unsupported architecture arm64', 'incompatible'],
		['platform not supported', 'incompatible'],
		['Could not fetch a valid release JSON from the remote', 'server'],
		['server returned a non successful status code 502', 'server'],
		['error sending request for url (https://x/api/updater)', 'network'],
		['operation timed out: Timeout', 'network'],
		['DNS lookup failed', 'network'],
		['something odd', 'unknown']
	])('%s -> %s', (text, category) => {
		expect(classifyUpdateError(text)).toBe(category);
	});

	it('offers the installer only for incompatible updates, and warns only for read-only locations', () => {
		expect(describeUpdateFailure('This update is incompatible with this device')).toMatchObject({
			category: 'incompatible',
			advice: "This update isn't compatible with this device",
			recovery: 'download-installer',
			level: 'error'
		});
		const readOnly = describeUpdateFailure('running from a read-only location');
		expect(readOnly.recovery).toBeUndefined();
		expect(readOnly.level).toBe('warn');
		expect(describeUpdateFailure('signature mismatch').recovery).toBeUndefined();
	});

	it('reads the error text from texts, tagged records and errors, on one line', () => {
		expect(updateErrorText('  network\n\n  down \t now ')).toBe('network down now');
		expect(updateErrorText({ kind: 'x', message: 'bad  signature' })).toBe('bad signature');
		expect(updateErrorText(new Error(' boom '))).toBe('boom');
		expect(updateErrorText('   ')).toBe('unknown error');
		expect(updateErrorText(null)).toBe('unknown error');
	});

	it('formats the build version', () => {
		expect(formatBuildVersion({ version: '1.2.3', isReleaseBuild: true })).toBe('1.2.3');
		expect(formatBuildVersion({ version: '1.2.3', isReleaseBuild: false })).toBe('1.2.3-dev');
	});
});

describe('update check and install', () => {
	let states: UpdateState['kind'][];
	let stop: () => void;
	beforeEach(() => {
		resetUpdateState();
		states = [];
		stop = updateState.subscribe((s) => states.push(s.kind));
		states = [];
		vi.spyOn(console, 'info').mockImplementation(() => undefined);
		vi.spyOn(console, 'warn').mockImplementation(() => undefined);
		vi.spyOn(console, 'error').mockImplementation(() => undefined);
	});
	afterEach(() => stop());

	const steps = (mock: ReturnType<typeof inShell>) => mock.callsOf('log_updater_event').map((a) => `${a.level}:${a.message}`);

	it('does nothing outside the shell', async () => {
		outsideShell();
		expect(await runUpdateCheck('manual')).toEqual({ status: 'unavailable' });
		expect(await installUpdate()).toEqual({ status: 'unavailable' });
		expect(updateState.get()).toEqual({ kind: 'idle' });
	});

	it('a launch check the core did not make stays idle and logs nothing', async () => {
		const mock = inShell({ replies: { run_launch_update_check: null } });
		expect(await runUpdateCheck('launch')).toEqual({ status: 'up-to-date' });
		expect(updateState.get().kind).toBe('idle');
		expect(steps(mock)).toEqual([]);
	});

	it('a launch check that finds an update goes straight to available', async () => {
		const mock = inShell({ replies: { run_launch_update_check: { status: 'available', version: '2.0.0' } } });
		expect(await runUpdateCheck('launch')).toEqual({ status: 'available', version: '2.0.0' });
		expect(states).toEqual(['available']);
		expect(updateState.get()).toEqual({ kind: 'available', version: '2.0.0' });
		expect(steps(mock)).toEqual(['info:check start (launch)', 'info:available 2.0.0; waiting for explicit restart']);
	});

	it('a foreground check shows downloading, a background one never does', async () => {
		const mock = inShell({ replies: { check_compatible_update_available: { status: 'up-to-date', version: null } } });
		expect(await runUpdateCheck('main-menu')).toEqual({ status: 'up-to-date' });
		expect(states).toEqual(['downloading', 'idle']);
		states = [];
		await runUpdateCheck('periodic');
		expect(states).toEqual(['idle']);
		expect(steps(mock)).toEqual([
			'info:check start (main-menu)',
			'info:checking availability',
			'info:up to date',
			'info:check start (periodic)',
			'info:checking availability',
			'info:up to date'
		]);
	});

	it('a missing reason is logged as manual', async () => {
		const mock = inShell({ replies: { check_compatible_update_available: { status: 'available', version: null } } });
		expect(await runUpdateCheck()).toEqual({ status: 'available' });
		expect(steps(mock)[0]).toBe('info:check start (manual)');
		expect(steps(mock).at(-1)).toBe('info:available; waiting for explicit restart');
	});

	it('foreground failures set failed with advice; background failures are only logged', async () => {
		const mock = inShell({ replies: { check_compatible_update_available: { error: 'This update is incompatible with this machine' } } });
		const result = await runUpdateCheck('manual');
		expect(result).toEqual({ status: 'error', error: "This update isn't compatible with this device", recovery: 'download-installer' });
		expect(updateState.get()).toEqual({ kind: 'failed', message: "This update isn't compatible with this device", recovery: 'download-installer' });
		resetUpdateState();
		states = [];
		mock.reply('check_compatible_update_available', () => {
			throw 'error sending request';
		});
		const background = await runUpdateCheck('wake');
		expect(background).toEqual({ status: 'error', error: "Couldn't reach the update server — check your connection" });
		expect(states).toEqual([]);
		expect(steps(mock).at(-1)).toBe('error:failed: error sending request');
	});

	it('a failed log call never stops a check', async () => {
		const mock = inShell({ replies: { check_compatible_update_available: { status: 'up-to-date' }, log_updater_event: { error: 'log down' } } });
		expect(await runUpdateCheck('manual')).toEqual({ status: 'up-to-date' });
		await settle();
		expect(console.warn).toHaveBeenCalledWith('[updater] failed to write updater step to tavix.log');
		expect(mock.callsOf('check_compatible_update_available')).toHaveLength(1);
	});

	it('an install restarts the process after relaunching, or stops when already up to date', async () => {
		const mock = inShell({ replies: { download_and_install_compatible_update: { status: 'installed', version: '2.0.0' }, 'plugin:process|restart': null } });
		expect(await installUpdate()).toEqual({ status: 'installed', version: '2.0.0' });
		expect(states).toEqual(['downloading', 'relaunching']);
		await settle();
		expect(mock.callsOf('plugin:process|restart')).toHaveLength(1);
		expect(steps(mock)).toEqual(['info:explicit install start (toast)', 'info:downloading', 'info:installed; relaunching']);

		mock.reply('download_and_install_compatible_update', () => ({ status: 'up-to-date', version: null }));
		states = [];
		expect(await installUpdate('settings')).toEqual({ status: 'up-to-date' });
		expect(states).toEqual(['downloading', 'idle']);
		expect(steps(mock).at(-1)).toBe('info:up to date before explicit install');
	});

	it('an install failure always sets failed', async () => {
		inShell({ replies: { download_and_install_compatible_update: { error: 'failed to verify signature' } } });
		expect(await installUpdate('settings')).toEqual({ status: 'error', error: 'Update failed a security check and was rejected' });
		expect(updateState.get()).toEqual({ kind: 'failed', message: 'Update failed a security check and was rejected' });
	});
});

/** A clock whose ticks the test delivers by hand, possibly late. */
function manualClock(start = 100_000_000) {
	let now = start;
	let tick: (() => void) | null = null;
	const clock: ScheduleClock = {
		now: () => now,
		setInterval: (run) => {
			tick = run;
			return 1;
		},
		clearInterval: () => {
			tick = null;
		}
	};
	return {
		clock,
		advance(ms: number) {
			now += ms;
		},
		tick(afterMs = 60_000) {
			now += afterMs;
			tick?.();
		},
		get ticking() {
			return tick !== null;
		}
	};
}

describe('background update schedule', () => {
	const MIN = 60_000;

	it('spaces wake and network checks but not periodic ones', () => {
		const c = manualClock();
		const runCheck = vi.fn(() => 'checked' as const);
		const s = createUpdateSchedule({ runCheck, clock: c.clock, onlineTarget: null });
		c.advance(5 * MIN);
		s.notifyWake();
		s.notifyNetworkChange();
		expect(runCheck).not.toHaveBeenCalled();
		c.advance(26 * MIN);
		s.notifyWake();
		expect(runCheck).toHaveBeenLastCalledWith('wake');
		// A periodic check is due by interval, and the spacing does not hold it.
		const p = manualClock();
		const periodic = vi.fn(() => 'checked' as const);
		createUpdateSchedule({ runCheck: periodic, clock: p.clock, intervalMs: 2 * MIN, onlineTarget: null });
		p.tick();
		expect(periodic).not.toHaveBeenCalled();
		p.tick();
		expect(periodic).toHaveBeenCalledWith('periodic');
	});

	it('treats a tick 12 minutes late as a wake', () => {
		const c = manualClock();
		const runCheck = vi.fn(() => 'checked' as const);
		createUpdateSchedule({ runCheck, clock: c.clock, lastCheckAt: 0, onlineTarget: null });
		c.tick(12 * MIN);
		expect(runCheck).toHaveBeenCalledWith('wake');
	});

	it('while busy keeps only the first pending reason, and the next free tick runs it', () => {
		const c = manualClock();
		let busy = true;
		const runCheck = vi.fn(() => 'checked' as const);
		const s = createUpdateSchedule({ runCheck, clock: c.clock, isBusy: () => busy, lastCheckAt: 0, onlineTarget: null });
		s.notifyNetworkChange();
		s.notifyWake();
		c.tick();
		expect(runCheck).not.toHaveBeenCalled();
		busy = false;
		c.tick();
		expect(runCheck.mock.calls).toEqual([['network']]);
		c.tick();
		expect(runCheck).toHaveBeenCalledTimes(1);
	});

	it('a deferred check stays pending and does not move the last check time', () => {
		const c = manualClock();
		const outcomes = ['deferred', 'checked'];
		const runCheck = vi.fn(() => outcomes.shift());
		const s = createUpdateSchedule({ runCheck, clock: c.clock, lastCheckAt: 0, onlineTarget: null });
		s.notifyWake();
		expect(runCheck).toHaveBeenCalledTimes(1);
		s.pump();
		expect(runCheck.mock.calls).toEqual([['wake'], ['wake']]);
		// Now checked: the spacing applies from here.
		s.notifyNetworkChange();
		expect(runCheck).toHaveBeenCalledTimes(2);
	});

	it('never runs two checks at once, and a rejected check counts for the spacing', async () => {
		const c = manualClock();
		let fail: (e: unknown) => void = () => undefined;
		const runCheck = vi.fn(() => new Promise<'checked'>((_, reject) => (fail = reject)));
		const s = createUpdateSchedule({ runCheck, clock: c.clock, lastCheckAt: 0, onlineTarget: null });
		s.notifyWake();
		s.notifyNetworkChange();
		expect(runCheck).toHaveBeenCalledTimes(1);
		fail(new Error('down'));
		await settle();
		s.notifyNetworkChange();
		expect(runCheck).toHaveBeenCalledTimes(1);
		c.advance(31 * MIN);
		s.notifyNetworkChange();
		expect(runCheck).toHaveBeenCalledTimes(2);
	});

	it('attempts a network check on the online event, and stop removes the ticks and the listener once', () => {
		const c = manualClock();
		const target = new EventTarget();
		const runCheck = vi.fn(() => 'checked' as const);
		const s = createUpdateSchedule({ runCheck, clock: c.clock, lastCheckAt: 0, onlineTarget: target });
		target.dispatchEvent(new Event('online'));
		expect(runCheck).toHaveBeenCalledWith('network');
		s.stop();
		s.stop();
		expect(c.ticking).toBe(false);
		c.advance(31 * MIN);
		target.dispatchEvent(new Event('online'));
		s.notifyWake();
		expect(runCheck).toHaveBeenCalledTimes(1);
	});
});

describe('check requests of the layout', () => {
	it('start one check for requests 10 minutes apart, and a forced one unless one runs', async () => {
		const storage = new MemoryStorage();
		let now = 10_000_000;
		let finish: () => void = () => undefined;
		const run = vi.fn(() => new Promise<{ status: 'up-to-date' }>((ok) => (finish = () => ok({ status: 'up-to-date' }))));
		const request = createCheckRequester({ run, storage, now: () => now });
		const launch = request('launch', true);
		expect(request('main-menu')).toBe(launch);
		expect(request('manual', true)).toBe(launch);
		finish();
		await launch;
		expect(readLastCheckMs(storage)).toBe(10_000_000);
		now += 10 * 60_000;
		expect(request('main-menu')).toBeNull();
		expect(request('manual', true)).not.toBeNull();
		expect(run.mock.calls).toEqual([['launch'], ['manual']]);
	});

	it('reads a missing or unreadable last check time as 0, and never checks from an overlay', () => {
		const storage = new MemoryStorage();
		expect(readLastCheckMs(storage)).toBe(0);
		storage.setItem(StorageKeys.lastUpdateCheckMs, 'soon');
		expect(readLastCheckMs(storage)).toBe(0);
		const run = vi.fn(() => Promise.resolve({ status: 'up-to-date' as const }));
		expect(createCheckRequester({ run, storage, isOverlay: () => true })('launch', true)).toBeNull();
		expect(createCheckRequester({ run, storage })('main-menu')).not.toBeNull();
		expect(run).toHaveBeenCalledTimes(1);
	});
});
