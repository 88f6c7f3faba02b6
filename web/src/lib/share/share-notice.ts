// The notice that another participant started sharing a window: one notice at
// a time, dismissed after 4 s unless a newer one replaced it.

import { asGiven, shownText, type ShownName } from '../meeting/names';

export const SHARE_NOTICE_MS = 4000;

export interface RemoteShareStarted {
	ownerDisplayName?: unknown;
	windowId?: unknown;
	ownerIdentity?: unknown;
}

/** The notice's text, the sharer named as every view names them (as drawn, without a roster to tell apart by). */
export function shareNoticeMessage(ownerDisplayName: unknown, ownerIdentity: unknown = '', shown: ShownName = asGiven): string {
	const name = typeof ownerDisplayName === 'string' ? ownerDisplayName.trim() : '';
	return `${shownText(shown(typeof ownerIdentity === 'string' ? ownerIdentity : '', name === '' ? 'Someone' : name))} is sharing a window`;
}

export interface NoticeDeps {
	setTimer: (fn: () => void, ms: number) => unknown;
	clearTimer: (handle: unknown) => void;
	/** Told the shown notice, or null when it goes away. */
	show: (notice: RemoteShareStarted | null) => void;
	dismissed: () => void;
}

export class ShareNotice {
	current: RemoteShareStarted | null = null;
	private token = 0;
	private timer: unknown = null;

	constructor(private deps: NoticeDeps) {}

	started(payload: RemoteShareStarted): void {
		const mine = ++this.token;
		this.current = payload;
		this.deps.show(payload);
		if (this.timer !== null) this.deps.clearTimer(this.timer);
		this.timer = this.deps.setTimer(() => {
			if (mine === this.token) this.dismiss();
		}, SHARE_NOTICE_MS);
	}

	dismiss(): void {
		if (this.timer !== null) this.deps.clearTimer(this.timer);
		this.timer = null;
		this.token += 1;
		this.current = null;
		this.deps.show(null);
		this.deps.dismissed();
	}

	dispose(): void {
		if (this.timer !== null) this.deps.clearTimer(this.timer);
		this.timer = null;
		this.token += 1;
	}
}
