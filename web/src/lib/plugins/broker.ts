// The meeting page's one point of contact with plug-in code. Frames post
// request envelopes; each request is checked against the plug-in's granted
// permissions, its size limits and its per-second quotas before the host's
// adapter carries it out, and every event to a frame is filtered by the
// permission it needs. Frames have opaque origins, so every message to one
// is posted with the target origin "*" and every message from one is matched
// by its source window, never by its origin.

import { outgoingText, respondWindowMs } from '$lib/chat/text';
import type { LoadablePlugin, PluginSource } from './catalogue';
import { isButtonLabel, isIconName, type PluginManifest, type SurfaceKind } from './manifest';

export const maxPayloadBytes = 16384;
export const lossyPerSecond = 30;
export const reliablePerSecond = 10;
export const inboundPerSenderPerSecond = 60;
export const statePerSecond = 2;
export const stateMaxBytes = 2048;
export const stateTotalMaxBytes = 8192;
export const storageWritesPerSecond = 20;
export const storageValueMaxBytes = 65536;
export const toastPerSecond = 0.5;
export const toastMaxChars = 80;
export const netFetchPerSecond = 5;
export const netResponseMaxBytes = 1048576;
export const logPerSecond = 20;
export const uiPerSecond = 30;
export const chatPostPerSecond = 0.5;
export const chatPostBurst = 6;

const maxDestinations = 64;
const clipboardMaxChars = 65536;
const logMaxArgs = 16;
const logArgMaxChars = 2000;
const maxCopyDepth = 32;

export type PluginErrorCode = 'denied' | 'rate-limited' | 'invalid' | 'unavailable' | 'internal';
const errorCodes: readonly string[] = ['denied', 'rate-limited', 'invalid', 'unavailable', 'internal'];

export class PluginError extends Error {
	readonly code: PluginErrorCode;
	constructor(code: PluginErrorCode, message: string) {
		super(message);
		this.name = 'PluginError';
		this.code = code;
	}
}

// One bucket per kind of call, each keyed by plug-in id.
export class RateLimiter {
	readonly burst: number;
	private readonly keys = new Map<string, { tokens: number; last: number }>();
	constructor(
		readonly perSecond: number,
		burst?: number
	) {
		if (!(perSecond > 0)) throw new Error('perSecond must be > 0');
		this.burst = Math.max(1, burst ?? Math.ceil(perSecond));
	}
	take(key: string, now: number): boolean {
		let k = this.keys.get(key);
		if (!k) {
			k = { tokens: this.burst, last: now };
			this.keys.set(key, k);
		} else if (now > k.last) {
			k.tokens = Math.min(this.burst, k.tokens + ((now - k.last) / 1000) * this.perSecond);
			k.last = now;
		}
		if (k.tokens < 1) return false;
		k.tokens -= 1;
		return true;
	}
	reset(key?: string) {
		if (key === undefined) this.keys.clear();
		else this.keys.delete(key);
	}
}

export type Envelope =
	| { v: 1; kind: 'req'; id: number; method: string; params?: unknown }
	| { v: 1; kind: 'res'; id: number; ok: boolean; result?: unknown; error?: { code: string; message: string } }
	| { v: 1; kind: 'evt'; event: string; payload?: unknown };

export function isEnvelope(value: unknown): value is Envelope {
	if (!isPlainObject(value) || value.v !== 1) return false;
	switch (value.kind) {
		case 'req':
			return Number.isInteger(value.id) && typeof value.method === 'string';
		case 'res':
			return typeof value.id === 'number' && typeof value.ok === 'boolean';
		case 'evt':
			return typeof value.event === 'string';
		default:
			return false;
	}
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
	if (typeof v !== 'object' || v === null || Array.isArray(v)) return false;
	const proto = Object.getPrototypeOf(v);
	return proto === Object.prototype || proto === null;
}

const encoder = new TextEncoder();

/** The UTF-8 length of a value's JSON text: 0 when absent, Infinity when it has none. */
export function jsonSize(value: unknown): number {
	if (value === undefined) return 0;
	try {
		const text = JSON.stringify(value);
		return text === undefined ? Infinity : encoder.encode(text).length;
	} catch {
		return Infinity;
	}
}

const LOCAL_HTTP = new Set(['localhost', '127.0.0.1', '[::1]']);
const FETCH = 'net:fetch:';

