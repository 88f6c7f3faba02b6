// The viewer's overlay for the assistant on another participant's window:
// the page's query, which reports are for it, and when a message may go.
import { aiChatEndText, mergeTranscript, type TranscriptTurn } from '$lib/ai-chat/ai-chat-texts';
import { AI_CHAT_TEXT_LIMIT } from '$lib/ai-chat/ai-chat-panel';

export type RemoteSessionState = { windowId: number; ownerIdentity: string; active: boolean; error?: string | null };
export type RemoteTranscriptEntry = { windowId: number; ownerIdentity: string; role: string; text: string; final: boolean };

export function parseAiOverlayQuery(search: string): { windowId: number; owner: string } {
	const q = new URLSearchParams(search);
	const id = Number(q.get('windowId') ?? '0');
	return { windowId: Number.isFinite(id) ? id : 0, owner: q.get('owner') ?? '' };
}

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

export class AiChatOverlayModel {
	session: RemoteSessionState | null = null;
	transcript: TranscriptTurn[] = [];
	text = '';
	sending = false;

	constructor(
		readonly windowId: number,
		readonly owner: string
	) {}

	get active(): boolean {
		return this.session?.active === true;
	}
	private mine(v: Record<string, unknown>): boolean {
		return v.windowId === this.windowId && v.ownerIdentity === this.owner;
	}
	takeState(state: unknown): boolean {
		if (!isRecord(state) || !this.mine(state)) return false;
		// A new session starts with an empty transcript.
		if (state.active === true && !this.active) this.transcript = [];
		this.session = state as unknown as RemoteSessionState;
		return true;
	}
	takeTranscript(entry: unknown): boolean {
		if (!isRecord(entry) || !this.mine(entry) || typeof entry.role !== 'string' || typeof entry.text !== 'string') return false;
		this.transcript = mergeTranscript(this.transcript, { role: entry.role, text: entry.text, final: entry.final === true });
		return true;
	}
	get canSend(): boolean {
		const n = [...this.text.trim()].length;
		return this.active && !this.sending && n >= 1 && n <= AI_CHAT_TEXT_LIMIT;
	}
	get emptyText(): string {
		const reason = this.session?.error;
		return typeof reason === 'string' && reason !== '' ? aiChatEndText(reason) : 'No messages yet.';
	}
}
