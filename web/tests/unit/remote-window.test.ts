import { describe, expect, it, vi } from 'vitest';
import {
	beginRemoteWindowResize,
	findRemoteWindowTrack,
	formatFrameAge,
	formatGlassToGlass,
	formatLatencyChip,
	formatOwner,
	formatResolution,
	isCompactControlWidth,
	isPendingRemoteControlStatus,
	remoteControlStatusKind,
	remoteControlStatusLabel,
	remoteControlStatusMessage,
	type ResizeEnvironment
} from '../../src/lib/remote-window/status';
import {
	RemoteControlHeader,
	controlMenuEntries,
	controlSegmentLabel,
	highlightIndex,
	modeMenuEntries,
	parseSurfaceQuery,
	sharerPalette,
	statusChip
} from '../../src/lib/remote-window/header';

describe('remote-control status texts', () => {
	it('labels, kinds and messages', () => {
		const cases: [string, string | null, 'activate' | 'terminate' | 'feedback', string | null, string | null][] = [
			// status, label, kind, event message, shown message
			['active', null, 'activate', 'x', null],
			['stopped', null, 'terminate', 'x', null],
			['disabled', 'Disabled', 'terminate', 'off by sharer', 'off by sharer'],
			['awaitingConsent', 'Waiting for approval', 'feedback', '', 'Remote control is not available right now.'],
			['denied', 'Control denied', 'feedback', 'no', 'no'],
			[
				'targetUnavailable',
				'Window out of reach',
				'feedback',
				'ignored text',
				"Your input didn't reach the shared window. Ask the sharer to bring it to the front; it may be minimized or on another desktop."
			],
			['notForeground', 'Not foreground', 'feedback', null, 'Keyboard needs the shared app in front. Ask the sharer to click into it.'],
			['occluded', 'Covered', 'feedback', 'x', 'Another window is covering the shared window. Ask the sharer to bring it to the front.'],
			['staleShareInstance', 'Share changed', 'feedback', 'm', 'm'],
			['somethingNew', 'Input ignored', 'feedback', null, 'Remote control is not available right now.'],
			['toString', 'Input ignored', 'feedback', 'proto', 'proto']
		];
		for (const [status, label, kind, message, shown] of cases) {
			expect(remoteControlStatusLabel(status), status).toBe(status === 'active' || status === 'stopped' ? 'Input ignored' : label);
			expect(remoteControlStatusKind(status), status).toBe(kind);
			expect(remoteControlStatusMessage(status, message), status).toBe(shown);
		}
		expect(remoteControlStatusLabel('')).toBeNull();
		expect(remoteControlStatusLabel(undefined)).toBeNull();
		expect(isPendingRemoteControlStatus('requestUnavailable')).toBe(true);
		expect(isPendingRemoteControlStatus('awaitingConsent')).toBe(true);
		expect(isPendingRemoteControlStatus('denied')).toBe(false);
		expect([720, 721, Number.NaN, '900'].map(isCompactControlWidth)).toEqual([true, false, true, true]);
	});

	it('statistics texts', () => {
		const snapshot = {
			tracks: [
				{ direction: 'send', kind: 'video', ownerIdentity: 'a', windowId: 7 },
				{ direction: 'recv', kind: 'audio', ownerIdentity: 'a', windowId: 7 },
				{ direction: 'recv', kind: 'video', ownerIdentity: 'a', windowId: 7, width: 1920, height: 1080, glassToGlassMs: 0 },
				{ direction: 'recv', kind: 'video', ownerIdentity: 'a', windowId: 7, width: 1 }
			]
		};
		const track = findRemoteWindowTrack(snapshot, 'a', 7);
		expect(track?.width).toBe(1920);
		expect(findRemoteWindowTrack(snapshot, 'b', 7)).toBeNull();
		expect(findRemoteWindowTrack(null, 'a', 7)).toBeNull();
		expect(formatResolution(track)).toBe('1920x1080');
		expect(formatResolution({ width: 0, height: 10 })).toBe('n/a');

		// A measurement of 0 is a measurement; an estimate rounds to one decimal, the chip to whole ms.
		expect(formatGlassToGlass(track).label).toBe('0.0 ms measured');
		expect(formatLatencyChip(track)).toMatchObject({ text: '0 ms', estimate: false });
		const est = { glassToGlassMs: null, glassToGlassEstimateMs: 41.26, glassToGlassStatus: 'clock-sync-pending' };
		expect(formatGlassToGlass(est)).toEqual({
			label: '41.3 ms estimate',
			caveat: 'Exact measurement is waiting for clock calibration; estimate uses RTT/2 plus receiver jitter buffer and render budget.'
		});
		expect(formatLatencyChip(est)).toMatchObject({ text: '~41 ms', estimate: true });
		expect(formatGlassToGlass(null).label).toBe('n/a');
		expect(formatLatencyChip({})).toBeNull();

		const ages: [number, string, boolean][] = [
			[999.6, '1000 ms ago', false],
			[1000, '1.0 s ago', false],
			[2999, '3.0 s ago', false],
			[3000, '3.0 s ago', true],
			[-50, '0 ms ago', false]
		];
		for (const [age, label, stale] of ages) expect(formatFrameAge(10_000 - age, 10_000), String(age)).toEqual({ label, stale });
		expect(formatFrameAge(null, 5)).toEqual({ label: 'n/a', stale: true });

		expect(formatOwner(' Ann ', 'Ann')).toBe('Ann');
		expect(formatOwner('Ann', 'ann-1')).toBe('Ann (ann-1)');
		expect(formatOwner('\u202enn\u200bA', '\u2067ann-1\u2069')).toBe('nnA (ann-1)');
		expect(formatOwner(' ', '')).toBe('Unknown');
		expect(formatOwner('', 'ann-1')).toBe('ann-1');
	});
});

