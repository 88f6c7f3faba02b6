// The hover tab page's state: the window it serves and where on that
// window's edge it sits, the share toggle, the drag along the edge and the
// options menu's actions. The page feeds it the core's events and the
// pointer and draws what it holds. Stale presentations are dropped by their
// generation; a commit in flight and the user's last placement keep a late
// presentation from snapping the tab back; a failed change restores what was.
import { aiChatEndText } from '$lib/ai-chat/ai-chat-texts';
import {
	middleOf,
	nearestPlace,
	normalizePosition,
	readSide,
	SerialChain,
	sideOf,
	TAB_SIZE,
	UpdateCoalescer,
	validFrame,
	DRAG_THRESHOLD_PX,
	type Frame
} from '$lib/hover-tab/hover-tab';
import {
	shareOptionsMenuItems,
	type CaptureOptions,
	type HoverTabSide,
	type ShareControlMode,
	type ShareMenuHandlers,
	type ShareMenuItem,
	type SharePriority
} from '$lib/share/share-options';
import type { ProvidedCommand } from '$lib/bridge/names';

export const REFUSAL_MS = 4000;
const MAX_TOKEN = Number.MAX_SAFE_INTEGER;

export interface Presentation {
	windowId: number;
	frame: Frame;
	perimeterPosition: number;
	tabX: number;
	tabY: number;
	side?: unknown;
	attachment?: unknown;
	shared?: boolean;
	displayLike?: boolean;
	presentationGeneration?: number | null;
}

export interface ShareAudioState {
	windowId: number | null;
	enabled: boolean;
	available: boolean;
	publishing: boolean;
	scope: string | null;
	error: string | null;
}
const AUDIO_OFF: ShareAudioState = { windowId: null, enabled: false, available: false, publishing: false, scope: null, error: null };

/** The core's `ShareCaptureOptions`, or undefined for anything else. */
export function readCaptureOptions(v: unknown): CaptureOptions | undefined {
	if (!v || typeof v !== 'object') return undefined;
	const o = v as Record<string, unknown>;
	if (typeof o.selectedFps !== 'number' || typeof o.cursorInVideo !== 'boolean' || !Array.isArray(o.choices)) return undefined;
	const choices = o.choices.filter(
		(c): c is { fps: number; enabled: boolean } =>
			!!c && typeof c === 'object' && typeof (c as { fps?: unknown }).fps === 'number' && typeof (c as { enabled?: unknown }).enabled === 'boolean'
	);
	return { selectedFps: o.selectedFps, cursorInVideo: o.cursorInVideo, choices: choices.map((c) => ({ fps: c.fps, enabled: c.enabled })) };
}

export interface HoverTabDeps {
	/**
	 * The "on Windows" branch of the menu (Windows and this build's Linux):
	 * the frame-rate section and "Show system cursor" from the window's
	 * capture options, and the control-mode section. Elsewhere the menu has
	 * the priority section and neither of the others.
	 */
	windowsBranch: boolean;
	call: <T>(command: ProvidedCommand, args?: Record<string, unknown>) => Promise<T>;
	emit: (event: string, payload: unknown) => void;
	showMenu: (items: ShareMenuItem[], handlers: ShareMenuHandlers, at: { x: number; y: number } | null) => Promise<void>;
	shareColor: () => string;
	nextFrame: (run: () => void) => void;
	onChange: () => void;
	setTimer?: (f: () => void, ms: number) => unknown;
	clearTimer?: (handle: unknown) => void;
	warn?: (...args: unknown[]) => void;
}

interface Gesture {
	pointerId: number;
	startScreenX: number;
	startScreenY: number;
	originalPosition: number;
	startTabCenter: { x: number; y: number };
	sourceFrame: Frame;
	grabOffset: { x: number; y: number };
	phase: 'pending' | 'dragging';
	originalAttachment: string;
	currentSide: HoverTabSide;
	dragToken: number;
}

