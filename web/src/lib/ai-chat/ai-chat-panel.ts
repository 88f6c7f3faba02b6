// The sharer's assistant panel as a model without a page: the local
// session's phase, transcript and floor, push-to-talk, typed turns, End,
// and the window-control cards. Late answers of the present and status
// commands are matched against the session epoch and the window they were
// asked for, so a session that changed meanwhile keeps its own facts.
import { AI_CHAT_TEXTS, aiChatDuration, aiChatEndText, aiChatPhaseLabel, finalizeTranscript, mergeTranscript, type TranscriptTurn } from '$lib/ai-chat/ai-chat-texts';
import type { ProvidedCommand } from '$lib/bridge/names';

export const AI_CHAT_TEXT_LIMIT = 600;

export type PanelPhase = 'connecting' | 'live' | 'ended';
export type PanelInvoke = (command: ProvidedCommand, args?: Record<string, unknown>) => Promise<unknown>;

export type ControlRequest = {
	sessionId: number;
	requestId: string;
	detail: { summary?: string; literalText?: unknown; element?: unknown };
};

// What releases a held Talk button from outside it: the page watches the
// window and the document while the user talks.
export type TalkWatch = { start(): void; stop(): void };

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

export class AiChatPanelModel {
	phase: PanelPhase | null = null;
	windowId: number | null = null;
	appName: string | null = null;
	secondsLeft: number | null = null;
	transcript: TranscriptTurn[] = [];
	talking = false;
	activeSpeaker: string | null = null;
	notice: string | null = null;
	ending = false;
	text = '';
	sending = false;
	pending: ControlRequest | null = null;
	busy = false;
	refusedSession: number | null = null;
	standingSession: number | null = null;
	epoch = 0;
	endMessage: string | null = null;

	constructor(
		private readonly call: PanelInvoke,
		private readonly changed: () => void = () => undefined,
		private readonly watch: TalkWatch = { start: () => undefined, stop: () => undefined }
	) {}

	get shown(): boolean {
		return this.phase !== null;
	}
	get otherHasFloor(): boolean {
		return this.activeSpeaker !== null && !this.talking;
	}
	get statusText(): string {
		return `${aiChatPhaseLabel(this.phase)} · AI chat about ${this.appName ? `${this.appName} window` : 'window'}`;
	}
	get countdown(): string | null {
		return this.secondsLeft === null ? null : aiChatDuration(this.secondsLeft);
	}
	get trimmedText(): string {
		return this.text.trim();
	}
	get canSend(): boolean {
		const n = [...this.trimmedText].length;
		return this.phase === 'live' && !this.talking && !this.otherHasFloor && !this.sending && n >= 1 && n <= AI_CHAT_TEXT_LIMIT;
	}
	get talkDisabled(): boolean {
		return this.phase !== 'live' || this.otherHasFloor;
	}
	get emptyTranscriptText(): string {
		if (this.phase === 'connecting') return 'Connecting to the AI…';
		if (this.phase === 'ended') return 'This AI chat session has ended.';
		return 'Hold Talk and ask about this window.';
	}

	// "ai-chat-state"
	onState(payload: unknown): void {
		if (!isRecord(payload)) return;
		const windowId = typeof payload.windowId === 'number' ? payload.windowId : null;
		const state = payload.state;
		if (isRecord(state)) {
			if (state.phase === 'connecting') this.connecting(windowId);
			else if (state.phase === 'live') this.live(windowId);
			else if (state.phase === 'ended') this.ended(typeof state.reason === 'string' ? state.reason : null);
			this.changed();
			return;
		}
		if ('activeSpeaker' in payload) {
			if (this.windowId === null) this.windowId = windowId;
			if (windowId === this.windowId) this.activeSpeaker = typeof payload.activeSpeaker === 'string' ? payload.activeSpeaker : null;
		} else if (typeof payload.secondsLeft === 'number') {
			if (this.windowId === null) this.windowId = windowId;
			if (windowId === this.windowId) this.secondsLeft = payload.secondsLeft;
		}
		this.changed();
	}

	private connecting(windowId: number | null): void {
		this.windowId = windowId;
		this.phase = 'connecting';
		this.appName = null;
		this.secondsLeft = null;
		this.transcript = [];
		this.ending = false;
		this.activeSpeaker = null;
		this.notice = null;
		this.standingSession = null;
		this.refusedSession = null;
		void this.present(false);
	}

	private live(windowId: number | null): void {
		if (windowId !== this.windowId || this.phase === null || this.phase === 'ended') this.epoch++;
		this.windowId = windowId;
		this.phase = 'live';
		void this.present(true);
		void this.refreshStanding();
	}

	private ended(reason: string | null): void {
		this.release();
		this.epoch++;
		this.phase = 'ended';
		this.secondsLeft = null;
		this.ending = false;
		this.pending = null;
		this.busy = false;
		this.refusedSession = null;
		this.standingSession = null;
		this.activeSpeaker = null;
		this.notice = null;
		this.endMessage = aiChatEndText(reason);
	}

	private async present(onlyNonEmpty: boolean): Promise<void> {
		const epoch = this.epoch;
		const windowId = this.windowId;
		try {
			const r = await this.call('ai_chat_panel_present', { windowId });
			if (epoch !== this.epoch || windowId !== this.windowId) return;
			const name = isRecord(r) && typeof r.ownerAppName === 'string' ? r.ownerAppName : null;
			if (onlyNonEmpty && !name) return;
			this.appName = name;
			this.changed();
		} catch {
			/* the panel stays where it is */
		}
	}

