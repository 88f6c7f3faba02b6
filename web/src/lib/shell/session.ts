// Local preferences and the session record: the user's own choices, kept in
// the web views' shared local storage and kept in step across windows.
import { CommandNames, EventNames, emit, hasBridge, invoke, listen, type Unlisten } from '../bridge';
import { isPaletteName, type PaletteName } from '../styles/palette';
import { listKeys, localStore, readText, removeKey, sessionStore, writeText, type StorageLike } from './storage';

/** The bundle identifier of this build; part of one storage key. */
export const BUNDLE_IDENTIFIER = 'com.tavix.app';

export const StorageKeys = {
	favoriteRooms: 'tavix.favoriteRooms.v1',
	lastUpdateCheckMs: 'tavix.lastUpdateCheckMs.v1',
	mainWindowGeometry: 'tavix.windowGeometry.main.v1',
	meetingWindowGeometry: 'tavix.windowGeometry.meeting.v1',
	pillWindowGeometry: 'tavix.windowGeometry.pill.v1',
	windowPickerSnapshot: 'tavix.window-picker.snapshot.v1',
	onboardingSession: 'tavix:onboarding-session:v1',
	accessibilityRepairPending: `tavix:accessibility-repair:${BUNDLE_IDENTIFIER}:v1`,
	feedbackEmail: 'tavix.feedbackEmail.v1'
} as const;

export const PLUGINS_ENABLED_KEY = 'tavix.plugins.enabled.v1';
export const PLUGINS_KV_PREFIX = 'tavix.plugins.kv.';
export const PENDING_ROOM_NAME_PREFIX = 'tavix.pendingRoomDisplayName.';

export type RemoteControlPolicy = 'ask' | 'auto' | 'off';
export interface CameraMode {
	width: number;
	height: number;
	frameRate: number;
}

export interface SessionRecord {
	onboardingComplete: boolean;
	name: string;
	identity: PaletteName;
	participantId: string;
	micDeviceId: string;
	speakerDeviceId: string;
	cameraDeviceId: string;
	cameraMode: CameraMode | null;
	remoteControlPolicy: RemoteControlPolicy;
	sentryEnabled: boolean;
	usageStatsEnabled: boolean;
	localEchoEnabled: boolean;
	[carried: string]: unknown;
}