export class HoverTabModel {
	visible = false;
	windowId: number | null = null;
	frame: Frame | null = null;
	side: HoverTabSide = 'right';
	attachment = 'outside';
	position = 0.375;
	tabX = 0;
	tabY = 0;
	displayLike = false;
	sharedIds = new Set<number>();
	controllers = new Map<number, string>();
	sharePending = false;
	optionsPending = false;
	priority: SharePriority = 'automatic';
	controlMode: ShareControlMode = 'cursorPreserving';
	drawActive = false;
	remoteControlAllowed = true;
	audio: ShareAudioState = { ...AUDIO_OFF };
	aiChatEnabled = false;
	aiChatActive = false;
	refusal: { windowId: number; reason: string } | null = null;
	dragging = false;

	private gesture: Gesture | null = null;
	private tokenCounter = 0;
	private commitInFlight: number | null = null;
	private override: { windowId: number; position: number } | null = null;
	private highestGeneration = -Infinity;
	private swallowClick = false;
	private refusalTimer: unknown = null;
	private menuOpenings = 0;
	private readonly chain = new SerialChain();
	private readonly updates: UpdateCoalescer;
	private readonly setTimer: (f: () => void, ms: number) => unknown;
	private readonly clearTimer: (h: unknown) => void;
	private readonly warn: (...args: unknown[]) => void;

	constructor(private readonly deps: HoverTabDeps) {
		this.setTimer = deps.setTimer ?? ((f, ms) => setTimeout(f, ms));
		this.clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
		this.warn = deps.warn ?? ((...a) => console.warn(...a));
		this.updates = new UpdateCoalescer(
			(p) => this.drag('update', p, this.gesture?.dragToken ?? null),
			deps.nextFrame,
			() => this.cancelDrag()
		);
	}

	get shared(): boolean {
		return this.windowId !== null && this.sharedIds.has(this.windowId);
	}
	get controlled(): boolean {
		return this.windowId !== null && this.controllers.has(this.windowId);
	}
	get refusalText(): string | null {
		return this.refusal && this.refusal.windowId === this.windowId ? aiChatEndText(this.refusal.reason) : null;
	}

	private changed() {
		this.deps.onChange();
	}

	private drag(phase: string, position: number, dragToken: number | null): Promise<number> {
		const windowId = this.windowId;
		const frame = this.frame;
		const args: Record<string, unknown> = { phase, windowId, frame, perimeterPosition: position };
		if (dragToken !== null) args.dragToken = dragToken;
		return this.chain.run(() => this.deps.call<number>('hover_tab_drag', args));
	}

	async mount(): Promise<void> {
		const [presented, priority] = await Promise.all([
			this.deps.call<Presentation | null>('hover_tab_page_mounted').catch(() => null),
			this.deps.call<SharePriority>('get_share_priority').catch(() => null)
		]);
		if (typeof priority === 'string') this.priority = priority;
		await this.readAiSetting();
		if (presented) this.present(presented);
		this.changed();
	}

	/** The assistant's items stay hidden until its settings exist; a failed read is off. */
	async readAiSetting(): Promise<void> {
		try {
			const s = await this.deps.call<{ enabled?: unknown } | null>('ai_chat_settings');
			this.aiChatEnabled = !!s && s.enabled === true;
		} catch {
			this.aiChatEnabled = false;
		}
		this.changed();
	}

