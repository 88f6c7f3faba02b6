import type { Handle } from '@sveltejs/kit';
import { routeClass } from '$lib/shell/routes';

// Each window's shell is prerendered with its route class already on the root
// element, so the styles of its class hold from the first frame the engine
// paints, before the layout mounts and sets the class itself. An overlay shown
// while its page still painted the opaque page background keeps that colour in
// the engine even after the page turns transparent, covering what lies
// beneath it. The fallback shell serves many routes and is left unmarked.
export const handle: Handle = ({ event, resolve }) => {
	const marked = event.route.id === null ? null : routeClass(event.url.pathname);
	return resolve(event, {
		transformPageChunk: ({ html }) => (marked === null ? html : html.replace('<html lang="en">', `<html lang="en" data-route-class="${marked}">`))
	});
};
