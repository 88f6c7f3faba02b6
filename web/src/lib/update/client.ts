// The pages' side of updates: when to check, the small state the root layout
// turns into a toast, the advice shown for a failure, and a log line for every
// step, both in the console and in the core's log.
import { CommandNames, errorValue, hasBridge, invoke, shell } from '../bridge';

export type UpdateRecovery = 'download-installer';

export type UpdateState =
	{ kind: 'idle' } | { kind: 'downloading' } | { kind: 'available'; version?: string } | { kind: 'relaunching' } | { kind: 'failed'; message: string; recovery?: UpdateRecovery };

export type CheckReason = 'launch' | 'main-menu' | 'manual' | 'periodic' | 'wake' | 'network';
const BACKGROUND_REASONS: ReadonlySet<string> = new Set(['periodic', 'wake', 'network']);

export const isBackgroundReason = (reason: string): boolean => BACKGROUND_REASONS.has(reason);

export type UpdateErrorResult = { status: 'error'; error: string; recovery?: UpdateRecovery };
export type CheckResult = { status: 'unavailable' } | { status: 'up-to-date' } | { status: 'available'; version?: string } | UpdateErrorResult;
export type InstallResult = { status: 'unavailable' } | { status: 'up-to-date' } | { status: 'installed'; version?: string } | UpdateErrorResult;

// ---- the page's update state ------------------------------------------------------

type StateListener = (state: UpdateState) => void;
let state: UpdateState = { kind: 'idle' };
const stateListeners = new Set<StateListener>();

function setState(next: UpdateState): void {
	state = next;
	for (const l of [...stateListeners]) l(state);
}

/** The page's update state, in the shape of a Svelte store. */
export const updateState = {
	subscribe(run: StateListener): () => void {
		stateListeners.add(run);
		run(state);
		return () => stateListeners.delete(run);
	},
	get: (): UpdateState => state
};

export function resetUpdateState(): void {
	setState({ kind: 'idle' });
}

// ---- failure classification ---------------------------------------------------------

export type UpdateFailureCategory = 'restore-previous' | 'move-to-applications' | 'needs-admin' | 'incompatible' | 'install' | 'signature' | 'server' | 'network' | 'unknown';

export const UPDATE_ADVICE: Readonly<Record<UpdateFailureCategory, string>> = {
	'restore-previous': 'see the logs to restore your previous Tavix',
	'move-to-applications': 'move Tavix to Applications, then update',
	'needs-admin': 'an administrator password is needed',
	incompatible: "This update isn't compatible with this device",
	install: "Couldn't install the update — try again later",
	signature: 'Update failed a security check and was rejected',
	server: 'The update server had a problem — try again later',
	network: "Couldn't reach the update server — check your connection",
	unknown: 'Update check failed — see logs for details'
};

// First match wins; the order matters ("verify" is also a signature word, but
// an unpack failure says more about what went wrong).
const RULES: ReadonlyArray<[UpdateFailureCategory, readonly string[]]> = [
	['restore-previous', ['previous tavix is safe']],
	['move-to-applications', ['read-only disk image', 'read-only location', 'different disks']],
	['needs-admin', ['administrator password']],
	['incompatible', ['update is incompatible with']],
	['install', ['unpack', 'extract', 'archive']],
	['signature', ['signature', 'verify']],
	['incompatible', ['architecture', 'not supported']],
	['server', ['valid release json', 'successful status code']],
	['network', ['network', 'error sending request', 'fetch', 'dns', 'timeout', 'connection']]
];

export function classifyUpdateError(text: string): UpdateFailureCategory {
	const lower = text.toLowerCase();
	for (const [category, needles] of RULES) if (needles.some((n) => lower.includes(n))) return category;
	return 'unknown';
}