// ---- the resize gesture -----------------------------------------------------------------

class FakeTarget {
	listeners = new Map<string, Set<(e: Event) => void>>();
	addEventListener(type: string, fn: (e: Event) => void) {
		if (!this.listeners.has(type)) this.listeners.set(type, new Set());
		this.listeners.get(type)!.add(fn);
	}
	removeEventListener(type: string, fn: (e: Event) => void) {
		this.listeners.get(type)?.delete(fn);
	}
	fire(type: string, screenX = 0, screenY = 0) {
		const e = { type, screenX, screenY, preventDefault: () => {}, stopPropagation: () => {} } as unknown as Event;
		for (const fn of [...(this.listeners.get(type) ?? [])]) fn(e);
	}
	count() {
		return [...this.listeners.values()].reduce((n, s) => n + s.size, 0);
	}
}

function gesture(beginReply: () => Promise<unknown>) {
	const calls: [string, Record<string, unknown>][] = [];
	const target = new FakeTarget();
	const frames: (() => void)[] = [];
	const env: ResizeEnvironment = {
		call: (command, args) => {
			calls.push([command, args]);
			return command === 'compositor_begin_resize' ? beginReply() : Promise.resolve(null);
		},
		target: target as unknown as ResizeEnvironment['target'],
		requestFrame: (cb) => frames.push(cb),
		cancelFrame: (h) => {
			frames[h - 1] = () => {};
		}
	};
	const down = (button = 0) =>
		({ button, pointerId: 1, screenX: 100, screenY: 200, currentTarget: null, preventDefault: () => {}, stopPropagation: () => {} }) as unknown as PointerEvent;
	const resizes = () => calls.filter(([c]) => c === 'compositor_resize_window').map(([, a]) => a);
	return { calls, target, frames, env, down, resizes };
}

const START = { x: 10, y: 20, width: 800, height: 644 };