	present(p: Presentation): void {
		if (!p || !validFrame(p.frame) || !Number.isFinite(p.perimeterPosition) || !Number.isFinite(p.tabX) || !Number.isFinite(p.tabY)) return;
		const generation = typeof p.presentationGeneration === 'number' ? p.presentationGeneration : null;
		if (generation !== null) {
			if (generation < this.highestGeneration) return;
		}
		const newer = generation !== null && generation > this.highestGeneration;
		if (generation !== null) this.highestGeneration = Math.max(this.highestGeneration, generation);
		void this.readAiSetting();
		const otherWindow = p.windowId !== this.windowId;
		if (otherWindow) {
			this.override = null;
			this.commitInFlight = null;
			if (this.gesture) this.cancelDrag();
			this.clearRefusal();
			if (this.drawActive && this.windowId !== null) {
				if (this.displayLike) {
					this.visible = false;
					this.changed();
					return;
				}
				const old = this.windowId;
				this.drawActive = false;
				this.deps.call('share_overlay_set_draw_active', { windowId: old, active: false }).catch((e) => this.warn('draw stop failed', e));
			}
		} else if (this.gesture?.phase === 'dragging') {
			this.frame = { ...p.frame };
			this.gesture.sourceFrame = { ...p.frame };
			this.attachment = p.attachment === 'inset' ? 'inset' : 'outside';
			this.changed();
			return;
		} else {
			if (this.commitInFlight !== null) return;
			if (this.override && this.override.windowId === p.windowId && !newer && Math.abs(normalizePosition(p.perimeterPosition) - this.override.position) > 1e-9) {
				this.frame = { ...p.frame };
				this.changed();
				return;
			}
		}
		if (newer) this.override = null;
		this.side = readSide(p.side);
		this.displayLike = p.displayLike === true;
		this.windowId = p.windowId;
		this.frame = { ...p.frame };
		this.tabX = p.tabX;
		this.tabY = p.tabY;
		this.attachment = p.attachment === 'inset' ? 'inset' : 'outside';
		if (!this.gesture) this.position = normalizePosition(p.perimeterPosition);
		this.visible = true;
		if (otherWindow) {
			this.controlMode = this.displayLike ? 'fullControl' : 'cursorPreserving';
			const id = p.windowId;
			if (this.aiChatEnabled)
				this.deps
					.call<boolean>('ai_chat_is_active', { windowId: id })
					.then((active) => {
						if (this.windowId === id) {
							this.aiChatActive = active === true;
							this.changed();
						}
					})
					.catch(() => undefined);
			else this.aiChatActive = false;
		}
		if (!this.sharePending) {
			if (p.shared === true) this.sharedIds.add(p.windowId);
			else {
				this.sharedIds.delete(p.windowId);
				this.drawActive = false;
			}
		}
		this.changed();
	}

	hide(): void {
		if (this.gesture) this.cancelDrag();
		if (!this.drawActive) this.visible = false;
		this.changed();
	}

	// ---- The drag ----

	press(pointerId: number, screenX: number, screenY: number): boolean {
		if (this.sharePending || this.optionsPending || this.windowId === null || !this.frame) return false;
		const center = { x: this.tabX + TAB_SIZE / 2, y: this.tabY + TAB_SIZE / 2 };
		this.gesture = {
			pointerId,
			startScreenX: screenX,
			startScreenY: screenY,
			originalPosition: this.position,
			startTabCenter: center,
			sourceFrame: { ...this.frame },
			grabOffset: { x: screenX - center.x, y: screenY - center.y },
			phase: 'pending',
			originalAttachment: this.attachment,
			currentSide: this.side,
			dragToken: 0
		};
		return true;
	}

	move(pointerId: number, screenX: number, screenY: number): void {
		const g = this.gesture;
		if (!g || g.pointerId !== pointerId) return;
		if (g.phase === 'pending') {
			if (Math.hypot(screenX - g.startScreenX, screenY - g.startScreenY) < DRAG_THRESHOLD_PX) return;
			g.phase = 'dragging';
			this.tokenCounter = this.tokenCounter >= MAX_TOKEN ? 1 : this.tokenCounter + 1;
			g.dragToken = this.tokenCounter;
			this.dragging = true;
			const token = g.dragToken;
			this.drag('begin', g.originalPosition, token).catch(() => {
				if (this.gesture?.dragToken === token) this.cancelDrag();
			});
		}
		const place = nearestPlace(screenX - g.grabOffset.x, screenY - g.grabOffset.y, g.sourceFrame, g.currentSide);
		g.currentSide = place.side;
		this.position = place.position;
		this.side = place.side;
		if (this.windowId !== null) this.override = { windowId: this.windowId, position: place.position };
		this.updates.push(place.position);
		this.changed();
	}

