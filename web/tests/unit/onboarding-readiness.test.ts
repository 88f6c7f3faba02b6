import { describe, expect, it, vi } from 'vitest';
import { StorageKeys } from '../../src/lib/shell/session';
import { accessibilityRepairStep, createRestartGate, shownStatuses, statusFromCore, trailingLabel, type RepairState } from '../../src/routes/onboarding/readiness';
import { MemoryStorage } from './helpers';

const start: RepairState = { status: 'up-next', settingsOpened: false, restartFailed: false };

describe('statuses', () => {
	it.each([
		['authorized', 'enabled'],
		['denied', 'denied'],
		['restricted', 'denied'],
		['not-determined', 'up-next'],
		[undefined, 'up-next']
	])('%s -> %s', (core, status) => expect(statusFromCore(core)).toBe(status));

	it('later rows wait for the earlier ones and then become current', () => {
		const base = { screenRecording: 'in-progress', microphone: 'up-next', camera: 'up-next', accessibility: 'up-next' } as const;
		expect(shownStatuses(base)).toEqual({ ...base, microphone: 'blocked', camera: 'blocked', accessibility: 'blocked' });
		expect(shownStatuses({ ...base, screenRecording: 'enabled' })).toMatchObject({ microphone: 'in-progress', camera: 'blocked' });
		expect(shownStatuses({ ...base, screenRecording: 'enabled', microphone: 'enabled', accessibility: 'repair' })).toMatchObject({
			camera: 'in-progress',
			accessibility: 'repair'
		});
	});

	it('labels required and optional rows apart', () => {
		expect(trailingLabel('in-progress', true)).toBe('Ready when you are');
		expect(trailingLabel('in-progress', false)).toBe('Optional');
		expect(trailingLabel('blocked', true)).toBe('after previous step');
		expect(trailingLabel('repair', true)).toBe('Needs repair');
	});
});

describe('accessibility repair', () => {
	it('a launch after a repair attempt opens in repair; a trusted answer clears the marker for good', () => {
		const storage = new MemoryStorage();
		expect(accessibilityRepairStep(start, { kind: 'launch', trusted: false }, storage).status).toBe('up-next');
		const rechecked = accessibilityRepairStep(start, { kind: 'explicit-recheck', trusted: false }, storage);
		expect(rechecked).toEqual({ status: 'repair', settingsOpened: true, restartFailed: false });
		expect(storage.getItem(StorageKeys.accessibilityRepairPending)).toBe('1');
		expect(accessibilityRepairStep(start, { kind: 'launch', trusted: false }, storage)).toEqual({ status: 'repair', settingsOpened: false, restartFailed: false });
		const failed = accessibilityRepairStep(rechecked, { kind: 'restart-completed', restarted: false }, storage);
		expect(failed).toEqual({ ...rechecked, restartFailed: true });
		expect(accessibilityRepairStep(failed, { kind: 'launch', trusted: true }, storage)).toEqual({ status: 'enabled', settingsOpened: false, restartFailed: false });
		expect(storage.getItem(StorageKeys.accessibilityRepairPending)).toBeNull();
		expect(accessibilityRepairStep(start, { kind: 'settings-opened' }, storage).settingsOpened).toBe(true);
	});
});

describe('restart requests', () => {
	it('two quick requests restart once; a refused restart offers the manual path', async () => {
		let finish: (v: boolean) => void = () => undefined;
		const restart = vi.fn(() => new Promise<boolean>((resolve) => (finish = resolve)));
		const log = vi.fn();
		const fallback = vi.fn();
		const gate = createRestartGate({ restart, log, onStart: () => undefined, onFallback: fallback });
		const first = gate.request('accessibility');
		await gate.request('screenRecording');
		expect(restart).toHaveBeenCalledTimes(1);
		expect(restart).toHaveBeenCalledWith('permission-accessibility-fresh-grant');
		expect(log).toHaveBeenCalledWith('[permissions] relaunch already in progress; skipping duplicate screenRecording restart');
		finish(false);
		await first;
		expect(fallback).toHaveBeenCalledWith('accessibility');
		expect(gate.running).toBe(false);
		expect(log).toHaveBeenLastCalledWith('[permissions] restart request failed after accessibility grant; showing manual fallback');
	});
});
