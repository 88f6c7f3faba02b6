// Check requests of the root layout (main window): a running check is shared,
// and an unforced request soon after the last one does nothing. The last check
// time lives in session storage so a reload of the window keeps the spacing.
import { readText, sessionStore, writeText, type StorageLike } from '../shell/storage';
import { StorageKeys } from '../shell/session';
import type { CheckResult } from './client';

export const CHECK_SPACING_MS = 1_800_000;

export function readLastCheckMs(storage: StorageLike | null): number {
	const text = readText(storage, StorageKeys.lastUpdateCheckMs);
	if (text === null || !/^\d+$/.test(text.trim())) return 0;
	const value = Number(text.trim());
	return Number.isFinite(value) ? value : 0;
}

export interface CheckRequesterOptions {
	run: (reason: string) => Promise<CheckResult>;
	isOverlay?: () => boolean;
	storage?: StorageLike | null;
	now?: () => number;
}

export type CheckRequest = (reason: string, force?: boolean) => Promise<CheckResult> | null;

export function createCheckRequester(options: CheckRequesterOptions): CheckRequest {
	const storage = options.storage !== undefined ? options.storage : sessionStore();
	const now = options.now ?? (() => Date.now());
	let inFlight: Promise<CheckResult> | null = null;
	return (reason, force = false) => {
		if (options.isOverlay?.()) return null;
		if (inFlight) return inFlight;
		if (!force && now() - readLastCheckMs(storage) < CHECK_SPACING_MS) return null;
		writeText(storage, StorageKeys.lastUpdateCheckMs, String(Math.floor(now())));
		const running = options.run(reason);
		inFlight = running;
		const clear = () => {
			if (inFlight === running) inFlight = null;
		};
		running.then(clear, clear);
		return running;
	};
}
