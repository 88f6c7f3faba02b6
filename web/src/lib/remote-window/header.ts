// The remote window's header strip: its query, the control request state
// machine (idle, requesting with its time limits, active, idle with a status
// shown), drawing, and what the mode switcher, the status chip and the mode
// menu show. The page renders it; the timers and commands are injected so the
// machine runs the same in tests.
import { CommandNames, type ProvidedCommand } from '$lib/bridge';
import { paletteNameFor, type PaletteName } from '$lib/styles/palette';
import {
	CONSENT_TIMEOUT_TEXT,
	REMOTE_CONTROL_CONSENT_TIMEOUT_MS,
	REMOTE_CONTROL_REQUEST_TIMEOUT_MS,
	REQUEST_TIMEOUT_TEXT,
	remoteControlStatusKind,
	remoteControlStatusLabel,
	remoteControlStatusMessage
} from './status';

export type ControlMode = 'fullControl' | 'cursorPreserving';

export interface SurfaceQuery {
	windowId: number;
	owner: string;
	ownerIdentity: string;
	ownerPaletteIndex: number | null;
	title: string;
	url: string | null;
	remoteControl: boolean;
	remoteControlDisallowed: boolean;
	controlMode: ControlMode;
}

export const controlModeOf = (text: unknown): ControlMode => (text === 'fullControl' ? 'fullControl' : 'cursorPreserving');

export function parseSurfaceQuery(search: string): SurfaceQuery {
	const q = new URLSearchParams(search);
	const id = Number(q.get('windowId') ?? '');
	const paletteText = q.get('ownerPaletteIndex');
	const palette = paletteText === null || paletteText.trim() === '' ? null : Number(paletteText);
	const url = q.get('url');
	return {
		windowId: q.get('windowId') !== null && Number.isFinite(id) ? id : 0,
		owner: q.get('owner') ?? 'Someone',
		ownerIdentity: q.get('ownerIdentity') ?? '',
		ownerPaletteIndex: palette !== null && Number.isFinite(palette) ? palette : null,
		title: q.get('title') ?? 'Shared window',
		url: url !== null && (url.startsWith('https://') || url.startsWith('http://')) ? url : null,
		remoteControl: q.get('remoteControl') === '1',
		remoteControlDisallowed: q.get('remoteControlDisallowed') === '1',
		controlMode: controlModeOf(q.get('controlMode'))
	};
}

/** The sharer's palette colour: the explicit index when valid, else derived from the identity (or the name without one). */
export function sharerPalette(q: Pick<SurfaceQuery, 'owner' | 'ownerIdentity' | 'ownerPaletteIndex'>): PaletteName {
	return paletteNameFor(q.ownerIdentity !== '' ? q.ownerIdentity : q.owner, q.ownerPaletteIndex);
}

export const validWindowId = (id: number) => Number.isFinite(id) && id > 0;

export interface HeaderState {
	controlMode: ControlMode;
	remoteControlActive: boolean;
	remoteControlRequesting: boolean;
	status: string | null;
	statusMessage: string | null;
	drawActive: boolean;
	mediaPaused: boolean;
}

export interface HeaderDeps {
	call: (command: ProvidedCommand, args: Record<string, unknown>) => Promise<unknown>;
	setTimer: (fn: () => void, ms: number) => unknown;
	clearTimer: (handle: unknown) => void;
}

export class RemoteControlHeader {
	state: HeaderState;
	private generation = 0;
	private requestTimer: unknown = null;
	private statusTimer: unknown = null;
	private listeners = new Set<(s: HeaderState) => void>();
	private disposed = false;

	constructor(
		readonly query: SurfaceQuery,
		private deps: HeaderDeps
	) {
		this.state = {
			controlMode: query.controlMode,
			remoteControlActive: false,
			remoteControlRequesting: false,
			status: null,
			statusMessage: null,
			drawActive: false,
			mediaPaused: false
		};
	}

	subscribe(fn: (s: HeaderState) => void): () => void {
		this.listeners.add(fn);
		fn(this.state);
		return () => this.listeners.delete(fn);
	}