describe('resize gesture', () => {
	it('twenty moves in one animation frame send one resize with the newest delta, relative to the start', async () => {
		const g = gesture(() => Promise.resolve(START));
		await beginRemoteWindowResize(g.down(), 7, 'ann', 'NorthEast', g.env);
		for (let i = 1; i <= 20; i++) g.target.fire('pointermove', 100 + i, 200 - i);
		expect(g.frames).toHaveLength(1);
		g.frames[0]();
		expect(g.resizes()).toEqual([
			{ windowId: 7, ownerIdentity: 'ann', direction: 'NorthEast', startX: 10, startY: 20, startWidth: 800, startHeight: 644, deltaX: 20, deltaY: -20, finalize: false }
		]);
		// The release repeats the last delta sent, final, and removes every listener.
		g.target.fire('pointerup');
		expect(g.resizes()).toHaveLength(2);
		expect(g.resizes()[1]).toMatchObject({ deltaX: 20, deltaY: -20, finalize: true });
		expect(g.target.count()).toBe(0);
	});

	it('a release before a flush sends the pending delta, once, and cancels the frame', async () => {
		const g = gesture(() => Promise.resolve(START));
		await beginRemoteWindowResize(g.down(), 7, 'ann', 'West', g.env);
		g.target.fire('pointermove', 90, 200);
		g.target.fire('pointercancel');
		g.frames[0]();
		expect(g.resizes()).toEqual([expect.objectContaining({ deltaX: -10, deltaY: 0, finalize: true })]);
	});

	it('a release while the start frame is pending gives exactly one final resize with zero delta', async () => {
		let answer!: (v: unknown) => void;
		const g = gesture(() => new Promise((r) => (answer = r)));
		const done = beginRemoteWindowResize(g.down(), 7, 'ann', 'North', g.env);
		g.target.fire('pointerup');
		answer(START);
		await done;
		g.target.fire('pointermove', 150, 250);
		g.target.fire('pointerup');
		expect(g.resizes()).toEqual([
			{ windowId: 7, ownerIdentity: 'ann', direction: 'North', startX: 10, startY: 20, startWidth: 800, startHeight: 644, deltaX: 0, deltaY: 0, finalize: true }
		]);
		expect(g.target.count()).toBe(0);
	});

	it('a refused start, a secondary button or no window sends nothing', async () => {
		const refused = gesture(() => Promise.reject(new Error('unknown command')));
		await beginRemoteWindowResize(refused.down(), 7, 'ann', 'North', refused.env);
		refused.target.fire('pointermove', 1, 1);
		refused.target.fire('pointerup');
		expect(refused.resizes()).toEqual([]);
		expect(refused.target.count()).toBe(0);
		for (const [button, id] of [
			[2, 7],
			[0, 0],
			[0, Number.NaN]
		]) {
			const g = gesture(() => Promise.resolve(START));
			await beginRemoteWindowResize(g.down(button), id, 'ann', 'North', g.env);
			expect(g.calls).toEqual([]);
		}
	});
});

// ---- the header's control request machine -----------------------------------------------

function header(
	search = '?windowId=7&ownerIdentity=ann&owner=Ann&remoteControl=1',
	reply: (command: string, args: Record<string, unknown>) => Promise<unknown> = () => Promise.resolve(false)
) {
	vi.useFakeTimers();
	const calls: [string, Record<string, unknown>][] = [];
	const h = new RemoteControlHeader(parseSurfaceQuery(search), {
		call: (command, args) => {
			calls.push([command, args]);
			return reply(command, args);
		},
		setTimer: (fn, ms) => setTimeout(fn, ms),
		clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>)
	});
	const sent = (command: string) => calls.filter(([c]) => c === command).map(([, a]) => a);
	return { h, calls, sent };
}

describe('surface query and colour', () => {
	it('defaults and the web-only address', () => {
		const q = parseSurfaceQuery('');
		expect(q).toMatchObject({
			windowId: 0,
			owner: 'Someone',
			ownerIdentity: '',
			ownerPaletteIndex: null,
			title: 'Shared window',
			url: null,
			remoteControl: false,
			controlMode: 'cursorPreserving'
		});
		expect(parseSurfaceQuery('?url=javascript:alert(1)').url).toBeNull();
		expect(parseSurfaceQuery('?url=file:///etc/passwd').url).toBeNull();
		expect(parseSurfaceQuery('?url=' + encodeURIComponent('https://example.com/a?b=1')).url).toBe('https://example.com/a?b=1');
		expect(parseSurfaceQuery('?controlMode=fullControl').controlMode).toBe('fullControl');
		expect(parseSurfaceQuery('?controlMode=full-control').controlMode).toBe('cursorPreserving');
		expect(parseSurfaceQuery('?windowId=abc').windowId).toBe(0);
	});

	it('the sharer colour: a valid explicit index wins, else the identity, else the name', () => {
		expect(sharerPalette({ owner: 'x', ownerIdentity: 'anything', ownerPaletteIndex: 4 })).toBe('lilac');
		const byIdentity = sharerPalette({ owner: 'x', ownerIdentity: 'ann', ownerPaletteIndex: 9 });
		expect(byIdentity).toBe(sharerPalette({ owner: 'y', ownerIdentity: 'ann', ownerPaletteIndex: null }));
		expect(sharerPalette({ owner: 'ann', ownerIdentity: '', ownerPaletteIndex: null })).toBe(byIdentity);
	});
});

