// The meeting's controls outside their markup: labels, the control bar's
// collapse levels, the view's responsive classes, where the device picker and
// the pill's More menu go, the pill's measurements and its hover expansion.

export type ControlName = 'mic' | 'camera' | 'screenshare' | 'region' | 'remotecontrol' | 'invite' | 'chat' | 'leave';

export const DEFAULT_CONTROL_LABELS: Record<string, string> = {
	mic: 'Microphone',
	camera: 'Camera',
	screenshare: 'Screensharing',
	region: 'Tavix View',
	remotecontrol: 'Remote control',
	invite: 'Invite',
	chat: 'Chat',
	leave: 'Leave',
	more: 'More',
	expand: 'Expand',
	collapse: 'Collapse'
};

export const BUTTON_SIZES = { 44: { button: 44, icon: 20 }, compact: { button: 32, icon: 16 }, pill: { button: 40, icon: 20 }, menubar: { button: 24, icon: 12 } } as const;
export type ButtonSize = keyof typeof BUTTON_SIZES;

export const chatLabel = (open: boolean, unread: number) => (open ? 'Close chat' : unread > 0 ? `Open chat, ${unread} unread` : 'Open chat');
export const unreadBadge = (unread: number) => (unread > 99 ? '99+' : String(unread));

export interface LabelState {
	micMuted: boolean;
	cameraOn: boolean;
	sharingActive: boolean;
	sharingPickerOpen: boolean;
	remoteControlAllowed: boolean;
	chatOpen: boolean;
	chatUnread: number;
	inviteLabel: string;
}

/** The control bar's labels. */
export const barLabels = (s: LabelState) => ({
	mic: s.micMuted ? 'Unmute microphone' : 'Mute microphone',
	camera: s.cameraOn ? 'Turn camera off' : 'Turn camera on',
	share: s.sharingActive ? 'Stop sharing' : 'Share a window',
	invite: s.inviteLabel,
	chat: chatLabel(s.chatOpen, s.chatUnread),
	more: 'More meeting controls',
	leave: 'Leave meeting'
});

/** The pill's labels, by control. */
export function pillLabel(control: ControlName, s: LabelState): string {
	switch (control) {
		case 'mic':
			return s.micMuted ? 'Unmute' : 'Mute';
		case 'camera':
			return s.cameraOn ? 'Turn camera off' : 'Turn camera on';
		case 'screenshare':
			return s.sharingPickerOpen ? 'Close share picker' : 'Open share picker';
		case 'remotecontrol':
			return s.remoteControlAllowed ? 'Disable remote control' : 'Allow remote control';
		case 'invite':
			return s.inviteLabel;
		case 'region':
			return 'Create Tavix View';
		case 'chat':
			return chatLabel(s.chatOpen, s.chatUnread);
		case 'leave':
			return 'Leave meeting';
	}
}

export const PILL_VISIBLE: readonly ControlName[] = ['mic', 'camera', 'screenshare'];
export const PILL_OVERFLOW: readonly ControlName[] = ['invite', 'chat', 'region', 'remotecontrol'];

/** The smallest pill: along its orientation and across it. */
export function pillMinimum(visible = PILL_VISIBLE.length): { length: number; thickness: number } {
	const e = visible + 3;
	const t = e + 1;
	return { length: Math.ceil(30 + 33 + 40 * e + Math.min(visible, 2) * 22 + 11.25 * (t - 1)), thickness: 66 };
}

// ---- collapsing the control bar -------------------------------------------------------

/** The collapse candidates in order: plug-in buttons last to first, then invite, chat and share. */
export function collapseCandidates(pluginKeys: readonly string[]): string[] {
	return [...[...pluginKeys].reverse(), 'invite', 'chat', 'share'];
}

export interface CollapseState {
	level: number;
	/** Needed width remembered per level. */
	widths: Map<number, number>;
	pluginSet: string;
}

export const initialCollapse = (pluginKeys: readonly string[] = []): CollapseState => ({ level: 0, widths: new Map(), pluginSet: pluginKeys.join('\n') });

export function collapsedKeys(state: CollapseState, pluginKeys: readonly string[]): Set<string> {
	return new Set(collapseCandidates(pluginKeys).slice(0, state.level));
}

export const compactControls = (state: CollapseState, pluginKeys: readonly string[]) => state.level > collapseCandidates(pluginKeys).length;

/**
 * One step after a size change: the width the visible cells need at the
 * current level against the width available. Returns the next state.
 */
export function stepCollapse(state: CollapseState, pluginKeys: readonly string[], needed: number, available: number): CollapseState {
	const set = pluginKeys.join('\n');
	if (set !== state.pluginSet) return initialCollapse(pluginKeys);
	const widths = new Map(state.widths);
	widths.set(state.level, needed);
	const top = collapseCandidates(pluginKeys).length + 1;
	if (needed > available + 0.5 && state.level < top) return { level: state.level + 1, widths, pluginSet: set };
	const below = widths.get(state.level - 1);
	if (state.level > 0 && below !== undefined && below <= available + 0.5) return { level: state.level - 1, widths, pluginSet: set };
	return { level: state.level, widths, pluginSet: set };
}

