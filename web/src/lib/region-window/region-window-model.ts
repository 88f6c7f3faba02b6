// The region window page's state: placement, the share toggle, the toolbar's
// view options and the options menu's actions. The page feeds it the core's
// events and the mouse, and draws what it holds; replies older than the last
// event of their kind are dropped, and a failed change restores what was.
import { aiChatEndText } from '$lib/ai-chat/ai-chat-texts';
import { shareOptionsMenuItems, type CaptureOptions, type ShareMenuHandlers, type ShareMenuItem, type SharePriority } from '$lib/share/share-options';
import type { ProvidedCommand } from '$lib/bridge/names';

export interface RegionViewOptions {
	shareActive: boolean;
	priority: SharePriority;
	drawActive: boolean;
	aiChatEnabled: boolean;
	aiChatActive: boolean;
	controllerName: string | null;
	audioEnabled: boolean;
	audioAvailable: boolean;
}

export const NEUTRAL_VIEW_OPTIONS: RegionViewOptions = {
	shareActive: false,
	priority: 'automatic',
	drawActive: false,
	aiChatEnabled: false,
	aiChatActive: false,
	controllerName: null,
	audioEnabled: false,
	audioAvailable: false
};

export const HELD_BUTTON_RELEASE_MS = 2000;

export interface RegionSnapshot {
	placing: boolean;
	settling: boolean;
	shared: boolean;
	sharePending: boolean;
	optionsPending: boolean;
	options: RegionViewOptions;
	aiRefusal: string | null;
	outsideDisplay: boolean;
	buttonHeld: boolean;
}

export interface RegionDeps {
	label: string;
	/** Calls a command with {windowLabel} and `args`. */
	call: <T>(command: ProvidedCommand, args?: Record<string, unknown>) => Promise<T>;
	shareColor: () => string;
	/** Shows the menu at the pointer and runs the chosen item's handler. */
	showMenu: (items: ShareMenuItem[], handlers: ShareMenuHandlers) => Promise<void>;
	/** Whether the frame rate section (and the cursor item) replaces priority. */
	captureOptionsInMenu: boolean;
	onChange: () => void;
	setTimer?: (f: () => void, ms: number) => unknown;
	clearTimer?: (handle: unknown) => void;
	warn?: (...args: unknown[]) => void;
}

function isViewOptions(v: unknown): v is RegionViewOptions {
	return !!v && typeof v === 'object' && typeof (v as RegionViewOptions).shareActive === 'boolean' && typeof (v as RegionViewOptions).priority === 'string';
}

export class RegionWindowModel {
	placing: boolean;
	settling = false;
	shared = false;
	sharePending = false;
	optionsPending = false;
	options: RegionViewOptions = { ...NEUTRAL_VIEW_OPTIONS };
	aiRefusal: string | null = null;
	outsideDisplay = false;
	buttonHeld = false;

	private placementGeneration = 0;
	private shareGeneration = 0;
	private optionsGeneration = 0;
	private pressedWhilePlacing = false;
	private releasedSincePress = true;
	private heldTimer: unknown;
	private readonly setTimer: (f: () => void, ms: number) => unknown;
	private readonly clearTimer: (handle: unknown) => void;
	private readonly warn: (...args: unknown[]) => void;

	constructor(
		private deps: RegionDeps,
		placing = false
	) {
		this.placing = placing;
		this.setTimer = deps.setTimer ?? ((f, ms) => setTimeout(f, ms));
		this.clearTimer = deps.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
		this.warn = deps.warn ?? ((...a) => console.warn(...a));
	}

	/** The label once the shell has told it. */
	setLabel(label: string): void {
		this.deps = { ...this.deps, label };
	}

	snapshot(): RegionSnapshot {
		return {
			placing: this.placing,
			settling: this.settling,
			shared: this.shared,
			sharePending: this.sharePending,
			optionsPending: this.optionsPending,
			options: { ...this.options },
			aiRefusal: this.aiRefusal,
			outsideDisplay: this.outsideDisplay,
			buttonHeld: this.buttonHeld
		};
	}

	private changed() {
		this.deps.onChange();
	}

	private call<T>(command: ProvidedCommand, args: Record<string, unknown> = {}): Promise<T> {
		return this.deps.call<T>(command, { windowLabel: this.deps.label, ...args });
	}

	/** Whether the window must take the cursor whatever lies under it. */
	get holdsCursor(): boolean {
		return this.placing || this.settling || this.buttonHeld;
	}
	get placementBusy(): boolean {
		return this.placing || this.settling;
	}

	// ---- loading -------------------------------------------------------------

