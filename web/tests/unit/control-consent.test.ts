import { describe, expect, it } from 'vitest';
import { ConsentQueue, detailText, secondsLeft, titleParts, type ControlConsentRequest } from '../../src/lib/control-consent/control-consent';
import { shownText } from '../../src/lib/meeting/names';

const request = (over: Partial<ControlConsentRequest> = {}): ControlConsentRequest => ({
	kind: 'control',
	windowId: 7,
	controllerId: 'ctl',
	controllerName: 'Cleo',
	windowTitle: 'Terminal',
	timeoutMs: 30000,
	...over
});

function queue() {
	const log = { changed: 0, emptied: 0 };
	const q = new ConsentQueue({ changed: () => log.changed++, emptied: () => log.emptied++ });
	return { q, log };
}

describe('consent queue', () => {
	it('queues each request once, an escalation of the same pair separately', () => {
		const { q } = queue();
		q.add(request(), 0);
		q.add(request(), 100);
		q.add(request({ kind: 'fullControlEscalation' }), 200);
		q.add(request({ controllerId: 'other' }), 300);
		expect(q.entries.map((e) => [e.kind, e.controllerId, e.expiresAt])).toEqual([
			['control', 'ctl', 30000],
			['fullControlEscalation', 'ctl', 30200],
			['control', 'other', 30300]
		]);
	});

	it('settles by status: active and consent denials end control requests only, others end the pair', () => {
		const rows: [string, string | null, string[]][] = [
			['awaitingConsent', null, ['control', 'fullControlEscalation']],
			['active', null, ['fullControlEscalation']],
			['denied', 'consentTimedOut', ['fullControlEscalation']],
			['denied', 'consentDenied', ['fullControlEscalation']],
			['denied', null, []],
			['stopped', null, []]
		];
		for (const [status, reason, left] of rows) {
			const { q } = queue();
			q.add(request(), 0);
			q.add(request({ kind: 'fullControlEscalation' }), 0);
			q.settle({ windowId: 7, controllerId: 'ctl', status, reason });
			expect(
				q.entries.map((e) => e.kind),
				`${status} ${reason}`
			).toEqual(left);
		}
	});

	it('drops a stopped share from the middle, a mode change its escalations, and everything on leaving', () => {
		const { q, log } = queue();
		q.add(request({ windowId: 1 }), 0);
		q.add(request({ windowId: 7 }), 0);
		q.add(request({ windowId: 7, kind: 'fullControlEscalation', controllerId: 'x' }), 0);
		q.add(request({ windowId: 2 }), 0);
		q.controlModeChanged(7);
		expect(q.entries.map((e) => e.windowId)).toEqual([1, 7, 2]);
		q.shareStopped(7);
		expect(q.entries.map((e) => e.windowId)).toEqual([1, 2]);
		expect(log.emptied).toBe(0);
		q.roomLeft();
		expect(q.entries).toEqual([]);
		expect(log.emptied).toBe(1);
	});

	it('counts down from 30, never below 0, and an expired request goes', () => {
		const { q, log } = queue();
		q.add(request(), 1000);
		const r = q.current!;
		expect(secondsLeft(r, 1000)).toBe(30);
		expect(secondsLeft(r, 1001)).toBe(30);
		expect(secondsLeft(r, 2000)).toBe(29);
		expect(secondsLeft(r, 99999)).toBe(0);
		q.expire(30999);
		expect(q.current).not.toBeNull();
		q.expire(31000);
		expect(q.current).toBeNull();
		expect(log.emptied).toBe(1);
	});

	it('writes the title and detail from the request, with defaults for blank names', () => {
		const title = (parts: ReturnType<typeof titleParts>) => shownText(parts[0]) + parts[1] + parts[2];
		expect(title(titleParts(request({ controllerName: '  ', windowTitle: null })))).toBe('Someone wants to control your shared window');
		expect(title(titleParts(request({ kind: 'fullControlEscalation' })))).toBe('Cleo requested full control of Terminal');
		const r = { ...request(), expiresAt: 30000 };
		expect(detailText(r, 0, 0)).toBe('They can click and type in that window until you stop sharing it. Denies automatically in 30s.');
		expect(detailText(r, 0, 1)).toMatch(/ One more request is waiting\.$/);
		expect(detailText(r, 0, 2)).toMatch(/ 2 more requests are waiting\.$/);
	});
});
