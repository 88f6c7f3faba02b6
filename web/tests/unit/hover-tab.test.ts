import { describe, expect, it } from 'vitest';
import { nearestPlace, normalizePosition, sideOf, UpdateCoalescer } from '../../src/lib/hover-tab/hover-tab';
import { HoverTabModel, type Presentation } from '../../src/lib/hover-tab/hover-tab-model';
import type { ShareMenuHandlers, ShareMenuItem } from '../../src/lib/share/share-options';

describe('hover tab perimeter', () => {
	it.each([
		[-0.1, 0.9, 'left'],
		[1, 0, 'top'],
		[0.375, 0.375, 'right'],
		[2.625, 0.625, 'bottom'],
		[Number.NaN, 0.375, 'right'],
		[Number.POSITIVE_INFINITY, 0.375, 'right'],
		[0.1234567890123456, 0.123456789012, 'top']
	])('%d normalises to %d (%s)', (p, n, side) => {
		expect(normalizePosition(p)).toBeCloseTo(n, 12);
		expect(sideOf(normalizePosition(p))).toBe(side);
	});

	// A 400 × 300 window at the origin: the right track runs down x = 420,
	// the bottom track along y = 320; near the corner both are clamped.
	const frame = { x: 0, y: 0, width: 400, height: 300 };
	it.each([
		['the right side is kept while the bottom is under 6 px nearer', 398, 302, 'right', 'right'],
		['the bottom wins once it is more than 6 px nearer', 397, 303, 'right', 'bottom'],
		['from the bottom the same rule keeps the bottom', 398, 302, 'bottom', 'bottom'],
		['a point far along the top', 200, -30, 'right', 'top']
	])('%s', (_name, x, y, from, to) => {
		expect(nearestPlace(x, y, frame, from as 'right').side).toBe(to);
	});

	it('places along the track, clear of its ends', () => {
		const top = nearestPlace(200, -20, frame, 'top');
		expect(top.position).toBeCloseTo(0.125, 9);
		expect(nearestPlace(-500, -500, frame, 'top').position).toBeGreaterThan(0);
	});
});

describe('drag updates', () => {
	it('one in flight, one a frame, the newest waiting position wins', async () => {
		const sent: number[] = [];
		const frames: (() => void)[] = [];
		const settle: (() => void)[] = [];
		const c = new UpdateCoalescer(
			(p) => {
				sent.push(p);
				return new Promise<void>((r) => settle.push(r));
			},
			(run) => frames.push(run),
			() => sent.push(-1)
		);
		c.push(0.1);
		c.push(0.2);
		expect(frames).toHaveLength(1);
		frames.shift()!();
		expect(sent).toEqual([0.2]);
		c.push(0.3);
		c.push(0.4);
		expect(frames).toHaveLength(0);
		settle.shift()!();
		await Promise.resolve();
		await Promise.resolve();
		frames.shift()!();
		expect(sent).toEqual([0.2, 0.4]);
	});
});

function presentation(extra: Partial<Presentation> = {}): Presentation {
	return {
		windowId: 7,
		frame: { x: 100, y: 100, width: 400, height: 300 },
		perimeterPosition: 0.375,
		tabX: 500,
		tabY: 230,
		side: 'right',
		attachment: 'outside',
		shared: false,
		displayLike: false,
		presentationGeneration: 1,
		...extra
	};
}

function setup(replies: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {}, windowsBranch = true, popup: () => Promise<void> = async () => undefined) {
	const calls: { command: string; args?: Record<string, unknown> }[] = [];
	const emitted: { event: string; payload: unknown }[] = [];
	const frames: (() => void)[] = [];
	const timers: { f: () => void; ms: number }[] = [];
	const warned: unknown[][] = [];
	let menu: { items: ShareMenuItem[]; handlers: ShareMenuHandlers } | null = null;
	const model = new HoverTabModel({
		windowsBranch,
		call: async <T>(command: string, args?: Record<string, unknown>) => {
			calls.push({ command, args });
			const reply = replies[command];
			if (!reply) return null as T;
			return (await reply(args)) as T;
		},
		emit: (event, payload) => emitted.push({ event, payload }),
		showMenu: async (items, handlers) => {
			menu = { items, handlers };
			await popup();
		},
		shareColor: () => '#f06cc9',
		nextFrame: (run) => frames.push(run),
		onChange: () => undefined,
		setTimer: (f, ms) => timers.push({ f, ms }),
		clearTimer: () => undefined,
		warn: (...a) => warned.push(a)
	});
	const flush = async () => {
		for (let i = 0; i < 10; i++) await Promise.resolve();
		while (frames.length) frames.shift()!();
		for (let i = 0; i < 10; i++) await Promise.resolve();
	};
	return { model, calls, emitted, timers, warned, flush, menu: () => menu, of: (c: string) => calls.filter((x) => x.command === c) };
}