	private set(patch: Partial<HeaderState>): void {
		if (this.disposed) return;
		this.state = { ...this.state, ...patch };
		for (const fn of this.listeners) fn(this.state);
	}

	private key() {
		return { windowId: this.query.windowId, ownerIdentity: this.query.ownerIdentity };
	}

	private send(command: ProvidedCommand, extra: Record<string, unknown> = {}): Promise<unknown> {
		return this.deps.call(command, { ...this.key(), ...extra });
	}

	private clearRequestTimer(): void {
		if (this.requestTimer !== null) this.deps.clearTimer(this.requestTimer);
		this.requestTimer = null;
	}

	private clearStatusTimer(): void {
		if (this.statusTimer !== null) this.deps.clearTimer(this.statusTimer);
		this.statusTimer = null;
	}

	private armRequestTimer(ms: number, text: string): void {
		this.clearRequestTimer();
		const mine = this.generation;
		this.requestTimer = this.deps.setTimer(() => {
			this.requestTimer = null;
			if (this.disposed || mine !== this.generation || !this.state.remoteControlRequesting) return;
			this.set({ remoteControlActive: false, remoteControlRequesting: false, ...this.shown('requestFailed', text) });
			this.send(CommandNames.remoteControlRequestTimedOut).catch(() => undefined);
		}, ms);
	}

	/** Nothing is stored for `active` and `stopped`; the message lives only beside a status. */
	private shown(status: string | null, message: string | null): Pick<HeaderState, 'status' | 'statusMessage'> {
		if (status === null || status === '' || status === 'active' || status === 'stopped') return { status: null, statusMessage: null };
		return { status, statusMessage: message };
	}

	private clearStatusLater(status: string): void {
		this.clearStatusTimer();
		this.statusTimer = this.deps.setTimer(() => {
			this.statusTimer = null;
			if (this.state.status === status) this.set({ status: null, statusMessage: null });
		}, 3000);
	}

	private stopDrawing(): void {
		this.set({ drawActive: false });
		this.send(CommandNames.compositorSetDrawActive, { active: false }).catch(() => undefined);
	}

	async toggleRemoteControl(): Promise<void> {
		if (this.state.remoteControlRequesting) return;
		const target = !this.state.remoteControlActive;
		if (target && this.state.drawActive) this.stopDrawing();
		this.clearRequestTimer();
		this.generation += 1;
		const mine = this.generation;
		this.set({ remoteControlRequesting: target, status: null, statusMessage: null });
		if (target) this.armRequestTimer(REMOTE_CONTROL_REQUEST_TIMEOUT_MS, REQUEST_TIMEOUT_TEXT);
		let reply: unknown;
		try {
			reply = await this.send(CommandNames.remoteControlSetActive, { active: target });
		} catch {
			if (mine !== this.generation) return;
			this.clearRequestTimer();
			this.set({ remoteControlActive: false, remoteControlRequesting: false, ...this.shown('requestFailed', 'Remote control request could not be sent.') });
			return;
		}
		// A status event or a newer request may have settled it meanwhile.
		if (mine !== this.generation) return;
		if (!target) {
			this.clearRequestTimer();
			this.set({ remoteControlActive: false, remoteControlRequesting: false });
		} else if (reply === true) {
			this.clearRequestTimer();
			this.set({ remoteControlActive: true, remoteControlRequesting: false });
		}
	}

	/** A "remote-control-status" for this window, or the header-status page function. */
	handleStatus(status: string, message: string | null): void {
		const kind = remoteControlStatusKind(status);
		if (status === 'awaitingConsent' && this.state.remoteControlRequesting) {
			this.clearStatusTimer();
			this.set(this.shown(status, message));
			this.armRequestTimer(REMOTE_CONTROL_CONSENT_TIMEOUT_MS, CONSENT_TIMEOUT_TEXT);
			return;
		}
		if (this.state.remoteControlActive && kind === 'feedback') {
			this.set(this.shown(status, message));
			this.clearStatusLater(status);
			return;
		}
		this.clearStatusTimer();
		this.clearRequestTimer();
		this.generation += 1;
		this.set({ remoteControlActive: kind === 'activate', remoteControlRequesting: false, ...this.shown(status, message) });
		if (status === 'denied') this.clearStatusLater(status);
	}

