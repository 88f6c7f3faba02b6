// The control page's statistics rows when the compositor or the network has
// nothing yet, and the poller dropping answers that come after the panel closed.
import { describe, expect, it } from 'vitest';
import { DebugPoller, debugRows } from '../../src/lib/remote-window/debug-stats';

describe('control debug stats', () => {
	it('shows placeholders for a window without statistics and a track not yet received', () => {
		const rows = Object.fromEntries(debugRows(9, 'bo', null, { tracks: 'broken' }, 1000).map((r) => [r.label, r.value]));
		expect(rows).toEqual({
			'Shared by': 'bo',
			Source: 'Shared window',
			'Window ID': '9',
			Track: 'track pending',
			'FPS received': 'n/a',
			Resolution: 'n/a',
			'Source pixels': 'n/a',
			'Display request': 'n/a',
			Decoder: 'n/a',
			'Bitrate recv': 'n/a',
			'Packet loss': 'n/a cumulative',
			Frames: 'n/a pushed / n/a decoded / n/a dropped',
			'Frames enqueued': 'n/a',
			'Jitter buffer': 'n/a',
			'G2G latency': 'n/a',
			'Last frame': 'n/a',
			'Last enqueued': 'n/a',
			Stream: 'unknown'
		});
	});

	it('polls at once and on every tick, and drops an answer that arrives after it stopped', async () => {
		const answers: ([unknown, unknown] | null)[] = [];
		const pending: ((v: [unknown, unknown]) => void)[] = [];
		let tick: (() => void) | null = null;
		const poller = new DebugPoller({
			fetch: () => new Promise((resolve) => pending.push(resolve)),
			setInterval: (cb) => ((tick = cb), 1),
			clearInterval: () => (tick = null),
			update: (a) => answers.push(a)
		});
		poller.start();
		poller.start();
		expect(pending.length).toBe(1);
		tick!();
		expect(pending.length).toBe(2);
		pending[0]([1, 2]);
		await Promise.resolve();
		await Promise.resolve();
		expect(answers).toEqual([[1, 2]]);
		poller.stop();
		expect(tick).toBeNull();
		pending[1]([3, 4]);
		await new Promise((r) => setTimeout(r, 0));
		expect(answers).toEqual([[1, 2]]);
	});
});