describe('hover tab presentations', () => {
	it('ignores an older generation and a bad frame', () => {
		const { model } = setup();
		model.present(presentation({ presentationGeneration: 5, perimeterPosition: 0.3 }));
		model.present(presentation({ presentationGeneration: 3, perimeterPosition: 0.6 }));
		expect(model.position).toBeCloseTo(0.3);
		model.present(presentation({ presentationGeneration: 6, frame: { x: 0, y: 0, width: 0, height: 10 } }));
		expect(model.position).toBeCloseTo(0.3);
		expect(model.visible).toBe(true);
	});

	it('with drawing on over a display, another window hides the tab and leaves drawing on', async () => {
		const { model, of, flush } = setup();
		model.present(presentation({ shared: true, displayLike: true }));
		await model.setDraw(7, true);
		model.present(presentation({ windowId: 8, presentationGeneration: 2 }));
		await flush();
		expect(model.visible).toBe(false);
		expect(model.drawActive).toBe(true);
		expect(of('share_overlay_set_draw_active')).toHaveLength(1);
	});

	it('keeps the assistant hidden until its settings exist, a failed read counting as off', async () => {
		const failing = setup({
			ai_chat_settings: () => {
				throw new Error('no settings');
			}
		});
		await failing.model.mount();
		expect(failing.model.aiChatEnabled).toBe(false);
		const on = setup({ ai_chat_settings: () => ({ enabled: true }) });
		await on.model.mount();
		expect(on.model.aiChatEnabled).toBe(true);
	});
});

describe('hover tab drag', () => {
	it('a 5 px move is still a click; past 6 px it drags, commits and takes the settled place', async () => {
		const { model, of, flush } = setup({ hover_tab_drag: (a) => a?.perimeterPosition });
		model.present(presentation());
		model.press(1, 520, 250);
		model.move(1, 524, 253);
		expect(model.release(1)).toBe('click');
		expect(of('hover_tab_drag')).toHaveLength(0);

		model.press(1, 520, 250);
		model.move(1, 520, 320);
		await flush();
		expect(model.release(1)).toBe('drag');
		await flush();
		const phases = of('hover_tab_drag').map((c) => c.args?.phase);
		expect(phases[0]).toBe('begin');
		expect(phases.at(-1)).toBe('commit');
		expect(of('hover_tab_drag')[0].args?.dragToken).toBe(1);
		expect(model.position).toBeGreaterThan(0.375);
		expect(model.side).toBe('right');
		expect(model.takeClick()).toBe(false);
		expect(model.takeClick()).toBe(true);
	});

	it('a failed commit puts the tab back where the drag began and cancels', async () => {
		const { model, of, flush } = setup({
			hover_tab_drag: (a) => {
				if (a?.phase === 'commit') throw new Error('hover-tab target is stale');
				return a?.perimeterPosition;
			}
		});
		model.present(presentation());
		model.press(1, 520, 250);
		model.move(1, 300, 60);
		expect(model.side).toBe('top');
		model.release(1);
		await flush();
		expect(model.position).toBeCloseTo(0.375);
		expect(model.side).toBe('right');
		expect(of('hover_tab_drag').at(-1)?.args?.phase).toBe('cancel');
		// A late presentation of the old place does not fight the restored one.
		model.present(presentation({ perimeterPosition: 0.375, presentationGeneration: 1 }));
		expect(model.position).toBeCloseTo(0.375);
	});

	it('a presentation during the drag only takes the frame', () => {
		const { model } = setup({ hover_tab_drag: (a) => a?.perimeterPosition });
		model.present(presentation());
		model.press(1, 520, 250);
		model.move(1, 520, 320);
		const during = model.position;
		model.present(presentation({ frame: { x: 110, y: 100, width: 400, height: 300 }, perimeterPosition: 0.1, presentationGeneration: 9 }));
		expect(model.position).toBe(during);
		expect(model.frame?.x).toBe(110);
	});
});

