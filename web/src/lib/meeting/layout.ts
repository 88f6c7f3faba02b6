// The meeting layout: where the gallery's tiles go. Grid placement picks
// columns and tile sizes for the measured area; spotlight placement sizes one
// large tile and a strip of thumbnails beside or below it; the mode state
// says which of the two the view shows. Everything here is pure: the view
// applies the results as CSS custom properties.

export const TILE_ASPECT = 16 / 9;
/** The narrowest a tile may get, two thirds of its natural width. */
export const TILE_MIN_ASPECT = (16 / 9) * (2 / 3);
export const TILE_ASPECT_RANGE: readonly [number, number] = [TILE_MIN_ASPECT, TILE_ASPECT];

export const DEFAULT_GAP = 18;
export const DEFAULT_SWITCH_THRESHOLD = 0.08;
export const DEFAULT_MIN_TILE_HEIGHT = 96;
const EMPTY_CELL_COST = 0.08;

export type TileAspect = number | readonly [number, number];

export interface GridResult {
	columns: number;
	rows: number;
	cellWidth: number;
	cellHeight: number;
	tileWidth: number;
	tileHeight: number;
	gap: number;
	fill: number;
	overflow: boolean;
	compact: boolean;
	tiny: boolean;
	line: boolean;
}

/** What the view remembers of its last grid. */
export interface PreviousGrid {
	count: number;
	columns: number;
	rows: number;
	line: boolean;
	overflow: boolean;
}

export interface GridOptions {
	previous?: PreviousGrid | null;
	previousWasLine?: boolean;
	previousOverflowed?: boolean;
	tileAspectRange?: TileAspect;
	gap?: number;
	arrangement?: 'auto' | 'column';
	switchThreshold?: number;
	minTileHeight?: number;
}

const positive = (v: number, fallback: number) => (Number.isFinite(v) && v > 0 ? v : fallback);

function cellSize(W: number, H: number, columns: number, rows: number, gap: number): [number, number] {
	return [Math.max(0, (W - gap * (columns - 1)) / columns), Math.max(0, (H - gap * (rows - 1)) / rows)];
}

function aspectFor(w: number, h: number, aspect: TileAspect): number {
	if (typeof aspect === 'number') return aspect;
	const [lo, hi] = aspect;
	if (!(w > 0 && h > 0)) return hi;
	return Math.min(hi, Math.max(lo, w / h));
}

function tileIn(w: number, h: number, aspect: TileAspect): [number, number] {
	const a = aspectFor(w, h, aspect);
	const width = Math.max(0, Math.min(w, h * a));
	return [width, width / a];
}

interface SizeClass {
	compact: boolean;
	tiny: boolean;
	gap: number;
}

function sizeClass(w: number, h: number, gap: number, single = false): SizeClass {
	const compact = single ? w < 250 || h < 170 : w < 170 || h < 105;
	const tiny = single ? w < 190 || h < 130 : w < 132 || h < 82;
	return { compact, tiny, gap: tiny ? Math.min(gap, 8) : compact ? Math.min(gap, 12) : gap };
}

interface Candidate {
	columns: number;
	rows: number;
	cellWidth: number;
	cellHeight: number;
	tileWidth: number;
	tileHeight: number;
	fill: number;
	score: number;
}

function candidate(n: number, columns: number, W: number, H: number, gap: number, aspect: TileAspect): Candidate {
	const rows = Math.ceil(n / columns);
	const [cellWidth, cellHeight] = cellSize(W, H, columns, rows, gap);
	const [tileWidth, tileHeight] = tileIn(cellWidth, cellHeight, aspect);
	const fill = W * H > 0 ? (n * tileWidth * tileHeight) / (W * H) : 0;
	return { columns, rows, cellWidth, cellHeight, tileWidth, tileHeight, fill, score: fill * (1 - EMPTY_CELL_COST * (columns * rows - n)) };
}

const ratioDistance = (c: Candidate, W: number, H: number) => Math.abs(Math.log(c.columns / c.rows / (W / H)));

function result(c: Candidate, cls: SizeClass, extra: { overflow?: boolean; line?: boolean; fill?: number } = {}): GridResult {
	return {
		columns: c.columns,
		rows: c.rows,
		cellWidth: c.cellWidth,
		cellHeight: c.cellHeight,
		tileWidth: c.tileWidth,
		tileHeight: c.tileHeight,
		gap: cls.gap,
		fill: extra.fill ?? c.fill,
		overflow: extra.overflow ?? false,
		compact: cls.compact,
		tiny: cls.tiny,
		line: extra.line ?? false
	};
}

