// What the meeting page says when the assistant could not start for a window.
const END_REASON_TEXTS: Record<string, string> = {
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

export function aiChatEndReasonText(reason: string): string {
	return Object.prototype.hasOwnProperty.call(END_REASON_TEXTS, reason) ? END_REASON_TEXTS[reason] : END_REASON_TEXTS.error;
}
