// The settings page's opening loads. Once every load started while the page
// opens has settled, the page leaves the performance mark below, which says
// how long the window took to be complete (the settings benchmark reads it).

export const LOADS_SETTLED_MARK = 'tavix-settings-loads-settled';

let pending = 0;
let marked = false;

function markWhenIdle(): void {
	// A load may start another as it settles (the camera modes after the
	// camera list): look again once that had its turn.
	setTimeout(() => {
		if (pending > 0 || marked) return;
		marked = true;
		try {
			performance.mark(LOADS_SETTLED_MARK);
		} catch {
			// No user timing here; nothing depends on the mark.
		}
	}, 0);
}

/** Counts `load` among the opening loads; gives it back unchanged. */
export function openingLoad<T>(load: Promise<T>): Promise<T> {
	if (marked) return load;
	pending++;
	const done = () => {
		pending--;
		if (pending === 0) markWhenIdle();
	};
	load.then(done, done);
	return load;
}
