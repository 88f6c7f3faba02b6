// The share options menu of the hover tab and of region windows: items built
// from a share's current state, shown as a native menu, each chosen item
// calling the handler its page supplied.
import { invokeShell } from '$lib/bridge';

export type SharePriority = 'automatic' | 'responsive' | 'sharpText' | 'dataSaver';
export type HoverTabSide = 'top' | 'right' | 'bottom' | 'left';
export type ShareControlMode = 'cursorPreserving' | 'fullControl';

export const PRIORITY_LABELS: Record<SharePriority, string> = {
	automatic: 'Automatic (recommended)',
	responsive: 'Responsive: smoother control',
	sharpText: 'Sharp text: preserve detail',
	dataSaver: 'Data saver: 15 fps, slower control'
};
export const FPS_LABELS: Record<number, string> = { 15: 'Up to 15 fps', 30: 'Up to 30 fps', 60: 'Up to 60 fps' };
export const POSITION_LABELS: Record<HoverTabSide, string> = {
	top: 'Along top border',
	right: 'Along right border',
	bottom: 'Along bottom border',
	left: 'Along left border'
};
export const CONTROL_MODE_LABELS: Record<ShareControlMode, string> = {
	cursorPreserving: 'Cursor-preserving (default)',
	fullControl: 'Full control'
};

export type MenuItemKind =
	| 'section-label'
	| 'separator'
	| 'priority'
	| 'fps'
	| 'position'
	| 'control-mode'
	| 'share-audio'
	| 'remote-control-allowed'
	| 'debug'
	| 'cursor-in-video'
	| 'annotation'
	| 'ai-chat';

export interface ShareMenuItem {
	kind: MenuItemKind;
	id?: string;
	text?: string;
	value?: string | number;
	checked?: boolean;
	enabled?: boolean;
}

export interface CaptureOptions {
	selectedFps: number;
	choices: { fps: number; enabled: boolean }[];
	cursorInVideo: boolean;
}

export interface ShareMenuHandlers {
	onPriority: (priority: SharePriority) => void;
	onPosition?: (side: HoverTabSide) => void;
	onControlMode: (mode: ShareControlMode) => void;
	onDraw: (active: boolean) => void;
	onAiChat: () => void;
	onRemoteControlAllowed?: (allowed: boolean) => void;
	onShareAudio?: (enabled: boolean) => void;
	onFps?: (fps: number) => void;
	onCursorInVideo?: (enabled: boolean) => void;
	onDebug: () => void;
}

export function shareOptionsMenuItems(
	priority: SharePriority,
	shared = false,
	drawActive = false,
	controlMode: ShareControlMode = 'cursorPreserving',
	showRemoteControl = true,
	aiChatEnabled = false,
	aiChatActive = false,
	displayLike = false,
	showPosition = false,
	remoteControlAllowed = true,
	position: HoverTabSide = 'right',
	shareAudioEnabled = false,
	shareAudioAvailable = false,
	captureOptions?: CaptureOptions
): ShareMenuItem[] {
	const items: ShareMenuItem[] = [];
	if (captureOptions) {
		items.push({ kind: 'section-label', text: 'Share frame rate' });
		for (const fps of [15, 30, 60]) {
			const choice = captureOptions.choices.find((c) => c.fps === fps);
			items.push({
				kind: 'fps',
				id: `share-fps-${fps}`,
				text: FPS_LABELS[fps],
				value: fps,
				checked: captureOptions.selectedFps === fps,
				enabled: !shared && choice !== undefined && choice.enabled
			});
		}
	} else {
		items.push({ kind: 'section-label', text: 'Screen sharing priority' });
		for (const value of Object.keys(PRIORITY_LABELS) as SharePriority[])
			items.push({ kind: 'priority', id: `share-priority-${value}`, text: PRIORITY_LABELS[value], value, checked: value === priority });
	}
	if (showPosition) {
		items.push({ kind: 'separator' }, { kind: 'section-label', text: 'Hover tab position' });
		for (const side of Object.keys(POSITION_LABELS) as HoverTabSide[])
			items.push({ kind: 'position', id: `hover-tab-position-${side}`, text: POSITION_LABELS[side], value: side, checked: side === position });
	}
	if (showRemoteControl) {
		items.push({ kind: 'separator' }, { kind: 'section-label', text: 'Remote control' });
		const modes: ShareControlMode[] = displayLike ? ['fullControl'] : ['cursorPreserving', 'fullControl'];
		for (const mode of modes)
			items.push({ kind: 'control-mode', id: `control-mode-${mode}`, text: CONTROL_MODE_LABELS[mode], value: mode, checked: mode === controlMode, enabled: shared });
	}
	items.push(
		{ kind: 'separator' },
		{
			kind: 'share-audio',
			id: 'share-audio',
			text: displayLike ? 'Share system audio' : 'Share app audio',
			checked: shareAudioEnabled,
			enabled: shared && (shareAudioAvailable || shareAudioEnabled)
		},
		{ kind: 'remote-control-allowed', id: 'share-remote-control-allowed', text: 'Allow remote control', checked: remoteControlAllowed, enabled: shared },
		{ kind: 'separator' },
		{ kind: 'debug', id: 'open-network-cockpit', text: 'Debug' }
	);
	if (captureOptions) items.push({ kind: 'cursor-in-video', id: 'share-cursor-in-video', text: 'Show system cursor', checked: captureOptions.cursorInVideo, enabled: !shared });
	items.push({
		kind: 'annotation',
		id: 'draw-on-shared-window',
		text: drawActive ? 'Stop drawing on this window' : 'Draw on this shared window',
		checked: drawActive,
		enabled: shared
	});
	if (aiChatEnabled && shared)
		items.push({
			kind: 'ai-chat',
			id: 'ai-chat-start',
			text: aiChatActive ? '✦ Stop AI chat on this window' : '✦ Start AI chat on this window',
			checked: aiChatActive,
			enabled: true
		});
	return items;
}

