// The words of AI chat that several pages show, and the small rules around
// them: why a session ended or was refused, button and push-to-talk labels,
// the approval card, the settings texts, the transcript merge and the
// duration format. Any end reason not listed reads as "error".

export const AI_CHAT_END_TEXTS: Record<string, string> = {
	stopped: 'AI chat ended.',
	'time-limit': 'AI chat reached its time limit.',
	disabled: 'AI chat is turned off for this window.',
	'not-shared': 'That window is no longer being shared.',
	busy: 'An AI chat is already running for this window.',
	'rate-limited': 'Too many AI chat sessions just now. Try again shortly.',
	'hosted-unavailable': 'AI chat is temporarily unavailable.',
	offline: 'Could not reach the AI chat service.',
	'mint-failed': 'Could not start AI chat.',
	'model-unavailable': 'This AI model is unavailable — update Tavix.',
	quota: 'The AI chat quota for this key is used up.',
	error: 'AI chat stopped unexpectedly.'
};

const BENIGN_ENDS = new Set(['stopped', 'time-limit']);

export function aiChatEndText(reason: string | null | undefined): string {
	return (reason && Object.hasOwn(AI_CHAT_END_TEXTS, reason) ? AI_CHAT_END_TEXTS[reason] : undefined) ?? AI_CHAT_END_TEXTS.error;
}

export function aiChatNoticeVariant(reason: string | null | undefined): 'info' | 'degraded' {
	return reason && BENIGN_ENDS.has(reason) ? 'info' : 'degraded';
}

export function aiChatEndTextOrNone(reason: string | null | undefined): string | undefined {
	return reason === null || reason === undefined ? undefined : aiChatEndText(reason);
}

export function aiChatErrorShown(active: boolean, reason: string | null | undefined): boolean {
	return !active && reason !== null && reason !== undefined && !BENIGN_ENDS.has(reason);
}

export const AI_CHAT_TEXTS = {
	unavailable: 'AI chat unavailable',
	button: 'AI chat',
	buttonActive: 'Stop AI chat',
	buttonName: 'Start AI chat on this window',
	buttonNameActive: 'Stop AI chat on this window',
	menuItem: '✦ Start AI chat on this window',
	menuItemActive: '✦ Stop AI chat on this window',
	startActionId: 'ai-chat-start',
	liveBadge: 'AI chat is live. This window and room voice are sent to Google.',
	liveBadgeShort: 'AI chat live',
	sendFailed: 'Your message could not be sent. It is still in the box — try again.',
	pttRefused: 'Talk could not start because the session ended or someone else has the floor.',
	approvalHeading: 'The AI wants to act on this window',
	allowOnce: 'Allow once',
	allowSession: 'Allow for this session',
	reject: 'Reject',
	controlOff: 'Window control is off for the rest of this session.',
	allowAskAgain: 'Allow the AI to ask again',
	standingAccess: 'The AI has standing access to this window for this session.',
	revoke: 'Revoke access',
	staleApproval: 'That control request is no longer current. Nothing changed.',
	settingsSwitch: 'Turn on AI chat',
	settingsExplanation: 'Adds an AI chat button to every shared window in your meetings — the ones you share and the ones other people share.',
	settingsDisclosure: 'It also lets anyone in your meetings start AI chat on a window you share. That window’s content and the room’s voice are sent to Google.',
	settingsCost: 'Costs roughly 2–4¢ per minute of AI chat.',
	settingsFreeTier: 'Free-tier keys may allow Google to use content to improve their models.'
} as const;

// Where a user makes a key of their own for the model service.
export const AI_CHAT_KEY_PAGE_URL = 'https://aistudio.google.com/app/apikey';

// A four-pointed sparkle, `size` px square.
export function aiChatSparkleSvg(size = 14): string {
	const s = Number.isFinite(size) && size > 0 ? size : 14;
	return `<svg xmlns="http://www.w3.org/2000/svg" width="${s}" height="${s}" viewBox="0 0 16 16" aria-hidden="true" focusable="false"><path fill="currentColor" d="M8 0c.6 3.9 2.1 5.4 6 6-3.9.6-5.4 2.1-6 6-.6-3.9-2.1-5.4-6-6 3.9-.6 5.4-2.1 6-6z" transform="translate(0 2)"/></svg>`;
}

