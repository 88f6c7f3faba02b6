// The share border's outline: its query, and the closed path along the middle
// of the stroke that the reveal draws once around the shared window.

export interface ShareBorderQuery {
	color: string;
	borderTop: string;
	width: string;
	height: string;
	widthPx: number | null;
	heightPx: number | null;
	animate: boolean;
}

/** A pixel count in 0..10000, else null (the default applies). */
export function pixelParam(text: string | null): number | null {
	if (text === null || text.trim() === '') return null;
	const n = Number(text);
	return Number.isFinite(n) && n >= 0 && n <= 10000 ? n : null;
}

export function parseShareBorderQuery(search: string): ShareBorderQuery {
	const q = new URLSearchParams(search);
	const top = pixelParam(q.get('borderTop'));
	const w = pixelParam(q.get('windowWidth'));
	const h = pixelParam(q.get('windowHeight'));
	const color = q.get('color');
	return {
		color: color !== null && color.trim() !== '' ? color : '#f06cc9',
		borderTop: top === null ? '0px' : `${top}px`,
		width: w === null ? '100vw' : `${w}px`,
		height: h === null ? '100vh' : `${h}px`,
		widthPx: w,
		heightPx: h,
		animate: q.get('animate') === '1'
	};
}

/**
 * The outline for a W x H box (each at least 1), stroke s (at least 0) and
 * corner radius R: inset by s / 2, corners of radius max(0, R - s / 2),
 * starting on the top edge just right of the top-left corner and running
 * clockwise.
 */
export function outlinePath(width: number, height: number, stroke: number, radius: number): string {
	const w = Math.max(1, width);
	const h = Math.max(1, height);
	const s = Math.max(0, stroke);
	const i = s / 2;
	const r = Math.max(0, radius - s / 2);
	const l = i,
		t = i,
		rt = w - i,
		b = h - i;
	const n = (v: number) => String(Math.round(v * 1000) / 1000);
	return [
		`M ${n(l + r)} ${n(t)}`,
		`L ${n(rt - r)} ${n(t)}`,
		`A ${n(r)} ${n(r)} 0 0 1 ${n(rt)} ${n(t + r)}`,
		`L ${n(rt)} ${n(b - r)}`,
		`A ${n(r)} ${n(r)} 0 0 1 ${n(rt - r)} ${n(b)}`,
		`L ${n(l + r)} ${n(b)}`,
		`A ${n(r)} ${n(r)} 0 0 1 ${n(l)} ${n(b - r)}`,
		`L ${n(l)} ${n(t + r)}`,
		`A ${n(r)} ${n(r)} 0 0 1 ${n(l + r)} ${n(t)}`,
		'Z'
	].join(' ');
}

/** A style variable read as a number of pixels (or seconds), else the fallback. */
export function numericStyle(text: string | null | undefined, fallback: number): number {
	const n = parseFloat(text ?? '');
	return Number.isFinite(n) && n >= 0 ? n : fallback;
}