/** A failure's text on one line: the error's message or its text form, white space collapsed. */
export function updateErrorText(error: unknown): string {
	const value = errorValue(error);
	let text: string;
	if (typeof value === 'string') text = value;
	else if (value instanceof Error) text = value.message;
	else if (value !== null && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') text = (value as { message: string }).message;
	else if (value === undefined || value === null) text = '';
	else {
		try {
			text = typeof value === 'object' ? JSON.stringify(value) : String(value);
		} catch {
			text = String(value);
		}
	}
	const collapsed = text.replace(/\s+/g, ' ').trim();
	return collapsed === '' ? 'unknown error' : collapsed;
}

export interface UpdateFailure {
	text: string;
	category: UpdateFailureCategory;
	advice: string;
	recovery?: UpdateRecovery;
	level: 'warn' | 'error';
}

export function describeUpdateFailure(error: unknown): UpdateFailure {
	const text = updateErrorText(error);
	const category = classifyUpdateError(text);
	const lower = text.toLowerCase();
	const failure: UpdateFailure = {
		text,
		category,
		advice: UPDATE_ADVICE[category],
		level: lower.includes('read-only disk image') || lower.includes('read-only location') ? 'warn' : 'error'
	};
	if (category === 'incompatible') failure.recovery = 'download-installer';
	return failure;
}

// ---- step log -----------------------------------------------------------------------

export type LogLevel = 'info' | 'warn' | 'error';

function logStep(level: LogLevel, message: string): void {
	const line = `[updater] ${message}`;
	if (level === 'error') console.error(line);
	else if (level === 'warn') console.warn(line);
	else console.info(line);
	invoke(CommandNames.logUpdaterEvent, { level, message }).catch(() => console.warn('[updater] failed to write updater step to tavix.log'));
}

// ---- check and install ------------------------------------------------------------

interface CoreStatus {
	status?: unknown;
	version?: unknown;
}

function versionOf(reply: CoreStatus | null | undefined): string | undefined {
	return typeof reply?.version === 'string' && reply.version !== '' ? reply.version : undefined;
}

function foundUpdate(reply: CoreStatus): CheckResult {
	const version = versionOf(reply);
	setState(version === undefined ? { kind: 'available' } : { kind: 'available', version });
	logStep('info', `available${version === undefined ? '' : ` ${version}`}; waiting for explicit restart`);
	return version === undefined ? { status: 'available' } : { status: 'available', version };
}

function failedWith(error: unknown, setFailed: boolean): UpdateErrorResult {
	const failure = describeUpdateFailure(error);
	if (setFailed) {
		setState(failure.recovery ? { kind: 'failed', message: failure.advice, recovery: failure.recovery } : { kind: 'failed', message: failure.advice });
	}
	logStep(failure.level, `failed: ${failure.text}`);
	return failure.recovery ? { status: 'error', error: failure.advice, recovery: failure.recovery } : { status: 'error', error: failure.advice };
}

export async function runUpdateCheck(reason?: CheckReason | string): Promise<CheckResult> {
	if (!hasBridge()) {
		setState({ kind: 'idle' });
		return { status: 'unavailable' };
	}
	const why = reason ?? 'manual';
	const background = isBackgroundReason(why);
	try {
		if (why === 'launch') {
			const reply = await invoke<CoreStatus | null>(CommandNames.runLaunchUpdateCheck);
			if (reply === null || reply === undefined) {
				// The core made no check (no endpoint, or not a release build).
				setState({ kind: 'idle' });
				return { status: 'up-to-date' };
			}
			logStep('info', 'check start (launch)');
			if (reply.status === 'up-to-date') {
				setState({ kind: 'idle' });
				logStep('info', 'up to date');
				return { status: 'up-to-date' };
			}
			return foundUpdate(reply);
		}
		logStep('info', `check start (${why})`);
		if (!background) setState({ kind: 'downloading' });
		logStep('info', 'checking availability');
		const reply = await invoke<CoreStatus | null>(CommandNames.checkCompatibleUpdateAvailable);
		if (reply?.status === 'up-to-date') {
			setState({ kind: 'idle' });
			logStep('info', 'up to date');
			return { status: 'up-to-date' };
		}
		return foundUpdate(reply ?? {});
	} catch (error) {
		return failedWith(error, !background);
	}
}

export async function installUpdate(source = 'toast'): Promise<InstallResult> {
	if (!hasBridge()) {
		setState({ kind: 'idle' });
		return { status: 'unavailable' };
	}
	try {
		logStep('info', `explicit install start (${source})`);
		setState({ kind: 'downloading' });
		logStep('info', 'downloading');
		const reply = await invoke<CoreStatus | null>(CommandNames.downloadAndInstallCompatibleUpdate);
		if (reply?.status === 'up-to-date') {
			setState({ kind: 'idle' });
			logStep('info', 'up to date before explicit install');
			return { status: 'up-to-date' };
		}
		setState({ kind: 'relaunching' });
		logStep('info', 'installed; relaunching');
		shell.restart().catch(() => logStep('error', 'restart after install failed'));
		const version = versionOf(reply);
		return version === undefined ? { status: 'installed' } : { status: 'installed', version };
	} catch (error) {
		return failedWith(error, true);
	}
}

export interface BuildInfoLike {
	version: string;
	isReleaseBuild: boolean;
}

export function formatBuildVersion(info: BuildInfoLike): string {
	return info.isReleaseBuild ? info.version : `${info.version}-dev`;
}
