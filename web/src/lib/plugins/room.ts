// The plug-ins' room side in the page: data messages and plug-in status
// through the core, the strict reading of other participants' status, and
// the base64 the core's commands carry.

import { hasBridge, invoke } from '$lib/bridge';
import { isPluginId, isReleaseVersion } from './manifest';
import { jsonSize, PluginError, stateMaxBytes } from './broker';
import type { PluginSource } from './catalogue';

export interface PluginEntry {
	v: string;
	src: PluginSource;
	state?: unknown;
}

export interface PluginDataEvent {
	topic: string;
	pluginId: string;
	sub: string | null;
	senderIdentity: string;
	senderName?: string | null;
	payloadBase64: string;
}

const SLICE = 32768;

export function bytesToBase64(bytes: Uint8Array): string {
	let binary = '';
	for (let i = 0; i < bytes.length; i += SLICE) binary += String.fromCharCode(...bytes.subarray(i, i + SLICE));
	return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
	const binary = atob(text);
	const out = new Uint8Array(binary.length);
	for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
	return out;
}

const sources = new Set(['builtin', 'registry', 'dev']);

/** The valid entries of a participant's `plugins` value, malformed ones dropped one by one. */
export function parsePluginEntries(value: unknown): Map<string, PluginEntry> {
	const out = new Map<string, PluginEntry>();
	if (typeof value !== 'object' || value === null || Array.isArray(value)) return out;
	for (const [id, raw] of Object.entries(value)) {
		if (!isPluginId(id) || typeof raw !== 'object' || raw === null || Array.isArray(raw)) continue;
		const e = raw as Record<string, unknown>;
		if (!isReleaseVersion(e.v) || typeof e.src !== 'string' || !sources.has(e.src)) continue;
		const entry: PluginEntry = { v: e.v, src: e.src as PluginSource };
		if (e.state !== null && e.state !== undefined && jsonSize(e.state) <= stateMaxBytes) entry.state = e.state;
		out.set(id, entry);
	}
	return out;
}

/** What the host asks of the room; the shell's form goes through the core's commands. */
export interface PluginRoom {
	publishData(request: { pluginId: string; sub: string | null; payload: Uint8Array; reliable: boolean; to?: string[] }): Promise<void>;
	publishPluginEntry(pluginId: string, entry: PluginEntry | null): Promise<void>;
	log(level: 'debug' | 'info' | 'warn' | 'error', line: string): void;
}

const notConnected = () => new PluginError('unavailable', 'not connected to a meeting');

export function shellPluginRoom(connected: () => boolean): PluginRoom {
	return {
		async publishData({ pluginId, sub, payload, reliable, to }) {
			if (!connected()) throw notConnected();
			await invoke('plugin_publish_data', {
				pluginId,
				sub,
				payloadBase64: bytesToBase64(payload),
				reliable,
				...(to && to.length > 0 ? { destinationIdentities: to } : {})
			});
		},
		async publishPluginEntry(pluginId, entry) {
			if (!connected()) throw notConnected();
			await invoke('plugin_set_state', { pluginId, entry });
		},
		log(level, line) {
			if (!hasBridge()) return;
			invoke('plugin_host_log', { level, line }).catch(() => {});
		}
	};
}
