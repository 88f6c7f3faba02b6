import { describe, expect, it } from 'vitest';
import { Coalescer, edgeBand, ignoresCursor, regionEventIsMine, titleNumber } from '../../src/lib/region-window/region-window';
import { NEUTRAL_VIEW_OPTIONS, RegionWindowModel } from '../../src/lib/region-window/region-window-model';
import type { ShareMenuHandlers, ShareMenuItem } from '../../src/lib/share/share-options';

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

describe('region window edge band and event routing', () => {
	const pos = { x: 0, y: 0 };
	const size = { width: 640, height: 400 };
	it.each([
		['5 px inside the left edge at scale 1', 1, 5, false],
		['13 px inside the left edge at scale 1', 1, 13, true],
		['13 px inside the left edge at scale 1.5', 1.5, 13, false],
		['19 px inside the left edge at scale 1.5', 1.5, 19, true]
	])('%s', (_name, scale, x, ignores) => {
		expect(ignoresCursor({ x, y: 200 }, pos, size, edgeBand(scale), 62)).toBe(ignores);
	});
	it('the band is 12 px times the scale, 18 px at 1.5', () => {
		expect(edgeBand(1.5)).toBe(18);
		expect(edgeBand(0)).toBe(12);
	});
	it.each([
		['its own label', { selectorLabel: 'region-window-3' }, true],
		['another label', { selectorLabel: 'region-window-4', windowId: 3 }, false],
		['no label, the number of its title', { windowId: 3 }, true],
		['no label, another number', { windowId: 13 }, false],
		['an empty label falls back to the number', { selectorLabel: '', windowId: 3 }, true],
		['nothing to go by', {}, false]
	])('%s', (_name, payload, mine) => {
		expect(regionEventIsMine(payload, 'region-window-3', 'Tavix View: Ann #3')).toBe(mine);
	});
});

interface Pending {
	command: string;
	args: Record<string, unknown>;
	resolve: (v: unknown) => void;
	reject: (e: unknown) => void;
}

function harness(placing = false) {
	const calls: Pending[] = [];
	const menus: ShareMenuItem[][] = [];
	const timers: (() => void)[] = [];
	let chosen: ((h: ShareMenuHandlers) => void) | null = null;
	const model = new RegionWindowModel(
		{
			label: 'region-window-3',
			call: <T>(command: string, args: Record<string, unknown> = {}) =>
				new Promise<T>((resolve, reject) => calls.push({ command, args, resolve: resolve as (v: unknown) => void, reject })),
			shareColor: () => '#6e8bff',
			showMenu: async (items, handlers) => {
				menus.push(items);
				chosen?.(handlers);
			},
			captureOptionsInMenu: false,
			onChange: () => undefined,
			setTimer: (f) => timers.push(f),
			clearTimer: () => undefined,
			warn: () => undefined
		},
		placing
	);
	const answer = async (command: string, value: unknown, fails = false) => {
		const i = calls.findIndex((c) => c.command === command);
		expect(i, `a ${command} call`).toBeGreaterThanOrEqual(0);
		const [c] = calls.splice(i, 1);
		if (fails) c.reject(new Error('refused'));
		else c.resolve(value);
		await new Promise((r) => setTimeout(r, 0));
		return c;
	};
	return { model, calls, menus, timers, answer, choose: (f: (h: ShareMenuHandlers) => void) => (chosen = f) };
}

const sharedOptions = { ...NEUTRAL_VIEW_OPTIONS, shareActive: true, aiChatEnabled: true };