	// "ai-chat-transcript"
	onTranscript(payload: unknown): void {
		if (!isRecord(payload)) return;
		if (this.windowId !== null && payload.windowId !== this.windowId) return;
		if (typeof payload.role !== 'string' || typeof payload.text !== 'string') return;
		this.transcript = mergeTranscript(this.transcript, { role: payload.role, text: payload.text, final: payload.final === true });
		this.changed();
	}

	async pressTalk(): Promise<void> {
		if (this.talking || this.phase !== 'live' || this.otherHasFloor) return;
		this.talking = true;
		this.notice = null;
		this.transcript = finalizeTranscript(this.transcript);
		this.watch.start();
		this.changed();
		let granted: boolean;
		try {
			granted = (await this.call('ai_chat_ptt_start')) === true;
		} catch {
			granted = false;
		}
		if (!granted) {
			this.notice = AI_CHAT_TEXTS.pttRefused;
			this.release();
			this.changed();
		}
	}

	release(): void {
		if (!this.talking) return;
		this.talking = false;
		this.watch.stop();
		this.call('ai_chat_ptt_end').catch(() => undefined);
		this.changed();
	}

	async send(): Promise<void> {
		if (!this.canSend) return;
		this.sending = true;
		this.transcript = finalizeTranscript(this.transcript);
		this.changed();
		try {
			if ((await this.call('ai_chat_send_text', { text: this.trimmedText })) === true) this.text = '';
		} catch {
			this.notice = AI_CHAT_TEXTS.sendFailed;
		} finally {
			this.sending = false;
			this.changed();
		}
	}

	async end(): Promise<void> {
		if (this.ending) return;
		this.ending = true;
		this.release();
		this.changed();
		if (this.phase === 'live' || this.phase === 'connecting') await this.call('ai_chat_stop').catch(() => undefined);
		await this.call('ai_chat_panel_dismiss').catch(() => undefined);
		this.phase = null;
		this.windowId = null;
		this.transcript = [];
		this.appName = null;
		this.ending = false;
		this.changed();
	}

	async refreshStanding(): Promise<void> {
		if (this.windowId === null || this.phase !== 'live') return;
		const windowId = this.windowId;
		const epoch = this.epoch;
		try {
			const r = await this.call('ai_chat_control_status');
			if (this.phase !== 'live' || windowId !== this.windowId || epoch !== this.epoch) return;
			const id = isRecord(r) && typeof r.sessionId === 'number' ? r.sessionId : null;
			const standing = isRecord(r) ? r.standing : null;
			this.standingSession = standing === 'session' ? id : null;
			this.refusedSession = standing === 'refused' ? id : null;
			this.changed();
		} catch {
			/* the cards stay as they are */
		}
	}

	// "ai-chat-control-request"
	onControlRequest(payload: unknown): void {
		if (!isRecord(payload) || typeof payload.sessionId !== 'number' || typeof payload.requestId !== 'string') return;
		this.pending = { sessionId: payload.sessionId, requestId: payload.requestId, detail: isRecord(payload.detail) ? payload.detail : {} };
		this.busy = false;
		this.standingSession = null;
		this.changed();
	}

	// "ai-chat-control-resolved"
	onControlResolved(payload: unknown): void {
		if (isRecord(payload) && this.pending && payload.requestId === this.pending.requestId) {
			this.pending = null;
			this.busy = false;
			this.changed();
		}
		void this.refreshStanding();
	}

	async approve(sessionScope: boolean): Promise<void> {
		const request = this.pending;
		if (!request || this.busy) return;
		this.busy = true;
		this.changed();
		try {
			const ok = await this.call('ai_chat_control_approve', { sessionId: request.sessionId, requestId: request.requestId, sessionScope });
			if (ok !== true) {
				this.notice = AI_CHAT_TEXTS.staleApproval;
				this.pending = null;
			}
			void this.refreshStanding();
		} catch {
			this.pending = null;
		} finally {
			this.busy = false;
			this.changed();
		}
	}

	async reject(): Promise<void> {
		const request = this.pending;
		if (!request || this.busy) return;
		this.busy = true;
		this.changed();
		try {
			if ((await this.call('ai_chat_control_reject', { sessionId: request.sessionId })) === true) {
				this.refusedSession = request.sessionId;
				this.standingSession = null;
			} else {
				this.notice = AI_CHAT_TEXTS.staleApproval;
			}
			void this.refreshStanding();
		} catch {
			this.pending = null;
		} finally {
			this.busy = false;
			this.changed();
		}
	}

	async resume(): Promise<void> {
		const sessionId = this.refusedSession;
		if (sessionId === null) return;
		try {
			if ((await this.call('ai_chat_control_resume', { sessionId })) === true) {
				this.refusedSession = null;
				this.notice = null;
			} else {
				this.notice = AI_CHAT_TEXTS.staleApproval;
			}
			void this.refreshStanding();
		} catch {
			/* nothing changes */
		}
		this.changed();
	}

	async revoke(): Promise<void> {
		const sessionId = this.standingSession;
		if (sessionId === null || this.busy) return;
		this.busy = true;
		this.changed();
		try {
			if ((await this.call('ai_chat_control_reject', { sessionId })) === true) {
				this.standingSession = null;
				this.refusedSession = sessionId;
			} else {
				this.notice = AI_CHAT_TEXTS.staleApproval;
			}
			void this.refreshStanding();
		} catch {
			/* nothing changes */
		} finally {
			this.busy = false;
			this.changed();
		}
	}

	// Which control card shows, the first that applies.
	get card(): 'request' | 'refused' | 'standing' | null {
		if (this.pending) return 'request';
		if (this.refusedSession !== null) return 'refused';
		if (this.standingSession !== null) return 'standing';
		return null;
	}
}