	/** The reads at mount; each failure keeps what the page had. */
	async load(): Promise<void> {
		if (!this.deps.label) return;
		const placement = this.placementGeneration;
		const share = this.shareGeneration;
		const options = this.optionsGeneration;
		await Promise.all([
			this.call<boolean>('region_placement_active').then(
				(active) => {
					if (placement === this.placementGeneration && typeof active === 'boolean') this.placing = active;
				},
				() => undefined
			),
			this.call<{ active: boolean }>('region_share_state').then(
				(s) => {
					if (share === this.shareGeneration && typeof s?.active === 'boolean') this.shared = s.active;
				},
				() => undefined
			),
			this.call<RegionViewOptions>('region_view_options_state').then(
				(o) => {
					if (options === this.optionsGeneration && isViewOptions(o)) this.options = { ...o };
				},
				() => undefined
			)
		]);
		this.changed();
	}

	// ---- mouse and placement -------------------------------------------------

	mouseDown(): void {
		if (this.placementBusy) {
			this.pressedWhilePlacing = true;
			this.releasedSincePress = false;
		}
		this.buttonHeld = true;
		if (this.heldTimer !== undefined) this.clearTimer(this.heldTimer);
		// A release the page never saw (outside the window) must not hold the
		// cursor for ever.
		this.heldTimer = this.setTimer(() => {
			this.heldTimer = undefined;
			this.buttonHeld = false;
			this.changed();
		}, HELD_BUTTON_RELEASE_MS);
		this.changed();
	}

	mouseUp(): void {
		if (this.heldTimer !== undefined) this.clearTimer(this.heldTimer);
		this.heldTimer = undefined;
		this.buttonHeld = false;
		if (this.settling) {
			this.releasedSincePress = true;
			this.settling = false;
		} else if (this.placing && this.pressedWhilePlacing) {
			this.releasedSincePress = true;
		}
		this.changed();
	}

	placementSettled(): void {
		if (!this.placing) return;
		this.placing = false;
		this.settling = !this.releasedSincePress || this.buttonHeld;
		this.placementGeneration++;
		this.changed();
	}

	placementReleased(): void {
		this.placing = false;
		this.settling = false;
		this.pressedWhilePlacing = false;
		this.releasedSincePress = true;
		this.placementGeneration++;
		this.changed();
	}

	// ---- events --------------------------------------------------------------

	shareStateChanged(active: boolean): void {
		this.shareGeneration++;
		this.optionsGeneration++;
		this.shared = active;
		if (!active) {
			this.sharePending = false;
			this.aiRefusal = null;
			this.options = {
				...this.options,
				shareActive: false,
				audioEnabled: false,
				drawActive: false,
				aiChatActive: false,
				controllerName: null
			};
		} else {
			this.options = { ...this.options, shareActive: true };
		}
		this.changed();
	}

	viewOptionsChanged(state: unknown): void {
		if (!isViewOptions(state)) return;
		this.optionsGeneration++;
		this.options = { ...state };
		this.changed();
	}

	controlStateChanged(active: boolean, controllerName: string | null | undefined): void {
		this.optionsGeneration++;
		this.options = { ...this.options, controllerName: active ? (controllerName ?? null) : null };
		this.changed();
	}

	/**
	 * The controller as the core gives it to each new document of the page.
	 * It is read from the same grants as the options the page loads, so it
	 * leaves their reply standing: an event would drop a reply still on its
	 * way, and with it the rest of the toolbar's state.
	 */
	controlStateRestored(active: boolean, controllerName: string | null | undefined): void {
		this.options = { ...this.options, controllerName: active ? (controllerName ?? null) : null };
		this.changed();
	}

	warning(outsideDisplay: boolean): void {
		this.outsideDisplay = outsideDisplay;
		this.changed();
	}

	// ---- share button --------------------------------------------------------

	get shareDisabled(): boolean {
		return this.sharePending || this.placementBusy || !this.deps.label;
	}

	async toggleShare(): Promise<void> {
		if (this.shareDisabled) return;
		this.sharePending = true;
		this.changed();
		const generation = this.shareGeneration;
		try {
			const now = await this.call<boolean>('toggle_region_share', { color: this.deps.shareColor() });
			if (generation === this.shareGeneration && typeof now === 'boolean') this.shared = now;
		} catch (e) {
			this.warn('region share toggle failed', e);
		} finally {
			this.sharePending = false;
			this.changed();
		}
	}

	// ---- options button and menu ---------------------------------------------

	get optionsDisabled(): boolean {
		return this.optionsPending || this.placementBusy;
	}

	/** The options button's text: stopping drawing, or opening the menu. */
	get optionsText(): string {
		return this.options.drawActive ? 'Stop drawing on Tavix View' : 'Tavix View options';
	}
	get optionsTooltip(): string {
		return this.aiRefusal ? aiChatEndText(this.aiRefusal) : this.optionsText;
	}

