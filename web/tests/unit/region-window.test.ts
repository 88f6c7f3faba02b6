import { describe, expect, it } from 'vitest';
import { Coalescer, ignoresCursor, titleNumber } from '../../src/lib/region-window';

describe('region window click-through', () => {
	const pos = { x: 100, y: 50 };
	const size = { width: 640, height: 400 };
	it.each([
		['middle of the interior', 420, 300, true],
		['on the title bar', 420, 80, false],
		['left band', 105, 300, false],
		['right band', 735, 300, false],
		['bottom band', 420, 445, false],
		['just inside the bands', 113, 437, true],
		['outside the window', 10, 10, false]
	])('%s', (_name, x, y, ignores) => {
		expect(ignoresCursor({ x, y }, pos, size, 12, 62)).toBe(ignores);
	});
	it('reads the number of a title', () => {
		expect(titleNumber('Tavix View: Ann #12')).toBe(12);
		expect(titleNumber('Tavix View')).toBeNull();
		expect(titleNumber('Tavix View: #x')).toBeNull();
	});
});

describe('frame sync', () => {
	it('one in flight and one after it, however many requests come', async () => {
		const releases: (() => void)[] = [];
		let sent = 0;
		const queued: (() => void)[] = [];
		const c = new Coalescer(
			() => {
				sent++;
				return new Promise<void>((r) => releases.push(r));
			},
			(f) => queued.push(f)
		);
		for (let i = 0; i < 5; i++) c.request();
		queued.shift()?.();
		expect(sent).toBe(1);
		c.request();
		releases.shift()?.();
		await new Promise((r) => setTimeout(r, 0));
		queued.shift()?.();
		expect(sent).toBe(2);
		releases.shift()?.();
		await new Promise((r) => setTimeout(r, 0));
		expect(queued.length).toBe(0);
		expect(sent).toBe(2);
	});
});