/** Why a fetch of this URL is refused for these granted permissions, or null when it is allowed. */
export function fetchRefusal(url: string, granted: readonly string[], userOrigins: readonly string[] = []): string | null {
	let u: URL;
	try {
		u = new URL(url);
	} catch {
		return 'invalid URL';
	}
	if (!(u.protocol === 'https:' || (u.protocol === 'http:' && LOCAL_HTTP.has(u.hostname)))) return 'only https URLs are allowed (http for localhost)';
	if (u.username !== '' || u.password !== '') return 'credentials in URLs are not allowed';
	const host = u.hostname.toLowerCase();
	const key = u.port ? `${host}:${u.port}` : host;
	for (const p of granted) {
		if (!p.startsWith(FETCH) || p === 'net:fetch:user-urls') continue;
		const pattern = p.slice(FETCH.length).toLowerCase();
		for (const candidate of [key, host]) {
			if (pattern.startsWith('*.') ? candidate.endsWith(pattern.slice(1)) : candidate === pattern) return null;
		}
	}
	if (granted.includes('net:fetch:user-urls') && userOrigins.includes(u.origin)) return null;
	return `host "${u.hostname}" is not in this plugin's allowlist`;
}

const passThrough = (v: object) =>
	ArrayBuffer.isView(v) ||
	v instanceof ArrayBuffer ||
	(typeof MessagePort !== 'undefined' && v instanceof MessagePort) ||
	(typeof SharedArrayBuffer !== 'undefined' && v instanceof SharedArrayBuffer);

/** A plain-data copy of what goes to a frame, so reactive page state can be posted. */
export function toPlainData(value: unknown, depth = 0): unknown {
	if (typeof value === 'function' || typeof value === 'symbol') return undefined;
	if (typeof value !== 'object' || value === null) return value;
	if (depth >= maxCopyDepth) throw new PluginError('invalid', 'payload nests deeper than 32 levels (too deep, or a cycle a Proxy kept structuredClone from resolving)');
	if (passThrough(value)) return value;
	if (value instanceof Date) return new Date(value.getTime());
	if (Array.isArray(value)) return value.map((x) => toPlainData(x, depth + 1) ?? null);
	if (value instanceof Map) return new Map([...value].map(([k, v]) => [toPlainData(k, depth + 1), toPlainData(v, depth + 1)]));
	if (value instanceof Set) return new Set([...value].map((x) => toPlainData(x, depth + 1)));
	const out: Record<string, unknown> = {};
	for (const [k, v] of Object.entries(value)) {
		const copy = toPlainData(v, depth + 1);
		if (copy !== undefined || v === undefined) out[k] = copy;
	}
	return out;
}

export interface Participant {
	identity: string;
	name: string;
	isLocal: boolean;
	speaking: boolean;
	micMuted: boolean;
	paletteIndex?: number | null;
}
export interface RoomPhase {
	label: string;
	phase: 'connecting' | 'connected' | 'disconnected';
}
export interface MeetingView {
	self: Participant | null;
	participants: Participant[];
	room: RoomPhase;
}
export type BrokerPlugin = LoadablePlugin['plugin'];
export interface SurfaceRef {
	id: string;
	kind: SurfaceKind;
}
export interface FetchRequest {
	url: string;
	method: string;
	headers: Record<string, string>;
	body?: string;
}
export interface ButtonPatch {
	label?: string;
	icon?: string;
	badge?: number | null;
	disabled?: boolean;
}

export interface BrokerAdapter {
	meeting(): MeetingView | null;
	stateSnapshot(pluginId: string): Record<string, unknown>;
	shares?: () => unknown[];
	publishData(plugin: BrokerPlugin, message: { sub: string | null; payload: Uint8Array; reliable: boolean; to?: string[] }): Promise<void>;
	setState(plugin: BrokerPlugin, value: unknown): Promise<void>;
	storage: {
		get(pluginId: string, key: string): Promise<unknown>;
		set(pluginId: string, key: string, value: unknown): Promise<void>;
		delete(pluginId: string, key: string): Promise<void>;
		keys(pluginId: string): Promise<string[]>;
	};
	ui: {
		setButton(plugin: BrokerPlugin, buttonId: string, patch: ButtonPatch): void | Promise<void>;
		openSurface(plugin: BrokerPlugin, surfaceId: string): void | Promise<void>;
		closeSurface(plugin: BrokerPlugin, surfaceId: string): void | Promise<void>;
		toast(plugin: BrokerPlugin, text: string, variant: 'info' | 'degraded'): void | Promise<void>;
	};
	fetch(plugin: BrokerPlugin, request: FetchRequest): Promise<unknown>;
	clipboardWriteText(text: string): Promise<void>;
	log(pluginId: string, level: LogLevel, args: string[]): void;
	chat?: {
		post(plugin: BrokerPlugin, text: string): Promise<void>;
		respond(plugin: BrokerPlugin, text: string): Promise<void>;
	};
	onFrameEvent?(pluginId: string, event: string, payload: unknown): void;
}

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';

