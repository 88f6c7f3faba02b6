// The main window's home shape: restored from the stored main geometry when
// it comes back from another shape, kept on screen, and saved as the user
// moves or resizes it. Inside the shell only.
import { HOME_MINIMUM, HOME_SIZE, readWindowGeometry, readWindowSize, resizeGate, saveWindowGeometry, type ResizeGate, type Size } from '$lib/geometry/geometry';
import { currentGeometry, ignoreFailure, keepWindowOnScreen, placeOnScreen, type WindowOps } from '$lib/geometry/window';
import { prefersReducedMotion } from '$lib/styles/motion';
import { CommandNames, invokeUnprovided, type Unlisten } from '$lib/bridge';
import { localStore, type StorageLike } from '$lib/shell/storage';

const DEBOUNCE_MS = 150;
const sameSize = (a: Size, b: Size) => Math.round(a.width) === Math.round(b.width) && Math.round(a.height) === Math.round(b.height);

/** Asks the core to animate the change; where it cannot, sets the size directly. */
async function resizeTo(win: WindowOps, size: Size): Promise<void> {
	if (!prefersReducedMotion()) {
		try {
			await invokeUnprovided(CommandNames.animateMainWindowResize, { width: size.width, height: size.height });
			return;
		} catch {
			/* not offered on this platform */
		}
	}
	await win.setSize(size);
}

async function saveNow(win: WindowOps, storage: StorageLike | null): Promise<void> {
	saveWindowGeometry('main', await currentGeometry(win), storage);
}

/**
 * Sets the home shape up and keeps the stored geometry current; the returned
 * function stops it and saves once more if the window still has the home size.
 */
export async function setUpHomeWindow(win: WindowOps, gate: ResizeGate = resizeGate, storage: StorageLike | null = localStore()): Promise<() => Promise<void>> {
	await gate
		.run(async () => {
			await ignoreFailure(win.setMinSize(HOME_MINIMUM));
			const current = await win.innerSize();
			if (!sameSize(current, HOME_SIZE)) {
				const target = readWindowSize('main', storage) ?? HOME_SIZE;
				if (!sameSize(current, target)) await resizeTo(win, target);
				const stored = readWindowGeometry('main', storage);
				if (stored) await placeOnScreen(win, stored, target);
			}
			await keepWindowOnScreen(win);
		})
		.catch(() => undefined);
	await ignoreFailure(saveNow(win, storage));

	const timers = new Map<string, ReturnType<typeof setTimeout>>();
	const later = (name: string, run: () => Promise<void>) => {
		if (gate.active) return;
		clearTimeout(timers.get(name));
		timers.set(
			name,
			setTimeout(() => void run().catch(() => undefined), DEBOUNCE_MS)
		);
	};
	const unlisteners: Unlisten[] = [];
	const keep = (p: Promise<Unlisten>) => p.then((u) => unlisteners.push(u)).catch(() => undefined);
	await Promise.all([
		keep(win.onResized(() => later('resized', () => saveNow(win, storage)))),
		keep(win.onMoved(() => later('moved', () => saveNow(win, storage)))),
		keep(
			win.onScaleChanged(() =>
				later('scale', async () => {
					await keepWindowOnScreen(win);
					await saveNow(win, storage);
				})
			)
		)
	]);

	return async () => {
		for (const t of timers.values()) clearTimeout(t);
		for (const u of unlisteners.splice(0)) u();
		try {
			const size = await win.innerSize();
			if (sameSize(size, readWindowSize('main', storage) ?? HOME_SIZE)) await saveNow(win, storage);
		} catch {
			/* the window is gone */
		}
	};
}
