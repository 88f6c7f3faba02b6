// The meeting chat's page side: packets over the core's "chat-data", the
// message store, people's messages, plug-in posts and private answers, and
// history catch-up for late joiners. Senders of live packets are the ones the
// core authenticated, never what a payload claims.

import { isPluginId, isPrintable } from '$lib/plugins/manifest';
import { maxTextChars, normaliseLineBreaks, hasForbiddenChars } from './text';

export const maxPayloadBytes = 8192;
export const historyMessages = 50;
export const retainedMessages = 500;
export const viaNameMaxChars = 24;
export const historyRequestDelaysMs = [0, 1500, 4000];
// One requester's history requests are answered at most once a second: the
// catch-up retries come 1.5 s apart at the closest, so an honest client is
// never refused, and no participant can spend everyone's send quota.
export const historyAnswerIntervalMs = 1000;

const ID = /^[A-Za-z0-9_-]{8,64}$/;

export interface Via {
	id: string;
	name: string;
}
export interface ChatMessage {
	id: string;
	text: string;
	t: number;
	sender: { identity: string; name: string };
	self: boolean;
	relayed: boolean;
	via: Via | null;
	local: boolean;
}
interface HistoryEntry {
	id: string;
	text: string;
	t: number;
	senderIdentity: string;
	senderName: string | null;
	via?: Via;
}
type Packet =
	| { v: 1; type: 'msg'; id: string; text: string; t: number }
	| { v: 1; type: 'post'; id: string; text: string; t: number; via: Via }
	| { v: 1; type: 'history-req' }
	| { v: 1; type: 'history' | 'history-posts'; messages: HistoryEntry[] };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isTime = (v: unknown): v is number => Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 9999999999999;
const isInboundText = (v: unknown): v is string => typeof v === 'string' && v.length >= 1 && v.length <= maxTextChars && !hasForbiddenChars(v) && v.trim() !== '';
function isVia(v: unknown): v is Via {
	if (!isObject(v) || !isPluginId(v.id) || typeof v.name !== 'string') return false;
	const n = [...v.name].length;
	return n >= 1 && n <= viaNameMaxChars && isPrintable(v.name) && v.name.trim() !== '';
}
function entry(v: unknown, posts: boolean): HistoryEntry | null {
	if (!isObject(v) || typeof v.id !== 'string' || !ID.test(v.id) || !isInboundText(v.text) || !isTime(v.t)) return null;
	if (typeof v.senderIdentity !== 'string' || v.senderIdentity.length < 1 || v.senderIdentity.length > 256) return null;
	if (posts && !isVia(v.via)) return null;
	const senderName = typeof v.senderName === 'string' && v.senderName.length <= 128 ? v.senderName : null;
	return { id: v.id, text: v.text, t: v.t, senderIdentity: v.senderIdentity, senderName, ...(posts ? { via: v.via as Via } : {}) };
}

/** The packet when it is exactly one of the five kinds, else null. */
export function parsePacket(value: unknown): Packet | null {
	if (!isObject(value) || value.v !== 1) return null;
	switch (value.type) {
		case 'msg':
		case 'post':
			if (typeof value.id !== 'string' || !ID.test(value.id) || !isInboundText(value.text) || !isTime(value.t)) return null;
			if (value.type === 'post') return isVia(value.via) ? { v: 1, type: 'post', id: value.id, text: value.text, t: value.t, via: value.via } : null;
			return { v: 1, type: 'msg', id: value.id, text: value.text, t: value.t };
		case 'history-req':
			return { v: 1, type: 'history-req' };
		case 'history':
		case 'history-posts': {
			if (!Array.isArray(value.messages) || value.messages.length > historyMessages) return null;
			const list = value.messages.map((m) => entry(m, value.type === 'history-posts'));
			if (list.some((m) => m === null)) return null;
			return { v: 1, type: value.type, messages: list as HistoryEntry[] };
		}
	}
	return null;
}

