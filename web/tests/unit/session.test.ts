import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EventNames, emit } from '../../src/lib/bridge';
import {
	PLUGINS_ENABLED_KEY,
	StorageKeys,
	applySessionChange,
	clearLocalData,
	loadSessionRecord,
	pageOriginId,
	pluginManagementRows,
	readPluginEnabledMap,
	rememberPendingRoomDisplayName,
	resetSessionForTests,
	sessionRecord,
	setDevicePreferences,
	setPluginEnabled,
	setProfile,
	subscribeSessionSync,
	takePendingRoomDisplayName,
	updateRemoteControlPolicy
} from '../../src/lib/shell/session';
import { MemoryStorage, inShell, outsideShell, settle } from './helpers';

let storage: MemoryStorage;
beforeEach(() => {
	storage = new MemoryStorage();
	resetSessionForTests(storage);
});
afterEach(() => vi.unstubAllGlobals());

const stored = () => JSON.parse(storage.getItem(StorageKeys.onboardingSession) as string);

describe('loading the session record', () => {
	it.each([
		[{ allowRemoteControlByDefault: false }, 'off'],
		[{ allowRemoteControlByDefault: true }, 'ask'],
		[{ remoteControlPolicy: 'auto', allowRemoteControlByDefault: false }, 'auto'],
		[{ remoteControlPolicy: 'sometimes' }, 'ask'],
		[{}, 'ask']
	])('migrates %j to the policy %s and writes the migration back', (record, policy) => {
		storage.setItem(StorageKeys.onboardingSession, JSON.stringify({ name: 'Ada', ...record }));
		const loaded = loadSessionRecord(storage);
		expect(loaded.remoteControlPolicy).toBe(policy);
		expect(stored()).not.toHaveProperty('allowRemoteControlByDefault');
		expect(stored().remoteControlPolicy).toBe(policy);
		expect(stored().name).toBe('Ada');
	});

	it.each(['{corrupt', '[1,2]', 'null'])('turns the corrupt entry %j into defaults with a new id', (text) => {
		storage.setItem(StorageKeys.onboardingSession, text);
		const loaded = loadSessionRecord(storage);
		expect(loaded).toMatchObject({ onboardingComplete: false, name: '', identity: 'slate', remoteControlPolicy: 'ask', sentryEnabled: true });
		expect(loaded.participantId).not.toBe('');
	});

	it.each([['mauve'], [''], [7], [null]])('falls back to the default colour for the stored colour %j', (identity) => {
		storage.setItem(StorageKeys.onboardingSession, JSON.stringify({ name: 'Ada', identity, onboardingComplete: true }));
		expect(loadSessionRecord(storage)).toMatchObject({ name: 'Ada', identity: 'slate', onboardingComplete: true });
		expect(stored().identity).toBe('slate');
		storage.setItem(StorageKeys.onboardingSession, JSON.stringify({ name: 'Ada', identity: 'plum' }));
		expect(loadSessionRecord(storage).identity).toBe('plum');
	});

	it('stores a first start at once, keeps unknown fields and replaces an empty id', () => {
		const first = loadSessionRecord(storage);
		expect(stored().participantId).toBe(first.participantId);
		storage.setItem(StorageKeys.onboardingSession, JSON.stringify({ participantId: '', future: { x: 1 } }));
		const again = loadSessionRecord(storage);
		expect(again.participantId).not.toBe('');
		expect(again.future).toEqual({ x: 1 });
	});

	it('survives storage that refuses every write', () => {
		storage.refuseWrites = true;
		expect(() => loadSessionRecord(storage)).not.toThrow();
		expect(() => setProfile('x', 'blue')).not.toThrow();
	});
});

describe('setters', () => {
	it('tell the core only inside the shell, and only about a changed name', async () => {
		const mock = inShell({ replies: { set_display_name: null, set_remote_control_policy: null } });
		setProfile('', 'plum');
		setProfile('Ada', 'plum');
		setProfile('Ada', 'blue');
		updateRemoteControlPolicy('off');
		await settle();
		expect(mock.callsOf('set_display_name')).toEqual([{ name: 'Ada' }]);
		expect(mock.callsOf('set_remote_control_policy')).toEqual([{ policy: 'off' }]);
		const emitted = mock.callsOf('plugin:event|emit');
		expect(emitted).toHaveLength(4);
		expect(emitted[3]).toMatchObject({ event: 'session-changed', payload: { origin: pageOriginId, session: { remoteControlPolicy: 'off', identity: 'blue' } } });
		expect(stored()).toMatchObject({ name: 'Ada', identity: 'blue', remoteControlPolicy: 'off' });
	});

	it('leave omitted device choices alone and ignore a failing core', async () => {
		outsideShell();
		setDevicePreferences('mic-1', 'spk-1', 'cam-1');
		setDevicePreferences(undefined, undefined, 'cam-2');
		expect(sessionRecord.get()).toMatchObject({ micDeviceId: 'mic-1', speakerDeviceId: 'spk-1', cameraDeviceId: 'cam-2' });
		inShell({ replies: { set_display_name: { error: 'no' } } });
		setProfile('Bob', 'green');
		await settle();
		expect(sessionRecord.get().name).toBe('Bob');
	});
});