/** What choosing the item does, or null when it does nothing. */
export function itemAction(item: ShareMenuItem, h: ShareMenuHandlers): (() => void) | null {
	const enabled = item.enabled !== false;
	switch (item.kind) {
		case 'priority':
			return () => h.onPriority(item.value as SharePriority);
		case 'position':
			return h.onPosition ? () => h.onPosition?.(item.value as HoverTabSide) : null;
		case 'control-mode':
			return enabled ? () => h.onControlMode(item.value as ShareControlMode) : null;
		case 'annotation':
			return enabled ? () => h.onDraw(!item.checked) : null;
		case 'ai-chat':
			return enabled ? () => h.onAiChat() : null;
		case 'remote-control-allowed':
			return enabled && h.onRemoteControlAllowed ? () => h.onRemoteControlAllowed?.(!item.checked) : null;
		case 'share-audio':
			return enabled && h.onShareAudio ? () => h.onShareAudio?.(!item.checked) : null;
		case 'cursor-in-video':
			return enabled && h.onCursorInVideo ? () => h.onCursorInVideo?.(!item.checked) : null;
		case 'fps':
			return enabled && h.onFps ? () => h.onFps?.(item.value as number) : null;
		case 'debug':
			return () => h.onDebug();
		default:
			return null;
	}
}

type MenuService = (operation: string, args: Record<string, unknown>) => Promise<unknown>;
const nativeMenu: MenuService = (operation, args) => invokeShell(operation === 'close' ? 'resources' : 'menu', operation, args);

/**
 * Shows the items as a native menu, at the anchor (logical pixels in the
 * page's window) or at the pointer, and runs the chosen item's action. The
 * menu and its items are released whatever happens.
 */
export async function showShareOptionsMenu(
	items: ShareMenuItem[],
	handlers: ShareMenuHandlers,
	anchor?: { position: { x: number; y: number } },
	menus: MenuService = nativeMenu
): Promise<void> {
	const made: number[] = [];
	const actions = new Map<string, () => void>();
	const make = async (kind: string, options: Record<string, unknown>) => {
		const { rid } = (await menus('new', { kind, options })) as { rid: number };
		made.push(rid);
		return rid;
	};
	try {
		const rids = await Promise.all(
			items.map((item) => {
				const action = itemAction(item, handlers);
				if (item.id && action) actions.set(item.id, action);
				switch (item.kind) {
					case 'section-label':
						return make('MenuItem', { text: item.text, enabled: false });
					case 'separator':
						return make('Predefined', { item: 'Separator' });
					case 'debug':
						return make('MenuItem', { id: item.id, text: item.text });
					default:
						return make('Check', { id: item.id, text: item.text, checked: item.checked === true, ...(item.enabled === undefined ? {} : { enabled: item.enabled }) });
				}
			})
		);
		const menu = await make('Menu', { items: rids });
		const chosen = await menus('popup', anchor ? { rid: menu, at: anchor.position } : { rid: menu });
		if (typeof chosen === 'string') actions.get(chosen)?.();
	} finally {
		for (const rid of made.reverse()) await menus('close', { rid }).catch(() => undefined);
	}
}
