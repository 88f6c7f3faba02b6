// The region window page's own rules: where the hollow frame lets clicks
// through, and frame syncs coalesced to one in flight and one following.

export const EDGE_BAND_PX = 12;

/**
 * Whether the window should ignore the cursor at `cursor` (physical screen
 * pixels): exactly when it lies inside the interior, more than the edge band
 * from the left, right and bottom edges and below the title bar.
 */
export function ignoresCursor(
	cursor: { x: number; y: number },
	position: { x: number; y: number },
	size: { width: number; height: number },
	band: number,
	titleBottom: number
): boolean {
	const x = cursor.x - position.x;
	const y = cursor.y - position.y;
	return x > band && x < size.width - band && y > titleBottom && y < size.height - band;
}

/** At most one request in flight and at most one more after it. */
export class Coalescer {
	private running = false;
	private again = false;
	constructor(
		private send: () => Promise<unknown>,
		private later: (f: () => void) => void = (f) => setTimeout(f, 0)
	) {}
	request(): void {
		if (this.running) {
			this.again = true;
			return;
		}
		this.running = true;
		this.later(() => void this.run());
	}
	private async run(): Promise<void> {
		try {
			await this.send();
		} catch {
			// The next move or resize asks again.
		} finally {
			this.running = false;
			if (this.again) {
				this.again = false;
				this.request();
			}
		}
	}
}

/** The number after the last "#" of a region window's title. */
export function titleNumber(title: string): number | null {
	const at = title.lastIndexOf('#');
	if (at < 0) return null;
	const n = Number(title.slice(at + 1).trim());
	return Number.isInteger(n) && n >= 0 ? n : null;
}

/** The edge band at a scale factor, in physical pixels. */
export function edgeBand(scale: number): number {
	return EDGE_BAND_PX * (Number.isFinite(scale) && scale > 0 ? scale : 1);
}

/**
 * Whether a region event is this window's: by its `selectorLabel`, or, for a
 * warning without one, by the `windowId` that ends the window's title.
 */
export function regionEventIsMine(payload: { selectorLabel?: unknown; windowId?: unknown } | null | undefined, label: string, title: string): boolean {
	if (!payload || !label) return false;
	if (typeof payload.selectorLabel === 'string' && payload.selectorLabel !== '') return payload.selectorLabel === label;
	return typeof payload.windowId === 'number' && payload.windowId === titleNumber(title);
}