/** A notice's text: the label, then the message's text collapsed and shortened to fit 80 characters. */
export function noticeText(label: string, text: string): string {
	const collapsed = text.replace(/\s+/g, ' ').trim();
	const room = Math.max(80 - label.length - 2, 8);
	const shown = collapsed.length > room ? `${collapsed.slice(0, room - 1).trimEnd()}…` : collapsed;
	return `${label}: ${shown}`;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });
const utf8Size = (v: unknown) => encoder.encode(JSON.stringify(v)).length;

function toBase64(text: string): string {
	let binary = '';
	for (const b of encoder.encode(text)) binary += String.fromCharCode(b);
	return btoa(binary);
}
function fromBase64(text: string): string {
	const binary = atob(text);
	const bytes = new Uint8Array(binary.length);
	for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
	return decoder.decode(bytes);
}

export function newMessageId(): string {
	if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID().replace(/-/g, '');
	let out = '';
	for (let i = 0; i < 32; i++) out += Math.floor(Math.random() * 16).toString(16);
	return out;
}

export interface ChatServiceOptions {
	localIdentity: () => string;
	localName: () => string;
	nameOf: (identity: string) => string | null;
	notice: (text: string) => void;
	/** The core's `chat_publish`; absent outside the desktop shell. */
	publish?: (payloadBase64: string, destinationIdentities?: string[]) => Promise<void>;
	now?: () => number;
	setTimer?: (fn: () => void, ms: number) => unknown;
	clearTimer?: (handle: unknown) => void;
}

export type ChatService = ReturnType<typeof createChatService>;