/** One column of n rows, or one row of n columns; overflows (scrolls) below the minimum tile height. */
export function lineGrid(kind: 'column' | 'row', n: number, W: number, H: number, gap: number, aspect: TileAspect, minTileHeight: number): GridResult {
	const columns = kind === 'column' ? 1 : n;
	const rows = kind === 'column' ? n : 1;
	let [cw, ch] = cellSize(W, H, columns, rows, gap);
	let cls = sizeClass(cw, ch, gap);
	if (cls.gap < gap) {
		[cw, ch] = cellSize(W, H, columns, rows, cls.gap);
		cls = sizeClass(cw, ch, cls.gap);
	}
	let [tw, th] = tileIn(cw, ch, aspect);
	let overflow = false;
	if (th < minTileHeight) {
		overflow = true;
		if (kind === 'column') {
			cw = W;
			ch = minTileHeight;
		} else {
			ch = H;
		}
		th = minTileHeight;
		tw = minTileHeight * aspectFor(cw, ch, aspect);
		cls = sizeClass(cw, ch, gap);
	}
	const fill = Math.min(1, W * H > 0 ? (n * tw * th) / (W * H) : 0);
	const c: Candidate = { columns, rows, cellWidth: cw, cellHeight: ch, tileWidth: tw, tileHeight: th, fill, score: fill };
	return result(c, cls, { overflow, line: true, fill });
}

/** Grid placement of n tiles in a W × H area. */
export function gridPlacement(count: number, width: number, height: number, options: GridOptions = {}): GridResult {
	const n = Math.max(0, Math.floor(count));
	const W = positive(width, 720);
	const H = positive(height, 405);
	const aspect = options.tileAspectRange ?? TILE_ASPECT;
	const baseGap = options.gap ?? DEFAULT_GAP;
	const threshold = options.switchThreshold ?? DEFAULT_SWITCH_THRESHOLD;
	const minTileHeight = options.minTileHeight ?? DEFAULT_MIN_TILE_HEIGHT;
	const previous = options.previous && options.previous.count === n ? options.previous : null;
	const wasLine = previous !== null && (options.previousWasLine ?? previous.line);
	const overflowed = previous !== null && (options.previousOverflowed ?? previous.overflow);

	if (n <= 1) {
		const [tw, th] = tileIn(W, H, aspect);
		const cls = sizeClass(W, H, baseGap, true);
		const fill = n === 1 ? (tw * th) / (W * H) : 0;
		return result({ columns: 1, rows: 1, cellWidth: W, cellHeight: H, tileWidth: tw, tileHeight: th, fill, score: fill }, cls);
	}
	if (options.arrangement === 'column') return lineGrid('column', n, W, H, baseGap, aspect, minTileHeight);

	let best = candidate(n, 1, W, H, baseGap, aspect);
	for (let c = 2; c <= n; c++) {
		const next = candidate(n, c, W, H, baseGap, aspect);
		if (next.score > best.score || (next.score === best.score && ratioDistance(next, W, H) < ratioDistance(best, W, H))) best = next;
	}
	if (previous && previous.columns >= 1 && previous.columns <= n && previous.rows === Math.ceil(n / previous.columns) && previous.columns !== best.columns) {
		const kept = candidate(n, previous.columns, W, H, baseGap, aspect);
		if (best.score <= kept.score * (1 + threshold)) best = kept;
	}
	let cls = sizeClass(best.cellWidth, best.cellHeight, baseGap);
	if (cls.gap < baseGap) {
		best = candidate(n, best.columns, W, H, cls.gap, aspect);
		cls = { ...sizeClass(best.cellWidth, best.cellHeight, cls.gap), gap: cls.gap };
	}
	let chosen = result(best, cls);

	const rowArea = W >= 2 * H;
	const columnArea = H >= 2 * W;
	if (rowArea || columnArea) {
		if ((rowArea && chosen.rows === 1) || (columnArea && chosen.columns === 1)) {
			chosen = { ...chosen, line: true };
		} else {
			const line = lineGrid(rowArea ? 'row' : 'column', n, W, H, baseGap, aspect, 0);
			if (line.tileHeight >= chosen.tileHeight * (wasLine ? 0.9 : 1)) chosen = line;
		}
	}
	if (H > W && chosen.tileHeight < (overflowed ? minTileHeight * 1.08 : minTileHeight)) {
		chosen = lineGrid('column', n, W, H, baseGap, aspect, minTileHeight);
	}
	return chosen;
}