export function newParticipantId(): string {
	const c = globalThis.crypto as Crypto | undefined;
	if (c && typeof c.randomUUID === 'function') {
		try {
			return c.randomUUID();
		} catch {
			/* not a secure context: fall through */
		}
	}
	return `p-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export function defaultSessionRecord(): SessionRecord {
	return {
		onboardingComplete: false,
		name: '',
		identity: 'slate',
		participantId: newParticipantId(),
		micDeviceId: '',
		speakerDeviceId: '',
		cameraDeviceId: '',
		cameraMode: null,
		remoteControlPolicy: 'ask',
		sentryEnabled: true,
		usageStatsEnabled: true,
		localEchoEnabled: false
	};
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
	return value !== null && typeof value === 'object' && !Array.isArray(value);
}

export function deriveRemoteControlPolicy(stored: Record<string, unknown>): RemoteControlPolicy {
	const policy = stored.remoteControlPolicy;
	if (policy === 'off' || policy === 'ask' || policy === 'auto') return policy;
	return stored.allowRemoteControlByDefault === false ? 'off' : 'ask';
}

/** Loads, migrates and writes back the stored record. */
export function loadSessionRecord(storage: StorageLike | null = localStore()): SessionRecord {
	let record: SessionRecord;
	const text = readText(storage, StorageKeys.onboardingSession);
	if (text === null) {
		record = defaultSessionRecord();
	} else {
		try {
			const stored: unknown = JSON.parse(text);
			if (!isPlainObject(stored)) throw new Error('not an object');
			record = { ...defaultSessionRecord(), ...stored } as SessionRecord;
			if (typeof record.participantId !== 'string' || record.participantId === '') record.participantId = newParticipantId();
			record.remoteControlPolicy = deriveRemoteControlPolicy(stored);
			// A colour this build does not know would throw wherever it is drawn.
			if (!isPaletteName(record.identity)) record.identity = defaultSessionRecord().identity;
			delete record.allowRemoteControlByDefault;
		} catch {
			record = defaultSessionRecord();
		}
	}
	writeText(storage, StorageKeys.onboardingSession, JSON.stringify(record));
	return record;
}

// ---- the page's record ---------------------------------------------------------

type Subscriber = (record: SessionRecord) => void;

let current: SessionRecord | null = null;
let storageOverride: StorageLike | null | undefined;
const subscribers = new Set<Subscriber>();
export const pageOriginId = newParticipantId();

function store(): StorageLike | null {
	return storageOverride !== undefined ? storageOverride : localStore();
}

function record(): SessionRecord {
	if (!current) current = loadSessionRecord(store());
	return current;
}

function notify(): void {
	const r = record();
	for (const s of [...subscribers]) s(r);
}

/** The page's session record, in the shape of a Svelte store. */
export const sessionRecord = {
	subscribe(run: Subscriber): () => void {
		subscribers.add(run);
		run(record());
		return () => subscribers.delete(run);
	},
	get(): SessionRecord {
		return record();
	}
};

export function commitSession(): void {
	const r = record();
	writeText(store(), StorageKeys.onboardingSession, JSON.stringify(r));
	notify();
	if (hasBridge()) {
		emit(EventNames.sessionChanged, { origin: pageOriginId, session: { ...r } }).catch(() => undefined);
	}
}

function tellCore(promise: () => Promise<unknown>): void {
	if (!hasBridge()) return;
	promise().catch(() => undefined);
}

export function completeOnboarding(name: string, identity: PaletteName): void {
	Object.assign(record(), { onboardingComplete: true, name, identity });
	commitSession();
}

export function setProfile(name: string, identity: PaletteName): void {
	const r = record();
	const changed = r.name !== name;
	Object.assign(r, { name, identity });
	commitSession();
	if (changed) tellCore(() => invoke(CommandNames.setDisplayName, { name }));
}

export function setDevicePreferences(mic?: string, speaker?: string, camera?: string): void {
	const r = record();
	if (mic !== undefined) r.micDeviceId = mic;
	if (speaker !== undefined) r.speakerDeviceId = speaker;
	if (camera !== undefined) r.cameraDeviceId = camera;
	commitSession();
}

export function setCameraMode(mode: CameraMode | null): void {
	record().cameraMode = mode;
	commitSession();
}

export function updateRemoteControlPolicy(policy: RemoteControlPolicy): void {
	record().remoteControlPolicy = policy;
	commitSession();
	tellCore(() => invoke(CommandNames.setRemoteControlPolicy, { policy }));
}

export function updateSentryEnabled(enabled: boolean): void {
	record().sentryEnabled = enabled;
	commitSession();
	tellCore(() => invoke(CommandNames.setSentryEnabled, { enabled }));
}

export function updateUsageStatsEnabled(enabled: boolean): void {
	record().usageStatsEnabled = enabled;
	commitSession();
	tellCore(() => invoke(CommandNames.setUsageStatsEnabled, { enabled }));
}

export function setLocalEchoEnabled(enabled: boolean): void {
	record().localEchoEnabled = enabled;
	commitSession();
}

export function resetSessionRecord(): void {
	current = defaultSessionRecord();
	commitSession();
}

/** Applies another window's change; the local participant id always survives. */
export function applySessionChange(payload: unknown): void {
	if (!isPlainObject(payload) || payload.origin === pageOriginId) return;
	if (!isPlainObject(payload.session)) return;
	const local = record();
	const next = { ...defaultSessionRecord(), ...payload.session } as SessionRecord;
	if (typeof local.participantId === 'string' && local.participantId !== '') next.participantId = local.participantId;
	if (!isPaletteName(next.identity)) next.identity = isPaletteName(local.identity) ? local.identity : defaultSessionRecord().identity;
	current = next;
	writeText(store(), StorageKeys.onboardingSession, JSON.stringify(next));
	notify();
}

let syncCount = 0;
let syncUnlisten: Unlisten | null = null;
let syncPending = false;

export function subscribeSessionSync(): () => void {
	if (!hasBridge()) return () => undefined;
	syncCount++;
	if (syncCount === 1 && !syncPending && !syncUnlisten) {
		syncPending = true;
		listen(EventNames.sessionChanged, (message) => applySessionChange(message.payload))
			.then((unlisten) => {
				syncPending = false;
				if (syncCount === 0) unlisten();
				else syncUnlisten = unlisten;
			})
			.catch(() => {
				syncPending = false;
			});
	}
	let done = false;
	return () => {
		if (done) return;
		done = true;
		syncCount--;
		if (syncCount === 0 && syncUnlisten) {
			syncUnlisten();
			syncUnlisten = null;
		}
	};
}

/** Test hook: a fresh record over the given storage. */
export function resetSessionForTests(storage?: StorageLike | null): void {
	storageOverride = storage;
	current = null;
	subscribers.clear();
	syncCount = 0;
	syncUnlisten = null;
	syncPending = false;
}

// ---- pending room display names -----------------------------------------------

function pendingKey(roomName: string): string {
	return PENDING_ROOM_NAME_PREFIX + roomName.trim().toLowerCase();
}

export function rememberPendingRoomDisplayName(roomName: string, displayName: string, storage = sessionStore()): void {
	const name = displayName.trim();
	if (name === '') removeKey(storage, pendingKey(roomName));
	else writeText(storage, pendingKey(roomName), name);
}

export function takePendingRoomDisplayName(roomName: string, storage = sessionStore()): string | null {
	const value = readText(storage, pendingKey(roomName));
	removeKey(storage, pendingKey(roomName));
	const name = value?.trim() ?? '';
	return name === '' ? null : name;
}

// ---- plug-in switches ------------------------------------------------------------

export type PluginEnabledMap = Record<string, boolean>;

export function readPluginEnabledMap(storage: StorageLike | null): PluginEnabledMap {
	const text = readText(storage, PLUGINS_ENABLED_KEY);
	if (text === null) return {};
	let parsed: unknown;
	try {
		parsed = JSON.parse(text);
	} catch {
		return {};
	}
	if (!isPlainObject(parsed)) return {};
	const map: PluginEnabledMap = {};
	for (const [id, value] of Object.entries(parsed)) if (typeof value === 'boolean') map[id] = value;
	return map;
}

export function setPluginEnabled(storage: StorageLike | null, pluginId: string, enabled: boolean): PluginEnabledMap {
	const map = { ...readPluginEnabledMap(storage), [pluginId]: enabled };
	writeText(storage, PLUGINS_ENABLED_KEY, JSON.stringify(map));
	return map;
}

export interface PluginSummary {
	manifest: { id: string; name: string; version: string; description?: string; permissions?: readonly string[] };
	source: 'builtin' | 'registry' | 'dev';
	enabledByDefault: boolean;
}

export function isPluginEnabled(plugin: PluginSummary, map: PluginEnabledMap): boolean {
	const entry = map[plugin.manifest.id];
	return typeof entry === 'boolean' ? entry : plugin.enabledByDefault;
}

const SOURCE_LABELS = { builtin: 'Built-in', registry: 'Registry', dev: 'Dev' } as const;

export function pluginManagementRows(plugins: readonly PluginSummary[], map: PluginEnabledMap, describePermission: (id: string) => string = (id) => id) {
	return [...plugins]
		.sort((a, b) => a.manifest.name.localeCompare(b.manifest.name))
		.map((p) => ({
			id: p.manifest.id,
			name: p.manifest.name,
			version: p.manifest.version,
			description: p.manifest.description ?? '',
			sourceLabel: SOURCE_LABELS[p.source],
			source: p.source,
			enabled: isPluginEnabled(p, map),
			canUninstall: p.source !== 'builtin',
			permissions: (p.manifest.permissions ?? []).map((id) => ({ id, label: describePermission(id) }))
		}));
}

// ---- reset -------------------------------------------------------------------------

export function clearLocalData(storage: StorageLike | null): void {
	if (!storage) return;
	for (const key of [
		StorageKeys.onboardingSession,
		StorageKeys.accessibilityRepairPending,
		StorageKeys.favoriteRooms,
		StorageKeys.mainWindowGeometry,
		StorageKeys.meetingWindowGeometry,
		StorageKeys.pillWindowGeometry,
		StorageKeys.windowPickerSnapshot,
		StorageKeys.feedbackEmail
	]) {
		removeKey(storage, key);
	}
	removeKey(storage, PLUGINS_ENABLED_KEY);
	const keys = listKeys(storage);
	if (!keys) return;
	for (const key of keys.filter((k) => k.startsWith(PLUGINS_KV_PREFIX))) removeKey(storage, key);
}
