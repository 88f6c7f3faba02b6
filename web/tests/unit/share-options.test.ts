import { describe, expect, it, vi } from 'vitest';
import { shareOptionsMenuItems, showShareOptionsMenu, type ShareMenuHandlers } from '../../src/lib/share/share-options';

const options = (choices: [number, boolean][], selectedFps = 30) => ({ selectedFps, cursorInVideo: true, choices: choices.map(([fps, enabled]) => ({ fps, enabled })) });
const ids = (items: ReturnType<typeof shareOptionsMenuItems>) => items.map((i) => i.id ?? i.kind);

function handlers(): ShareMenuHandlers & { calls: string[] } {
	const calls: string[] = [];
	return {
		calls,
		onPriority: (p) => calls.push(`priority ${p}`),
		onControlMode: (m) => calls.push(`mode ${m}`),
		onDraw: (a) => calls.push(`draw ${a}`),
		onAiChat: () => calls.push('ai'),
		onFps: (f) => calls.push(`fps ${f}`),
		onDebug: () => calls.push('debug')
	};
}

describe('share options menu items', () => {
	it('the region window menu: frame rates first, full control only, system audio', () => {
		const items = shareOptionsMenuItems(
			'automatic',
			true,
			false,
			'fullControl',
			false,
			true,
			false,
			true,
			false,
			true,
			'right',
			false,
			false,
			options([
				[15, true],
				[30, true]
			])
		);
		expect(ids(items)).toEqual([
			'section-label',
			'share-fps-15',
			'share-fps-30',
			'share-fps-60',
			'separator',
			'share-audio',
			'share-remote-control-allowed',
			'separator',
			'open-network-cockpit',
			'share-cursor-in-video',
			'draw-on-shared-window',
			'ai-chat-start'
		]);
		const by = (id: string) => items.find((i) => i.id === id);
		expect(by('share-fps-60')?.enabled).toBe(false);
		expect(by('share-fps-30')).toMatchObject({ checked: true, enabled: false });
		expect(by('share-audio')?.text).toBe('Share system audio');
		expect(by('share-remote-control-allowed')).toMatchObject({ checked: true, enabled: true });
		expect(by('share-cursor-in-video')?.enabled).toBe(false);
	});

	it('a window not shared: priorities, both control modes disabled, no AI chat item', () => {
		const items = shareOptionsMenuItems('sharpText', false, false, 'cursorPreserving', true, true);
		expect(items.filter((i) => i.kind === 'priority').map((i) => [i.value, i.checked])).toEqual([
			['automatic', false],
			['responsive', false],
			['sharpText', true],
			['dataSaver', false]
		]);
		expect(items.filter((i) => i.kind === 'control-mode').map((i) => i.enabled)).toEqual([false, false]);
		expect(items.find((i) => i.id === 'share-audio')?.text).toBe('Share app audio');
		expect(items.some((i) => i.kind === 'ai-chat')).toBe(false);
	});
});

describe('showing the menu', () => {
	it('runs the chosen item and releases everything, even when the popup fails', async () => {
		for (const outcome of ['draw-on-shared-window', 'share-remote-control-allowed', null, 'fail'] as const) {
			const h = handlers();
			let next = 1;
			const released: number[] = [];
			const menus = vi.fn(async (op: string, args: Record<string, unknown>) => {
				if (op === 'new') return { rid: next++ };
				if (op === 'close') return released.push(args.rid as number);
				if (outcome === 'fail') throw new Error('no popup');
				return outcome;
			});
			const items = shareOptionsMenuItems('automatic', true, true, 'fullControl', false);
			const shown = showShareOptionsMenu(items, h, { position: { x: 4, y: 5 } }, menus);
			if (outcome === 'fail') await expect(shown).rejects.toThrow('no popup');
			else await shown;
			expect(released.sort((a, b) => a - b)).toEqual(Array.from({ length: next - 1 }, (_, i) => i + 1));
			expect(menus).toHaveBeenCalledWith('popup', { rid: next - 1, at: { x: 4, y: 5 } });
			// Without its handler the item does nothing.
			expect(h.calls).toEqual(outcome === 'draw-on-shared-window' ? ['draw false'] : []);
		}
	});
});