/** The half-column the first tile of an incomplete last row starts at, so that the row is centred; null when none. */
export function lastRowStart(count: number, columns: number): number | null {
	if (columns < 1) return null;
	const k = count % columns;
	return k > 0 ? columns - k + 1 : null;
}

// ---- spotlight ------------------------------------------------------------------

export interface HeroSpec {
	aspect: number;
	header: number;
}

export interface SpotlightResult {
	placement: 'side' | 'below';
	heroWidth: number;
	heroHeight: number;
	stripSize: number;
	thumbnailWidth: number;
	thumbnailHeight: number;
	stripColumns: number;
}

const THUMB_ASPECT = 16 / 9;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

function heroFit(w: number, h: number, hero: HeroSpec): { width: number; height: number; area: number } {
	const width = Math.max(0, Math.min(w, (h - hero.header) * hero.aspect));
	return { width, height: width / hero.aspect + hero.header, area: (width * width) / hero.aspect };
}

const halfAreaThumb = (area: number) => Math.sqrt(0.5 * area * THUMB_ASPECT);

function wrappedSideStrip(n: number, W: number, H: number, gap: number, hero: HeroSpec): SpotlightResult | null {
	const whole = heroFit(W, H, hero);
	const stripWidth = W - whole.width - gap - 2;
	const cap = halfAreaThumb(whole.area);
	let best: { width: number; columns: number } | null = null;
	for (let r = 1; r <= n; r++) {
		const c = Math.ceil(n / r);
		const width = Math.min(cap, (stripWidth - gap * (c - 1)) / c, ((H - 2 - gap * (r - 1)) / r) * THUMB_ASPECT);
		if (!best || width > best.width * 1.05) best = { width, columns: c };
	}
	if (!best || best.width < 96) return null;
	const stripSize = best.columns * best.width + gap * (best.columns - 1) + 2;
	const fitted = heroFit(W - stripSize - gap, H, hero);
	return {
		placement: 'side',
		heroWidth: fitted.width,
		heroHeight: fitted.height,
		stripSize,
		thumbnailWidth: best.width,
		thumbnailHeight: (best.width * 9) / 16,
		stripColumns: best.columns
	};
}

/** Spotlight placement of a hero and n thumbnails in a W × H area. */
export function spotlightPlacement(
	count: number,
	width: number,
	height: number,
	gap: number,
	hero: HeroSpec = { aspect: TILE_ASPECT, header: 0 },
	options: { wrapSideStrip?: boolean } = {}
): SpotlightResult {
	const n = Math.max(0, Math.floor(count));
	const W = positive(width, 720);
	const H = positive(height, 405);
	if (n <= 0) {
		const fit = heroFit(W, H, hero);
		return { placement: 'below', heroWidth: fit.width, heroHeight: fit.height, stripSize: 0, thumbnailWidth: 0, thumbnailHeight: 0, stripColumns: 0 };
	}
	const minimum = clamp(W * 0.16, 112, 200);
	const maximum = Math.max(minimum, Math.min(320, W * 0.3));
	let strip = clamp(W - (H - hero.header) * hero.aspect - gap, minimum, maximum);
	let side = heroFit(W - strip - gap, H, hero);
	const half = halfAreaThumb(side.area);
	if (strip > half + 2) {
		strip = Math.max(minimum, half);
		side = heroFit(W - strip - gap, H, hero);
	}
	const below = heroFit(W, H - gap - (minimum * 9) / 16 - 2, hero);

	if (side.area >= 0.8 * below.area) {
		const thumbnailWidth = strip - 2;
		const thumbnailHeight = (thumbnailWidth * 9) / 16;
		if (options.wrapSideStrip && n * thumbnailHeight + (n - 1) * gap + 2 > H + 0.5) {
			const wrapped = wrappedSideStrip(n, W, H, gap, hero);
			if (wrapped) return wrapped;
		}
		return { placement: 'side', heroWidth: side.width, heroHeight: side.height, stripSize: strip, thumbnailWidth, thumbnailHeight, stripColumns: 1 };
	}

	const usableWidth = W - 2;
	const usableHeight = H - gap - below.height - 2;
	const cap = Math.min(280, W * 0.7, halfAreaThumb(below.area));
	let runningMax = -Infinity;
	let columns = 1;
	let thumbnailWidth = 0;
	for (let c = 1; c <= n; c++) {
		const r = Math.ceil(n / c);
		const w = Math.min(cap, (usableWidth - gap * (c - 1)) / c, ((usableHeight - gap * (r - 1)) / r) * THUMB_ASPECT);
		runningMax = Math.max(runningMax, w);
		if (w >= 0.9 * runningMax) {
			columns = c;
			thumbnailWidth = w;
		}
	}
	if (thumbnailWidth < minimum) {
		columns = Math.max(1, Math.floor((usableWidth + gap) / (minimum + gap)));
		thumbnailWidth = Math.min((usableWidth - gap * (columns - 1)) / columns, Math.max(minimum, cap));
	}
	const thumbnailHeight = (thumbnailWidth * 9) / 16;
	const rows = Math.ceil(n / columns);
	const stripSize = Math.min(rows * thumbnailHeight + (rows - 1) * gap + 2, H - gap - below.height);
	return { placement: 'below', heroWidth: below.width, heroHeight: below.height, stripSize, thumbnailWidth, thumbnailHeight, stripColumns: columns };
}

