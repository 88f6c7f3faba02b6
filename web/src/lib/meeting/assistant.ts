// What the meeting page says when the assistant could not start for a window:
// the same words the other pages show, from one list.
import { aiChatEndText } from '$lib/ai-chat/ai-chat-texts';

export function aiChatEndReasonText(reason: string): string {
	return aiChatEndText(reason);
}