describe('region window share and options', () => {
	it('a toggle reply after a share-state event does not override the event', async () => {
		const h = harness();
		const toggling = h.model.toggleShare();
		expect(h.calls[0].args).toEqual({ windowLabel: 'region-window-3', color: '#6e8bff' });
		expect(h.model.shareDisabled).toBe(true);
		h.model.shareStateChanged(false);
		await h.answer('toggle_region_share', true);
		await toggling;
		expect(h.model.shared).toBe(false);
		expect(h.model.sharePending).toBe(false);
		// Without an event between, the reply stands.
		const again = h.model.toggleShare();
		await h.answer('toggle_region_share', true);
		await again;
		expect(h.model.shared).toBe(true);
	});

	it('the end of sharing clears audio, drawing, the assistant, the controller and a refusal', () => {
		const h = harness();
		h.model.shareStateChanged(true);
		h.model.viewOptionsChanged({ ...sharedOptions, audioEnabled: true, drawActive: true, aiChatActive: true, controllerName: 'Bob' });
		h.model.aiRefusal = 'busy';
		h.model.shareStateChanged(false);
		expect(h.model.options).toMatchObject({ audioEnabled: false, drawActive: false, aiChatActive: false, controllerName: null });
		expect(h.model.aiRefusal).toBeNull();
	});

	it('a refused assistant start shows its reason as the tooltip until the next option action', async () => {
		const h = harness();
		h.model.shareStateChanged(true);
		h.model.viewOptionsChanged(sharedOptions);
		const starting = h.model.toggleAiChat();
		await h.answer('region_ai_chat_start', { started: false, reason: 'not-shared' });
		await starting;
		expect(h.model.optionsTooltip).toBe('That window is no longer being shared.');
		expect(h.model.optionsText).toBe('Tavix View options');
		const drawing = h.model.setDraw(true);
		expect(h.model.aiRefusal).toBeNull();
		await h.answer('set_region_draw_active', true);
		await drawing;
		expect(h.model.optionsText).toBe('Stop drawing on Tavix View');
		expect(h.model.optionsTooltip).toBe('Stop drawing on Tavix View');
	});

	it.each([
		['no reason', { started: false }, 'error'],
		['a failed call', null, 'error'],
		['an unknown reason keeps its name, reads as error', { started: false, reason: 'weird' }, 'weird']
	])('assistant start refused with %s', async (_name, reply, refusal) => {
		const h = harness();
		h.model.shareStateChanged(true);
		const starting = h.model.toggleAiChat();
		await h.answer('region_ai_chat_start', reply, reply === null);
		await starting;
		expect(h.model.options.aiChatActive).toBe(false);
		expect(h.model.aiRefusal).toBe(refusal);
		expect(h.model.optionsTooltip).toBe('AI chat stopped unexpectedly.');
	});

	it('changes restore the old value when the command fails, and only one runs at a time', async () => {
		const h = harness();
		h.model.shareStateChanged(true);
		h.model.viewOptionsChanged({ ...sharedOptions, priority: 'responsive' });
		const setting = h.model.setPriority('dataSaver');
		expect(h.model.options.priority).toBe('dataSaver');
		expect(h.model.optionsDisabled).toBe(true);
		void h.model.setDraw(true);
		expect(h.calls.map((c) => c.command)).toEqual(['set_region_share_priority']);
		await h.answer('set_region_share_priority', null, true);
		await setting;
		expect(h.model.options.priority).toBe('responsive');
		const drawing = h.model.setDraw(true);
		await h.answer('set_region_draw_active', null, true);
		await drawing;
		expect(h.model.options.drawActive).toBe(false);
		// Drawing and the assistant need a share: nothing is sent without one.
		h.model.shareStateChanged(false);
		await h.model.setDraw(true);
		await h.model.toggleAiChat();
		expect(h.calls).toEqual([]);
	});

	it('share audio applies the returned options', async () => {
		const h = harness();
		h.model.shareStateChanged(true);
		const turning = h.model.setShareAudio(true);
		await h.answer('set_region_share_audio', { ...sharedOptions, audioEnabled: true, audioAvailable: true });
		await turning;
		expect(h.model.options.audioEnabled).toBe(true);
	});

	it('the menu is built from fresh options unless an event overtook the read', async () => {
		const h = harness();
		h.model.shareStateChanged(true);
		h.choose((handlers) => handlers.onAiChat());
		const opening = h.model.openMenu();
		h.model.viewOptionsChanged({ ...sharedOptions, priority: 'sharpText' });
		await h.answer('region_view_options_state', { ...sharedOptions, priority: 'dataSaver' });
		await opening;
		expect(h.model.options.priority).toBe('sharpText');
		const items = h.menus[0];
		expect(items.find((i) => i.kind === 'priority' && i.checked)?.value).toBe('sharpText');
		expect(items.find((i) => i.kind === 'share-audio')?.text).toBe('Share system audio');
		expect(items.some((i) => i.kind === 'control-mode')).toBe(false);
		expect(items.some((i) => i.kind === 'ai-chat')).toBe(true);
		// The chosen item ran its action.
		expect(h.calls.map((c) => c.command)).toEqual(['region_ai_chat_start']);
	});

	it('with capture options the frame rate replaces the priority', async () => {
		const h = harness();
		(h.model as unknown as { deps: { captureOptionsInMenu: boolean } }).deps.captureOptionsInMenu = true;
		const opening = h.model.openMenu();
		await h.answer('region_view_options_state', null, true);
		await h.answer('region_share_capture_options', {
			selectedFps: 30,
			choices: [
				{ fps: 15, enabled: true },
				{ fps: 30, enabled: true }
			],
			cursorInVideo: false
		});
		await opening;
		const items = h.menus[0];
		expect(items.some((i) => i.kind === 'priority')).toBe(false);
		expect(items.filter((i) => i.kind === 'fps').map((i) => [i.value, i.checked, i.enabled])).toEqual([
			[15, false, true],
			[30, true, true],
			[60, false, false]
		]);
		expect(items.some((i) => i.kind === 'cursor-in-video')).toBe(true);
	});

	it('the options button stops drawing instead of opening the menu', async () => {
		const h = harness();
		h.model.shareStateChanged(true);
		h.model.viewOptionsChanged({ ...sharedOptions, drawActive: true });
		const clicking = h.model.optionsButton();
		expect(h.calls.map((c) => [c.command, c.args.active])).toEqual([['set_region_draw_active', false]]);
		await h.answer('set_region_draw_active', false);
		await clicking;
		expect(h.menus).toEqual([]);
	});
});