describe('remote-control request', () => {
	it('unanswered: after 8000 ms "Input ignored" with the time-out text, and the time-out is reported once', async () => {
		const { h, sent } = header();
		await h.toggleRemoteControl();
		expect(h.state.remoteControlRequesting).toBe(true);
		expect(statusChip(h.state)).toMatchObject({ text: 'Requesting control', tone: 'muted' });
		vi.advanceTimersByTime(7999);
		expect(sent('remote_control_request_timed_out')).toHaveLength(0);
		vi.advanceTimersByTime(1);
		expect(h.state).toMatchObject({ remoteControlRequesting: false, remoteControlActive: false, status: 'requestFailed' });
		expect(statusChip(h.state)).toEqual({
			text: 'Input ignored',
			tone: 'warning',
			tooltip: 'Remote control request timed out. Check Accessibility on the shared Mac, then try again.'
		});
		vi.advanceTimersByTime(60_000);
		expect(sent('remote_control_request_timed_out')).toEqual([{ windowId: 7, ownerIdentity: 'ann' }]);
		vi.useRealTimers();
	});

	it('awaiting consent: the limit becomes 35000 ms from that moment, with the consent text', async () => {
		const { h, sent } = header();
		await h.toggleRemoteControl();
		vi.advanceTimersByTime(7000);
		h.handleStatus('awaitingConsent', 'asking');
		expect(statusChip(h.state)).toMatchObject({ text: 'Waiting for approval', tone: 'muted' });
		vi.advanceTimersByTime(34_999);
		expect(h.state.remoteControlRequesting).toBe(true);
		vi.advanceTimersByTime(1);
		expect(h.state).toMatchObject({ remoteControlRequesting: false, status: 'requestFailed', statusMessage: 'The sharer did not respond to the control request.' });
		expect(sent('remote_control_request_timed_out')).toHaveLength(1);
		vi.useRealTimers();
	});

	it('an active status ends the request; a late timer of that request does nothing', async () => {
		const { h, sent } = header();
		await h.toggleRemoteControl();
		h.handleStatus('active', 'ok');
		expect(h.state).toMatchObject({ remoteControlActive: true, remoteControlRequesting: false, status: null });
		expect(statusChip(h.state)).toBeNull();
		vi.advanceTimersByTime(60_000);
		expect(h.state.remoteControlActive).toBe(true);
		expect(sent('remote_control_request_timed_out')).toEqual([]);
		vi.useRealTimers();
	});

	it('a true reply makes control active at once; a failed send shows "Input ignored" with its reason', async () => {
		const ok = header(undefined, (c) => Promise.resolve(c === 'remote_control_set_active'));
		await ok.h.toggleRemoteControl();
		expect(ok.h.state).toMatchObject({ remoteControlActive: true, remoteControlRequesting: false });
		expect(ok.sent('remote_control_set_active')).toEqual([{ windowId: 7, ownerIdentity: 'ann', active: true }]);
		vi.useRealTimers();

		const failed = header(undefined, () => Promise.reject(new Error('unknown command')));
		await failed.h.toggleRemoteControl();
		expect(failed.h.state).toMatchObject({ remoteControlActive: false, remoteControlRequesting: false, status: 'requestFailed' });
		expect(statusChip(failed.h.state)?.tooltip).toBe('Remote control request could not be sent.');
		vi.advanceTimersByTime(60_000);
		expect(failed.sent('remote_control_request_timed_out')).toEqual([]);
		vi.useRealTimers();
	});

	it('denied shows for 3000 ms; feedback while controlling shows for 3000 ms and keeps control', async () => {
		const { h } = header();
		await h.toggleRemoteControl();
		h.handleStatus('denied', 'no');
		expect(statusChip(h.state)?.text).toBe('Control denied');
		vi.advanceTimersByTime(2999);
		expect(h.state.status).toBe('denied');
		vi.advanceTimersByTime(1);
		expect(statusChip(h.state)).toBeNull();

		h.handleStatus('active', '');
		h.handleStatus('notForeground', 'whatever');
		expect(h.state.remoteControlActive).toBe(true);
		expect(statusChip(h.state)).toEqual({ text: 'Not foreground', tone: 'warning', tooltip: 'Keyboard needs the shared app in front. Ask the sharer to click into it.' });
		vi.advanceTimersByTime(3000);
		expect(h.state).toMatchObject({ remoteControlActive: true, status: null });
		// disabled ends control and stays until the next change.
		h.handleStatus('disabled', 'off');
		vi.advanceTimersByTime(10_000);
		expect(h.state).toMatchObject({ remoteControlActive: false, status: 'disabled' });
		vi.useRealTimers();
	});

	it('drawing and control exclude each other', async () => {
		const { h, calls } = header(undefined, (c) => Promise.resolve(c === 'remote_control_set_active'));
		h.toggleDraw();
		expect(h.state.drawActive).toBe(true);
		await h.toggleRemoteControl();
		expect(h.state).toMatchObject({ drawActive: false, remoteControlActive: true });
		h.toggleDraw();
		expect(h.state).toMatchObject({ drawActive: true, remoteControlActive: false });
		expect(calls.map(([c, a]) => `${c} ${a.active}`)).toEqual([
			'compositor_set_draw_active true',
			'compositor_set_draw_active false',
			'remote_control_set_active true',
			'remote_control_set_active false',
			'compositor_set_draw_active true'
		]);
		vi.useRealTimers();
	});
});