	release(pointerId: number): 'click' | 'drag' | null {
		const g = this.gesture;
		if (!g || g.pointerId !== pointerId) return null;
		this.gesture = null;
		if (g.phase === 'pending') return 'click';
		this.updates.stop();
		this.dragging = false;
		this.swallowClick = true;
		const position = this.position;
		const windowId = this.windowId;
		if (windowId !== null) this.override = { windowId, position };
		this.commitInFlight = g.dragToken;
		const token = g.dragToken;
		this.drag('commit', position, token).then(
			(settled) => {
				if (this.commitInFlight === token) this.commitInFlight = null;
				if (typeof settled === 'number' && Number.isFinite(settled) && this.windowId === windowId) {
					this.position = normalizePosition(settled);
					this.side = sideOf(this.position);
					if (windowId !== null) this.override = { windowId, position: this.position };
				}
				this.changed();
			},
			() => {
				if (this.commitInFlight === token) this.commitInFlight = null;
				if (this.gesture) return; // a new drag started meanwhile
				this.restore(g);
				void this.drag('cancel', this.position, token).catch(() => undefined);
				this.changed();
			}
		);
		this.changed();
		return 'drag';
	}

	private restore(g: Gesture) {
		this.position = Number.isFinite(g.originalPosition) ? g.originalPosition : 0.3125;
		this.side = sideOf(this.position);
		this.attachment = g.originalAttachment;
		if (this.windowId !== null) this.override = { windowId: this.windowId, position: this.position };
	}

	cancelDrag(): void {
		const g = this.gesture;
		if (!g) return;
		this.gesture = null;
		this.updates.stop();
		this.dragging = false;
		if (g.phase !== 'dragging') return;
		this.restore(g);
		void this.drag('cancel', g.originalPosition, g.dragToken).catch(() => undefined);
		this.changed();
	}

	/** The click that ends a drag is swallowed; true when this click counts. */
	takeClick(): boolean {
		if (this.swallowClick) {
			this.swallowClick = false;
			return false;
		}
		return true;
	}

	// ---- Sharing ----

	async toggleShare(): Promise<void> {
		if (this.sharePending || this.windowId === null || !this.frame) return;
		const id = this.windowId;
		const was = this.sharedIds.has(id);
		this.sharePending = true;
		if (!was) this.sharedIds.add(id);
		this.changed();
		try {
			const now = await this.deps.call<boolean>('toggle_window_share', { windowId: id, frame: this.frame, color: this.deps.shareColor() });
			if (now === true) this.sharedIds.add(id);
			else {
				this.sharedIds.delete(id);
				if (this.windowId === id) this.drawActive = false;
			}
		} catch (e) {
			if (was) this.sharedIds.add(id);
			else this.sharedIds.delete(id);
			this.warn('share toggle failed', e);
		} finally {
			this.sharePending = false;
			this.changed();
		}
	}

	shareStateChanged(p: { windowId?: unknown; shared?: unknown }): void {
		if (typeof p?.windowId !== 'number') return;
		const id = p.windowId;
		if (p.shared === true) this.sharedIds.add(id);
		else {
			this.sharedIds.delete(id);
			this.controllers.delete(id);
			if (id === this.windowId) {
				this.drawActive = false;
				this.audio = { ...AUDIO_OFF };
				this.controlMode = this.displayLike ? 'fullControl' : 'cursorPreserving';
			}
		}
		this.changed();
	}

	audioStateChanged(s: ShareAudioState): void {
		if (s && s.windowId === this.windowId) {
			this.audio = { ...AUDIO_OFF, ...s };
			this.changed();
		}
	}

	controlModeChanged(p: { windowId?: unknown; controlMode?: unknown }): void {
		if (p?.windowId === this.windowId && (p.controlMode === 'fullControl' || p.controlMode === 'cursorPreserving')) {
			this.controlMode = p.controlMode;
			this.changed();
		}
	}