/** Whether the thumbnail strip has to scroll. */
export function stripScrolls(placement: SpotlightResult, count: number, W: number, H: number, gap: number): boolean {
	if (count <= 0) return false;
	if (placement.placement === 'side') {
		const rows = Math.ceil(count / Math.max(1, placement.stripColumns));
		return rows * placement.thumbnailHeight + (rows - 1) * gap > H + 0.5;
	}
	const perRow = Math.max(1, Math.floor((W + gap) / (placement.thumbnailWidth + gap)));
	const rows = Math.ceil(count / perRow);
	return placement.heroHeight + gap + rows * placement.thumbnailHeight + (rows - 1) * gap > H + 0.5;
}

// ---- modes ------------------------------------------------------------------------

export type LayoutMode = 'grid' | 'column' | 'spotlight';

export interface LayoutState {
	mode: LayoutMode;
	restoreMode: LayoutMode | null;
	pinned: string | null;
}

export const LAYOUT_MODES: readonly { mode: LayoutMode; label: string }[] = [
	{ mode: 'grid', label: 'Grid view' },
	{ mode: 'column', label: 'Vertical view' },
	{ mode: 'spotlight', label: 'Spotlight view' }
];
export const LAYOUT_PICKER_LABEL = 'Tile layout';

export const initialLayout = (): LayoutState => ({ mode: 'grid', restoreMode: null, pinned: null });

/** The picker chose a mode; leaving the spotlight that way also forgets the pin. */
export function pickMode(state: LayoutState, mode: LayoutMode): LayoutState {
	return { mode, restoreMode: null, pinned: mode === 'spotlight' ? state.pinned : null };
}

/** A tile was clicked: spotlight it, or close the spotlight when it is the one shown. */
export function clickTile(state: LayoutState, key: string, spotlighted: string | null): LayoutState {
	if (state.mode === 'spotlight' && key === spotlighted) {
		return { mode: state.restoreMode ?? 'grid', restoreMode: null, pinned: null };
	}
	if (state.mode === 'spotlight') return { mode: 'spotlight', restoreMode: null, pinned: key };
	return { mode: 'spotlight', restoreMode: state.mode, pinned: key };
}

/** A pinned participant who left the gallery takes the pin along. */
export function dropMissingPin(state: LayoutState, keys: readonly string[]): LayoutState {
	return state.pinned !== null && !keys.includes(state.pinned) ? { ...state, pinned: null } : state;
}

export interface SpotlightCandidate {
	key: string;
	isSharing: boolean;
	isActiveSpeaker: boolean;
	hasVideo: boolean;
	isLocal: boolean;
}

function rank(t: SpotlightCandidate): number {
	if (t.isLocal) return 6;
	if (t.isSharing) return 1;
	if (t.isActiveSpeaker) return 3;
	if (t.hasVideo) return 4;
	return 5;
}

/** The tile the spotlight shows when nobody pinned one: the first of the lowest rank. */
export function automaticSpotlight(tiles: readonly SpotlightCandidate[]): string | null {
	let best: SpotlightCandidate | null = null;
	for (const t of tiles) if (!best || rank(t) < rank(best)) best = t;
	return best ? best.key : null;
}

/** The spotlighted tile's key: the pin, else the automatic choice; null outside the spotlight. */
export function spotlightKey(state: LayoutState, tiles: readonly SpotlightCandidate[]): string | null {
	if (state.mode !== 'spotlight') return null;
	if (state.pinned !== null && tiles.some((t) => t.key === state.pinned)) return state.pinned;
	return automaticSpotlight(tiles);
}
