import { describe, expect, it } from 'vitest';
import {
	aiChatApprovalDetails,
	aiChatButtonTooltip,
	aiChatDuration,
	aiChatEndText,
	aiChatEndTextOrNone,
	aiChatErrorShown,
	aiChatNoticeVariant,
	aiChatPhaseLabel,
	aiChatPttBlocked,
	aiChatPttLabel,
	aiChatSessionVisibility,
	aiChatSparkleSvg,
	aiChatVisible,
	finalizeTranscript,
	mergeTranscript,
	someoneElseHasFloor,
	type TranscriptTurn
} from '../../src/lib/ai-chat/ai-chat-texts';

describe('AI chat end reasons', () => {
	it.each([
		['stopped', 'AI chat ended.', 'info', false],
		['time-limit', 'AI chat reached its time limit.', 'info', false],
		['quota', 'The AI chat quota for this key is used up.', 'degraded', true],
		['model-unavailable', 'This AI model is unavailable — update Tavix.', 'degraded', true],
		['foo', 'AI chat stopped unexpectedly.', 'degraded', true],
		['__proto__', 'AI chat stopped unexpectedly.', 'degraded', true]
	])('%s reads %s as %s', (reason, text, variant, shown) => {
		expect(aiChatEndText(reason)).toBe(text);
		expect(aiChatNoticeVariant(reason)).toBe(variant);
		expect(aiChatErrorShown(false, reason)).toBe(shown);
		expect(aiChatErrorShown(true, reason)).toBe(false);
		expect(aiChatButtonTooltip(false, reason)).toBe(text);
	});

	it('no reason: no text, no error, the button name as its tooltip', () => {
		expect(aiChatEndTextOrNone(undefined)).toBeUndefined();
		expect(aiChatEndTextOrNone(null)).toBeUndefined();
		expect(aiChatEndTextOrNone('busy')).toBe('An AI chat is already running for this window.');
		expect(aiChatErrorShown(false, null)).toBe(false);
		expect(aiChatButtonTooltip(false, null)).toBe('Start AI chat on this window');
		expect(aiChatButtonTooltip(true, 'quota')).toBe('Stop AI chat on this window');
	});
});

describe('AI chat labels and rules', () => {
	it('visibility needs the setting, a native source, a window id above 0 and an owner', () => {
		const base = { settingEnabled: true, hasNativeSource: true, windowId: 3, ownerIdentity: 'ann' };
		expect(aiChatVisible(base)).toBe(true);
		for (const over of [
			{ settingEnabled: false },
			{ hasNativeSource: false },
			{ windowId: 0 },
			{ windowId: Number.NaN },
			{ windowId: Infinity },
			{ windowId: null },
			{ ownerIdentity: '  ' },
			{ ownerIdentity: null }
		])
			expect(aiChatVisible({ ...base, ...over }), JSON.stringify(over)).toBe(false);
	});

	it('phases, push-to-talk labels and blocking', () => {
		expect(['connecting', 'live', 'ended', 'x', undefined].map(aiChatPhaseLabel)).toEqual(['Connecting…', 'Live', 'Ended', 'Ended', 'Ended']);
		expect(aiChatPttLabel(true, true, 'Bo')).toBe('Listening — release to send');
		expect(aiChatPttLabel(false, true, 'Bo')).toBe('Bo is talking');
		expect(aiChatPttLabel(false, false, null)).toBe('Hold to talk');
		expect(someoneElseHasFloor('bo', 'ann')).toBe(true);
		expect(someoneElseHasFloor('ann', 'ann')).toBe(false);
		expect(someoneElseHasFloor(null, 'ann')).toBe(false);
		expect(aiChatPttBlocked(false, false, false)).toBe(true);
		expect(aiChatPttBlocked(true, true, false)).toBe(true);
		expect(aiChatPttBlocked(true, true, true)).toBe(false);
		expect(aiChatPttBlocked(true, false, false)).toBe(false);
	});

	it('session visibility changes only for a state report of the window of interest', () => {
		expect(aiChatSessionVisibility(false, { windowId: 4, state: { phase: 'live' } }, null)).toBe(false);
		expect(aiChatSessionVisibility(false, { windowId: 5, state: { phase: 'live' } }, 4)).toBe(false);
		expect(aiChatSessionVisibility(true, { windowId: 4 }, 4)).toBe(true);
		expect(aiChatSessionVisibility(false, { windowId: 4, state: { phase: 'connecting' } }, 4)).toBe(true);
		expect(aiChatSessionVisibility(true, { windowId: 4, state: { phase: 'ended' } }, 4)).toBe(false);
		expect(aiChatSessionVisibility(true, { windowId: 4, state: { phase: 'paused' } }, 4)).toBe(true);
	});

	it('approval rows, durations and the sparkle', () => {
		expect(aiChatApprovalDetails({ literalText: '', element: 'e3' })).toEqual([
			{ label: 'Text to type', value: '' },
			{ label: 'Element', value: 'e3' }
		]);
		expect(aiChatApprovalDetails({ literalText: 5, element: '' })).toEqual([]);
		expect([75, -3, 0, 59.9, 600, Number.NaN].map(aiChatDuration)).toEqual(['1:15', '0:00', '0:00', '0:59', '10:00', '0:00']);
		expect(aiChatSparkleSvg()).toContain('width="14"');
		expect(aiChatSparkleSvg(20)).toContain('height="20"');
	});
});

describe('transcript merge', () => {
	const turn = (id: number, role: string, text: string, final: boolean): TranscriptTurn => ({ id, role, text, final });

	it('completes an open turn of the same role, starts a new one otherwise', () => {
		let t = mergeTranscript([], { role: 'assistant', text: 'Hel', final: false });
		t = mergeTranscript(t, { role: 'assistant', text: 'lo', final: true });
		expect(t).toEqual([turn(1, 'assistant', 'Hello', true)]);
		t = mergeTranscript(t, { role: 'assistant', text: 'Again', final: false });
		t = mergeTranscript(t, { role: 'user', text: 'Hi', final: false });
		expect(t).toEqual([turn(1, 'assistant', 'Hello', true), turn(2, 'assistant', 'Again', false), turn(3, 'user', 'Hi', false)]);
	});

	it('an empty entry adds nothing but may close an open turn', () => {
		const open = [turn(1, 'user', 'a', false)];
		expect(mergeTranscript(open, { role: 'user', text: '', final: true })).toEqual([turn(1, 'user', 'a', true)]);
		const merged = mergeTranscript(open, { role: 'assistant', text: '', final: true });
		expect(merged).toEqual(open);
		expect(merged).not.toBe(open);
	});

	it('keeps the newest turns up to the cap, ids running on', () => {
		let t: TranscriptTurn[] = [];
		for (let i = 0; i < 61; i++) t = mergeTranscript(t, { role: i % 2 ? 'user' : 'assistant', text: `m${i}`, final: true });
		expect(t).toHaveLength(60);
		expect(t[0]).toEqual(turn(2, 'user', 'm1', true));
		expect(t.at(-1)?.id).toBe(61);
		expect(mergeTranscript(t, { role: 'x', text: 'y', final: true }, 3).map((x) => x.id)).toEqual([60, 61, 62]);
	});

	it('finalising marks every turn final, the same list when all are', () => {
		const done = [turn(1, 'user', 'a', true)];
		expect(finalizeTranscript(done)).toBe(done);
		expect(finalizeTranscript([turn(1, 'user', 'a', false), turn(2, 'assistant', 'b', true)]).map((x) => x.final)).toEqual([true, true]);
	});
});
