// The pure parts of the Avatar control.

/** The letter size of an avatar of the given size, in pixels. */
export const avatarLetterSize = (size: number) => Math.max(10, Math.round(size * 0.36));

export type AvatarFallback = { kind: 'silhouette' } | { kind: 'letter'; letter: string };

/** The first whole code point of the trimmed name, upper-cased; "?" for an empty name. */
export function avatarFallback(name: string, hasSource: boolean, emptyPlaceholder?: 'person'): AvatarFallback {
	const trimmed = name.trim();
	if (!hasSource && trimmed === '' && emptyPlaceholder === 'person') return { kind: 'silhouette' };
	if (trimmed === '') return { kind: 'letter', letter: '?' };
	const first = String.fromCodePoint(trimmed.codePointAt(0) as number);
	return { kind: 'letter', letter: first.toLocaleUpperCase() };
}

export function avatarRingColor(resolvedColor?: string | null, identity?: string | null): string | null {
	if (resolvedColor) return resolvedColor;
	if (identity) return `var(--id-${identity})`;
	return null;
}
