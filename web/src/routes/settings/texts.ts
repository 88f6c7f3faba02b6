// Result texts and request rules of the settings sections that do not depend on
// the page: the log export, the update check, the server origins and the reset.
import { validateOptionalOrigin } from '$lib/rooms/access-codes';
import type { ServerSettingsView } from '$lib/rooms/backend-label';
import type { CheckResult } from '$lib/update/client';

export const LOG_RANGES = [
	{ text: 'Last 2 days', days: 2 },
	{ text: 'Last 7 days', days: 7 },
	{ text: 'All logs', days: 0 }
] as const;

export interface ExportReply {
	archivePath?: unknown;
	fileCount?: unknown;
	revealed?: unknown;
}

export function exportResultText(reply: ExportReply | null | undefined): string {
	if (reply?.revealed === true) {
		const count = typeof reply.fileCount === 'number' ? reply.fileCount : 0;
		return `Revealed ${count} log file${count === 1 ? '' : 's'}`;
	}
	return `Saved log zip: ${typeof reply?.archivePath === 'string' ? reply.archivePath : ''}`;
}

export function errorText(error: unknown): string {
	if (error instanceof Error) return error.message;
	if (typeof error === 'string') return error;
	try {
		return JSON.stringify(error);
	} catch {
		return String(error);
	}
}

export const exportErrorText = (error: unknown) => `Could not export logs: ${errorText(error)}`;

export type Message = { status: string; error: '' } | { status: ''; error: string };

export function updateCheckMessage(result: CheckResult): Message {
	switch (result.status) {
		case 'up-to-date':
			return { status: 'You’re on the latest version', error: '' };
		case 'available':
			return { status: `Update ${result.version ?? ''} ready — use the Restart now toast to install`.trim(), error: '' };
		case 'unavailable':
			return { status: 'Updates aren’t available in this build', error: '' };
		default:
			return { status: '', error: result.error ? `Could not check for updates: ${result.error}` : 'Could not check for updates' };
	}
}

// ---- server origins ---------------------------------------------------------

export type ServerAction = 'save' | 'backend-default' | 'invite-default';
export type ServerRequest = { ok: true; backendUrl: string | null; inviteOrigin: string | null } | { ok: false; error: string };

/** What a Server button stores, or the validation message that stops it. */
export function serverRequest(action: ServerAction, backendText: string, inviteText: string): ServerRequest {
	const backend = action === 'backend-default' ? { ok: true as const, origin: null } : validateOptionalOrigin(backendText);
	if (!backend.ok) return backend;
	const invite = action === 'invite-default' ? { ok: true as const, origin: null } : validateOptionalOrigin(inviteText);
	if (!invite.ok) return invite;
	return { ok: true, backendUrl: backend.origin, inviteOrigin: invite.origin };
}

/** Outside the shell: the shown view with the new values applied locally. */
export function locallySavedView(view: ServerSettingsView, backendUrl: string | null, inviteOrigin: string | null): ServerSettingsView {
	return {
		...view,
		backendUrl,
		inviteOrigin,
		effectiveBackendUrl: backendUrl ?? view.effectiveBackendUrl ?? null,
		effectiveInviteOrigin: inviteOrigin ?? view.effectiveInviteOrigin ?? null,
		backendSource: backendUrl ? 'settings' : view.backendSource
	};
}

/** "Copied links start with <origin>." */
export function inviteLine(view: ServerSettingsView): string {
	return `Copied links start with ${view.inviteOrigin || view.effectiveInviteOrigin || ''}.`;
}

// ---- reset ------------------------------------------------------------------

export const RESET_DONE_TEXT = 'Local state reset. Tavix will quit.';
export const resetErrorText = (error: unknown) => `Could not reset Tavix: ${errorText(error)}`;

export interface ResetSteps {
	inShell: boolean;
	leaveRoom: () => Promise<unknown>;
	resetLocalRooms: () => Promise<unknown>;
	resetSession: () => void;
	clearLocalData: () => void;
	clearPendingNames: () => void;
	showDone: () => void;
	quit: () => Promise<unknown>;
}

/** Runs the reset in its order; leaving a room may fail, any later failure stops it. */
export async function runReset(steps: ResetSteps): Promise<void> {
	if (steps.inShell) {
		await steps.leaveRoom().catch(() => undefined);
		await steps.resetLocalRooms();
	}
	steps.resetSession();
	steps.clearLocalData();
	steps.clearPendingNames();
	steps.showDone();
	if (steps.inShell) await steps.quit();
}

/** Removes every session-storage key with the prefix; the keys are listed before any is removed. */
export function removeKeysWithPrefix(storage: Pick<Storage, 'removeItem'> & { key(i: number): string | null; length: number }, prefix: string): void {
	const keys: string[] = [];
	for (let i = 0; i < storage.length; i++) {
		const k = storage.key(i);
		if (k !== null && k.startsWith(prefix)) keys.push(k);
	}
	for (const k of keys) storage.removeItem(k);
}