/** What the broker posts to; a frame's content window in the page. */
export interface FrameWindow {
	postMessage(message: unknown, targetOrigin: string, transfer?: Transferable[]): void;
}

export interface FrameRecord {
	plugin: BrokerPlugin;
	frame: FrameWindow;
	surface: SurfaceRef | null;
}

export interface BrokerOptions {
	adapter: BrokerAdapter;
	hostVersion: string;
	now?: () => number;
	warn?: (message: string) => void;
}

type Bucket = 'lossy' | 'reliable' | 'state' | 'storage' | 'toast' | 'net' | 'log' | 'ui' | 'chat';

const methodPermissions: Readonly<Record<string, string | null>> = {
	'data.publish': 'data:publish',
	'state.set': 'state:write',
	'storage.get': 'storage',
	'storage.set': 'storage',
	'storage.delete': 'storage',
	'storage.keys': 'storage',
	'ui.setButton': null,
	'ui.openSurface': null,
	'ui.closeSurface': null,
	'ui.toast': 'ui:toast',
	'net.fetch': null,
	'clipboard.writeText': 'clipboard:write',
	log: null,
	'chat.post': 'chat:post',
	'chat.respond': 'chat:commands'
};

export const eventPermissions: Readonly<Record<string, string | null>> = {
	init: null,
	'meeting.participant-joined': 'meeting:read',
	'meeting.participant-left': 'meeting:read',
	'meeting.participant-changed': 'meeting:read',
	'meeting.phase': 'meeting:read',
	'data.message': 'data:publish',
	'state.changed': 'meeting:read',
	'shares.changed': 'shares:read',
	'ui.action': null,
	'ui.surface-opened': null,
	'ui.surface-closed': null,
	'chat.command': 'chat:commands'
};

const frameEvents = new Set(['ready', 'activated', 'error', 'dismiss']);
const CONTRIBUTION = /^[a-z0-9][a-z0-9-]{0,31}$/;
const STORAGE_KEY = /^[A-Za-z0-9_.:-]{1,64}$/;
const httpMethods = new Set(['GET', 'POST', 'PUT', 'DELETE', 'PATCH']);
const droppedHeaders = new Set(['cookie', 'authorization', 'host', 'origin', 'referer']);
const chatTextRule = 'text must be 1..2000 chars of plain text (no control or bidi characters)';
const respondRule = 'no command of this plugin is waiting for an answer (answer once, within 60 s)';

const invalid = (m: string) => new PluginError('invalid', m);

function need(params: Record<string, unknown>, key: string, pattern?: RegExp): string {
	const v = params[key];
	if (typeof v !== 'string' || (pattern && !pattern.test(v))) throw invalid(`${key} is missing or malformed`);
	return v;
}

function logText(arg: unknown): string {
	if (typeof arg === 'string') return arg;
	try {
		return JSON.stringify(arg) ?? String(arg);
	} catch {
		return String(arg);
	}
}

export type PluginBroker = ReturnType<typeof createPluginBroker>;

