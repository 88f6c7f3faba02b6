// Platform detection from the user-agent text: "windows", "macos" or
// "other". Linux reads as "other" (the document's data-platform says what
// the machine is), but this build's Linux desktop stands where Windows
// stands: wherever a page branches "on Windows", Linux takes that branch
// (native menus through the shell, X11 tooltips, Ctrl as the primary
// modifier, square window corners), and only macOS takes the macOS one.

export type Platform = 'windows' | 'macos' | 'other';

function userAgent(): string {
	return typeof navigator === 'undefined' ? '' : navigator.userAgent;
}

export function detectPlatform(ua: string = userAgent()): Platform {
	if (/windows/i.test(ua)) return 'windows';
	if (/macintosh|mac os x|mac_powerpc/i.test(ua) && !/ipad|iphone|mobile/i.test(ua)) return 'macos';
	return 'other';
}

export const isWindows = (ua?: string) => detectPlatform(ua) === 'windows';
export const isMac = (ua?: string) => detectPlatform(ua) === 'macos';

/** A Linux desktop (X11), not Android or ChromeOS. */
export function isLinuxDesktop(ua: string = userAgent()): boolean {
	return /linux|x11/i.test(ua) && !/android|cros/i.test(ua) && detectPlatform(ua) === 'other';
}

/**
 * Whether the pages take their "on Windows" branches: on Windows, and on the
 * Linux desktop this build runs on.
 */
export const takesWindowsBranch = (ua?: string) => isWindows(ua) || isLinuxDesktop(ua);

/** Ctrl is the primary modifier everywhere but macOS. */
export const primaryModifierIsMeta = (ua?: string) => isMac(ua);

/** Square shell corners everywhere but macOS (the style sheet keys on data-square-corners). */
export const squareCorners = (ua?: string) => !isMac(ua);
