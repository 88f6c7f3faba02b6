import type { Reroute } from '@sveltejs/kit';
import { normalizeRoutePath } from '$lib/shell/routes';

// Windows load their shell by file name ("main.html", "compositor/surface.html");
// the router routes by the path without the ending.
export const reroute: Reroute = ({ url }) => normalizeRoutePath(url.pathname);