// ---- the view's responsive classes -----------------------------------------------------

export function responsiveClasses(W: number, H: number): { rail: boolean; compactWindow: boolean; floatingTopBar: boolean; railRows: number } {
	const rail = H > 0 && H < 420 && W > H;
	return {
		rail,
		compactWindow: rail || (W > 0 && W < 620),
		floatingTopBar: rail || (W > 0 && W < 520 && H > 0 && H < 600),
		railRows: Math.max(1, Math.floor((H - 16 + 6) / 46))
	};
}

// ---- placing the device picker ---------------------------------------------------------

export interface Box {
	left: number;
	top: number;
	right: number;
	bottom: number;
}

export interface PickerPlace {
	left: number;
	top: number;
	maxHeight: number;
}

/** Where the device picker goes, given its anchor, the control bar, the window and its own size. */
export function placeDevicePicker(anchor: Box, bar: Box, win: { width: number; height: number }, picker: { width: number; height: number }, rail: boolean): PickerPlace {
	const keep = (v: number, size: number, limit: number) => Math.max(8, Math.min(v, limit - size - 8));
	if (rail) {
		const maxHeight = Math.floor(win.height - 16);
		const height = Math.min(picker.height, maxHeight);
		const left = Math.max(8, bar.left - 8 - picker.width);
		const centre = (anchor.top + anchor.bottom) / 2;
		return { left, top: keep(centre - height / 2, height, win.height), maxHeight };
	}
	const above = bar.top - 16;
	const below = win.height - bar.bottom - 16;
	const goAbove = picker.height <= above || above >= below;
	const maxHeight = Math.max(1, goAbove ? above : below);
	const height = Math.min(picker.height, maxHeight);
	const left = keep(anchor.right - picker.width, picker.width, win.width);
	const top = goAbove ? bar.top - 8 - height : bar.bottom + 8;
	return { left, top, maxHeight };
}

// ---- the pill's More menu ------------------------------------------------------------------

export function placePillMenu(
	pill: Box,
	stage: { width: number; height: number },
	menu: { width: number; height: number },
	orientation: 'horizontal' | 'vertical'
): { left: number; top: number } {
	let left: number;
	let top: number;
	if (orientation === 'vertical') {
		left = pill.left - 8 - menu.width;
		if (left < 6 && pill.right + 8 + menu.width <= stage.width - 6) left = pill.right + 8;
		top = pill.bottom - menu.height;
	} else {
		top = pill.top - 8 - menu.height;
		if (top < 6 && pill.bottom + 8 + menu.height <= stage.height - 6) top = pill.bottom + 8;
		left = pill.right - menu.width;
	}
	const within = (v: number, size: number, limit: number) => Math.round(Math.min(Math.max(v, 6), Math.max(6, limit - size - 6)));
	return { left: within(left, menu.width, stage.width), top: within(top, menu.height, stage.height) };
}

// ---- hover expansion --------------------------------------------------------------------------

export const HOVER_RELEASE_MS = 260;

/** Sets at once, clears 260 ms later; a new change cancels a pending one. Reports each effective change. */
export class HoverExpansion {
	value = false;
	private timer: unknown = null;

	constructor(
		private readonly onChange: (value: boolean) => void,
		private readonly timers: { setTimeout(run: () => void, ms: number): unknown; clearTimeout(h: unknown): void } = {
			setTimeout: (run, ms) => setTimeout(run, ms),
			clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
		}
	) {}

	private cancel(): void {
		if (this.timer !== null) this.timers.clearTimeout(this.timer);
		this.timer = null;
	}

	private set(value: boolean): void {
		if (value === this.value) return;
		this.value = value;
		this.onChange(value);
	}

	enter(): void {
		this.cancel();
		this.set(true);
	}

	leave(): void {
		this.cancel();
		this.timer = this.timers.setTimeout(() => {
			this.timer = null;
			this.set(false);
		}, HOVER_RELEASE_MS);
	}

	dispose(): void {
		this.cancel();
	}
}

/**
 * The small stage's popup layout: on while a popup is open; once it closes,
 * it stays until the stage has shrunk back to within 2 px of its size before
 * the popup. While no popup is open the stage's size is recorded.
 */
export class PopupLayout {
	active = false;
	private open = false;
	private before: { width: number; height: number } | null = null;

	setOpen(open: boolean, stage: { width: number; height: number }): boolean {
		this.open = open;
		if (open) {
			if (!this.active && !this.before) this.before = { ...stage };
			this.active = true;
		}
		return this.active;
	}

	resized(stage: { width: number; height: number }): boolean {
		if (this.open) return this.active;
		if (this.active) {
			const b = this.before;
			if (!b || (Math.abs(stage.width - b.width) <= 2 && Math.abs(stage.height - b.height) <= 2)) this.active = false;
		} else {
			this.before = { ...stage };
		}
		return this.active;
	}
}