describe('hover tab menu', () => {
	it('"Along bottom border" moves the tab to 0.625 at once and is committed without a token', async () => {
		const { model, of, flush, menu } = setup({ hover_tab_drag: (a) => a?.perimeterPosition });
		model.present(presentation());
		await model.openMenu(null);
		expect(of('set_hover_tab_menu_open').map((c) => c.args?.open)).toEqual([true, false]);
		const item = menu()!.items.find((i) => i.text === 'Along bottom border');
		expect(item).toBeTruthy();
		menu()!.handlers.onPosition!('bottom');
		expect(model.position).toBe(0.625);
		await flush();
		const commit = of('hover_tab_drag').at(-1)!;
		expect(commit.args?.phase).toBe('commit');
		expect(commit.args?.perimeterPosition).toBe(0.625);
		expect('dragToken' in (commit.args ?? {})).toBe(false);
	});

	it('a refused assistant start shows its reason for 4 s and is announced', async () => {
		const { model, emitted, timers } = setup({ ai_chat_start: () => ({ started: false, reason: 'busy' }) });
		model.present(presentation({ shared: true }));
		await model.toggleAiChat(7);
		expect(model.refusalText).toBe('An AI chat is already running for this window.');
		expect(emitted).toEqual([{ event: 'ai-chat-refused', payload: { windowId: 7, reason: 'busy' } }]);
		expect(timers.at(-1)?.ms).toBe(4000);
		timers.at(-1)!.f();
		expect(model.refusalText).toBeNull();
	});

	it('a menu opened while the last one still closes keeps the core told that a menu is open', async () => {
		let closeFirst: () => void = () => undefined;
		let shown = 0;
		const { model, of } = setup({}, true, () => (++shown === 1 ? new Promise<void>((done) => (closeFirst = done)) : Promise.resolve()));
		model.present(presentation());
		const first = model.openMenu(null);
		await new Promise((r) => setTimeout(r, 0));
		const second = model.openMenu(null);
		await new Promise((r) => setTimeout(r, 0));
		closeFirst();
		await Promise.all([first, second]);
		expect(of('set_hover_tab_menu_open').map((c) => c.args?.open)).toEqual([true, true, false]);
	});

	it('a failed share toggle undoes the optimistic mark', async () => {
		const { model, of } = setup({
			toggle_window_share: () => {
				throw new Error('no capture');
			}
		});
		model.present(presentation());
		const pending = model.toggleShare();
		expect(model.shared).toBe(true);
		await pending;
		expect(model.shared).toBe(false);
		expect(of('toggle_window_share')[0].args).toEqual({ windowId: 7, frame: { x: 100, y: 100, width: 400, height: 300 }, color: '#f06cc9' });
	});
});