export function createChatService(options: ChatServiceOptions) {
	const now = options.now ?? (() => Date.now());
	const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
	const clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
	let messages: ChatMessage[] = [];
	const known = new Set<string>();
	let unread = 0;
	let open = false;
	let connected = false;
	let historyReceived = false;
	let pendingRequests: unknown[] = [];
	const lastAnswered = new Map<string, number>();
	const listeners = new Set<() => void>();
	const changed = () => listeners.forEach((l) => l());

	function add(m: ChatMessage) {
		let i = messages.length;
		while (i > 0 && messages[i - 1].t > m.t) i--;
		messages = [...messages.slice(0, i), m, ...messages.slice(i)];
		known.add(m.id);
		if (messages.length > retainedMessages) {
			const dropped = messages.slice(0, messages.length - retainedMessages);
			messages = messages.slice(messages.length - retainedMessages);
			for (const d of dropped) known.delete(d.id);
		}
	}

	const send = (packet: Packet, to?: string) => {
		if (!options.publish) return Promise.resolve();
		return options.publish(toBase64(JSON.stringify(packet)), to ? [to] : undefined);
	};

	function historyReply(): Packet[] {
		const own = messages.filter((m) => !m.local);
		const toEntry = (m: ChatMessage): HistoryEntry => ({
			id: m.id,
			text: m.text,
			t: m.t,
			senderIdentity: m.sender.identity,
			senderName: m.sender.name,
			...(m.via ? { via: m.via } : {})
		});
		const out: Packet[] = [];
		for (const [type, list] of [
			['history', own.filter((m) => !m.via)],
			['history-posts', own.filter((m) => m.via)]
		] as const) {
			let entries = list.slice(-historyMessages).map(toEntry);
			while (entries.length > 0 && utf8Size({ v: 1, type, messages: entries }) > maxPayloadBytes) entries = entries.slice(1);
			if (entries.length > 0) out.push({ v: 1, type, messages: entries });
		}
		return out;
	}

	function local(identity: string) {
		return identity === options.localIdentity();
	}

	return {
		get messages(): readonly ChatMessage[] {
			return messages;
		},
		get unread() {
			return unread;
		},
		get open() {
			return open;
		},
		subscribe(listener: () => void) {
			listeners.add(listener);
			return () => listeners.delete(listener);
		},
		setOpen(flag: boolean) {
			open = flag;
			if (open) unread = 0;
			changed();
		},
		toggle() {
			this.setOpen(!open);
		},
		async send(text: string) {
			const packet: Packet = { v: 1, type: 'msg', id: newMessageId(), text: normaliseLineBreaks(text), t: now() };
			add({
				id: packet.id,
				text: packet.text,
				t: packet.t,
				sender: { identity: options.localIdentity(), name: options.localName() },
				self: true,
				relayed: false,
				via: null,
				local: false
			});
			changed();
			try {
				await send(packet);
			} catch (e) {
				console.error('chat_publish failed', e);
				options.notice("Couldn't send your message. Check your connection and try again.");
			}
		},
		async post(plugin: Via, text: string) {
			if (!connected) throw Object.assign(new Error('not connected to a meeting'), { code: 'unavailable' });
			const packet: Packet = { v: 1, type: 'post', id: newMessageId(), text: normaliseLineBreaks(text), t: now(), via: { id: plugin.id, name: plugin.name } };
			add({
				id: packet.id,
				text: packet.text,
				t: packet.t,
				sender: { identity: options.localIdentity(), name: options.localName() },
				self: true,
				relayed: false,
				via: packet.via,
				local: false
			});
			changed();
			await send(packet);
		},
		notice(plugin: Via, text: string) {
			add({
				id: `local-${newMessageId()}`,
				text,
				t: now(),
				sender: { identity: options.localIdentity(), name: options.localName() },
				self: true,
				relayed: false,
				via: { id: plugin.id, name: plugin.name },
				local: true
			});
			changed();
			if (!open) options.notice(noticeText(plugin.name, text));
		},
		receive(event: { senderIdentity: string; senderName?: string | null; payloadBase64: string }) {
			let packet: Packet | null;
			try {
				const text = fromBase64(event.payloadBase64);
				if (text.length > maxPayloadBytes) return;
				packet = parsePacket(JSON.parse(text));
			} catch {
				return;
			}
			if (!packet) return;
			const sender = { identity: event.senderIdentity, name: event.senderName || options.nameOf(event.senderIdentity) || '' };
			switch (packet.type) {
				case 'msg':
				case 'post': {
					if (known.has(packet.id)) return;
					const via = packet.type === 'post' ? packet.via : null;
					const self = local(sender.identity);
					add({ id: packet.id, text: packet.text, t: packet.t, sender, self, relayed: false, via, local: false });
					if (!self && !open) {
						unread++;
						const who = sender.name.trim() === '' ? 'Someone' : sender.name;
						options.notice(noticeText(via ? `${via.name} (${who})` : who, packet.text));
					}
					changed();
					return;
				}
				case 'history-req': {
					const t = now();
					const last = lastAnswered.get(sender.identity);
					if (last !== undefined && t - last < historyAnswerIntervalMs) return;
					lastAnswered.set(sender.identity, t);
					for (const reply of historyReply()) send(reply, sender.identity).catch(() => {});
					return;
				}
				case 'history':
				case 'history-posts': {
					historyReceived = true;
					for (const h of pendingRequests.splice(0)) clearTimer(h);
					let merged = false;
					for (const e of packet.messages) {
						if (known.has(e.id)) continue;
						add({
							id: e.id,
							text: e.text,
							t: e.t,
							sender: { identity: e.senderIdentity, name: e.senderName ?? '' },
							self: local(e.senderIdentity),
							relayed: e.senderIdentity !== sender.identity,
							via: packet.type === 'history-posts' ? (e.via ?? null) : null,
							local: false
						});
						merged = true;
					}
					if (merged) changed();
					return;
				}
			}
		},
		onConnected() {
			if (connected) return;
			connected = true;
			historyReceived = false;
			pendingRequests = historyRequestDelaysMs.map((ms) =>
				setTimer(() => {
					if (historyReceived || !connected) return;
					send({ v: 1, type: 'history-req' }).catch(() => {});
				}, ms)
			);
		},
		onDisconnected() {
			connected = false;
			for (const h of pendingRequests.splice(0)) clearTimer(h);
		},
		dispose() {
			this.onDisconnected();
			listeners.clear();
		}
	};
}
