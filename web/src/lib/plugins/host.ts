// The plug-in host of the meeting page: for each enabled plug-in a hidden
// logic frame, its visible surfaces in frames of their own (an overlay over
// the meeting view, popovers by their buttons), its toolbar buttons and chat
// commands, the meeting's changes as events, and the broker's adapter for
// storage, notices, clipboard, chat and the room.

import { createPluginBroker, jsonSize, PluginError, stateMaxBytes, type BrokerAdapter, type BrokerPlugin, type ButtonPatch, type Participant, type RoomPhase } from './broker';
import type { LoadablePlugin, PluginSource } from './catalogue';
import { createPluginFrame } from './frame';
import type { SurfaceKind } from './manifest';
import { base64ToBytes, parsePluginEntries, type PluginDataEvent, type PluginEntry, type PluginRoom } from './room';
import type { StorageLike } from '$lib/shell/storage';

export const readyTimeoutMs = 5000;
export const storageMaxChars = 65536;
export const popoverDefault = { width: 280, height: 200 };
export const popoverMin = { width: 200, height: 64 };
export const captionMinHeight = 22;
const margin = 8;
const noticeMaxChars = 80;
const errorMaxChars = 500;

const sourceWord: Record<PluginSource, string> = { builtin: 'built-in', registry: 'installed', dev: 'dev' };
const sourceOrder: Record<PluginSource, number> = { builtin: 0, registry: 1, dev: 2 };

export const pluginTitle = (p: BrokerPlugin) => `${p.manifest.name} · ${sourceWord[p.source]} plugin`;

export interface ToolbarButton {
	pluginId: string;
	pluginName: string;
	pluginSource: PluginSource;
	buttonId: string;
	label: string;
	icon: string;
	badge: number | null;
	disabled: boolean;
	opens: string | null;
	ariaLabel: string;
}

export interface ChatCommandItem {
	name: string;
	usage: string;
	description: string;
	pluginId: string;
	pluginName: string;
	source: PluginSource;
}

/** A toolbar button's tooltip: its plug-in's title. */
export const buttonTitle = (b: Pick<ToolbarButton, 'pluginName' | 'pluginSource'>) => `${b.pluginName} · ${sourceWord[b.pluginSource]} plugin`;

export const badgeText = (badge: number | null) => (badge === null || !(badge > 0) ? '' : badge > 99 ? '99+' : String(Math.floor(badge)));

/** Where a popover of this outer size goes by its anchor, kept inside the viewport. */
export function placePopover(
	size: { width: number; height: number },
	anchor: { left: number; top: number; right: number; bottom: number } | null,
	viewport: { width: number; height: number }
) {
	const width = Math.min(size.width, Math.max(viewport.width - 2 * margin, 0));
	const height = Math.min(size.height, Math.max(viewport.height - 2 * margin, 0));
	const a = anchor ?? { left: viewport.width / 2, right: viewport.width / 2, top: viewport.height - 100, bottom: viewport.height - 100 };
	const centre = (a.left + a.right) / 2;
	const left = Math.min(Math.max(centre - width / 2, margin), Math.max(viewport.width - width - margin, margin));
	const above = a.top - height - margin;
	const top = above >= margin ? above : Math.min(a.bottom + margin, Math.max(viewport.height - height - margin, margin));
	return { left, top, width, height };
}

/** The popover's outer box for a declared size and a caption height. */
export function popoverBox(declared: { width?: number; height?: number } | null | undefined, caption = captionMinHeight) {
	const width = Math.max(declared?.width ?? popoverDefault.width, popoverMin.width);
	const height = Math.max(declared?.height ?? popoverDefault.height, popoverMin.height);
	return { width: width + 10, height: height + 10 + Math.max(caption, captionMinHeight) };
}

export function storageKey(pluginId: string) {
	return `tavix.plugins.kv.${pluginId}.v1`;
}

export interface HostOptions {
	hostVersion: string;
	mounts: { logic: HTMLElement; overlay: HTMLElement; popover: HTMLElement };
	room: PluginRoom;
	storage: StorageLike | null;
	chat?: { post(plugin: { id: string; name: string }, text: string): Promise<void> | void; notice(plugin: { id: string; name: string }, text: string): void } | null;
	clipboardWriteText?: (text: string) => Promise<void>;
	onToast?: (text: string, variant: 'info' | 'degraded') => void;
	onButtonsChanged?: (buttons: ToolbarButton[]) => void;
	onChatCommandsChanged?: (commands: ChatCommandItem[]) => void;
	onPluginMenu?: (pluginId: string, at: { x: number; y: number }) => void;
	warn?: (text: string) => void;
}