describe('hover tab menu on the Windows branch', () => {
	const options = (selectedFps = 30, cursorInVideo = false) => ({
		windowId: 7,
		choices: [
			{ fps: 15, enabled: true },
			{ fps: 30, enabled: true },
			{ fps: 60, enabled: false }
		],
		selectedFps,
		cursorInVideo
	});
	const rows = (items: ShareMenuItem[]) => items.map((i) => (i.kind === 'separator' ? '—' : `${i.text}${i.checked ? ' ✓' : ''}${i.enabled === false ? ' (off)' : ''}`));

	it('reads the capture options before the menu opens and offers frame rates, the pointer and the control mode', async () => {
		const { model, calls, menu } = setup({ share_capture_options: () => options(), share_audio_state: () => ({ windowId: 7, enabled: false, available: true }) });
		model.present(presentation());
		await model.openMenu(null);
		const order = calls.map((c) => c.command);
		expect(order.indexOf('share_capture_options')).toBeGreaterThan(-1);
		expect(order.indexOf('share_capture_options')).toBeLessThan(order.indexOf('set_hover_tab_menu_open'));
		expect(calls.find((c) => c.command === 'share_capture_options')?.args).toEqual({ windowId: 7 });
		expect(rows(menu()!.items)).toEqual([
			'Share frame rate',
			'Up to 15 fps',
			'Up to 30 fps ✓',
			'Up to 60 fps (off)',
			'—',
			'Hover tab position',
			'Along top border',
			'Along right border ✓',
			'Along bottom border',
			'Along left border',
			'—',
			'Remote control',
			'Cursor-preserving (default) ✓ (off)',
			'Full control (off)',
			'—',
			'Share app audio (off)',
			'Allow remote control ✓ (off)',
			'—',
			'Debug',
			'Show system cursor',
			'Draw on this shared window (off)'
		]);
	});

	it('a frame rate and the pointer choice go to the core for the window; a refusal is only logged', async () => {
		const { model, of, menu, flush, warned } = setup({
			share_capture_options: () => options(),
			set_share_fps: (a) => options(a?.fps as number),
			set_share_cursor_in_video: () => {
				throw 'cannot change cursor capture while window 7 is shared; it applies to the next share';
			}
		});
		model.present(presentation());
		await model.openMenu(null);
		menu()!.handlers.onFps!(15);
		menu()!.handlers.onCursorInVideo!(true);
		await flush();
		expect(of('set_share_fps').map((c) => c.args)).toEqual([{ windowId: 7, fps: 15 }]);
		expect(of('set_share_cursor_in_video').map((c) => c.args)).toEqual([{ windowId: 7, enabled: true }]);
		expect(warned.map((w) => w[0])).toEqual(['set_share_cursor_in_video failed']);
	});

	it('a shared window: rates and pointer are fixed, the modes can be chosen; a display offers only full control', async () => {
		const { model, menu } = setup({ share_capture_options: () => options(60, true) });
		model.present(presentation({ shared: true }));
		await model.openMenu(null);
		const items = menu()!.items;
		expect(items.filter((i) => i.kind === 'fps' || i.kind === 'cursor-in-video').every((i) => i.enabled === false)).toBe(true);
		expect(items.find((i) => i.kind === 'cursor-in-video')?.checked).toBe(true);
		expect(items.filter((i) => i.kind === 'control-mode').map((i) => [i.value, i.enabled])).toEqual([
			['cursorPreserving', true],
			['fullControl', true]
		]);

		const display = setup({ share_capture_options: () => options() });
		display.model.present(presentation({ windowId: 9, shared: true, displayLike: true }));
		await display.model.openMenu(null);
		expect(
			display
				.menu()!
				.items.filter((i) => i.kind === 'control-mode')
				.map((i) => [i.value, i.checked])
		).toEqual([['fullControl', true]]);
		expect(display.menu()!.items.find((i) => i.kind === 'share-audio')?.text).toBe('Share system audio');
	});

	it.each([
		['options that cannot be read', () => Promise.reject('cannot resolve physical frame for share target 7')],
		['a reply that is not options', () => ({ selectedFps: '30' })]
	])('%s give the priority section', async (_name, reply) => {
		const { model, menu } = setup({ share_capture_options: reply });
		model.present(presentation());
		await model.openMenu(null);
		expect(rows(menu()!.items).slice(0, 2)).toEqual(['Screen sharing priority', 'Automatic (recommended) ✓']);
		expect(menu()!.items.some((i) => i.kind === 'cursor-in-video')).toBe(false);
	});

	it('elsewhere the menu reads no capture options and has neither frame rates nor the control mode', async () => {
		const { model, of, menu } = setup({ share_capture_options: () => options() }, false);
		model.present(presentation({ shared: true }));
		await model.openMenu(null);
		expect(of('share_capture_options')).toEqual([]);
		const kinds = new Set(menu()!.items.map((i) => i.kind));
		expect(kinds.has('priority')).toBe(true);
		expect(kinds.has('fps') || kinds.has('cursor-in-video') || kinds.has('control-mode')).toBe(false);
	});
});
