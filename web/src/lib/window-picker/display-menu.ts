// The small native menu of a shared display's gear in the window picker: a
// line saying that displays are shared in full control, and the switch for
// the sharer's drawing on that display. One menu is open at a time; stopping
// the display's share, or closing the picker, closes it.
import type { ProvidedCommand } from '$lib/bridge/names';

type MenuService = (service: string, operation: string, args: Record<string, unknown>) => Promise<unknown>;

export interface DisplayMenuDeps {
	/** The shell's menu and resource services. */
	menus: MenuService;
	call: (command: ProvidedCommand, args: Record<string, unknown>) => Promise<unknown>;
	warn: (...args: unknown[]) => void;
}

export interface DisplayMenuEntry {
	kind: 'item' | 'separator' | 'check';
	id?: string;
	text?: string;
	checked?: boolean;
	enabled?: boolean;
}

export const displayDrawItemId = (windowId: number) => `display-draw-${windowId}`;

export function displayMenuEntries(windowId: number, drawing: boolean): DisplayMenuEntry[] {
	return [
		{ kind: 'item', text: 'Full control enabled', enabled: false },
		{ kind: 'separator' },
		{ kind: 'check', id: displayDrawItemId(windowId), text: drawing ? 'Stop drawing on display' : 'Draw on shared display', checked: drawing }
	];
}

export class DisplayMenu {
	private open: { windowId: number; menu: number } | null = null;
	private generation = 0;

	constructor(private readonly deps: DisplayMenuDeps) {}

	/** The display whose menu is open, or null. */
	get openFor(): number | null {
		return this.open?.windowId ?? null;
	}

	/**
	 * Reads the display's drawing state, then pops the menu up at `at`
	 * (logical pixels in the page's window) and applies the choice. Every
	 * menu resource made is released when the menu closes, whatever happens.
	 */
	async show(windowId: number, at: { x: number; y: number }): Promise<void> {
		const mine = ++this.generation;
		const drawing = await this.deps.call('share_overlay_draw_active', { windowId }).then(
			(v) => v === true,
			() => false
		);
		// A newer opening, or a close, came while the state was read.
		if (mine !== this.generation) return;
		await this.release();
		const made: number[] = [];
		const make = async (kind: string, options: Record<string, unknown>) => {
			const { rid } = (await this.deps.menus('menu', 'new', { kind, options })) as { rid: number };
			made.push(rid);
			return rid;
		};
		try {
			const rids: number[] = [];
			for (const e of displayMenuEntries(windowId, drawing)) {
				if (e.kind === 'separator') rids.push(await make('Predefined', { item: 'Separator' }));
				else if (e.kind === 'check') rids.push(await make('Check', { id: e.id, text: e.text, checked: e.checked === true }));
				else rids.push(await make('MenuItem', { text: e.text, enabled: e.enabled !== false }));
			}
			const menu = await make('Menu', { items: rids });
			if (mine !== this.generation) return;
			this.open = { windowId, menu };
			const chosen = await this.deps.menus('menu', 'popup', { rid: menu, at });
			if (chosen === displayDrawItemId(windowId)) {
				await this.deps.call('share_overlay_set_draw_active', { windowId, active: !drawing }).catch((e) => this.deps.warn(`share_overlay_set_draw_active(${windowId}) failed`, e));
			}
		} catch (e) {
			this.deps.warn('display menu failed', e);
		} finally {
			if (this.open?.menu === made.at(-1)) this.open = null;
			for (const rid of made.reverse()) await this.deps.menus('resources', 'close', { rid }).catch(() => undefined);
		}
	}

	/** Closes the open menu, if any; the shell takes a released menu off the screen. */
	async close(): Promise<void> {
		this.generation += 1;
		await this.release();
	}

	private async release(): Promise<void> {
		const open = this.open;
		this.open = null;
		if (open) await this.deps.menus('resources', 'close', { rid: open.menu }).catch(() => undefined);
	}
}