	/** The header-active page function. */
	setHeaderActive(active: boolean): void {
		this.clearRequestTimer();
		this.generation += 1;
		if (active && this.state.drawActive) this.stopDrawing();
		this.set({ remoteControlActive: active, remoteControlRequesting: false, status: null, statusMessage: null });
	}

	toggleDraw(): void {
		if (this.state.remoteControlRequesting || !validWindowId(this.query.windowId)) return;
		const target = !this.state.drawActive;
		if (target && this.state.remoteControlActive) {
			this.send(CommandNames.remoteControlSetActive, { active: false }).catch(() => undefined);
			this.clearRequestTimer();
			this.generation += 1;
			this.set({ remoteControlActive: false, remoteControlRequesting: false, status: null, statusMessage: null });
		}
		this.set({ drawActive: target });
		this.send(CommandNames.compositorSetDrawActive, { active: target }).catch(() => undefined);
	}

	/** The View segment. */
	chooseView(): void {
		if (this.state.remoteControlRequesting) return;
		if (this.state.drawActive) this.toggleDraw();
		else if (this.state.remoteControlActive) void this.toggleRemoteControl();
	}

	/** Drawing as the core last heard it from this window's header: a page loaded again (its renderer died) shows it again, without telling the core anew. */
	setDrawActive(active: boolean): void {
		this.set({ drawActive: active });
	}

	setControlMode(mode: unknown): void {
		this.set({ controlMode: controlModeOf(mode) });
	}

	setMediaPaused(paused: boolean): void {
		this.set({ mediaPaused: paused });
	}

	requestEscalation(): void {
		this.send(CommandNames.remoteControlRequestEscalation).catch((error) =>
			console.warn(`${CommandNames.remoteControlRequestEscalation} failed for window ${this.query.windowId}`, error)
		);
	}

	dispose(): void {
		this.clearRequestTimer();
		this.clearStatusTimer();
		this.disposed = true;
		this.listeners.clear();
	}
}

// ---- what the header shows -------------------------------------------------------

export type Mode = 'view' | 'control' | 'draw';

export function activeMode(s: HeaderState): Mode {
	if (s.drawActive) return 'draw';
	if (s.remoteControlActive || s.remoteControlRequesting) return 'control';
	return 'view';
}

export function highlightIndex(s: HeaderState, controlPresent: boolean): number {
	const mode = activeMode(s);
	if (mode === 'view') return 0;
	if (mode === 'control') return 1;
	return controlPresent ? 2 : 1;
}

export const PREPARING_CONTROL_TEXT = 'Preparing remote control… it will enable automatically.';

export function controlSegmentLabel(s: HeaderState, q: SurfaceQuery): string {
	if (s.remoteControlRequesting) return 'Requesting control';
	if (s.remoteControlActive) return 'Remote control active';
	const message = remoteControlStatusMessage(s.status, s.statusMessage);
	if (message !== null) return message;
	return q.remoteControl ? 'Request control' : PREPARING_CONTROL_TEXT;
}

/** The Control segment pulses while control is still being prepared. */
export function controlPreparing(s: HeaderState, q: SurfaceQuery): boolean {
	return !q.remoteControl && !q.remoteControlDisallowed && !s.remoteControlActive && !s.remoteControlRequesting;
}

export interface StatusChip {
	text: string;
	tone: 'warning' | 'muted';
	tooltip: string;
}

