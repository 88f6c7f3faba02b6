// The readiness step's logic: permission statuses and their labels, the
// accessibility repair machine, and the order in which rows unlock.
import type { PermissionStatus as CoreStatus } from '$lib/shell/permissions';
import { StorageKeys } from '$lib/shell/session';
import { readText, removeKey, writeText, type StorageLike } from '$lib/shell/storage';

export type RowStatus = 'up-next' | 'optional' | 'blocked' | 'in-progress' | 'denied' | 'repair' | 'enabled' | 'granted' | 'skipped';

export interface Statuses {
	screenRecording: RowStatus;
	microphone: RowStatus;
	camera: RowStatus;
	accessibility: RowStatus;
}

export const initialStatuses = (): Statuses => ({
	screenRecording: 'in-progress',
	microphone: 'up-next',
	camera: 'up-next',
	accessibility: 'up-next'
});

export function statusFromCore(result: CoreStatus | string | null | undefined): RowStatus {
	if (result === 'authorized') return 'enabled';
	if (result === 'denied' || result === 'restricted') return 'denied';
	return 'up-next';
}

/** Screen recording, the microphone and accessibility are required; the camera is not. */
export function requiredReadyCount(s: Statuses): number {
	return [s.screenRecording, s.microphone, s.accessibility].filter((x) => x === 'enabled').length;
}
export const allRequiredReady = (s: Statuses) => requiredReadyCount(s) === 3;

/** A later row waits for the rows before it, and is the current one once they are enabled. */
function unlocked(own: RowStatus, previousEnabled: boolean): RowStatus {
	if (own === 'enabled') return 'enabled';
	if (!previousEnabled) return 'blocked';
	return own === 'up-next' ? 'in-progress' : own;
}

export function shownStatuses(s: Statuses): Statuses {
	const screen = s.screenRecording === 'enabled';
	const mic = s.microphone === 'enabled';
	return {
		screenRecording: s.screenRecording,
		microphone: unlocked(s.microphone, screen),
		camera: unlocked(s.camera, screen && mic),
		accessibility: unlocked(s.accessibility, screen && mic)
	};
}

export type RowLook = 'expanded' | 'dimmed' | 'success';

export function rowLook(status: RowStatus): RowLook {
	if (status === 'in-progress' || status === 'denied' || status === 'repair') return 'expanded';
	if (status === 'enabled' || status === 'granted') return 'success';
	return 'dimmed';
}

export function trailingLabel(status: RowStatus, required: boolean): string {
	switch (status) {
		case 'up-next':
			return 'up next';
		case 'optional':
			return 'optional';
		case 'blocked':
			return 'after previous step';
		case 'in-progress':
			return required ? 'Ready when you are' : 'Optional';
		case 'denied':
			return 'Needs attention';
		case 'repair':
			return 'Needs repair';
		case 'enabled':
			return 'enabled';
		case 'granted':
			return 'granted';
		case 'skipped':
			return 'skipped';
	}
}

// ---- accessibility repair ------------------------------------------------------------

export interface RepairState {
	status: RowStatus;
	settingsOpened: boolean;
	restartFailed: boolean;
}

export type RepairEvent =
	{ kind: 'launch'; trusted: boolean } | { kind: 'settings-opened' } | { kind: 'explicit-recheck'; trusted: boolean } | { kind: 'restart-completed'; restarted: boolean };

/** The marker that a stale accessibility grant is being repaired; it outlives restarts. */
export const repairMarker = {
	isSet: (storage: StorageLike | null) => readText(storage, StorageKeys.accessibilityRepairPending) === '1',
	set: (storage: StorageLike | null) => writeText(storage, StorageKeys.accessibilityRepairPending, '1'),
	clear: (storage: StorageLike | null) => removeKey(storage, StorageKeys.accessibilityRepairPending)
};

export function accessibilityRepairStep(state: RepairState, event: RepairEvent, storage: StorageLike | null): RepairState {
	switch (event.kind) {
		case 'launch':
			if (event.trusted) {
				repairMarker.clear(storage);
				return { status: 'enabled', settingsOpened: false, restartFailed: false };
			}
			return { status: repairMarker.isSet(storage) ? 'repair' : 'up-next', settingsOpened: false, restartFailed: false };
		case 'settings-opened':
			return { ...state, settingsOpened: true };
		case 'explicit-recheck':
			if (event.trusted) {
				repairMarker.clear(storage);
				return { status: 'enabled', settingsOpened: false, restartFailed: false };
			}
			repairMarker.set(storage);
			return { status: 'repair', settingsOpened: true, restartFailed: false };
		case 'restart-completed':
			repairMarker.set(storage);
			return { ...state, restartFailed: !event.restarted };
	}
}

// ---- restarts ----------------------------------------------------------------------------

export type RestartKind = 'screenRecording' | 'accessibility';

/**
 * Asks for one restart at a time; a second request while one runs only logs.
 * On a refused or failed restart the manual path for that kind is offered.
 */
export function createRestartGate(deps: {
	restart: (reason: string) => Promise<boolean>;
	log: (line: string) => void;
	onStart: (kind: RestartKind) => void;
	onFallback: (kind: RestartKind) => void;
}) {
	let running = false;
	return {
		get running() {
			return running;
		},
		async request(kind: RestartKind): Promise<void> {
			if (running) {
				deps.log(`[permissions] relaunch already in progress; skipping duplicate ${kind} restart`);
				return;
			}
			running = true;
			deps.onStart(kind);
			deps.log(`[permissions] ${kind} freshly granted; requesting app restart`);
			let ok: boolean;
			try {
				ok = (await deps.restart(`permission-${kind}-fresh-grant`)) !== false;
			} catch {
				ok = false;
			}
			if (!ok) {
				deps.log(`[permissions] restart request failed after ${kind} grant; showing manual fallback`);
				running = false;
				deps.onFallback(kind);
			}
		}
	};
}
