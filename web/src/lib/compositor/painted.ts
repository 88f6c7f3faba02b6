import { hasBridge, shell } from '$lib/bridge';

/** What a transparent overlay tells the shell once it has painted. */
export interface PaintedReport {
	/** Whether it draws anything at all. */
	painted: boolean;
	/** The size it painted at, in physical pixels. */
	width: number;
	height: number;
}

/** How the reporter learns that the page has painted, and at what size. */
export interface PaintWatch {
	/** Calls `done` once the page has painted as it is now. */
	afterPaint: (done: () => void) => void;
	/** The page's size in physical pixels. */
	size: () => { width: number; height: number };
	/** Calls `changed` at each resize of the page. */
	onResize: (changed: () => void) => void;
}

/**
 * Tells the shell whether this transparent overlay draws anything at all, and
 * that it has painted at its size. One that draws nothing is left out of what
 * the compositing manager composes; it stays where it is and takes input as
 * before. Over a changing video, blending an empty full-size overlay costs a
 * software compositor as much as the video. The shell shows the overlay only
 * once the page has painted at the window's size: before that the window holds
 * what the page painted before it was styled, or nothing of the page's.
 *
 * A report goes once the page has painted what it reports (after a change or
 * a resize, two frames later), and only a change is sent, one call at a time
 * and the latest wish last, so the window ends as the page is. A call that
 * fails leaves what the window was told unknown, and the next report sends
 * again.
 */
export function paintedReporter(send: (report: PaintedReport) => Promise<unknown> = sendToShell, watch: PaintWatch = browserPaintWatch()): (painted: boolean) => void {
	let told: PaintedReport | null = null;
	let wanted: boolean | null = null;
	let measured: { width: number; height: number } | null = null;
	let busy = false;
	// Changes since the page last painted, and whether it is being watched.
	let changes = 0;
	let watching = false;
	const flush = () => {
		if (busy || wanted === null || measured === null) return;
		const next: PaintedReport = { painted: wanted, ...measured };
		if (told !== null && told.painted === next.painted && told.width === next.width && told.height === next.height) return;
		busy = true;
		send(next).then(
			() => {
				told = next;
				busy = false;
				flush();
			},
			() => {
				told = null;
				busy = false;
			}
		);
	};
	// Measures once the page has painted its latest change; a change made
	// meanwhile waits for the paint after it.
	const settle = () => {
		if (watching) return;
		watching = true;
		const seen = changes;
		watch.afterPaint(() => {
			watching = false;
			if (changes !== seen) {
				settle();
				return;
			}
			measured = watch.size();
			flush();
		});
	};
	watch.onResize(() => {
		++changes;
		settle();
	});
	return (painted) => {
		if (painted !== wanted) ++changes;
		wanted = painted;
		settle();
	};
}

function browserPaintWatch(): PaintWatch {
	return {
		// The second frame's callback runs after the first frame was drawn.
		afterPaint: (done) => requestAnimationFrame(() => requestAnimationFrame(() => done())),
		size: () => ({ width: Math.round(window.innerWidth * window.devicePixelRatio), height: Math.round(window.innerHeight * window.devicePixelRatio) }),
		onResize: (changed) => window.addEventListener('resize', changed)
	};
}

function sendToShell(report: PaintedReport): Promise<unknown> {
	return hasBridge() ? shell.window<void>('set_painted', { value: report.painted, width: report.width, height: report.height }) : Promise.resolve();
}