export function statusChip(s: HeaderState): StatusChip | null {
	if (s.remoteControlRequesting && s.status !== 'awaitingConsent') {
		return { text: 'Requesting control', tone: 'muted', tooltip: 'Requesting control from the shared Mac' };
	}
	const label = remoteControlStatusLabel(s.status);
	if (label !== null) {
		const warning = s.status !== 'requestUnavailable' && s.status !== 'awaitingConsent';
		return { text: label, tone: warning ? 'warning' : 'muted', tooltip: remoteControlStatusMessage(s.status, s.statusMessage) ?? label };
	}
	if (s.mediaPaused) return { text: 'Video paused', tone: 'muted', tooltip: 'Video paused' };
	return null;
}

export interface MenuEntry {
	kind: 'item' | 'check' | 'separator';
	id?: string;
	text?: string;
	checked?: boolean;
	enabled?: boolean;
}

export function modeMenuEntries(s: HeaderState, q: SurfaceQuery, ai: { visible: boolean; active: boolean }): MenuEntry[] {
	const controlling = s.remoteControlActive;
	const requesting = s.remoteControlRequesting;
	const entries: MenuEntry[] = [
		{ kind: 'check', id: 'remote-window-view', text: 'View shared window', checked: !s.drawActive && !controlling && !requesting, enabled: !requesting },
		{
			kind: 'check',
			id: 'remote-window-control',
			text: requesting ? 'Requesting remote control' : controlling ? 'Stop remote control' : q.remoteControl ? 'Request remote control' : 'Preparing remote control…',
			checked: controlling || requesting,
			enabled: q.remoteControl && !requesting
		},
		{ kind: 'check', id: 'remote-window-draw', text: s.drawActive ? 'Stop drawing' : 'Draw on shared window', checked: s.drawActive, enabled: !requesting }
	];
	if (ai.visible) {
		entries.push({
			kind: 'check',
			id: 'remote-window-ai-chat',
			text: ai.active ? 'Stop AI chat on this window' : 'Start AI chat on this window',
			checked: ai.active,
			enabled: true
		});
	}
	return entries;
}

export function controlMenuEntries(s: HeaderState): MenuEntry[] {
	const controlling = s.remoteControlActive;
	return [
		{
			kind: 'item',
			id: 'remote-window-control-mode',
			text: controlling ? (s.controlMode === 'fullControl' ? 'Mode: full control' : 'Mode: cursor-preserving') : 'Not controlling',
			enabled: false
		},
		{ kind: 'separator' },
		{ kind: 'item', id: 'remote-window-control', text: controlling ? 'Stop remote control' : 'Request remote control', enabled: true },
		{ kind: 'item', id: 'remote-window-request-full-control', text: 'Request full control', enabled: controlling && s.controlMode === 'cursorPreserving' }
	];
}

type MenuService = (service: string, operation: string, args: Record<string, unknown>) => Promise<unknown>;

/**
 * Pops the entries up as a native menu at a point of the page's window and
 * answers the chosen entry's id (null when dismissed or on failure). Every
 * menu resource made is released again.
 */
export async function popupNativeMenu(entries: MenuEntry[], at: { x: number; y: number }, menus: MenuService): Promise<string | null> {
	const made: number[] = [];
	const make = async (kind: string, options: Record<string, unknown>) => {
		const { rid } = (await menus('menu', 'new', { kind, options })) as { rid: number };
		made.push(rid);
		return rid;
	};
	try {
		const rids: number[] = [];
		for (const e of entries) {
			if (e.kind === 'separator') rids.push(await make('Predefined', { item: 'Separator' }));
			else if (e.kind === 'check') rids.push(await make('Check', { id: e.id, text: e.text, checked: e.checked === true, enabled: e.enabled !== false }));
			else rids.push(await make('MenuItem', { id: e.id, text: e.text, enabled: e.enabled !== false }));
		}
		const menu = await make('Menu', { items: rids });
		const chosen = await menus('menu', 'popup', { rid: menu, at });
		return typeof chosen === 'string' ? chosen : null;
	} catch (error) {
		console.warn('compositor header: menu failed', error);
		return null;
	} finally {
		for (const rid of made.reverse()) await menus('resources', 'close', { rid }).catch(() => undefined);
	}
}