	async optionsButton(): Promise<void> {
		if (this.optionsDisabled || !this.deps.label) return;
		if (this.options.drawActive) return this.setDraw(false);
		return this.openMenu();
	}

	/** Refreshes the options and shows the menu built from them. */
	async openMenu(): Promise<void> {
		if (!this.deps.label) return;
		const generation = this.optionsGeneration;
		try {
			const fresh = await this.call<RegionViewOptions>('region_view_options_state');
			if (generation === this.optionsGeneration && isViewOptions(fresh)) this.options = { ...fresh };
		} catch {
			// The last known options stand.
		}
		let capture: CaptureOptions | undefined;
		if (this.deps.captureOptionsInMenu) capture = await this.call<CaptureOptions>('region_share_capture_options').catch(() => undefined);
		this.changed();
		const items = this.menuItems(capture);
		await this.deps.showMenu(items, this.handlers()).catch((e) => this.warn('share options menu failed', e));
	}

	menuItems(capture?: CaptureOptions): ShareMenuItem[] {
		const o = this.options;
		return shareOptionsMenuItems(
			o.priority,
			this.shared,
			o.drawActive,
			'fullControl',
			false,
			o.aiChatEnabled,
			o.aiChatActive,
			true,
			false,
			true,
			'right',
			o.audioEnabled,
			o.audioAvailable,
			capture
		);
	}

	handlers(): ShareMenuHandlers {
		return {
			onPriority: (priority) => void this.setPriority(priority),
			onControlMode: () => undefined,
			onRemoteControlAllowed: () => undefined,
			onDraw: (active) => void this.setDraw(active),
			onAiChat: () => void this.toggleAiChat(),
			onShareAudio: (enabled) => void this.setShareAudio(enabled),
			onFps: (fps) => void this.quietly(this.call('set_region_share_fps', { fps })),
			onCursorInVideo: (enabled) => void this.quietly(this.call('set_region_share_cursor_in_video', { enabled })),
			onDebug: () => void this.deps.call('open_network_cockpit_window').catch((e) => this.warn(e))
		};
	}

	private async quietly(p: Promise<unknown>): Promise<void> {
		await p.catch((e) => this.warn(e));
	}

	/** One option action at a time; `body` runs with `optionsPending` set. */
	private async action(body: () => Promise<void>): Promise<void> {
		if (this.optionsPending || !this.deps.label) return;
		this.optionsPending = true;
		this.changed();
		try {
			await body();
		} finally {
			this.optionsPending = false;
			this.changed();
		}
	}

	setPriority(priority: SharePriority): Promise<void> {
		return this.action(async () => {
			const before = this.options.priority;
			this.options = { ...this.options, priority };
			try {
				const now = await this.call<SharePriority>('set_region_share_priority', { priority });
				if (typeof now === 'string') this.options = { ...this.options, priority: now };
			} catch (e) {
				this.options = { ...this.options, priority: before };
				this.warn('region share priority failed', e);
			}
		});
	}

	setDraw(active: boolean): Promise<void> {
		if (!this.shared) return Promise.resolve();
		return this.action(async () => {
			this.aiRefusal = null;
			const before = this.options.drawActive;
			this.options = { ...this.options, drawActive: active };
			try {
				const now = await this.call<boolean>('set_region_draw_active', { active });
				this.options = { ...this.options, drawActive: typeof now === 'boolean' ? now : active };
			} catch (e) {
				this.options = { ...this.options, drawActive: before };
				this.warn('region drawing failed', e);
			}
		});
	}

	toggleAiChat(): Promise<void> {
		if (!this.shared) return Promise.resolve();
		return this.action(async () => {
			this.aiRefusal = null;
			try {
				if (this.options.aiChatActive) {
					const active = await this.call<boolean>('region_ai_chat_stop');
					this.options = { ...this.options, aiChatActive: active === true };
				} else {
					const reply = await this.call<{ started?: boolean; reason?: string | null }>('region_ai_chat_start');
					const started = reply?.started === true;
					this.options = { ...this.options, aiChatActive: started };
					if (!started) this.aiRefusal = reply?.reason || 'error';
				}
			} catch (e) {
				this.options = { ...this.options, aiChatActive: false };
				this.aiRefusal = 'error';
				this.warn('region AI chat failed', e);
			}
		});
	}

	setShareAudio(enabled: boolean): Promise<void> {
		return this.action(async () => {
			try {
				const state = await this.call<RegionViewOptions>('set_region_share_audio', { enabled });
				if (isViewOptions(state)) this.options = { ...state };
			} catch (e) {
				console.warn('region share audio failed', e);
			}
		});
	}

	dispose(): void {
		if (this.heldTimer !== undefined) this.clearTimer(this.heldTimer);
		this.heldTimer = undefined;
	}
}
