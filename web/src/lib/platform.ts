// Platform detection from the user-agent text. Linux is "other"; where pages
// branch on the platform, "other" takes the Windows behaviour for Ctrl as the
// primary modifier and for square window corners.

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

/** Ctrl is the primary modifier everywhere but macOS. */
export const primaryModifierIsMeta = (ua?: string) => isMac(ua);

/** Square shell corners everywhere but macOS (the style sheet keys on data-square-corners). */
export const squareCorners = (ua?: string) => !isMac(ua);