	remoteControlStatus(p: { windowId?: unknown; controllerId?: unknown; status?: unknown }): void {
		if (typeof p?.windowId !== 'number') return;
		if (p.status === 'active' && typeof p.controllerId === 'string') this.controllers.set(p.windowId, p.controllerId);
		else if (p.status === 'stopped') this.controllers.delete(p.windowId);
		this.changed();
	}

	aiChatState(p: { windowId?: unknown; state?: { phase?: unknown } }): void {
		if (p?.windowId !== this.windowId) return;
		const phase = p.state?.phase;
		if (phase === 'connecting' || phase === 'live') this.aiChatActive = true;
		else if (phase === 'ended') this.aiChatActive = false;
		this.changed();
	}

	private clearRefusal() {
		if (this.refusalTimer !== null) this.clearTimer(this.refusalTimer);
		this.refusalTimer = null;
		this.refusal = null;
	}

	dispose(): void {
		this.cancelDrag();
		this.clearRefusal();
	}

	// ---- The options menu ----

	async openMenu(at: { x: number; y: number } | null): Promise<void> {
		if (this.optionsPending || this.windowId === null) return;
		const id = this.windowId;
		// A menu opened again while the last one still releases its items:
		// only the newest tells the core that the menu is closed, or the
		// tracker would move on under a menu still on the screen.
		const opening = ++this.menuOpenings;
		try {
			const s = await this.deps.call<ShareAudioState>('share_audio_state', { windowId: id });
			this.audio = s && typeof s === 'object' ? { ...AUDIO_OFF, ...s } : { ...AUDIO_OFF };
		} catch {
			this.audio = { ...AUDIO_OFF };
		}
		let capture: CaptureOptions | undefined;
		if (this.deps.windowsBranch) {
			// Without the options (the window's frame cannot be resolved) the
			// menu offers the priority instead.
			const reply = await this.deps.call<unknown>('share_capture_options', { windowId: id }).catch((e) => {
				this.warn('share capture options unavailable', e);
				return null;
			});
			capture = readCaptureOptions(reply);
		}
		await this.deps.call('set_hover_tab_menu_open', { open: true }).catch(() => undefined);
		const items = shareOptionsMenuItems(
			this.priority,
			this.shared && !this.sharePending,
			this.drawActive,
			this.controlMode,
			this.deps.windowsBranch,
			this.aiChatEnabled,
			this.aiChatActive,
			this.displayLike,
			true,
			this.remoteControlAllowed,
			this.side,
			this.audio.enabled,
			this.audio.available,
			capture
		);
		try {
			await this.deps.showMenu(items, this.handlers(id), at);
		} finally {
			if (opening === this.menuOpenings) await this.deps.call('set_hover_tab_menu_open', { open: false }).catch(() => undefined);
		}
	}

	private handlers(id: number): ShareMenuHandlers {
		return {
			onPriority: (p) => void this.setPriority(id, p),
			onPosition: (side) => void this.choosePosition(side),
			onControlMode: (mode) => void this.setControlMode(id, mode),
			onDraw: (active) => void this.setDraw(id, active),
			onAiChat: () => void this.toggleAiChat(id),
			onRemoteControlAllowed: (allowed) => void this.setRemoteControlAllowed(id, allowed),
			onShareAudio: (enabled) => void this.setShareAudio(id, enabled),
			onFps: (fps) => void this.setCaptureOption('set_share_fps', { windowId: id, fps }),
			onCursorInVideo: (enabled) => void this.setCaptureOption('set_share_cursor_in_video', { windowId: id, enabled }),
			onDebug: () => void this.deps.call('open_network_cockpit_window').catch((e) => this.warn('debug window failed', e))
		} as ShareMenuHandlers;
	}

	async setPriority(id: number, p: SharePriority): Promise<void> {
		const before = this.priority;
		this.priority = p;
		this.changed();
		try {
			const now = await this.deps.call<SharePriority>('set_share_priority', { priority: p, windowId: id });
			if (typeof now === 'string') this.priority = now;
		} catch {
			this.priority = before;
		}
		this.changed();
	}

