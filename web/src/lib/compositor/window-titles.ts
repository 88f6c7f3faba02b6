// Display titles of shared windows: the app suffix is stripped, and the
// application's own capture windows get neutral names.

const INTERNAL_SHARE = /^tavix-window(?:-\d+|-capture)?$/i;
const INTERNAL_CAMERA = /^tavix-camera(?:-.+)?$/i;
// White space, a dash (em, en or hyphen), then white space or the end.
const SEPARATOR = /\s([—–-])(?=\s|$)/g;

const isInternal = (text: string) => INTERNAL_SHARE.test(text) || INTERNAL_CAMERA.test(text);

export interface Split {
	head: string;
	separator: string;
	suffix: string;
}

export function splitAtLastSeparator(text: string): Split | null {
	let last: RegExpExecArray | null = null;
	SEPARATOR.lastIndex = 0;
	for (let m = SEPARATOR.exec(text); m !== null; m = SEPARATOR.exec(text)) last = m;
	if (!last) return null;
	const head = text.slice(0, last.index).trim();
	if (head === '') return null;
	return { head, separator: last[1], suffix: text.slice(last.index + last[0].length).trim() };
}

export function stripAppSuffix(title: string): string {
	const text = title.trim();
	const first = splitAtLastSeparator(text);
	if (!first) return text;
	if (first.separator !== '—' || first.suffix === '') return first.head;
	const second = splitAtLastSeparator(first.head);
	if (!second || second.separator === '—' || second.suffix === '') return first.head;
	const a = first.suffix.toLowerCase();
	const b = second.suffix.toLowerCase();
	if (a === b || a.endsWith(` ${b}`) || b.endsWith(` ${a}`)) return second.head;
	return first.head;
}

function pieces(text: string): string[] {
	return text.split(/\s[—–-](?=\s|$)/).map((p) => p.trim());
}

export function displayWindowTitle(title: string | null | undefined): string {
	const text = (title ?? '').trim();
	if (text === '' || INTERNAL_SHARE.test(text)) return 'Shared window';
	if (INTERNAL_CAMERA.test(text)) return 'Camera';
	const stripped = stripAppSuffix(text);
	if (isInternal(stripped)) {
		const all = pieces(text);
		for (let i = all.length - 1; i >= 0; i--) {
			if (all[i] !== '' && !isInternal(all[i])) return all[i];
		}
		return INTERNAL_CAMERA.test(stripped) ? 'Camera' : 'Shared window';
	}
	return stripped;
}

export function headerWindowTitle(title: string | null | undefined): string {
	const text = (title ?? '').trim();
	const display = displayWindowTitle(text);
	return display === stripAppSuffix(text) ? text : display;
}

export function participantDisplayName(name: string | null | undefined): string {
	const trimmed = (name ?? '').trim();
	return trimmed === '' ? 'Someone' : trimmed;
}

export const shareLabel = (title: string | null | undefined, name: string | null | undefined) => `${displayWindowTitle(title)} by ${participantDisplayName(name)}`;

export const headerShareLabel = (title: string | null | undefined, name: string | null | undefined) => `${headerWindowTitle(title)} by ${participantDisplayName(name)}`;