describe('cross-window sync', () => {
	it("adopts another window's record but keeps the local participant id", () => {
		const localId = sessionRecord.get().participantId;
		applySessionChange({ origin: 'other', session: { name: 'Remote', participantId: 'theirs', identity: 'amber' } });
		expect(sessionRecord.get()).toMatchObject({ name: 'Remote', identity: 'amber', participantId: localId });
		expect(stored().participantId).toBe(localId);
	});

	it('ignores its own events and payloads without a record', () => {
		setDevicePreferences('mine');
		applySessionChange({ origin: pageOriginId, session: { micDeviceId: 'echo' } });
		applySessionChange({ origin: 'other', session: 'nope' });
		applySessionChange(null);
		expect(sessionRecord.get().micDeviceId).toBe('mine');
	});

	it('listens while subscribed and stops after the last unsubscribe', async () => {
		const mock = inShell();
		const a = subscribeSessionSync();
		const b = subscribeSessionSync();
		await settle();
		expect(mock.listening.has('session-changed')).toBe(true);
		await emit(EventNames.sessionChanged, { origin: 'elsewhere', session: { name: 'Synced' } });
		expect(sessionRecord.get().name).toBe('Synced');
		a();
		a();
		await settle();
		expect(mock.listening.has('session-changed')).toBe(true);
		b();
		await settle();
		expect(mock.listening.has('session-changed')).toBe(false);
		expect(mock.callsOf('plugin:event|listen')).toHaveLength(1);
	});

	it('does nothing outside the shell', () => {
		outsideShell();
		expect(subscribeSessionSync()).toBeTypeOf('function');
	});
});

describe('pending room display names', () => {
	it('trims, keys by the lower-cased room and is taken once', () => {
		const session = new MemoryStorage();
		rememberPendingRoomDisplayName(' ROOM-A ', '  Design  ', session);
		expect(session.getItem('tavix.pendingRoomDisplayName.room-a')).toBe('Design');
		expect(takePendingRoomDisplayName('room-a', session)).toBe('Design');
		expect(takePendingRoomDisplayName('room-a', session)).toBeNull();
		rememberPendingRoomDisplayName('room-a', 'X', session);
		rememberPendingRoomDisplayName('room-a', '  ', session);
		expect(session.getItem('tavix.pendingRoomDisplayName.room-a')).toBeNull();
		expect(takePendingRoomDisplayName('room-a', null)).toBeNull();
	});
});

describe('plug-in switches and local data', () => {
	it.each([
		[null, {}],
		['not json', {}],
		['[true]', {}],
		['null', {}],
		['{"a.b":true,"c.d":"true","e.f":false}', { 'a.b': true, 'e.f': false }]
	])('reads %j as %j', (text, map) => {
		if (text !== null) storage.setItem(PLUGINS_ENABLED_KEY, text);
		expect(readPluginEnabledMap(storage)).toEqual(map);
	});

	it('writes a switch and builds the management rows', () => {
		expect(setPluginEnabled(storage, 'tavix.timer', false)).toEqual({ 'tavix.timer': false });
		const map = readPluginEnabledMap(storage);
		const rows = pluginManagementRows(
			[
				{ manifest: { id: 'tavix.timer', name: 'Timer', version: '1.0.0', permissions: ['chat.post'] }, source: 'builtin', enabledByDefault: true },
				{ manifest: { id: 'acme.poll', name: 'Poll', version: '0.2.0' }, source: 'registry', enabledByDefault: false }
			],
			map,
			(id) => `label of ${id}`
		);
		expect(rows.map((r) => [r.name, r.sourceLabel, r.enabled, r.canUninstall])).toEqual([
			['Poll', 'Registry', false, true],
			['Timer', 'Built-in', false, false]
		]);
		expect(rows[1].permissions).toEqual([{ id: 'chat.post', label: 'label of chat.post' }]);
	});

	it('clears every owned key and every plug-in storage key, and nothing else', () => {
		for (const key of Object.values(StorageKeys)) storage.setItem(key, 'x');
		storage.setItem(PLUGINS_ENABLED_KEY, '{}');
		for (let i = 0; i < 5; i++) storage.setItem(`tavix.plugins.kv.p${i}.k`, 'v');
		storage.setItem('unrelated', 'stays');
		clearLocalData(storage);
		expect([...Array(storage.length).keys()].map((i) => storage.key(i))).toEqual([StorageKeys.lastUpdateCheckMs, 'unrelated']);
	});
});