	async choosePosition(side: HoverTabSide): Promise<void> {
		if (this.windowId === null) return;
		const id = this.windowId;
		const before = { side: this.side, position: this.position, override: this.override };
		const position = middleOf(side);
		this.side = side;
		this.position = position;
		this.override = { windowId: id, position };
		this.changed();
		try {
			const settled = await this.drag('commit', position, null);
			if (this.windowId === id && typeof settled === 'number' && Number.isFinite(settled)) {
				this.position = normalizePosition(settled);
				this.side = sideOf(this.position);
				this.override = { windowId: id, position: this.position };
			}
		} catch {
			if (this.windowId === id) {
				this.side = before.side;
				this.position = before.position;
				this.override = before.override;
			}
		}
		this.changed();
	}

	async setControlMode(id: number, mode: ShareControlMode): Promise<void> {
		if (!this.sharedIds.has(id)) return;
		const value = this.displayLike ? 'fullControl' : mode;
		this.controlMode = value;
		this.changed();
		await this.deps.call('set_share_control_mode', { windowId: id, controlMode: value }).catch((e) => this.warn('control mode failed', e));
	}

	/** Frame rate and pointer choices apply to the window's next share; a refusal is only logged. */
	async setCaptureOption(command: 'set_share_fps' | 'set_share_cursor_in_video', args: Record<string, unknown>): Promise<void> {
		await this.deps.call(command, args).catch((e) => this.warn(`${command} failed`, e));
	}

	async setRemoteControlAllowed(id: number, allowed: boolean): Promise<void> {
		if (!this.sharedIds.has(id)) return;
		const before = this.remoteControlAllowed;
		this.remoteControlAllowed = allowed;
		this.changed();
		try {
			await this.deps.call('set_share_remote_control_allowed', { windowId: id, allowed });
		} catch {
			this.remoteControlAllowed = before;
			this.changed();
		}
	}

	async setDraw(id: number, active: boolean): Promise<void> {
		if (!this.sharedIds.has(id) || this.sharePending || this.optionsPending) return;
		const before = this.drawActive;
		this.drawActive = active;
		this.optionsPending = true;
		this.changed();
		try {
			await this.deps.call('share_overlay_set_draw_active', { windowId: id, active });
		} catch {
			this.drawActive = before;
		} finally {
			this.optionsPending = false;
			this.changed();
		}
	}

	async setShareAudio(id: number, enabled: boolean): Promise<void> {
		try {
			const s = await this.deps.call<ShareAudioState>('set_share_audio_enabled', { windowId: id, enabled });
			if (this.windowId === id && s && typeof s === 'object') this.audio = { ...AUDIO_OFF, ...s };
			if (s?.error) this.warn('share audio unavailable: ' + s.error);
		} catch (e) {
			this.warn('share audio failed', e);
		}
		this.changed();
	}

	async toggleAiChat(id: number): Promise<void> {
		if (this.aiChatActive) {
			await this.deps.call('ai_chat_stop').catch(() => undefined);
			this.aiChatActive = false;
			this.changed();
			return;
		}
		let reason = 'error';
		try {
			const r = await this.deps.call<{ started?: unknown; reason?: unknown }>('ai_chat_start', { windowId: id });
			if (r && r.started === true) {
				this.aiChatActive = true;
				this.clearRefusal();
				this.changed();
				return;
			}
			if (r && typeof r.reason === 'string') reason = r.reason;
		} catch {
			reason = 'error';
		}
		this.aiChatActive = false;
		this.clearRefusal();
		this.refusal = { windowId: id, reason };
		this.refusalTimer = this.setTimer(() => {
			this.refusalTimer = null;
			this.refusal = null;
			this.changed();
		}, REFUSAL_MS);
		this.deps.emit('ai-chat-refused', { windowId: id, reason });
		this.changed();
	}
}
