import { describe, expect, it } from 'vitest';
import {
	TILE_ASPECT_RANGE,
	automaticSpotlight,
	clickTile,
	dropMissingPin,
	gridPlacement,
	initialLayout,
	lastRowStart,
	pickMode,
	spotlightKey,
	spotlightPlacement,
	stripScrolls,
	type PreviousGrid
} from '../../src/lib/meeting/layout';

const range = { tileAspectRange: TILE_ASPECT_RANGE };
const remember = (n: number, r: ReturnType<typeof gridPlacement>): PreviousGrid => ({ count: n, columns: r.columns, rows: r.rows, line: r.line, overflow: r.overflow });

describe('grid placement', () => {
	it.each([
		// count, W, H, columns, rows
		[1, 1280, 720, 1, 1],
		[2, 1280, 720, 2, 1],
		[4, 1280, 720, 2, 2],
		[6, 1280, 720, 3, 2],
		[5, 1280, 720, 3, 2]
	])('%i tiles in %i × %i take %i × %i', (n, W, H, columns, rows) => {
		const r = gridPlacement(n, W, H, range);
		expect([r.columns, r.rows]).toEqual([columns, rows]);
		expect(r.overflow).toBe(false);
	});

	it('centres an incomplete last row by its starting half-column', () => {
		expect(lastRowStart(5, 3)).toBe(2);
		expect(lastRowStart(7, 3)).toBe(3);
		expect(lastRowStart(6, 3)).toBeNull();
	});

	it('keeps the previous column count unless the new one scores more than 8 % better', () => {
		// Find an area where four columns win outright for eight tiles, then shrink
		// it back until they win only narrowly.
		const fresh = gridPlacement(8, 1600, 500, range);
		expect(fresh.columns).toBe(4);
		const prev3: PreviousGrid = { count: 8, columns: 3, rows: 3, line: false, overflow: false };
		let kept = 0;
		let switched = 0;
		for (let W = 900; W <= 1800; W += 20) {
			const free = gridPlacement(8, W, 500, range);
			const held = gridPlacement(8, W, 500, { ...range, previous: prev3 });
			if (free.columns === 4 && held.columns === 3) kept++;
			if (free.columns === 4 && held.columns === 4) switched++;
		}
		expect(kept).toBeGreaterThan(0);
		expect(switched).toBeGreaterThan(0);
		// A different count is no previous layout at all.
		expect(gridPlacement(8, 1600, 500, { ...range, previous: { ...prev3, count: 7 } }).columns).toBe(4);
	});

	it('uses a single row in a row area when its tiles are at least as tall', () => {
		const r = gridPlacement(2, 1600, 600, range);
		expect(r).toMatchObject({ columns: 2, rows: 1, line: true });
	});

	it('rescues a portrait area with a scrolling column, and returns to the grid only past 103.68 px', () => {
		const r = gridPlacement(8, 200, 500, range);
		expect(r).toMatchObject({ columns: 1, rows: 8, overflow: true, line: true, gap: 12, tileHeight: 96 });
		expect(r.tileWidth).toBeCloseTo(170.67, 1);
		// From 236 to 252 px wide the grid's tiles are 96 to 103 px tall: a grid
		// afresh, still the column after an overflow; at 256 px (104.6) the grid returns.
		const prev = remember(8, r);
		let sticky = 0;
		for (const W of [236, 244, 252]) {
			expect(gridPlacement(8, W, 500, range).overflow).toBe(false);
			if (gridPlacement(8, W, 500, { ...range, previous: prev }).overflow) sticky++;
		}
		expect(gridPlacement(8, 256, 500, { ...range, previous: prev })).toMatchObject({ columns: 2, rows: 4, overflow: false });
		expect(sticky).toBe(3);
	});

	it('replaces an unusable area by 720 × 405 and lays out the column arrangement as one line', () => {
		expect(gridPlacement(4, NaN, -3, range)).toEqual(gridPlacement(4, 720, 405, range));
		const column = gridPlacement(3, 800, 600, { ...range, arrangement: 'column' });
		expect(column).toMatchObject({ columns: 1, rows: 3, line: true });
	});

	it('applies the single-tile size classes to one tile', () => {
		expect(gridPlacement(1, 240, 400, range)).toMatchObject({ compact: true, tiny: false, gap: 12 });
		expect(gridPlacement(1, 180, 400, range)).toMatchObject({ compact: true, tiny: true, gap: 8 });
		expect(gridPlacement(1, 800, 600, range)).toMatchObject({ compact: false, tiny: false, gap: 18 });
	});
});

