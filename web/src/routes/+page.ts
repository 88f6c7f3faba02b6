// The launch route is served by the fallback shell (index.html), not prerendered.
export const prerender = false;
