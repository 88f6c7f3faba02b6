// The page's own context menu: which items a right click offers, and the edit
// operations behind them with their fallbacks when the document refuses the
// command (a web view may refuse cut and paste without a user gesture).
import { hasBridge, shell } from '../bridge';

export type EditAction = 'cut' | 'copy' | 'paste' | 'selectAll';

export interface MenuItem {
	action: EditAction;
	label: string;
	shortcut: string;
	enabled: boolean;
}

export type TextField = HTMLInputElement | HTMLTextAreaElement;

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number', '']);

export function textFieldOf(target: EventTarget | null): TextField | null {
	let node = target instanceof Node ? target : null;
	while (node && !(node instanceof Element)) node = node.parentNode;
	const element = (node as Element | null)?.closest?.('input, textarea') ?? null;
	if (element instanceof HTMLTextAreaElement) return element;
	if (element instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(element.type)) return element;
	return null;
}

export function shortcutFor(letter: string, mac: boolean): string {
	return mac ? `⌘${letter}` : `Ctrl+${letter}`;
}

function fieldSelection(field: TextField): { start: number; end: number } {
	try {
		return { start: field.selectionStart ?? 0, end: field.selectionEnd ?? 0 };
	} catch {
		// Number fields have no selection API.
		return { start: 0, end: 0 };
	}
}

export function menuItems(field: TextField | null, pageSelection: string, mac: boolean): MenuItem[] {
	if (field) {
		const { start, end } = fieldSelection(field);
		const selected = end > start;
		return [
			{ action: 'cut', label: 'Cut', shortcut: shortcutFor('X', mac), enabled: selected },
			{ action: 'copy', label: 'Copy', shortcut: shortcutFor('C', mac), enabled: selected },
			{ action: 'paste', label: 'Paste', shortcut: shortcutFor('V', mac), enabled: true },
			{ action: 'selectAll', label: 'Select all', shortcut: shortcutFor('A', mac), enabled: true }
		];
	}
	if (pageSelection.trim() !== '') return [{ action: 'copy', label: 'Copy', shortcut: shortcutFor('C', mac), enabled: true }];
	return [];
}

/** Moves a menu left and up as needed to keep `margin` inside the window. */
export function placeMenu(x: number, y: number, width: number, height: number, viewportWidth: number, viewportHeight: number, margin = 8): { x: number; y: number } {
	return {
		x: Math.max(margin, Math.min(x, viewportWidth - margin - width)),
		y: Math.max(margin, Math.min(y, viewportHeight - margin - height))
	};
}

export interface FieldMemory {
	field: TextField;
	start: number;
	end: number;
}

export function rememberField(field: TextField | null): FieldMemory | null {
	if (!field) return null;
	return { field, ...fieldSelection(field) };
}

function restore(memory: FieldMemory | null): void {
	if (!memory) return;
	memory.field.focus();
	try {
		memory.field.setSelectionRange(memory.start, memory.end);
	} catch {
		/* no selection API on this input type */
	}
}

function execCommand(name: string): boolean {
	try {
		return document.execCommand(name);
	} catch {
		return false;
	}
}

function replaceSelection(memory: FieldMemory, insert: string): void {
	const { field, start, end } = memory;
	field.value = field.value.slice(0, start) + insert + field.value.slice(end);
	const caret = start + insert.length;
	try {
		field.setSelectionRange(caret, caret);
	} catch {
		/* no selection API */
	}
	field.dispatchEvent(new Event('input', { bubbles: true }));
}

export interface Clipboard {
	writeText(text: string): Promise<void>;
	readText(): Promise<string>;
}

const systemClipboard = (): Clipboard | null => (typeof navigator !== 'undefined' && navigator.clipboard ? navigator.clipboard : null);

/**
 * The clipboard for the fallbacks: inside the shell, text is written through
 * its clipboard service (the web engine may refuse an unprompted write);
 * reading stays with the engine, which the shell does not offer pages.
 */
export function pageClipboard(inShell = hasBridge()): Clipboard | null {
	const system = systemClipboard();
	if (!inShell) return system;
	return {
		writeText: (text) => shell.writeClipboardText(text),
		readText: () => (system ? system.readText() : Promise.reject(new Error('clipboard reading unavailable')))
	};
}

export async function runEditAction(action: EditAction, memory: FieldMemory | null, clipboard = pageClipboard()): Promise<void> {
	switch (action) {
		case 'copy':
			restore(memory);
			execCommand('copy');
			return;
		case 'cut': {
			restore(memory);
			if (execCommand('cut') || !memory) return;
			const selected = memory.field.value.slice(memory.start, memory.end);
			await clipboard?.writeText(selected).catch(() => undefined);
			replaceSelection(memory, '');
			return;
		}
		case 'paste': {
			restore(memory);
			if (execCommand('paste') || !memory) return;
			let pasted: string;
			try {
				pasted = (await clipboard?.readText()) ?? '';
			} catch {
				return;
			}
			replaceSelection(memory, pasted);
			return;
		}
		case 'selectAll':
			if (!memory) return;
			memory.field.focus();
			memory.field.select();
			return;
	}
}