describe('spotlight placement', () => {
	it('puts one thumbnail in a side strip of a wide area', () => {
		const r = spotlightPlacement(1, 1200, 600, 12, undefined, { wrapSideStrip: true });
		expect(r.placement).toBe('side');
		expect(r.stripSize).toBeCloseTo(192, 5);
		expect(r.thumbnailWidth).toBeCloseTo(190, 5);
		expect(r.heroWidth).toBeCloseTo(996, 0);
		expect(r.heroHeight).toBeCloseTo(560, 0);
	});

	it('puts one thumbnail below the hero in a tall area', () => {
		const r = spotlightPlacement(1, 400, 800, 12, undefined, { wrapSideStrip: true });
		expect(r.placement).toBe('below');
		expect(r.heroWidth).toBeCloseTo(400, 5);
		expect(r.heroHeight).toBeCloseTo(225, 5);
	});

	it('wraps six thumbnails into two side columns where one column would overflow', () => {
		const r = spotlightPlacement(6, 1400, 600, 12, undefined, { wrapSideStrip: true });
		expect(r).toMatchObject({ placement: 'side', stripColumns: 2 });
		expect(r.thumbnailWidth).toBeGreaterThan(150);
		expect(r.thumbnailWidth).toBeLessThan(158);
		expect(stripScrolls(r, 6, 1400, 600, 12)).toBe(false);
		const single = spotlightPlacement(6, 1400, 600, 12);
		expect(single.stripColumns).toBe(1);
		expect(stripScrolls(single, 6, 1400, 600, 12)).toBe(true);
	});

	it('fits the hero alone without thumbnails', () => {
		expect(spotlightPlacement(0, 1600, 600, 12)).toMatchObject({ placement: 'below', stripSize: 0, heroHeight: 600 });
	});
});

describe('layout modes', () => {
	it('returns from a tile spotlight to the mode it came from, and to grid after a second pin', () => {
		let s = pickMode(initialLayout(), 'column');
		s = clickTile(s, 'a', null);
		expect(s).toEqual({ mode: 'spotlight', restoreMode: 'column', pinned: 'a' });
		expect(clickTile(s, 'a', 'a')).toEqual({ mode: 'column', restoreMode: null, pinned: null });
		s = clickTile(s, 'b', 'a');
		expect(s).toEqual({ mode: 'spotlight', restoreMode: null, pinned: 'b' });
		expect(clickTile(s, 'b', 'b').mode).toBe('grid');
	});

	it('forgets the pin when the picker leaves the spotlight or the participant leaves', () => {
		const s = clickTile(initialLayout(), 'a', null);
		expect(pickMode(s, 'grid').pinned).toBeNull();
		expect(pickMode(s, 'spotlight').pinned).toBe('a');
		expect(dropMissingPin(s, ['b']).pinned).toBeNull();
		expect(dropMissingPin(s, ['a'])).toBe(s);
	});

	it('spotlights by rank: a sharer, then the active speaker, video, anyone remote, and last the local user', () => {
		const t = (key: string, f: Partial<{ isSharing: boolean; isActiveSpeaker: boolean; hasVideo: boolean; isLocal: boolean }> = {}) => ({
			key,
			isSharing: false,
			isActiveSpeaker: false,
			hasVideo: false,
			isLocal: false,
			...f
		});
		expect(automaticSpotlight([t('me', { isLocal: true, isSharing: true }), t('v', { hasVideo: true }), t('s', { isActiveSpeaker: true }), t('w', { isSharing: true })])).toBe('w');
		expect(automaticSpotlight([t('me', { isLocal: true }), t('plain'), t('v', { hasVideo: true })])).toBe('v');
		expect(automaticSpotlight([t('me', { isLocal: true }), t('a'), t('b')])).toBe('a');
		expect(automaticSpotlight([t('me', { isLocal: true })])).toBe('me');
		expect(automaticSpotlight([])).toBeNull();
		const pinned = { mode: 'spotlight' as const, restoreMode: null, pinned: 'gone' };
		expect(spotlightKey(pinned, [t('me', { isLocal: true }), t('a')])).toBe('a');
		expect(spotlightKey(initialLayout(), [t('a')])).toBeNull();
	});
});
