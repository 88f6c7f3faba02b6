import { describe, expect, it, vi } from 'vitest';
import { outlinePath, parseShareBorderQuery } from '../../src/lib/share/share-border';
import { ShareNotice, shareNoticeMessage } from '../../src/lib/share/share-notice';
import { distinctNames } from '../../src/lib/meeting/names';

describe('share border', () => {
	it('query values outside 0..10000 or not numbers take the defaults', () => {
		expect(parseShareBorderQuery('')).toMatchObject({ color: '#f06cc9', borderTop: '0px', width: '100vw', height: '100vh', animate: false });
		expect(parseShareBorderQuery('?borderTop=20000&windowWidth=abc&windowHeight=-1')).toMatchObject({ borderTop: '0px', width: '100vw', height: '100vh' });
		expect(parseShareBorderQuery('?borderTop=44&windowWidth=800&windowHeight=10000&animate=1&color=%236e8bff')).toMatchObject({
			borderTop: '44px',
			width: '800px',
			height: '10000px',
			animate: true,
			color: '#6e8bff'
		});
	});

	it('the path runs along the middle of the stroke, clockwise from the top-left corner', () => {
		expect(outlinePath(100, 50, 4, 10)).toBe('M 10 2 L 90 2 A 8 8 0 0 1 98 10 L 98 40 A 8 8 0 0 1 90 48 L 10 48 A 8 8 0 0 1 2 40 L 2 10 A 8 8 0 0 1 10 2 Z');
		// A stroke wider than twice the radius gives square corners.
		expect(outlinePath(100, 50, 24, 10)).toBe('M 12 12 L 88 12 A 0 0 0 0 1 88 12 L 88 38 A 0 0 0 0 1 88 38 L 12 38 A 0 0 0 0 1 12 38 L 12 12 A 0 0 0 0 1 12 12 Z');
		// Sizes below 1 count as 1; a negative stroke as 0.
		expect(outlinePath(0, -5, -3, 0)).toBe(outlinePath(1, 1, 0, 0));
	});
});

describe('share notice', () => {
	function notice() {
		vi.useFakeTimers();
		const log: string[] = [];
		const n = new ShareNotice({
			setTimer: (fn, ms) => setTimeout(fn, ms),
			clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
			show: (p) => log.push(p === null ? 'hide' : `show ${String(p.windowId)}`),
			dismissed: () => log.push('dismiss')
		});
		return { n, log };
	}

	it('a second notice 3 s after the first stays a full 4 s after its arrival', () => {
		const { n, log } = notice();
		n.started({ ownerDisplayName: 'Ann', windowId: 1, ownerIdentity: 'ann' });
		vi.advanceTimersByTime(3000);
		n.started({ ownerDisplayName: 'Bo', windowId: 2, ownerIdentity: 'bo' });
		vi.advanceTimersByTime(3999);
		expect(log).toEqual(['show 1', 'show 2']);
		vi.advanceTimersByTime(1);
		expect(log).toEqual(['show 1', 'show 2', 'hide', 'dismiss']);
		expect(n.current).toBeNull();
		vi.useRealTimers();
	});

	it('dismissing early leaves the pending timer without effect', () => {
		const { n, log } = notice();
		n.started({ windowId: 1 });
		n.dismiss();
		vi.advanceTimersByTime(10_000);
		expect(log).toEqual(['show 1', 'hide', 'dismiss']);
		vi.useRealTimers();
	});

	it('the message names the owner, or "Someone"', () => {
		expect(shareNoticeMessage('  Ann  ')).toBe('Ann is sharing a window');
		expect(shareNoticeMessage('   ')).toBe('Someone is sharing a window');
		// Named as every view names them: drawn without the override, told apart from Ann.
		expect(shareNoticeMessage('\u202eAnn', 'mallory', distinctNames([{ identity: 'ann', name: 'Ann' }]))).toBe('Ann · mallor is sharing a window');
		expect(shareNoticeMessage(undefined)).toBe('Someone is sharing a window');
	});
});