export function createPluginBroker(options: BrokerOptions) {
	const { adapter, hostVersion } = options;
	const now = options.now ?? (() => Date.now());
	const warn = options.warn ?? ((m: string) => console.warn(m));
	const records: FrameRecord[] = [];
	const buckets: Record<Bucket, RateLimiter> = {
		lossy: new RateLimiter(lossyPerSecond),
		reliable: new RateLimiter(reliablePerSecond),
		state: new RateLimiter(statePerSecond),
		storage: new RateLimiter(storageWritesPerSecond),
		toast: new RateLimiter(toastPerSecond, 1),
		net: new RateLimiter(netFetchPerSecond),
		log: new RateLimiter(logPerSecond),
		ui: new RateLimiter(uiPerSecond),
		chat: new RateLimiter(chatPostPerSecond, chatPostBurst)
	};
	const pending = new Map<string, { pluginId: string; issuedAt: number }>();
	let commandCounter = 0;
	const deniedWarned = new Set<string>();

	const granted = (p: BrokerPlugin, permission: string | null) => permission === null || p.granted.includes(permission);
	const take = (bucket: Bucket, id: string) => {
		if (!buckets[bucket].take(id, now())) throw new PluginError('rate-limited', `${bucket} quota exceeded`);
	};
	const dropExpired = () => {
		const t = now();
		for (const [id, entry] of pending) if (t - entry.issuedAt > respondWindowMs) pending.delete(id);
	};

	function post(record: FrameRecord, envelope: unknown, transfer?: Transferable[]) {
		let copy: unknown;
		try {
			copy = toPlainData(envelope);
		} catch (e) {
			warn(`plugin broker: postMessage failed: ${e instanceof Error ? e.message : String(e)}`);
			return;
		}
		try {
			if (transfer && transfer.length > 0) record.frame.postMessage(copy, '*', transfer);
			else record.frame.postMessage(copy, '*');
		} catch (e) {
			warn(`plugin broker: postMessage failed: ${e instanceof Error ? e.message : String(e)}`);
		}
	}

	function sendEvent(record: FrameRecord, event: string, payload: unknown, transfer?: Transferable[]) {
		const permission = eventPermissions[event] ?? null;
		if (!granted(record.plugin, permission)) return;
		post(record, { v: 1, kind: 'evt', event, payload }, transfer);
	}

	function initPayload(record: FrameRecord) {
		const p = record.plugin;
		const readsMeeting = granted(p, 'meeting:read');
		const meeting = readsMeeting ? adapter.meeting() : null;
		return {
			pluginId: p.manifest.id,
			version: p.manifest.version,
			scope: p.manifest.scope,
			apiVersion: 1,
			grantedPermissions: [...p.granted],
			hostVersion,
			hostSupports: { native: false, frames: false },
			meeting: meeting ? { self: meeting.self, participants: meeting.participants, room: meeting.room } : null,
			state: readsMeeting ? adapter.stateSnapshot(p.manifest.id) : null,
			shares: granted(p, 'shares:read') && adapter.shares ? adapter.shares() : null,
			surface: record.surface ? { id: record.surface.id, kind: record.surface.kind } : null
		};
	}

	function declaredButton(m: PluginManifest, id: string) {
		const c = m.contributes;
		return [...(c?.toolbarButtons ?? []), ...(c?.headerButtons ?? [])].some((b) => b.id === id);
	}
	function declaredSurface(m: PluginManifest, id: string) {
		return Object.values(m.contributes?.surfaces ?? {}).some((s) => s?.id === id);
	}

	async function run(p: BrokerPlugin, method: string, params: Record<string, unknown>): Promise<unknown> {
		const id = p.manifest.id;
		switch (method) {
			case 'data.publish': {
				const payload = params.payload;
				if (!(payload instanceof Uint8Array)) throw invalid('payload must be bytes');
				if (typeof SharedArrayBuffer !== 'undefined' && payload.buffer instanceof SharedArrayBuffer) throw invalid('payload must not be backed by a SharedArrayBuffer');
				if (payload.byteLength > maxPayloadBytes) throw invalid(`payload exceeds ${maxPayloadBytes} bytes`);
				const sub = params.sub === null || params.sub === undefined ? null : need(params, 'sub', CONTRIBUTION);
				const reliable = params.reliable !== false;
				let to: string[] | undefined;
				if (params.to !== undefined) {
					if (!Array.isArray(params.to) || params.to.length > maxDestinations || !params.to.every((x) => typeof x === 'string')) throw invalid('to must be a list of identities');
					to = [...params.to];
				}
				take(reliable ? 'reliable' : 'lossy', id);
				await adapter.publishData(p, { sub, payload, reliable, ...(to ? { to } : {}) });
				return undefined;
			}
			case 'state.set': {
				const value = params.value === undefined ? null : params.value;
				if (jsonSize(value) > stateMaxBytes) throw invalid(`state exceeds ${stateMaxBytes} bytes`);
				take('state', id);
				await adapter.setState(p, value);
				return undefined;
			}
			case 'storage.get':
				return adapter.storage.get(id, need(params, 'key', STORAGE_KEY));
			case 'storage.set': {
				const key = need(params, 'key', STORAGE_KEY);
				if (jsonSize(params.value) > storageValueMaxBytes) throw invalid(`value exceeds ${storageValueMaxBytes} bytes`);
				take('storage', id);
				await adapter.storage.set(id, key, params.value);
				return undefined;
			}
			case 'storage.delete': {
				take('storage', id);
				const key = need(params, 'key', STORAGE_KEY);
				await adapter.storage.delete(id, key);
				return undefined;
			}
			case 'storage.keys':
				return adapter.storage.keys(id);
			case 'ui.setButton': {
				const buttonId = need(params, 'buttonId', CONTRIBUTION);
				if (!declaredButton(p.manifest, buttonId)) throw invalid(`no declared button "${buttonId}"`);
				const patch = isPlainObject(params.patch) ? params.patch : {};
				const kept: ButtonPatch = {};
				if ('label' in patch) {
					if (!isButtonLabel(patch.label)) throw invalid('label must be 1..14 chars (UI text must never truncate)');
					kept.label = patch.label;
				}
				if ('icon' in patch) {
					if (!isIconName(patch.icon)) throw invalid('icon must be a lowercase icon name');
					kept.icon = patch.icon;
				}
				if (patch.badge === null || (typeof patch.badge === 'number' && Number.isFinite(patch.badge))) kept.badge = patch.badge;
				if (typeof patch.disabled === 'boolean') kept.disabled = patch.disabled;
				take('ui', id);
				await adapter.ui.setButton(p, buttonId, kept);
				return undefined;
			}
			case 'ui.openSurface':
			case 'ui.closeSurface': {
				const surfaceId = need(params, 'surfaceId', CONTRIBUTION);
				if (!declaredSurface(p.manifest, surfaceId)) throw invalid(`no declared surface "${surfaceId}"`);
				take('ui', id);
				if (method === 'ui.openSurface') await adapter.ui.openSurface(p, surfaceId);
				else await adapter.ui.closeSurface(p, surfaceId);
				return undefined;
			}
			case 'ui.toast': {
				const text = need(params, 'text');
				if (text.trim() === '' || text.length > toastMaxChars) throw invalid('toast text must be 1..80 chars');
				const variant = params.variant === 'degraded' ? 'degraded' : 'info';
				take('toast', id);
				await adapter.ui.toast(p, text, variant);
				return undefined;
			}
			case 'net.fetch': {
				const url = need(params, 'url');
				const refusal = fetchRefusal(url, p.granted);
				if (refusal) throw new PluginError('denied', refusal);
				const httpMethod = typeof params.method === 'string' ? params.method.toUpperCase() : 'GET';
				if (!httpMethods.has(httpMethod)) throw invalid('unsupported HTTP method');
				const headers: Record<string, string> = {};
				if (isPlainObject(params.headers)) for (const [k, v] of Object.entries(params.headers)) if (typeof v === 'string' && !droppedHeaders.has(k.toLowerCase())) headers[k] = v;
				const body = typeof params.body === 'string' ? params.body : undefined;
				if (body !== undefined && body.length > netResponseMaxBytes) throw invalid('body too large');
				take('net', id);
				return adapter.fetch(p, { url, method: httpMethod, headers, ...(body !== undefined ? { body } : {}) });
			}
			case 'clipboard.writeText': {
				const text = need(params, 'text');
				if (text.length > clipboardMaxChars) throw invalid('text too large');
				take('ui', id);
				await adapter.clipboardWriteText(text);
				return undefined;
			}
			case 'chat.post': {
				if (typeof params.text !== 'string') throw invalid('text is missing');
				const text = outgoingText(params.text);
				if (text === null) throw invalid(chatTextRule);
				if (!adapter.chat) throw new PluginError('unavailable', 'this host has no meeting chat');
				take('chat', id);
				await adapter.chat.post(p, text);
				return undefined;
			}
			case 'chat.respond': {
				const commandId = need(params, 'commandId');
				dropExpired();
				const entry = pending.get(commandId);
				if (!entry || entry.pluginId !== id) throw invalid(respondRule);
				const text = typeof params.text === 'string' ? outgoingText(params.text) : null;
				if (text === null) throw invalid(chatTextRule);
				pending.delete(commandId);
				if (!adapter.chat) throw new PluginError('unavailable', 'this host has no meeting chat');
				take('ui', id);
				await adapter.chat.respond(p, text);
				return undefined;
			}
			case 'log': {
				const level = params.level;
				if (level !== 'debug' && level !== 'info' && level !== 'warn' && level !== 'error') throw invalid('bad level');
				const args = (Array.isArray(params.args) ? params.args : []).slice(0, logMaxArgs).map((a) => logText(a).slice(0, logArgMaxChars));
				if (buckets.log.take(id, now())) adapter.log(id, level, args);
				return undefined;
			}
		}
		throw invalid(`unknown method "${method}"`);
	}

	async function handleRequest(record: FrameRecord, envelope: { id: number; method: string; params?: unknown }) {
		const p = record.plugin;
		const { id, method } = envelope;
		try {
			if (!Object.hasOwn(methodPermissions, method)) throw invalid(`unknown method "${method}"`);
			const permission = methodPermissions[method];
			if (permission && !granted(p, permission)) throw new PluginError('denied', `"${method}" requires permission "${permission}"`);
			const params = isPlainObject(envelope.params) ? envelope.params : {};
			const result = await run(p, method, params);
			post(record, { v: 1, kind: 'res', id, ok: true, result });
		} catch (e) {
			let error: PluginError;
			if (e instanceof PluginError) error = e;
			else if (e instanceof Error && errorCodes.includes((e as { code?: unknown }).code as string))
				error = new PluginError((e as unknown as { code: PluginErrorCode }).code, e.message || (e as unknown as { code: string }).code);
			else error = new PluginError('internal', 'host error');
			const pid = p.manifest.id;
			if (error.code === 'denied') {
				const key = `${pid}\u0000${method}`;
				if (!deniedWarned.has(key)) {
					deniedWarned.add(key);
					warn(`plugin ${pid}: ${method} denied: ${error.message}`);
				}
			} else if (error.code === 'internal') {
				warn(`plugin ${pid}: ${method} failed: ${e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e)}`);
			}
			post(record, { v: 1, kind: 'res', id, ok: false, error: { code: error.code, message: error.message } });
		}
	}

	const logicOf = (pluginId: string) => records.find((r) => r.plugin.manifest.id === pluginId && r.surface === null);

	return {
		attach(plugin: BrokerPlugin, frame: FrameWindow, opts: { surface?: SurfaceRef | null; port?: MessagePort } = {}) {
			const record: FrameRecord = { plugin, frame, surface: opts.surface ?? null };
			records.push(record);
			sendEvent(record, 'init', initPayload(record), opts.port ? [opts.port] : undefined);
			return record;
		},
		detach(frame: FrameWindow) {
			for (let i = records.length - 1; i >= 0; i--) if (records[i].frame === frame) records.splice(i, 1);
		},
		detachPlugin(pluginId: string) {
			for (let i = records.length - 1; i >= 0; i--) if (records[i].plugin.manifest.id === pluginId) records.splice(i, 1);
		},
		handleMessage(event: { source: unknown; data: unknown }): boolean {
			const record = records.find((r) => r.frame === event.source);
			if (!record) return false;
			const data = event.data;
			if (!isEnvelope(data)) {
				warn(`plugin ${record.plugin.manifest.id}: malformed envelope ignored`);
				return true;
			}
			if (data.kind === 'req') void handleRequest(record, data);
			else if (data.kind === 'evt' && frameEvents.has(data.event)) adapter.onFrameEvent?.(record.plugin.manifest.id, data.event, data.payload);
			return true;
		},
		emit(pluginId: string, event: string, payload: unknown) {
			for (const r of records) if (r.plugin.manifest.id === pluginId) sendEvent(r, event, payload);
		},
		emitLogic(pluginId: string, event: string, payload: unknown, transfer?: Transferable[]) {
			const r = logicOf(pluginId);
			if (r) sendEvent(r, event, payload, transfer);
		},
		broadcast(event: string, payload: unknown) {
			for (const r of records) sendEvent(r, event, payload);
		},
		deliverData(pluginId: string, message: { sub: string | null; sender: Participant; payload: Uint8Array }) {
			const r = logicOf(pluginId);
			if (r) sendEvent(r, 'data.message', message);
		},
		deliverChatCommand(pluginId: string, command: { name: string; args: string; invoker: Participant | null }): string | null {
			const r = logicOf(pluginId);
			if (!r || !granted(r.plugin, 'chat:commands')) return null;
			if (!(r.plugin.manifest.contributes?.chatCommands ?? []).some((c) => c.name === command.name)) return null;
			dropExpired();
			const commandId = `cmd-${++commandCounter}`;
			pending.set(commandId, { pluginId, issuedAt: now() });
			const invoker = granted(r.plugin, 'meeting:read') ? command.invoker : null;
			sendEvent(r, 'chat.command', { commandId, name: command.name, args: command.args, invoker });
			return commandId;
		},
		instances: (): readonly FrameRecord[] => [...records],
		pluginIds: (): string[] => [...new Set(records.map((r) => r.plugin.manifest.id))]
	};
}

export type { PluginSource };
