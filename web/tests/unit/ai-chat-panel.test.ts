import { describe, expect, it } from 'vitest';
import { AiChatPanelModel } from '../../src/lib/ai-chat/ai-chat-panel';

type Call = { name: string; args?: Record<string, unknown> };

// A core whose answers the test holds back and lets go one at a time.
function core(replies: Record<string, unknown> = {}) {
	const calls: Call[] = [];
	const held: { name: string; settle: (v: unknown) => void; fail: (e: unknown) => void }[] = [];
	const hold = new Set<string>();
	const call = (name: string, args?: Record<string, unknown>) => {
		calls.push({ name, args });
		if (hold.has(name)) return new Promise((settle, fail) => held.push({ name, settle, fail }));
		const given = replies[name];
		const r = typeof given === 'function' ? given(args) : given;
		if (r instanceof Error) return Promise.reject(r);
		return Promise.resolve(r ?? null);
	};
	const names = () => calls.map((c) => c.name);
	return { calls, held, hold, call, names };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('assistant panel model', () => {
	it('connecting presents the panel and takes the name; a late answer of an older session is ignored', async () => {
		const c = core({ ai_chat_control_status: null });
		c.hold.add('ai_chat_panel_present');
		const m = new AiChatPanelModel(c.call);
		m.onState({ windowId: 4, state: { phase: 'connecting' } });
		expect(m.shown).toBe(true);
		expect(m.statusText).toBe('Connecting… · AI chat about window');
		expect(c.calls[0]).toEqual({ name: 'ai_chat_panel_present', args: { windowId: 4 } });
		m.onState({ windowId: 4, state: { phase: 'ended', reason: 'offline' } });
		expect(m.endMessage).toBe('Could not reach the AI chat service.');
		m.onState({ windowId: 9, state: { phase: 'live' } });
		c.held[0].settle({ ownerAppName: 'old-app' });
		await flush();
		expect(m.appName).toBeNull();
		c.held[1].settle({ ownerAppName: 'gedit' });
		await flush();
		expect(m.statusText).toBe('Live · AI chat about gedit window');
		// A live report answered with no name keeps the one known.
		m.onState({ windowId: 9, state: { phase: 'live' } });
		c.held[2].settle({ ownerAppName: null });
		await flush();
		expect(m.appName).toBe('gedit');
	});

	it('seconds left and the floor of another window are ignored once a window is known', () => {
		const m = new AiChatPanelModel(core().call);
		m.onState({ windowId: 3, secondsLeft: 120 });
		expect(m.windowId).toBe(3);
		expect(m.countdown).toBe('2:00');
		m.onState({ windowId: 8, secondsLeft: 5 });
		m.onState({ windowId: 8, activeSpeaker: 'Bo' });
		expect(m.countdown).toBe('2:00');
		expect(m.activeSpeaker).toBeNull();
		m.onState({ windowId: 3, activeSpeaker: 'Bo' });
		expect(m.otherHasFloor).toBe(true);
		m.onTranscript({ windowId: 8, role: 'assistant', text: 'elsewhere', final: true });
		m.onTranscript({ windowId: 3, role: 'assistant', text: 'here', final: true });
		expect(m.transcript.map((t) => t.text)).toEqual(['here']);
	});

	it('a refused Talk shows the notice and still ends the turn; a granted one ends on release', async () => {
		const c = core({ ai_chat_ptt_start: false, ai_chat_control_status: null });
		const watched: string[] = [];
		const m = new AiChatPanelModel(c.call, undefined, { start: () => watched.push('start'), stop: () => watched.push('stop') });
		await m.pressTalk(); // not live: nothing
		expect(c.names()).toEqual([]);
		m.onState({ windowId: 1, state: { phase: 'live' } });
		m.onTranscript({ windowId: 1, role: 'assistant', text: 'open', final: false });
		await m.pressTalk();
		expect(m.notice).toBe('Talk could not start because the session ended or someone else has the floor.');
		expect(m.talking).toBe(false);
		expect(m.transcript[0].final).toBe(true);
		expect(c.names().filter((n) => n.startsWith('ai_chat_ptt'))).toEqual(['ai_chat_ptt_start', 'ai_chat_ptt_end']);
		expect(watched).toEqual(['start', 'stop']);

		const ok = core({ ai_chat_ptt_start: true });
		const m2 = new AiChatPanelModel(ok.call);
		m2.onState({ windowId: 1, state: { phase: 'live' } });
		await m2.pressTalk();
		await m2.pressTalk(); // already talking
		expect(m2.talking).toBe(true);
		m2.release();
		m2.release();
		expect(ok.names().filter((n) => n.startsWith('ai_chat_ptt'))).toEqual(['ai_chat_ptt_start', 'ai_chat_ptt_end']);
	});

	it('typed turns: trimmed, 1 to 600 characters, kept on failure', async () => {
		const c = core({ ai_chat_send_text: true, ai_chat_control_status: null });
		const m = new AiChatPanelModel(c.call);
		m.onState({ windowId: 1, state: { phase: 'live' } });
		for (const [text, ok] of [
			['   ', false],
			['x'.repeat(601), false],
			[` ${'é'.repeat(600)} `, true]
		] as const) {
			m.text = text;
			expect(m.canSend, text.slice(0, 5)).toBe(ok);
		}
		m.text = '  hi  ';
		await m.send();
		expect(c.calls.at(-1)).toEqual({ name: 'ai_chat_send_text', args: { text: 'hi' } });
		expect(m.text).toBe('');

		const failing = core({ ai_chat_send_text: new Error('gone'), ai_chat_control_status: null });
		const m2 = new AiChatPanelModel(failing.call);
		m2.onState({ windowId: 1, state: { phase: 'live' } });
		m2.text = 'keep me';
		await m2.send();
		expect(m2.text).toBe('keep me');
		expect(m2.notice).toBe('Your message could not be sent. It is still in the box — try again.');
		expect(m2.sending).toBe(false);
	});

	it('End stops a connecting session and hides; after an end it only hides', async () => {
		const c = core();
		const m = new AiChatPanelModel(c.call);
		m.onState({ windowId: 2, state: { phase: 'connecting' } });
		await m.end();
		expect(c.names()).toEqual(['ai_chat_panel_present', 'ai_chat_stop', 'ai_chat_panel_dismiss']);
		expect(m.shown).toBe(false);
		const d = core();
		const m2 = new AiChatPanelModel(d.call);
		m2.onState({ windowId: 2, state: { phase: 'ended' } });
		expect(m2.endMessage).toBe('AI chat stopped unexpectedly.');
		await m2.end();
		expect(d.names()).toEqual(['ai_chat_panel_dismiss']);
	});

	it('control cards: a stale approval says so and drops the card; reject, resume and revoke', async () => {
		// The core's standing as the commands leave it.
		let standing = 'ask';
		const c = core({
			ai_chat_control_approve: false,
			ai_chat_control_reject: () => ((standing = 'refused'), true),
			ai_chat_control_resume: () => ((standing = 'ask'), true),
			ai_chat_control_status: () => ({ sessionId: 5, standing })
		});
		const m = new AiChatPanelModel(c.call);
		m.onState({ windowId: 1, state: { phase: 'live' } });
		const request = { sessionId: 5, requestId: 'r1', detail: { summary: 'Click Save', element: 'e4' } };
		m.onControlRequest(request);
		expect(m.card).toBe('request');
		await m.approve(true);
		expect(c.calls.find((x) => x.name === 'ai_chat_control_approve')?.args).toEqual({ sessionId: 5, requestId: 'r1', sessionScope: true });
		expect(m.notice).toBe('That control request is no longer current. Nothing changed.');
		expect(m.card).toBeNull();

		m.onControlRequest(request);
		await m.reject();
		expect(m.card).toBe('request'); // until the core says it took the request
		m.onControlResolved({ requestId: 'r1', ok: false, code: 'control_rejected' });
		await flush();
		expect(m.refusedSession).toBe(5);
		expect(m.card).toBe('refused');
		await m.resume();
		await flush();
		expect(m.refusedSession).toBeNull();
		expect(m.notice).toBeNull();

		standing = 'session';
		await m.refreshStanding();
		expect(m.card).toBe('standing');
		await m.revoke();
		expect(c.calls.at(-2)).toEqual({ name: 'ai_chat_control_reject', args: { sessionId: 5 } });
		await flush();
		expect(m.card).toBe('refused');

		// The standing read back after a change: a "session" grant shows its card.
		const s = core({ ai_chat_control_status: { sessionId: 7, standing: 'session' } });
		const m2 = new AiChatPanelModel(s.call);
		m2.onState({ windowId: 1, state: { phase: 'live' } });
		await flush();
		expect(m2.card).toBe('standing');
		m2.onControlResolved({ requestId: 'other' });
		await flush();
		expect(m2.standingSession).toBe(7);
	});
});