describe('region window placement', () => {
	it('settling waits for the release of the press that placed it', () => {
		const h = harness(true);
		expect(h.model.shareDisabled && h.model.optionsDisabled && h.model.holdsCursor).toBe(true);
		h.model.mouseDown();
		h.model.placementSettled();
		expect([h.model.placing, h.model.settling]).toEqual([false, true]);
		h.model.mouseUp();
		expect(h.model.settling).toBe(false);
		expect(h.model.holdsCursor).toBe(false);
	});

	it('a settle after the release ends settling at once', () => {
		const h = harness(true);
		h.model.mouseDown();
		h.model.mouseUp();
		h.model.placementSettled();
		expect([h.model.placing, h.model.settling]).toEqual([false, false]);
	});

	it('the core’s release ends placing and settling; a settle when not placing is ignored', () => {
		const h = harness(true);
		h.model.mouseDown();
		h.model.placementSettled();
		h.model.placementReleased();
		expect([h.model.placing, h.model.settling]).toEqual([false, false]);
		h.model.placementSettled();
		expect(h.model.settling).toBe(false);
	});

	it('a held button holds the cursor for at most 2000 ms', () => {
		const h = harness();
		h.model.mouseDown();
		expect(h.model.holdsCursor).toBe(true);
		h.timers.shift()?.();
		expect(h.model.holdsCursor).toBe(false);
	});

	it('the mount reads keep state an event already changed', async () => {
		const h = harness(true);
		const loading = h.model.load();
		h.model.shareStateChanged(true);
		h.model.placementReleased();
		await h.answer('region_placement_active', true);
		await h.answer('region_share_state', { active: false });
		await h.answer('region_view_options_state', { ...sharedOptions, priority: 'sharpText' }, true);
		await loading;
		expect([h.model.placing, h.model.shared, h.model.options.priority]).toEqual([false, true, 'automatic']);
	});

	it('the controller a new document is given leaves the options it loads standing, as an event would not', async () => {
		const options = { ...sharedOptions, priority: 'sharpText', drawActive: true, controllerName: 'Bob' };
		const restored = harness();
		const loading = restored.model.load();
		restored.model.controlStateRestored(true, 'Bob');
		expect(restored.model.options.controllerName).toBe('Bob');
		await restored.answer('region_placement_active', false);
		await restored.answer('region_share_state', { active: true });
		await restored.answer('region_view_options_state', options);
		await loading;
		expect(restored.model.options).toEqual(options);
		restored.model.controlStateRestored(false, 'Bob');
		expect(restored.model.options.controllerName).toBeNull();

		const evented = harness();
		const overtaken = evented.model.load();
		evented.model.controlStateChanged(true, 'Bob');
		await evented.answer('region_placement_active', false);
		await evented.answer('region_share_state', { active: true });
		await evented.answer('region_view_options_state', options);
		await overtaken;
		expect([evented.model.options.controllerName, evented.model.options.drawActive]).toEqual(['Bob', false]);
	});
});
