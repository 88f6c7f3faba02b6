import { installFetchShim } from '$lib/shell/fetch-shim';

// Before any page code runs: the router's version check and the pages' own
// reads of embedded files use fetch().
installFetchShim();

// A test's stand-in for an overlay page whose first paint comes late, as a
// renderer on a loaded machine paints it: with `testPaintHold=<ms>` in its
// address (the shell adds it only when a test asks for it) the page starts
// that much later, showing meanwhile the opaque background a page has before
// its styles make it transparent.
export async function init(): Promise<void> {
	const hold = Number(new URLSearchParams(location.search).get('testPaintHold') ?? '');
	if (!Number.isInteger(hold) || hold <= 0 || hold > 60_000) return;
	const root = document.documentElement;
	root.style.setProperty('background', '#0a0a0b', 'important');
	await new Promise((done) => setTimeout(done, hold));
	root.style.removeProperty('background');
}
