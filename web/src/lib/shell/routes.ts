// Route path normalisation and route classes, shared by the router hook and
// the root layout.

/** "/x/index.html" -> "/x", "/index.html" -> "/", "/x.html" -> "/x"; anything else unchanged. */
export function normalizeRoutePath(path: string): string {
	if (path.endsWith('/index.html')) {
		const rest = path.slice(0, -'/index.html'.length);
		return rest === '' ? '/' : rest;
	}
	if (path === 'index.html') return '/';
	if (path.endsWith('.html')) return path.slice(0, -'.html'.length);
	return path;
}

const OVERLAY = /^\/(compositor|hover-tab|share-border|menubar-popover|share-notice|control-consent|region-window)([/.]|$)/;

export type RouteClass = 'app-shell' | 'overlay' | 'plain';

export function isLaunchRoute(path: string): boolean {
	const p = normalizeRoutePath(path);
	return p === '/' || p === '/onboarding';
}

export function routeClass(path: string): RouteClass {
	const p = normalizeRoutePath(path);
	if (p === '/' || p === '/onboarding' || p === '/main' || p.startsWith('/meeting') || p === '/settings') return 'app-shell';
	if (OVERLAY.test(p)) return 'overlay';
	return 'plain';
}

/** The 17 HTML shells the build must produce, by asset key. */
export const SHELL_FILES = [
	'/index.html',
	'/main.html',
	'/settings.html',
	'/window-picker.html',
	'/region-window.html',
	'/hover-tab.html',
	'/menubar-popover.html',
	'/network-cockpit.html',
	'/control-consent.html',
	'/ai-chat-panel.html',
	'/relocate.html',
	'/share-border.html',
	'/share-notice.html',
	'/compositor/surface.html',
	'/compositor/control.html',
	'/compositor/pointer.html',
	'/compositor/ai-chat.html'
] as const;
