// The sharer's queue of open control requests behind the consent panel: the
// oldest is shown with its countdown; statuses, stopped shares, control-mode
// changes and leaving the room settle requests; an expired one just goes
// (the core answers it as timed out on its own clock). A page that was
// reloaded starts from what the core still has open.

import { asGiven, type ShownName, type ShownParts } from '$lib/meeting/names';

export type ControlConsentKind = 'control' | 'fullControlEscalation';

export interface ControlConsentRequest {
	kind: ControlConsentKind;
	windowId: number;
	controllerId: string;
	controllerName: string;
	windowTitle?: string | null;
	timeoutMs: number;
}

export interface QueuedRequest extends ControlConsentRequest {
	expiresAt: number;
}

export interface RemoteControlStatusPayload {
	windowId: number;
	controllerId: string;
	status: string;
	reason?: string | null;
}

export const sameRequest = (a: ControlConsentRequest, b: ControlConsentRequest) => a.kind === b.kind && a.windowId === b.windowId && a.controllerId === b.controllerId;

export const secondsLeft = (r: QueuedRequest, now: number) => Math.max(0, Math.ceil((r.expiresAt - now) / 1000));
// Told apart by the meeting's name rule, so two requesters of one name are two names.
export const requesterName = (r: ControlConsentRequest, shown: ShownName = asGiven): ShownParts => shown(r.controllerId, (r.controllerName ?? '').trim() || 'Someone');
export const windowName = (r: ControlConsentRequest) => (r.windowTitle ?? '').trim() || 'your shared window';
export const isEscalation = (r: ControlConsentRequest) => r.kind === 'fullControlEscalation';

export function titleParts(r: ControlConsentRequest, shown?: ShownName): [ShownParts, string, string] {
	const who = requesterName(r, shown);
	return isEscalation(r) ? [who, ' requested full control of ', windowName(r)] : [who, ' wants to control ', windowName(r)];
}

export function detailText(r: QueuedRequest, now: number, waiting: number): string {
	const s = secondsLeft(r, now);
	const main = isEscalation(r)
		? `They already have cursor-preserving control. Full control lets them move your pointer while controlling this window. Denies automatically in ${s}s.`
		: `They can click and type in that window until you stop sharing it. Denies automatically in ${s}s.`;
	if (waiting <= 0) return main;
	return `${main} ${waiting === 1 ? 'One more request is waiting.' : `${waiting} more requests are waiting.`}`;
}

// The queue itself; `changed` runs after every change that may alter what
// is shown, `emptied` when a removal left nothing.
export class ConsentQueue {
	entries: QueuedRequest[] = [];
	generation = 0;

	constructor(private readonly hooks: { changed: () => void; emptied: () => void }) {}

	get current(): QueuedRequest | null {
		return this.entries[0] ?? null;
	}

	add(request: ControlConsentRequest, now: number) {
		if (!request || typeof request.windowId !== 'number' || typeof request.controllerId !== 'string') return;
		if (this.entries.some((e) => sameRequest(e, request))) return;
		this.entries = [...this.entries, { ...request, expiresAt: now + (request.timeoutMs ?? 0) }];
		this.hooks.changed();
	}

	// What the core still has open, as a page that was reloaded asks for it:
	// added behind what this page already shows, each request once.
	restore(requests: unknown, now: number) {
		if (!Array.isArray(requests)) return;
		for (const r of requests) this.add(r as ControlConsentRequest, now);
	}

	private drop(keep: (e: QueuedRequest) => boolean) {
		const before = this.entries.length;
		this.entries = this.entries.filter(keep);
		if (this.entries.length === before) return;
		this.generation++;
		this.hooks.changed();
		if (this.entries.length === 0) this.hooks.emptied();
	}

	remove(windowId: number, controllerId: string, kind?: ControlConsentKind) {
		this.drop((e) => !(e.windowId === windowId && e.controllerId === controllerId && (kind === undefined || e.kind === kind)));
	}

	settle(status: RemoteControlStatusPayload) {
		if (!status || status.status === 'awaitingConsent') return;
		const settlesControl = status.status === 'active' || (status.status === 'denied' && (status.reason === 'consentDenied' || status.reason === 'consentTimedOut'));
		this.remove(status.windowId, status.controllerId, settlesControl ? 'control' : undefined);
	}

	shareStopped(windowId: number) {
		this.drop((e) => e.windowId !== windowId);
	}

	controlModeChanged(windowId: number) {
		this.drop((e) => !(e.windowId === windowId && e.kind === 'fullControlEscalation'));
	}

	roomLeft() {
		this.entries = [];
		this.generation++;
		this.hooks.changed();
		this.hooks.emptied();
	}

	expire(now: number) {
		for (const e of [...this.entries]) if (e.expiresAt <= now) this.remove(e.windowId, e.controllerId, e.kind);
	}
}