export function aiChatButtonTooltip(active: boolean, reason: string | null | undefined): string {
	if (!active && reason !== null && reason !== undefined) return aiChatEndText(reason);
	return active ? AI_CHAT_TEXTS.buttonNameActive : AI_CHAT_TEXTS.buttonName;
}

export type AiChatVisibilityInput = {
	settingEnabled: boolean;
	hasNativeSource: boolean;
	windowId: number | null | undefined;
	ownerIdentity: string | null | undefined;
};

// Whether a shared window offers AI chat at all.
export function aiChatVisible(s: AiChatVisibilityInput): boolean {
	return (
		s.settingEnabled &&
		s.hasNativeSource &&
		typeof s.windowId === 'number' &&
		Number.isFinite(s.windowId) &&
		s.windowId > 0 &&
		typeof s.ownerIdentity === 'string' &&
		s.ownerIdentity.trim() !== ''
	);
}

export function aiChatPhaseLabel(phase: string | null | undefined): string {
	if (phase === 'connecting') return 'Connecting…';
	if (phase === 'live') return 'Live';
	return 'Ended';
}

// The visibility of a window's session after a report: only a report for
// that window, with a state, changes it.
export function aiChatSessionVisibility(
	previous: boolean,
	report: { windowId?: unknown; state?: { phase?: unknown } | null } | null | undefined,
	windowOfInterest: number | null | undefined
): boolean {
	if (windowOfInterest === null || windowOfInterest === undefined) return previous;
	if (!report || report.windowId !== windowOfInterest || !report.state) return previous;
	const phase = report.state.phase;
	if (phase === 'connecting' || phase === 'live') return true;
	if (phase === 'ended') return false;
	return previous;
}

export function aiChatPttLabel(localTalking: boolean, otherHasFloor: boolean, speakerName: string | null | undefined): string {
	if (localTalking) return 'Listening — release to send';
	if (otherHasFloor) return `${speakerName ?? ''} is talking`;
	return 'Hold to talk';
}

export function someoneElseHasFloor(activeSpeaker: string | null | undefined, localIdentity: string | null | undefined): boolean {
	return activeSpeaker !== null && activeSpeaker !== undefined && activeSpeaker !== localIdentity;
}

export function aiChatPttBlocked(sessionActive: boolean, otherHasFloor: boolean, localTalking: boolean): boolean {
	return !sessionActive || (otherHasFloor && !localTalking);
}

export type ApprovalRow = { label: string; value: string };

export function aiChatApprovalDetails(request: { literalText?: unknown; element?: unknown } | null | undefined): ApprovalRow[] {
	const rows: ApprovalRow[] = [];
	if (!request) return rows;
	if (typeof request.literalText === 'string') rows.push({ label: 'Text to type', value: request.literalText });
	if (typeof request.element === 'string' && request.element !== '') rows.push({ label: 'Element', value: request.element });
	return rows;
}

export function aiChatDuration(seconds: number): string {
	const whole = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
	return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export type TranscriptTurn = { id: number; role: string; text: string; final: boolean };
export type TranscriptEntry = { role: string; text: string; final: boolean };

export const TRANSCRIPT_CAP = 60;

export function mergeTranscript(turns: readonly TranscriptTurn[], entry: TranscriptEntry, cap = TRANSCRIPT_CAP): TranscriptTurn[] {
	const last = turns.at(-1);
	let next: TranscriptTurn[];
	if (last && last.role === entry.role && !last.final) {
		next = [...turns.slice(0, -1), { id: last.id, role: last.role, text: last.text + entry.text, final: last.final || entry.final }];
	} else if (entry.text === '') {
		return [...turns];
	} else {
		next = [...turns, { id: last ? last.id + 1 : 1, role: entry.role, text: entry.text, final: entry.final }];
	}
	return next.length > cap ? next.slice(next.length - cap) : next;
}

export function finalizeTranscript(turns: TranscriptTurn[]): TranscriptTurn[] {
	if (turns.every((t) => t.final)) return turns;
	return turns.map((t) => (t.final ? t : { ...t, final: true }));
}
