// What the chat composer makes of its text: a message, a plug-in command, or
// an error the user can act on; which commands to suggest; and the drawer's
// grouping and time labels.

import { isChatCommandName } from '$lib/plugins/manifest';
import { argsMaxChars, hasForbiddenChars, normaliseLineBreaks, outgoingText } from './text';
import type { ChatMessage } from './service';
import { asGiven, drawnName, shownText, type ShownName, type ShownParts } from '$lib/meeting/names';

/** The composer accepts this much, so an overlong paste shows how far over it is. */
export const composerMaxChars = 2200;
/** The remaining count shows once fewer than this many characters remain. */
export const counterThreshold = 200;
export const continueWithinMs = 120000;
export const stickThresholdPx = 24;

export const invalidMessageText = 'Messages are up to 2000 characters of plain text.';
export const argsTooLongText = 'Command text is up to 500 characters.';
export const argsNotPlainText = 'Commands take plain text only.';
export const notACommandText = (name: string) => `/${name} is not a command. To send a message that starts with /, type // first.`;
export const noCommandsText = 'Commands are not available here.';

export type Parsed =
	| { kind: 'empty' }
	| { kind: 'message'; text: string }
	| { kind: 'command'; name: string; args: string }
	| { kind: 'invalid-command'; name: string }
	| { kind: 'invalid'; message: string };

function message(text: string): Parsed {
	const ok = outgoingText(text);
	return ok === null ? { kind: 'invalid', message: invalidMessageText } : { kind: 'message', text: ok };
}

export function parseComposer(raw: string): Parsed {
	const text = normaliseLineBreaks(raw);
	if (text === '') return { kind: 'empty' };
	if (text.startsWith('//')) return message(text.slice(1));
	if (text.startsWith('/') && text.length > 1 && !/\s/.test(text[1])) {
		const match = /^\/(\S+)(?:\s+([\s\S]*))?$/.exec(text)!;
		const name = match[1];
		if (!isChatCommandName(name)) return { kind: 'invalid-command', name };
		const args = (match[2] ?? '').replace(/\t/g, ' ').trim();
		if (args.length > argsMaxChars) return { kind: 'invalid', message: argsTooLongText };
		if (hasForbiddenChars(args)) return { kind: 'invalid', message: argsNotPlainText };
		return { kind: 'command', name, args };
	}
	return message(text);
}

/** The commands to suggest for the text, sorted by name; none unless it is "/" and a name's start. */
export function suggestCommands<T extends { name: string }>(text: string, commands: readonly T[]): T[] {
	const m = /^\/([a-z0-9-]*)$/.exec(text.replace(/^\s+/, ''));
	if (!m) return [];
	return commands.filter((c) => c.name.startsWith(m[1])).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

/** Whether a message goes on from the one before it, without its own avatar and name line. */
export function continuesPrevious(prev: ChatMessage | undefined, m: ChatMessage): boolean {
	if (!prev) return false;
	// A message under another name than the one before it shows its own: a
	// rename must not leave new words under the old name line.
	return (
		prev.sender.identity === m.sender.identity &&
		prev.sender.name === m.sender.name &&
		(prev.relayedBy?.identity ?? null) === (m.relayedBy?.identity ?? null) &&
		prev.relayed === m.relayed &&
		(prev.via?.id ?? null) === (m.via?.id ?? null) &&
		prev.local === m.local &&
		Math.abs(m.t - prev.t) < continueWithinMs
	);
}

// One formatter for each locale and form, made once: a formatter is a
// sizeable native object that lives until the script engine collects it,
// and a list of messages would otherwise make one for every line it draws.
const timeFormats = new Map<string, Intl.DateTimeFormat>();
function timeFormat(locale: string | undefined, sameDay: boolean): Intl.DateTimeFormat {
	const key = `${sameDay ? 'day' : 'date'} ${locale ?? ''}`;
	let format = timeFormats.get(key);
	if (!format) {
		const options: Intl.DateTimeFormatOptions = sameDay ? { hour: 'numeric', minute: '2-digit' } : { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' };
		format = new Intl.DateTimeFormat(locale, options);
		if (timeFormats.size >= 16) timeFormats.clear();
		timeFormats.set(key, format);
	}
	return format;
}

/** The time beside a message: the clock time today, else the date as well. */
export function messageTime(t: number, now: number, locale?: string): string {
	const d = new Date(t);
	const n = new Date(now);
	const sameDay = d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate();
	return timeFormat(locale, sameDay).format(d);
}

export function avatarInitial(m: ChatMessage): string {
	const source = drawnName(m.sender.name) || m.sender.identity;
	const first = [...source][0];
	return first ? first.toUpperCase() : '?';
}

/** The sender's name as shown: told apart where it could pass for someone else's, "Someone" when blank. */
export function senderParts(m: ChatMessage, shown: ShownName = asGiven): ShownParts {
	return shown(m.sender.identity, m.sender.name.trim() || 'Someone');
}

export function senderName(m: ChatMessage, shown: ShownName = asGiven): string {
	return shownText(senderParts(m, shown));
}

/** A piece of a name line: the line's own text, or a participant's name drawn with its tag. */
export type NameLinePiece = string | ShownParts;

/** The drawer's name line: the sender, and for a relayed entry who relayed it. */
export function nameLineParts(m: ChatMessage, shown: ShownName = asGiven): NameLinePiece[] {
	if (m.local && m.via) return [`${m.via.name} (plugin)`];
	if (m.self) return ['You'];
	const name = senderParts(m, shown);
	// A relayed entry's author is only what the relayer claims: say who that was.
	if (m.relayed && m.relayedBy) return [name, ' (relayed by ', shown(m.relayedBy.identity, m.relayedBy.name.trim() || 'someone'), ')'];
	return [name];
}

export function nameLine(m: ChatMessage, shown: ShownName = asGiven): string {
	return nameLineParts(m, shown)
		.map((p) => (typeof p === 'string' ? p : shownText(p)))
		.join('');
}

export function viaLine(m: ChatMessage): string | null {
	if (!m.via) return null;
	return m.local ? 'Only you can see this' : `via ${m.via.name}`;
}

export function viaTooltip(m: ChatMessage, shown: ShownName = asGiven): string | null {
	if (!m.via) return null;
	if (m.local) return `A private answer from the ${m.via.name} plugin (${m.via.id}). Only you can see it.`;
	const forWhom = m.self ? 'you' : m.sender.name.trim() ? senderName(m, shown) : 'someone';
	return `Posted by the ${m.via.name} plugin (${m.via.id}) for ${forWhom}`;
}

export function nameTooltip(m: ChatMessage, shown: ShownName = asGiven): string {
	return viaTooltip(m) !== null && m.local ? viaTooltip(m)! : m.sender.name.trim() ? senderName(m, shown) : m.sender.identity;
}
