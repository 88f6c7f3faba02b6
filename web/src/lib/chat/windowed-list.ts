// The chat drawer draws only the messages in and near its view: a full
// drawer holds 500, and every one drawn costs the page's renderer its nodes,
// styles and layout however far out of sight it is. The rest stand in as
// room of their height above and below what is drawn, so the list scrolls
// as if all were there. A message's height is known once it has been drawn;
// until then an estimate stands for it.

/** Where each row starts, from the top of the first, and where the last ends. */
export interface RowLayout {
	/** `offsets[i]` is the top of row i; `offsets[n]` the end of the last. */
	offsets: Float64Array;
}

/** The rows to draw, [start, end), and the room above and below them, in pixels. */
export interface RowWindow {
	start: number;
	end: number;
	before: number;
	after: number;
}

/** Lays out `count` rows of the heights `height(i)` gives. */
export function layoutRows(count: number, height: (i: number) => number): RowLayout {
	const offsets = new Float64Array(count + 1);
	for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + Math.max(0, height(i));
	return { offsets };
}

// The first row that ends below `y`: rows are in order, so a binary search.
function rowAt(layout: RowLayout, y: number): number {
	const { offsets } = layout;
	const count = offsets.length - 1;
	let lo = 0;
	let hi = count;
	while (lo < hi) {
		const mid = (lo + hi) >> 1;
		if (offsets[mid + 1] <= y) lo = mid + 1;
		else hi = mid;
	}
	return lo;
}

/**
 * The rows that lie within `margin` pixels of the view (`top` and `height`,
 * in the rows' own coordinates), at least one when there are any.
 */
export function windowOf(layout: RowLayout, top: number, height: number, margin: number): RowWindow {
	const { offsets } = layout;
	const count = offsets.length - 1;
	if (count === 0) return { start: 0, end: 0, before: 0, after: 0 };
	const start = Math.min(rowAt(layout, top - margin), count - 1);
	let end = Math.max(start + 1, rowAt(layout, top + height + margin) + 1);
	end = Math.min(end, count);
	return { start, end, before: offsets[start], after: offsets[count] - offsets[end] };
}

/** A row that holds its place on the screen while rows around it change. */
export interface ScrollAnchor {
	id: string;
	/** How far the view's top lies below the row's top, in pixels. */
	offset: number;
}

/** The first row in view, and where the view's top stands on it. */
export function anchorOf(ids: readonly string[], layout: RowLayout, top: number): ScrollAnchor | null {
	if (ids.length === 0) return null;
	const i = Math.min(rowAt(layout, top), ids.length - 1);
	return { id: ids[i], offset: top - layout.offsets[i] };
}

/**
 * Where the view's top goes once rows were added, dropped or measured, so
 * that the anchor stands where it stood; null when the anchor is gone (it
 * was dropped with the oldest): the view then stays where it is.
 */
export function anchoredTop(anchor: ScrollAnchor, ids: readonly string[], layout: RowLayout): number | null {
	const i = ids.indexOf(anchor.id);
	if (i < 0) return null;
	return layout.offsets[i] + anchor.offset;
}