describe('mode switcher and menus', () => {
	it('highlight index, Control labels and the preparing state', () => {
		const idle = {
			controlMode: 'cursorPreserving',
			remoteControlActive: false,
			remoteControlRequesting: false,
			status: null,
			statusMessage: null,
			drawActive: false,
			mediaPaused: false
		} as const;
		expect(highlightIndex({ ...idle, drawActive: true }, true)).toBe(2);
		expect(highlightIndex({ ...idle, drawActive: true }, false)).toBe(1);
		expect(highlightIndex({ ...idle, remoteControlRequesting: true }, true)).toBe(1);
		const absent = parseSurfaceQuery('?windowId=7');
		expect(controlSegmentLabel(idle, absent)).toBe('Preparing remote control… it will enable automatically.');
		expect(controlSegmentLabel(idle, parseSurfaceQuery('?remoteControl=1'))).toBe('Request control');
		expect(controlSegmentLabel({ ...idle, status: 'denied', statusMessage: 'nope' }, absent)).toBe('nope');
		expect(statusChip({ ...idle, mediaPaused: true })).toEqual({ text: 'Video paused', tone: 'muted', tooltip: 'Video paused' });
		expect(statusChip({ ...idle, status: 'requestUnavailable' })?.tone).toBe('muted');
	});

	it('the control menu follows the control mode without a reload', () => {
		const { h } = header('?windowId=7&remoteControl=1&controlMode=fullControl');
		h.setHeaderActive(true);
		expect(controlMenuEntries(h.state)[0].text).toBe('Mode: full control');
		expect(controlMenuEntries(h.state)[3].enabled).toBe(false);
		h.setControlMode('cursorPreserving');
		expect(controlMenuEntries(h.state)[0].text).toBe('Mode: cursor-preserving');
		expect(controlMenuEntries(h.state)[3]).toMatchObject({ text: 'Request full control', enabled: true });
		const ids = modeMenuEntries(h.state, h.query, { visible: false, active: false }).map((e) => e.id);
		expect(ids).toEqual(['remote-window-view', 'remote-window-control', 'remote-window-draw']);
		expect(modeMenuEntries(h.state, h.query, { visible: true, active: true })[3]).toMatchObject({ text: 'Stop AI chat on this window', checked: true });
		vi.useRealTimers();
	});
});
