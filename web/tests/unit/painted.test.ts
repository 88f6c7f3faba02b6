import { describe, expect, it } from 'vitest';
import { paintedReporter } from '../../src/lib/compositor/painted';

// A shell whose answers the test releases one at a time.
function fakeShell() {
	const calls: { value: boolean; settle: (ok: boolean) => void }[] = [];
	const send = (value: boolean) => new Promise<void>((resolve, reject) => calls.push({ value, settle: (ok) => (ok ? resolve() : reject(new Error('refused'))) }));
	return { calls, send };
}
const turn = () => new Promise((r) => setTimeout(r, 0));

describe('paintedReporter', () => {
	it('sends only changes, one call at a time, and ends on the latest wish', async () => {
		const shell = fakeShell();
		const report = paintedReporter(shell.send);
		report(false);
		report(false);
		expect(shell.calls.map((c) => c.value)).toEqual([false]);
		// Wishes while the call runs: only the last one goes, after it.
		report(true);
		report(false);
		report(true);
		expect(shell.calls).toHaveLength(1);
		shell.calls[0].settle(true);
		await turn();
		expect(shell.calls.map((c) => c.value)).toEqual([false, true]);
		shell.calls[1].settle(true);
		await turn();
		report(true);
		expect(shell.calls).toHaveLength(2);
		// Off and on again: the off goes at once, the on after it.
		report(false);
		report(true);
		shell.calls[2].settle(true);
		await turn();
		expect(shell.calls.map((c) => c.value)).toEqual([false, true, false, true]);
	});

	it('sends again after a refused call', async () => {
		const shell = fakeShell();
		const report = paintedReporter(shell.send);
		report(false);
		shell.calls[0].settle(false);
		await turn();
		expect(shell.calls).toHaveLength(1);
		report(false);
		expect(shell.calls.map((c) => c.value)).toEqual([false, false]);
		shell.calls[1].settle(true);
		await turn();
		report(false);
		expect(shell.calls).toHaveLength(2);
	});
});