interface SurfaceRecord {
	kind: SurfaceKind;
	id: string;
	frame: HTMLIFrameElement;
	container: HTMLElement | null;
	cleanups: (() => void)[];
}

interface LoadedRecord {
	loadable: LoadablePlugin;
	frame: HTMLIFrameElement;
	ready: boolean;
	loaded: boolean;
	readyTimer: ReturnType<typeof setTimeout> | null;
	surfaces: Map<string, SurfaceRecord>;
	advert: PluginEntry | null;
	unwatch: () => void;
}

export type PluginHost = ReturnType<typeof createPluginHost>;

export function createPluginHost(options: HostOptions) {
	const { mounts, room } = options;
	const doc = mounts.logic.ownerDocument;
	const warn = (text: string) => {
		if (options.warn) options.warn(text);
		else console.warn(text);
		room.log('warn', text);
	};
	const records = new Map<string, LoadedRecord>();
	const overrides = new Map<string, ButtonPatch>();
	const remote = new Map<string, Map<string, PluginEntry>>();
	const conflictWarned = new Set<string>();
	let participants: Participant[] = [];
	let roomPhase: RoomPhase = { label: '', phase: 'disconnected' };
	let commandList: ChatCommandItem[] = [];

	const pluginOf = (id: string) => records.get(id)?.loadable.plugin;
	const self = () => participants.find((p) => p.isLocal) ?? null;

	function readStore(pluginId: string): Record<string, unknown> {
		try {
			const text = options.storage?.getItem(storageKey(pluginId));
			const parsed = text ? JSON.parse(text) : {};
			return typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed) ? parsed : {};
		} catch {
			return {};
		}
	}
	function writeStore(pluginId: string, value: Record<string, unknown>) {
		const text = JSON.stringify(value);
		if (text.length > storageMaxChars) throw new PluginError('invalid', 'plugin storage is full (64 KB)');
		options.storage?.setItem(storageKey(pluginId), text);
	}

	async function publishAdvert(pluginId: string, entry: PluginEntry | null) {
		try {
			await room.publishPluginEntry(pluginId, entry);
		} catch (e) {
			if (entry && !(e instanceof PluginError && e.code === 'unavailable')) warn(`plugin ${pluginId}: advertisement not published: ${e instanceof Error ? e.message : String(e)}`);
		}
	}

	const adapter: BrokerAdapter = {
		meeting: () => ({ self: self(), participants: [...participants], room: { ...roomPhase } }),
		stateSnapshot(pluginId) {
			const out: Record<string, unknown> = {};
			for (const [identity, entries] of remote) {
				const e = entries.get(pluginId);
				if (e && e.state !== undefined) out[identity] = e.state;
			}
			return out;
		},
		async publishData(plugin, m) {
			await room.publishData({ pluginId: plugin.manifest.id, sub: m.sub, payload: m.payload, reliable: m.reliable, ...(m.to ? { to: m.to } : {}) });
		},
		async setState(plugin, value) {
			const r = records.get(plugin.manifest.id);
			if (!r || !r.advert) throw new PluginError('denied', 'only meeting-scoped plugins can share state');
			if (value !== null && jsonSize(value) > stateMaxBytes) throw new PluginError('invalid', `state exceeds ${stateMaxBytes} bytes`);
			const previous = r.advert;
			const next: PluginEntry = { v: previous.v, src: previous.src, ...(value !== null ? { state: value } : {}) };
			r.advert = next;
			try {
				await room.publishPluginEntry(plugin.manifest.id, next);
			} catch (e) {
				r.advert = previous;
				throw e;
			}
		},
		storage: {
			get: async (id, key) => readStore(id)[key],
			async set(id, key, value) {
				writeStore(id, { ...readStore(id), [key]: value });
			},
			async delete(id, key) {
				const store = readStore(id);
				delete store[key];
				writeStore(id, store);
			},
			keys: async (id) => Object.keys(readStore(id))
		},
		ui: {
			setButton(plugin, buttonId, patch) {
				const key = `${plugin.manifest.id}/${buttonId}`;
				overrides.set(key, { ...overrides.get(key), ...patch });
				recompute();
			},
			openSurface: (plugin, surfaceId) => openSurface(plugin.manifest.id, surfaceId, null),
			closeSurface: (plugin, surfaceId) => closeSurface(plugin.manifest.id, surfaceId),
			toast: (_plugin, text, variant) => options.onToast?.(text, variant)
		},
		fetch: async () => {
			throw new PluginError('unavailable', 'plugin network access is not wired on this host yet (M4)');
		},
		async clipboardWriteText(text) {
			if (!options.clipboardWriteText) throw new PluginError('unavailable', 'this host has no clipboard');
			await options.clipboardWriteText(text);
		},
		log(pluginId, level, args) {
			const line = `[plugin ${pluginId}] ${args.join(' ')}`;
			if (level === 'error') console.error(line);
			else if (level === 'warn') console.warn(line);
			else console.info(line);
			room.log(level, line);
		},
		chat: {
			async post(plugin, text) {
				if (!options.chat) throw new PluginError('unavailable', 'this client has no meeting chat');
				await options.chat.post({ id: plugin.manifest.id, name: plugin.manifest.name }, text);
			},
			async respond(plugin, text) {
				if (!options.chat) throw new PluginError('unavailable', 'this client has no meeting chat');
				options.chat.notice({ id: plugin.manifest.id, name: plugin.manifest.name }, text);
			}
		},
		onFrameEvent(pluginId, event, payload) {
			const r = records.get(pluginId);
			if (event === 'ready' && r) r.ready = true;
			if (event === 'ready' || event === 'activated') room.log('info', `plugin ${pluginId} frame ${event}`);
			if (event === 'dismiss') {
				const id = (payload as { surfaceId?: unknown } | null)?.surfaceId;
				if (typeof id === 'string' && r?.surfaces.get(id)?.kind === 'popover') closeSurface(pluginId, id);
			}
			if (event === 'error') {
				const raw = String((payload as { message?: unknown } | null)?.message ?? '');
				const message = raw.length > errorMaxChars ? `${raw.slice(0, errorMaxChars)}…` : raw;
				console.error(`[plugin ${pluginId}] failed to start:`, message);
				room.log('error', `plugin ${pluginId} frame error: ${message}`);
			}
		}
	};

	const broker = createPluginBroker({ adapter, hostVersion: options.hostVersion, warn });

	const onMessage = (e: MessageEvent) => broker.handleMessage(e);
	doc.defaultView?.addEventListener('message', onMessage);

	function computeButtons(): ToolbarButton[] {
		const out: ToolbarButton[] = [];
		for (const [id, r] of records) {
			const p = r.loadable.plugin;
			if (!p.granted.includes('ui:toolbar-button')) continue;
			for (const b of p.manifest.contributes?.toolbarButtons ?? []) {
				const o = overrides.get(`${id}/${b.id}`) ?? {};
				const label = o.label ?? b.label;
				out.push({
					pluginId: id,
					pluginName: p.manifest.name,
					pluginSource: p.source,
					buttonId: b.id,
					label,
					icon: o.icon ?? b.icon,
					badge: o.badge ?? null,
					disabled: o.disabled ?? false,
					opens: b.opens ?? null,
					ariaLabel: `${label} (${pluginTitle(p)})`
				});
			}
		}
		return out;
	}

	function computeCommands(): ChatCommandItem[] {
		const plugins = [...records.values()]
			.map((r) => r.loadable.plugin)
			.filter((p) => p.granted.includes('chat:commands') && (p.manifest.contributes?.chatCommands?.length ?? 0) > 0)
			.sort((a, b) => sourceOrder[a.source] - sourceOrder[b.source] || (a.manifest.id < b.manifest.id ? -1 : a.manifest.id > b.manifest.id ? 1 : 0));
		const owned = new Map<string, ChatCommandItem>();
		const losers = new Map<string, string[]>();
		for (const p of plugins) {
			for (const c of p.manifest.contributes?.chatCommands ?? []) {
				const owner = owned.get(c.name);
				if (owner) {
					if (owner.pluginId !== p.manifest.id) losers.set(c.name, [...(losers.get(c.name) ?? []), p.manifest.id]);
					continue;
				}
				owned.set(c.name, { name: c.name, usage: c.usage ?? '', description: c.description, pluginId: p.manifest.id, pluginName: p.manifest.name, source: p.source });
			}
		}
		for (const [name, ids] of losers) {
			const owner = owned.get(name)!.pluginId;
			const key = `${name}\u0000${ids.join(',')}`;
			if (conflictWarned.has(key)) continue;
			conflictWarned.add(key);
			warn(`chat: /${name} is declared by ${[owner, ...ids].join(', ')}; ${owner} owns it`);
		}
		return [...owned.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
	}

	function recompute() {
		options.onButtonsChanged?.(computeButtons());
		commandList = computeCommands();
		options.onChatCommandsChanged?.(commandList);
	}

	// A plug-in frame that loads a second time has left its sandboxed document.
	function watchLoads(frame: HTMLIFrameElement, pluginId: string, what: string, first: () => void) {
		let loads = 0;
		const onLoad = () => {
			loads++;
			if (loads === 1) first();
			else {
				broker.detachPlugin(pluginId);
				warn(`plugin ${pluginId}: ${what} navigated away from its sandboxed document; unloading the plugin and sending it nothing further`);
				unload(pluginId);
			}
		};
		frame.addEventListener('load', onLoad);
		return () => frame.removeEventListener('load', onLoad);
	}

	function load(loadable: LoadablePlugin) {
		const p = loadable.plugin;
		const id = p.manifest.id;
		if (records.has(id)) unload(id);
		const frame = createPluginFrame(doc, { pluginId: id, pluginName: p.manifest.name, entrySource: loadable.entrySource, surface: null });
		const record: LoadedRecord = {
			loadable,
			frame,
			ready: false,
			loaded: false,
			readyTimer: null,
			surfaces: new Map(),
			advert: p.manifest.scope === 'meeting' ? { v: p.manifest.version, src: p.source } : null,
			unwatch: () => {}
		};
		records.set(id, record);
		if (record.advert) void publishAdvert(id, record.advert);
		record.readyTimer = setTimeout(() => {
			if (records.get(id) !== record || record.ready) return;
			warn(
				`plugin ${id}: logic frame did not report ready within ${readyTimeoutMs} ms ` +
					(record.loaded ? '(frame loaded and init was posted; its scripts did not run or frame->host postMessage is blocked)' : '(frame never fired load; srcdoc blocked?)')
			);
		}, readyTimeoutMs);
		record.unwatch = watchLoads(frame, id, 'logic frame', () => {
			if (records.get(id) !== record || !frame.contentWindow) return;
			record.loaded = true;
			broker.attach(p, frame.contentWindow);
			const overlay = p.manifest.contributes?.surfaces?.overlay;
			if (overlay && p.granted.includes('ui:overlay')) openSurface(id, overlay.id, null);
		});
		mounts.logic.append(frame);
		recompute();
	}

	function unload(pluginId: string) {
		const r = records.get(pluginId);
		if (!r) return;
		for (const s of [...r.surfaces.keys()]) closeSurface(pluginId, s);
		broker.detachPlugin(pluginId);
		if (r.readyTimer) clearTimeout(r.readyTimer);
		r.unwatch();
		r.frame.remove();
		records.delete(pluginId);
		if (r.advert) void publishAdvert(pluginId, null);
		for (const key of [...overrides.keys()]) if (key.startsWith(`${pluginId}/`)) overrides.delete(key);
		recompute();
	}

	function declaredKind(p: BrokerPlugin, surfaceId: string): SurfaceKind | null {
		for (const [kind, decl] of Object.entries(p.manifest.contributes?.surfaces ?? {})) if (decl?.id === surfaceId) return kind as SurfaceKind;
		return null;
	}

	function openSurface(pluginId: string, surfaceId: string, anchor: HTMLElement | null) {
		const r = records.get(pluginId);
		if (!r) return;
		const p = r.loadable.plugin;
		const kind = declaredKind(p, surfaceId);
		if (!kind) {
			warn(`plugin ${pluginId}: no declared surface "${surfaceId}"`);
			return;
		}
		if (r.surfaces.has(surfaceId)) {
			if (kind === 'popover') closeSurface(pluginId, surfaceId);
			return;
		}
		if (kind !== 'overlay' && kind !== 'popover') throw new PluginError('unavailable', `surface kind "${kind}" is not available on this host yet`);
		if (kind === 'popover') for (const [otherId, other] of records) for (const [sid, s] of [...other.surfaces]) if (s.kind === 'popover') closeSurface(otherId, sid);
		const channel = new MessageChannel();
		const frame = createPluginFrame(doc, { pluginId, pluginName: p.manifest.name, entrySource: r.loadable.entrySource, surface: { id: surfaceId, kind } });
		const surface: SurfaceRecord = { kind, id: surfaceId, frame, container: null, cleanups: [] };
		r.surfaces.set(surfaceId, surface);
		surface.cleanups.push(
			watchLoads(frame, pluginId, `${kind} surface frame`, () => {
				if (r.surfaces.get(surfaceId) !== surface || !frame.contentWindow) return;
				if (kind === 'popover') frame.focus();
				broker.attach(p, frame.contentWindow, { surface: { id: surfaceId, kind }, port: channel.port1 });
				broker.emitLogic(pluginId, 'ui.surface-opened', { surfaceId, kind }, [channel.port2]);
			})
		);
		if (kind === 'overlay') {
			Object.assign(frame.style, { position: 'absolute', inset: '0', width: '100%', height: '100%', pointerEvents: 'none' });
			mounts.overlay.append(frame);
			return;
		}
		const container = doc.createElement('div');
		container.className = 'tavix-plugin-popover';
		container.setAttribute('role', 'dialog');
		container.setAttribute('aria-label', p.manifest.name);
		Object.assign(container.style, {
			position: 'fixed',
			zIndex: '40',
			display: 'flex',
			flexDirection: 'column',
			boxSizing: 'border-box',
			padding: '4px',
			border: '1px solid rgba(255,255,255,.12)',
			borderRadius: '14px',
			background: 'rgba(24,25,29,.96)',
			pointerEvents: 'auto'
		});
		const caption = doc.createElement('div');
		caption.className = 'tavix-plugin-popover-caption';
		caption.textContent = pluginTitle(p);
		caption.title = pluginTitle(p);
		Object.assign(caption.style, { minHeight: `${captionMinHeight}px`, font: '11px system-ui,sans-serif', color: 'rgba(255,255,255,.6)', padding: '4px 6px 0' });
		caption.addEventListener('contextmenu', (e) => {
			e.preventDefault();
			options.onPluginMenu?.(pluginId, { x: e.clientX, y: e.clientY });
		});
		Object.assign(frame.style, { flex: '1', width: '100%', minHeight: '0' });
		container.append(caption, frame);
		mounts.popover.append(container);
		surface.container = container;
		const declared = p.manifest.contributes?.surfaces?.popover;
		const place = (captionHeight: number) => {
			const win = doc.defaultView!;
			const a = anchor?.getBoundingClientRect() ?? null;
			const at = placePopover(popoverBox(declared, captionHeight), a, { width: win.innerWidth, height: win.innerHeight });
			Object.assign(container.style, { left: `${at.left}px`, top: `${at.top}px`, width: `${at.width}px`, height: `${at.height}px` });
		};
		place(captionMinHeight);
		const measured = Math.ceil(caption.getBoundingClientRect().height);
		if (measured > captionMinHeight) place(measured);
		const onPress = (e: PointerEvent) => {
			const t = e.target as Node | null;
			if (t && (container.contains(t) || anchor?.contains(t))) return;
			closeSurface(pluginId, surfaceId);
			if (anchor && !container.contains(doc.activeElement)) anchor.focus();
		};
		const onKey = (e: KeyboardEvent) => {
			if (e.key === 'Escape') closeSurface(pluginId, surfaceId);
		};
		doc.addEventListener('pointerdown', onPress, true);
		doc.addEventListener('keydown', onKey);
		surface.cleanups.push(() => doc.removeEventListener('pointerdown', onPress, true));
		surface.cleanups.push(() => doc.removeEventListener('keydown', onKey));
	}

	function closeSurface(pluginId: string, surfaceId: string) {
		const r = records.get(pluginId);
		const s = r?.surfaces.get(surfaceId);
		if (!r || !s) return;
		r.surfaces.delete(surfaceId);
		for (const c of s.cleanups)
			try {
				c();
			} catch {
				/* clean-up errors change nothing */
			}
		if (s.frame.contentWindow) broker.detach(s.frame.contentWindow);
		(s.container ?? s.frame).remove();
		broker.emitLogic(pluginId, 'ui.surface-closed', { surfaceId, kind: s.kind });
	}

	function applyRemoteAdverts(identity: string, value: unknown) {
		const next = value instanceof Map ? (value as Map<string, PluginEntry>) : parsePluginEntries(value);
		const before = remote.get(identity) ?? new Map<string, PluginEntry>();
		const ids = new Set([...before.keys(), ...next.keys()]);
		if (next.size === 0) remote.delete(identity);
		else remote.set(identity, next);
		for (const id of ids) {
			const a = before.get(id)?.state;
			const b = next.get(id)?.state;
			if (JSON.stringify(a) === JSON.stringify(b) || !records.has(id)) continue;
			broker.emit(id, 'state.changed', b === undefined ? { identity } : { identity, value: b });
		}
	}

	function setMeeting(list: Participant[], label: string, phase: RoomPhase['phase']) {
		const before = new Map(participants.map((p) => [p.identity, p]));
		const after = new Map(list.map((p) => [p.identity, p]));
		participants = [...list];
		for (const [id, p] of after) {
			const old = before.get(id);
			if (!old) broker.broadcast('meeting.participant-joined', p);
			else if (old.name !== p.name || old.speaking !== p.speaking || old.micMuted !== p.micMuted) broker.broadcast('meeting.participant-changed', p);
		}
		for (const [id, p] of before)
			if (!after.has(id)) {
				broker.broadcast('meeting.participant-left', p);
				applyRemoteAdverts(id, new Map());
			}
		if (label !== roomPhase.label || phase !== roomPhase.phase) {
			const wasConnected = roomPhase.phase === 'connected';
			roomPhase = { label, phase };
			broker.broadcast('meeting.phase', { label, phase });
			if (phase === 'connected' && !wasConnected) readvertise();
		}
	}

	function readvertise() {
		for (const [id, r] of records) if (r.advert) void publishAdvert(id, r.advert);
	}

	return {
		broker,
		load,
		unload,
		loaded: () => [...records.values()].map((r) => r.loadable),
		isLoaded: (id: string) => records.has(id),
		buttons: computeButtons,
		chatCommands: () => commandList,
		runChatCommand(name: string, args: string): { ok: true } | { ok: false; message: string } {
			const item = commandList.find((c) => c.name === name);
			if (!item) return { ok: false, message: `No plugin handles /${name}. To send a message that starts with /, type // first.` };
			const id = broker.deliverChatCommand(item.pluginId, { name, args, invoker: self() });
			if (id === null) return { ok: false, message: `${item.pluginName} is still starting. Try again in a moment.` };
			return { ok: true };
		},
		activateButton(pluginId: string, buttonId: string, anchor: HTMLElement | null) {
			const p = pluginOf(pluginId);
			const b = p?.manifest.contributes?.toolbarButtons?.find((x) => x.id === buttonId);
			if (!p || !b) return;
			broker.emitLogic(pluginId, 'ui.action', { source: 'toolbar', buttonId });
			if (b.opens) openSurface(pluginId, b.opens.slice(b.opens.indexOf(':') + 1), anchor);
		},
		openSurface,
		closeSurface,
		readvertise,
		applyRemoteAdverts,
		forgetParticipant: (identity: string) => applyRemoteAdverts(identity, new Map()),
		setMeeting,
		receiveData(event: PluginDataEvent) {
			if (!records.has(event.pluginId)) return;
			const known = participants.find((p) => p.identity === event.senderIdentity);
			const sender: Participant = known ?? {
				identity: event.senderIdentity,
				name: event.senderName || event.senderIdentity,
				isLocal: false,
				speaking: false,
				micMuted: false
			};
			let payload: Uint8Array;
			try {
				payload = base64ToBytes(event.payloadBase64);
			} catch {
				return;
			}
			broker.deliverData(event.pluginId, { sub: event.sub ?? null, sender, payload });
		},
		disablePlugin(pluginId: string, setEnabled: (id: string, enabled: boolean) => void) {
			const p = pluginOf(pluginId);
			if (!p) return;
			setEnabled(pluginId, false);
			unload(pluginId);
			room.log('info', `plugin ${pluginId} turned off from the plugin menu`);
			const text = `${p.manifest.name} is off. Turn it back on in Settings → Plugins.`;
			options.onToast?.(text.length > noticeMaxChars ? 'Plugin off. Turn it back on in Settings → Plugins.' : text, 'info');
		},
		emit: broker.emit,
		broadcast: broker.broadcast,
		dispose() {
			for (const id of [...records.keys()]) unload(id);
			doc.defaultView?.removeEventListener('message', onMessage);
		}
	};
}
