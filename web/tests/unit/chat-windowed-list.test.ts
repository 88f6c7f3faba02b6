import { describe, expect, it } from 'vitest';
import { anchorOf, anchoredTop, layoutRows, windowOf } from '../../src/lib/chat/windowed-list';

// Rows of 50 px but every tenth, which is 120 px: a view of 300 px.
const height = (i: number) => (i % 10 === 9 ? 120 : 50);
const ids = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `m${from + i}`);

describe('the drawer’s windowed list', () => {
	const layout = layoutRows(500, height);

	it('lays the rows out one after another, with the room of those left out above and below', () => {
		expect(layout.offsets[0]).toBe(0);
		expect(layout.offsets[10]).toBe(9 * 50 + 120);
		expect(layout.offsets[500]).toBe(50 * 570);
		// Every pixel of the list is either drawn or stands in as room.
		for (const top of [0, 1234, 12_000, 28_200, 28_500]) {
			const w = windowOf(layout, top, 300, 300);
			expect(w.before).toBe(layout.offsets[w.start]);
			expect(w.before + (layout.offsets[w.end] - layout.offsets[w.start]) + w.after).toBe(layout.offsets[500]);
		}
	});

	it.each([
		// top of the view, the rows drawn
		['the top', 0, 0, 11],
		['a view down', 300, 0, 17],
		['the middle', 14_250, 245, 261],
		['the end', 28_500 - 300, 489, 500],
		['past the end (a list that shrank under its view)', 40_000, 499, 500],
		['above the top (the list’s own padding)', -4, 0, 11]
	])('at %s it draws the rows within a view’s height of it', (_where, top, start, end) => {
		const w = windowOf(layout, top, 300, 300);
		expect([w.start, w.end]).toEqual([start, end]);
		// What is drawn covers the view and its margins.
		expect(layout.offsets[w.start]).toBeLessThanOrEqual(Math.max(0, top - 300));
		expect(layout.offsets[w.end]).toBeGreaterThanOrEqual(Math.min(layout.offsets[500], top + 600));
	});

	it('draws nothing of an empty list, and the one row of a list of one', () => {
		expect(windowOf(layoutRows(0, height), 0, 300, 300)).toEqual({ start: 0, end: 0, before: 0, after: 0 });
		expect(windowOf(layoutRows(1, height), 0, 300, 300)).toEqual({ start: 0, end: 1, before: 0, after: 0 });
	});

	it('holds the row at the top of the view in place as rows come and go above it and as their heights are measured', () => {
		const before = ids(0, 500);
		const anchor = anchorOf(before, layout, 12_030)!;
		expect(anchor).toEqual({ id: 'm211', offset: 10 });
		// Forty of the oldest dropped, forty newer added, the rows above measured taller.
		const after = ids(40, 540);
		const grown = layoutRows(500, (i) => height(i + 40) + (i < 100 ? 7 : 0));
		const top = anchoredTop(anchor, after, grown)!;
		expect(top - grown.offsets[171]).toBe(anchor.offset);
		expect(anchorOf(after, grown, top)).toEqual(anchor);
		// Once the row itself is dropped the view stays where it is.
		expect(anchoredTop(anchor, ids(300, 800), layout)).toBeNull();
		expect(anchorOf([], layout, 0)).toBeNull();
	});
});
