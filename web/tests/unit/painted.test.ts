import { describe, expect, it } from 'vitest';
import { paintedReporter, type PaintedReport, type PaintWatch } from '../../src/lib/compositor/painted';

// A shell whose answers the test releases one at a time.
function fakeShell() {
	const calls: (PaintedReport & { settle: (ok: boolean) => void })[] = [];
	const send = (report: PaintedReport) => new Promise<void>((resolve, reject) => calls.push({ ...report, settle: (ok) => (ok ? resolve() : reject(new Error('refused'))) }));
	return { calls, send, values: () => calls.map((c) => c.painted) };
}

// A page whose frames the test paints, at a size it sets.
function fakePage(width = 800, height = 600) {
	let waiting: (() => void)[] = [];
	let resized: () => void = () => undefined;
	const size = { width, height };
	const watch: PaintWatch = {
		afterPaint: (done) => waiting.push(done),
		size: () => ({ ...size }),
		onResize: (changed) => (resized = changed)
	};
	return {
		watch,
		paint() {
			const due = waiting;
			waiting = [];
			for (const done of due) done();
		},
		resize(w: number, h: number) {
			size.width = w;
			size.height = h;
			resized();
		}
	};
}
const turn = () => new Promise((r) => setTimeout(r, 0));

describe('paintedReporter', () => {
	it('reports once the page has painted, only changes, one call at a time, ending on the latest wish', async () => {
		const shell = fakeShell();
		const page = fakePage();
		const report = paintedReporter(shell.send, page.watch);
		report(false);
		expect(shell.calls).toHaveLength(0);
		page.paint();
		report(false);
		page.paint();
		expect(shell.calls.map(({ painted, width, height }) => ({ painted, width, height }))).toEqual([{ painted: false, width: 800, height: 600 }]);
		// Wishes while the call runs: only the last one goes, after it.
		report(true);
		page.paint();
		report(false);
		page.paint();
		report(true);
		page.paint();
		expect(shell.calls).toHaveLength(1);
		shell.calls[0].settle(true);
		await turn();
		expect(shell.values()).toEqual([false, true]);
		shell.calls[1].settle(true);
		await turn();
		report(true);
		page.paint();
		expect(shell.calls).toHaveLength(2);
		// Off and on again: the off goes at once, the on after it.
		report(false);
		page.paint();
		report(true);
		page.paint();
		shell.calls[2].settle(true);
		await turn();
		expect(shell.values()).toEqual([false, true, false, true]);
	});

	it('waits for the paint of a change made while it waited, and tells each new size once painted', async () => {
		const shell = fakeShell();
		const page = fakePage();
		const report = paintedReporter(shell.send, page.watch);
		report(false);
		report(true);
		page.paint();
		// The frame painted was asked for before the change: one more.
		expect(shell.calls).toHaveLength(0);
		page.paint();
		expect(shell.values()).toEqual([true]);
		shell.calls[0].settle(true);
		await turn();
		page.resize(600, 450);
		expect(shell.calls).toHaveLength(1);
		page.paint();
		expect(shell.calls.map((c) => [c.width, c.height])).toEqual([
			[800, 600],
			[600, 450]
		]);
	});

	it('sends again after a refused call', async () => {
		const shell = fakeShell();
		const page = fakePage();
		const report = paintedReporter(shell.send, page.watch);
		report(false);
		page.paint();
		shell.calls[0].settle(false);
		await turn();
		expect(shell.calls).toHaveLength(1);
		report(false);
		page.paint();
		expect(shell.values()).toEqual([false, false]);
		shell.calls[1].settle(true);
		await turn();
		report(false);
		page.paint();
		expect(shell.calls).toHaveLength(2);
	});
});
