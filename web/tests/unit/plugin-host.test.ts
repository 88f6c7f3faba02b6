import { describe, expect, it } from 'vitest';
import { badgeText, placePopover, popoverBox } from '../../src/lib/plugins/host';
import { base64ToBytes, bytesToBase64, parsePluginEntries } from '../../src/lib/plugins/room';

const viewport = { width: 800, height: 400 };
const button = (left: number, top: number) => ({ left, top, right: left + 52, bottom: top + 52 });

describe('plug-in popovers', () => {
	it.each([
		['a button near the top opens below it', button(100, 40), { left: 8, top: 100 }],
		['a button near the bottom opens above it', button(374, 330), { left: 255, top: 117 }],
		['a button at the right edge stays inside', button(780, 330), { left: 502, top: 117 }],
		['no anchor sits above a point 100 px over the bottom', null, { left: 255, top: 87 }]
	])('%s', (_what, anchor, at) => {
		expect(placePopover({ width: 290, height: 205 }, anchor, viewport)).toMatchObject(at);
	});

	it('shrinks to the viewport less its margins and keeps on screen', () => {
		expect(placePopover({ width: 900, height: 500 }, button(10, 10), viewport)).toEqual({ left: 8, top: 8, width: 784, height: 384 });
	});

	it('sizes its outer box from the declared size, raised to the minimums, with padding, border and caption', () => {
		expect(popoverBox(undefined)).toEqual({ width: 290, height: 232 });
		expect(popoverBox({ width: 296, height: 64 })).toEqual({ width: 306, height: 96 });
		expect(popoverBox({ width: 50, height: 10 })).toEqual({ width: 210, height: 96 });
		expect(popoverBox({ width: 296, height: 64 }, 40)).toEqual({ width: 306, height: 114 });
	});

	it.each([
		[150, '99+'],
		[99, '99'],
		[0, ''],
		[-3, ''],
		[null, ''],
		[7, '7']
	])('badge %s reads "%s"', (badge, text) => {
		expect(badgeText(badge)).toBe(text);
	});
});

describe("plug-ins' room side", () => {
	it('round-trips bytes through base64 across its slice size', () => {
		const bytes = Uint8Array.from({ length: 70000 }, (_, i) => (i * 7) & 255);
		const back = base64ToBytes(bytesToBase64(bytes));
		// By index: a deep comparison of 70,000 elements takes the matcher a
		// second, and a loaded machine several.
		expect(back.length).toBe(bytes.length);
		expect(back.findIndex((b, i) => b !== bytes[i])).toBe(-1);
		expect(bytesToBase64(new Uint8Array([0, 255]))).toBe('AP8=');
	});

	it("reads other participants' plug-in entries strictly, one by one", () => {
		const entries = parsePluginEntries({
			'acme.board': { v: '1.2.0', src: 'registry', state: { n: 1 } },
			'acme.big': { v: '1.0.0', src: 'dev', state: 'x'.repeat(2047) },
			'acme.fits': { v: '1.0.0', src: 'builtin', state: 'x'.repeat(2046) },
			'acme.nostate': { v: '1.0.0', src: 'builtin', state: null },
			'Bad Id': { v: '1.0.0', src: 'dev' },
			'acme.badv': { v: '1.0', src: 'dev' },
			'acme.badsrc': { v: '1.0.0', src: 'web' },
			'acme.array': []
		});
		expect([...entries.keys()]).toEqual(['acme.board', 'acme.big', 'acme.fits', 'acme.nostate']);
		expect(entries.get('acme.big')).toEqual({ v: '1.0.0', src: 'dev' });
		expect(entries.get('acme.fits')?.state).toHaveLength(2046);
		expect(parsePluginEntries([1]).size).toBe(0);
	});
});
