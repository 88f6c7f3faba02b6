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
// History is taken only in answer to a request of ours: from the people who
// were in the room when we asked, once per kind each, and for this long after
// the last request went out. Anything else is someone writing into our
// history unasked, in whatever names they like.
export const historyAnswerWindowMs = 10000;
// One sender's messages that arrive this close together, and that their
// sender dated this close together, stand in the order their sender dated
// them: a client that sends without waiting for its last send may have them
// overtake each other on the way. Further apart, arrival decides, so no one
// can date a message into the scrollback.
export const senderOrderWindowMs = 2000;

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
	/** Who passed a relayed entry on: its author did not send it to us. */
	relayedBy: { identity: string; name: string } | null;
	via: Via | null;
	local: boolean;
	/** Written while the connection was being restored: it goes out once it is back. */
	pending?: boolean;
	/** Its publish failed with the room up: it did not go, and the user was told so. */
	failed?: boolean;
	/** A live message's time as its sender dated it. */
	sentAt?: number;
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
	/** The meeting's name rule: a name that could pass for someone else's, told apart. */
	shownName?: (identity: string, name: string) => string;
	/** Everyone else in the room now; absent, any sender counts as asked. */
	participants?: () => string[];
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
	const shownName = options.shownName ?? ((_identity: string, name: string) => name);
	const setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
	const clearTimer = options.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
	let messages: ChatMessage[] = [];
	const known = new Set<string>();
	let unread = 0;
	let open = false;
	let connected = false;
	// While the core restores the connection, the user's messages wait here
	// in order rather than going into a link that may drop them.
	let linkDown = false;
	let outbox: { packet: Packet; message: ChatMessage }[] = [];
	let historyReceived = false;
	let pendingRequests: unknown[] = [];
	// The open request round: until when answers count, who was asked, and
	// which kinds each has already answered with.
	let answersUntil = -1;
	let asked: Set<string> | null = null;
	const answered = new Map<string, Set<string>>();
	const lastAnswered = new Map<string, number>();
	const listeners = new Set<() => void>();
	const changed = () => listeners.forEach((l) => l());

	// Live messages take their place by arrival, and their time is when they
	// came: a sender's clock is the sender's to set, and a date far ahead
	// would keep its message below every later one. History goes in by its
	// time, never later than now.
	function add(m: ChatMessage, arrived: 'live' | 'history' = 'live') {
		const at = now();
		let i = messages.length;
		if (arrived === 'live') {
			m = { ...m, t: at };
			// Before the sender's own messages that came just now and that the
			// sender dated after this one, taking the time of the first of them.
			const sentAt = m.sentAt;
			if (sentAt !== undefined)
				for (let j = messages.length - 1; j >= 0 && at - messages[j].t <= senderOrderWindowMs; j--) {
					const o = messages[j];
					if (o.sender.identity !== m.sender.identity || o.sentAt === undefined) continue;
					if (o.sentAt > sentAt && o.sentAt - sentAt <= senderOrderWindowMs) {
						i = j;
						m = { ...m, t: o.t };
					}
				}
		} else {
			m = { ...m, t: Math.min(m.t, at) };
			while (i > 0 && messages[i - 1].t > m.t) i--;
		}
		messages = [...messages.slice(0, i), m, ...messages.slice(i)];
		known.add(m.id);
		while (messages.length > retainedMessages) evictOne(m);
	}

	// What the user typed: plug-ins' posts and answers in the user's name are
	// the plug-ins' words, not the user's.
	const typedByUser = (m: ChatMessage) => m.self && !m.via && !m.local;
	// Who put a message into this store: its sender, or whoever relayed it; a
	// plug-in of the user's counts apart from the user.
	const sourceOf = (m: ChatMessage) => (m.self && m.via ? `plugin:${m.via.id}` : (m.relayedBy?.identity ?? m.sender.identity));

	// Full, the store lets go of the oldest message of whoever holds the
	// most, so no one's flood pushes out anyone else's words while it holds
	// more than they do. The user's own words are never let go for anyone
	// else's: however many others there are, and however few each of them
	// holds. Only when nothing but the user's words is left to let go does
	// the oldest of them go; the message that just came always stays.
	function evictOne(added: ChatMessage) {
		const counts = new Map<string, number>();
		for (const m of messages) if (!typedByUser(m)) counts.set(sourceOf(m), (counts.get(sourceOf(m)) ?? 0) + 1);
		let i = -1;
		let most = 0;
		messages.forEach((m, j) => {
			if (m === added || typedByUser(m)) return;
			const held = counts.get(sourceOf(m))!;
			if (held > most) {
				most = held;
				i = j;
			}
		});
		if (i < 0) i = messages.findIndex((m) => m !== added);
		known.delete(messages[i].id);
		messages = [...messages.slice(0, i), ...messages.slice(i + 1)];
	}

	const send = (packet: Packet, to?: string) => {
		if (!options.publish) return Promise.resolve();
		return options.publish(toBase64(JSON.stringify(packet)), to ? [to] : undefined);
	};

	// Messages and posts go out one at a time, each once the core has
	// answered for the one before: the core publishes every call on a task of
	// its own, so two sent at once may reach the room in either order.
	let lastSend: Promise<unknown> = Promise.resolve();
	const sendInTurn = (packet: Packet) => {
		const turn = lastSend.then(() => send(packet));
		lastSend = turn.catch(() => {});
		return turn;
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

	// How many messages that failed with the connection went back to the
	// outbox since it was last flushed: they go before those written later,
	// in the order they were sent.
	let returned = 0;
	function mark(id: string, state: Pick<ChatMessage, 'pending' | 'failed'>) {
		const i = messages.findIndex((m) => m.id === id);
		if (i >= 0) messages = [...messages.slice(0, i), { ...messages[i], ...state }, ...messages.slice(i + 1)];
	}
	const markPending = (id: string, pending: boolean) => mark(id, { pending });

	// The console lines below reach the core's log (at its debug level):
	// what became of each message, by id, for a lost one to be traced.
	async function deliver(entry: { packet: Packet; message: ChatMessage }) {
		try {
			await sendInTurn(entry.packet);
			console.info(`chat: ${entry.message.id} sent`);
		} catch (e) {
			// A message the core still held when the connection went down was
			// lost with that connection, not refused: it waits for the
			// connection to come back, as one written meanwhile does. (The
			// others drop a repeat of an id they already have.)
			if (!connected || linkDown) {
				console.info(`chat: ${entry.message.id} failed with the connection (${String(e)}); it waits for it`);
				outbox.splice(returned++, 0, entry);
				markPending(entry.message.id, true);
				changed();
				return;
			}
			console.error(`chat_publish of ${entry.message.id} failed`, e);
			// Shown as not sent where it stands, beside the notice: it must not
			// pass for a message the others have.
			mark(entry.message.id, { failed: true });
			changed();
			options.notice("Couldn't send your message. Check your connection and try again.");
		}
	}

	async function flush() {
		returned = 0;
		while (connected && !linkDown && outbox.length > 0) {
			const next = outbox.shift()!;
			markPending(next.message.id, false);
			changed();
			await deliver(next);
		}
	}

	function local(identity: string) {
		return identity === options.localIdentity();
	}

	function askForHistory() {
		answersUntil = now() + historyAnswerWindowMs;
		if (options.participants) {
			asked ??= new Set();
			for (const p of options.participants()) if (!local(p)) asked.add(p);
		}
		send({ v: 1, type: 'history-req' }).catch(() => {});
	}

	// A new round of history requests: earlier answers no longer count, and
	// asking stops once one comes.
	function askAround() {
		historyReceived = false;
		answersUntil = -1;
		asked = null;
		answered.clear();
		for (const h of pendingRequests.splice(0)) clearTimer(h);
		pendingRequests = historyRequestDelaysMs.map((ms) =>
			setTimer(() => {
				if (historyReceived || !connected || linkDown) return;
				askForHistory();
			}, ms)
		);
	}

	function historyAnswerExpected(from: string, type: 'history' | 'history-posts') {
		if (now() > answersUntil || local(from)) return false;
		if (asked && !asked.has(from)) return false;
		const kinds = answered.get(from) ?? new Set<string>();
		if (kinds.has(type)) return false;
		kinds.add(type);
		answered.set(from, kinds);
		return true;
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
			const held = linkDown || !connected || outbox.length > 0;
			const message: ChatMessage = {
				id: packet.id,
				text: packet.text,
				t: packet.t,
				sender: { identity: options.localIdentity(), name: options.localName() },
				self: true,
				relayed: false,
				relayedBy: null,
				via: null,
				local: false,
				...(held ? { pending: true } : {})
			};
			add(message);
			changed();
			console.info(`chat: ${message.id} written (${held ? 'held' : 'sending'}; connected=${connected} linkDown=${linkDown})`);
			if (held) {
				outbox.push({ packet, message });
				return;
			}
			await deliver({ packet, message });
		},
		/** The core restoring the connection under the meeting (true), or done with it. */
		setReconnecting(flag: boolean) {
			if (linkDown === flag) return;
			console.info(`chat: the connection ${flag ? 'is being restored' : 'is back'}; ${outbox.length} waiting`);
			linkDown = flag;
			if (flag) return;
			// Back from a restored connection, which may have been a new session
			// in a restarted room: what others sent while this one was away
			// reached no one here, so ask for it as a new arrival does.
			if (connected) askAround();
			void flush();
		},
		/** How many of the user's messages wait for the connection. */
		get waiting() {
			return outbox.length;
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
				relayedBy: null,
				via: packet.via,
				local: false
			});
			changed();
			await sendInTurn(packet);
		},
		notice(plugin: Via, text: string) {
			add({
				id: `local-${newMessageId()}`,
				text,
				t: now(),
				sender: { identity: options.localIdentity(), name: options.localName() },
				self: true,
				relayed: false,
				relayedBy: null,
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
					add({ id: packet.id, text: packet.text, t: packet.t, sentAt: packet.t, sender, self, relayed: false, relayedBy: null, via, local: false });
					if (!self && !open) {
						unread++;
						const who = shownName(sender.identity, sender.name.trim() === '' ? 'Someone' : sender.name);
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
					if (!historyAnswerExpected(sender.identity, packet.type)) return;
					historyReceived = true;
					for (const h of pendingRequests.splice(0)) clearTimer(h);
					let merged = false;
					for (const e of packet.messages) {
						// Our own words come only from us: an entry in our name is made up.
						if (known.has(e.id) || local(e.senderIdentity)) continue;
						const relayed = e.senderIdentity !== sender.identity;
						// The sender's own entries carry the name the core gave it; a
						// relayed author's is the room's name for them while they are here.
						const name = relayed ? (options.nameOf(e.senderIdentity) ?? e.senderName ?? '') : sender.name;
						add(
							{
								id: e.id,
								text: e.text,
								t: e.t,
								sender: { identity: e.senderIdentity, name },
								self: false,
								relayed,
								relayedBy: relayed ? sender : null,
								via: packet.type === 'history-posts' ? (e.via ?? null) : null,
								local: false
							},
							'history'
						);
						merged = true;
					}
					if (merged) changed();
					return;
				}
			}
		},
		onConnected() {
			if (connected) return;
			console.info(`chat: connected; ${outbox.length} waiting`);
			connected = true;
			void flush();
			askAround();
		},
		onDisconnected() {
			if (connected) console.info(`chat: disconnected; ${outbox.length} waiting`);
			connected = false;
			answersUntil = -1;
			for (const h of pendingRequests.splice(0)) clearTimer(h);
		},
		dispose() {
			if (outbox.length > 0) console.warn(`chat: ${outbox.length} message(s) not sent before the page closed`);
			outbox = [];
			this.onDisconnected();
			listeners.clear();
		}
	};
}
