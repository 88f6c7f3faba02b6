// The remote window's control surface: positions mapped into the shared
// window's letterboxed content, pointer moves and wheel turns coalesced to one
// draft per animation frame, the primary modifier held back until it is known
// not to start a clipboard shortcut, and every draft sent strictly after the
// previous one settled. Drawing turns strokes into batched draw drafts and
// typed text into one annotation. The page feeds it DOM events; the commands,
// frames and timers are injected so the same machine runs in tests.
import type { ProvidedCommand } from '$lib/bridge/names';

export interface Modifiers {
	alt: boolean;
	ctrl: boolean;
	meta: boolean;
	shift: boolean;
}

export interface ControlQuery {
	windowId: number;
	owner: string;
	sourceWidth: number;
	sourceHeight: number;
}

const nonNegative = (text: string | null): number => {
	const n = Number(text ?? '');
	return text !== null && text.trim() !== '' && Number.isFinite(n) && n >= 0 ? n : 0;
};

export function parseControlQuery(search: string): ControlQuery {
	const q = new URLSearchParams(search);
	return {
		windowId: nonNegative(q.get('windowId')),
		owner: q.get('owner') ?? '',
		sourceWidth: nonNegative(q.get('sourceWidth')),
		sourceHeight: nonNegative(q.get('sourceHeight'))
	};
}

export interface Rect {
	left: number;
	top: number;
	width: number;
	height: number;
}

const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);

/** The content rectangle inside the surface, letterboxed to the source's aspect when both sizes are known. */
export function contentRect(surface: Rect, sourceWidth: number, sourceHeight: number): Rect {
	if (!(sourceWidth > 0 && sourceHeight > 0) || !(surface.width > 0 && surface.height > 0)) return surface;
	const sourceAspect = sourceWidth / sourceHeight;
	if (sourceAspect > surface.width / surface.height) {
		const height = surface.width / sourceAspect;
		return { left: surface.left, top: surface.top + (surface.height - height) / 2, width: surface.width, height };
	}
	const width = surface.height * sourceAspect;
	return { left: surface.left + (surface.width - width) / 2, top: surface.top, width, height: surface.height };
}

/** The normalised position of a client point, or null when the surface or its content is empty. */
export function mapPosition(surface: Rect, sourceWidth: number, sourceHeight: number, clientX: number, clientY: number): { x: number; y: number } | null {
	const c = contentRect(surface, sourceWidth, sourceHeight);
	if (!(c.width > 0 && c.height > 0) || !Number.isFinite(clientX) || !Number.isFinite(clientY)) return null;
	return { x: clamp01((clientX - c.left) / c.width), y: clamp01((clientY - c.top) / c.height) };
}

export const quantize = (v: number) => Math.round(v * 65535);

const MAX_SEQ = Number.MAX_SAFE_INTEGER; // 2^53 - 1

/** A sequence counter from 1 that wraps from 2^53 - 1 back to 1. */
export class Sequence {
	private value = 1;
	next(): number {
		const v = this.value;
		this.value = v >= MAX_SEQ ? 1 : v + 1;
		return v;
	}
}

export interface KeyLike {
	key: string;
	code: string;
	repeat: boolean;
	location: number;
	altKey: boolean;
	ctrlKey: boolean;
	metaKey: boolean;
	shiftKey: boolean;
}

export const modifiersOf = (e: { altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): Modifiers => ({
	alt: e.altKey,
	ctrl: e.ctrlKey,
	meta: e.metaKey,
	shift: e.shiftKey
});

/** The primary modifier pressed alone: Control, or Meta on a Mac. */
export function isPrimaryModifier(e: Pick<KeyLike, 'key'>, mac: boolean): boolean {
	return mac ? e.key === 'Meta' : e.key === 'Control';
}

/** Copy or paste when the key is C or V with the primary modifier alone. */
export function clipboardShortcut(e: KeyLike, mac: boolean): 'copy' | 'paste' | null {
	const primary = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
	if (!primary || e.altKey || e.shiftKey) return null;
	const key = typeof e.key === 'string' ? e.key.toLowerCase() : '';
	if (key === 'c' || (key.length !== 1 && e.code === 'KeyC')) return 'copy';
	if (key === 'v' || (key.length !== 1 && e.code === 'KeyV')) return 'paste';
	return null;
}

export type Draft = Record<string, unknown>;

/** Sets sentAtMs to now unless the draft already carries a safe non-negative integer there. */
export function stampSentAt(draft: Draft, now: number): Draft {
	const given = draft.sentAtMs;
	if (typeof given === 'number' && Number.isSafeInteger(given) && given >= 0) return draft;
	return { ...draft, sentAtMs: Math.floor(now) };
}

/** Runs each job after the previous one settled, success or failure. */
export class SerialChain {
	private tail: Promise<void> = Promise.resolve();
	push(job: () => Promise<unknown>): Promise<void> {
		const run = this.tail.then(job).then(
			() => undefined,
			() => undefined
		);
		this.tail = run;
		return run;
	}
	settled(): Promise<void> {
		return this.tail;
	}
}

export interface ControlEnvironment {
	call: (command: ProvidedCommand, args: Record<string, unknown>) => Promise<unknown>;
	requestFrame: (callback: () => void) => number;
	cancelFrame: (handle: number) => void;
	setTimer: (callback: () => void, ms: number) => unknown;
	clearTimer: (handle: unknown) => void;
	now: () => number;
	random: () => number;
	mac: boolean;
}

interface PendingWheel {
	x: number;
	y: number;
	deltaX: number;
	deltaY: number;
	deltaMode: number;
	windowId: number;
	modifiers: Modifiers;
}

export const DRAW_FLUSH_MS = 50;
export const DRAW_BATCH = 128;
export const DRAW_MIN_DISTANCE_PX = 6;
export const ANNOTATION_MAX_CHARS = 256;

export interface PointerLike {
	x: number;
	y: number;
	button: number;
	buttons: number;
	detail: number;
	modifiers: Modifiers;
}

/** A stroke or annotation id: window id, "-", now in base 36, "-", six random base-36 characters. */
export function drawId(windowId: number, now: number, random: () => number): string {
	let tail = '';
	for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36);
	return `${windowId}-${Math.floor(now).toString(36)}-${tail}`;
}

/** The drawing cursor: a 28 px pencil in the given colour with a dark outline, its tip the hot spot. */
export function pencilCursor(color: string): string {
	const svg = `<svg xmlns='http://www.w3.org/2000/svg' width='28' height='28' viewBox='0 0 28 28'><path d='M5 23 L7 16 L19 4 L24 9 L12 21 Z' fill='${color}' stroke='#071018' stroke-width='1.5' stroke-linejoin='round'/></svg>`;
	return `url("data:image/svg+xml,${encodeURIComponent(svg)}") 5 23, crosshair`;
}

const LINE_BREAKS = /[\r\n\u2028\u2029]/g;

export interface Annotation {
	anchor: { x: number; y: number };
	text: string;
	id: string;
}

export class ControlInput {
	active = false;
	drawActive = false;
	grantToken: string | null = null;
	sourceWidth: number;
	sourceHeight: number;

	private readonly seq = new Sequence();
	private readonly drawSeq = new Sequence();
	private readonly chain = new SerialChain();
	private pendingMove: { x: number; y: number; buttons: number; modifiers: Modifiers } | null = null;
	private lastMove: { qx: number; qy: number } | null = null;
	private moveFrame: number | null = null;
	private pendingWheel: PendingWheel | null = null;
	private wheelFrame: number | null = null;
	private heldModifier: KeyLike | null = null;
	private swallowModifierRelease = false;
	private swallowedShortcutCode: string | null = null;
	composing = false;
	/** Told of every key down that leaves as a key draft (the local echo's feed). */
	onKeySent: ((e: KeyLike) => void) | null = null;

	private strokeId: string | null = null;
	private lastDrawPoint: { x: number; y: number } | null = null;
	private queuedPoints: { x: number; y: number }[] = [];
	private flushTimer: unknown = null;
	annotation: Annotation | null = null;

	constructor(
		private readonly query: ControlQuery,
		private readonly env: ControlEnvironment
	) {
		this.sourceWidth = query.sourceWidth;
		this.sourceHeight = query.sourceHeight;
	}

	// ---- sending ----

	private send(fields: Draft): void {
		const draft: Draft = { ...fields };
		if (this.grantToken === null) delete draft.grantToken;
		const stamped = stampSentAt(draft, this.env.now());
		void this.chain.push(() => this.env.call('remote_control_send', { draft: stamped }));
	}

	/** Resolves once every draft handed over so far has settled. */
	settled(): Promise<void> {
		return this.chain.settled();
	}

	private base(kind: string, action?: string): Draft {
		const d: Draft = { kind };
		if (action !== undefined) d.action = action;
		d.windowId = this.query.windowId;
		d.targetOwnerId = this.query.owner;
		d.seq = this.seq.next();
		d.grantToken = this.grantToken;
		return d;
	}

	// ---- switching ----

	setActive(on: boolean): void {
		if (on && this.drawActive) {
			this.commitAnnotation();
			this.drawActive = false;
			this.resetStroke();
		}
		this.active = on;
		if (!on) {
			this.grantToken = null;
			this.resetInput();
		}
	}

	setDrawActive(on: boolean): void {
		if (!on && this.drawActive) this.commitAnnotation();
		this.drawActive = on;
		this.lastDrawPoint = null;
		if (on) {
			this.active = false;
			this.resetInput();
		} else {
			this.resetStroke();
		}
	}

	setSourceDimensions(width: unknown, height: unknown): void {
		if (typeof width !== 'number' || typeof height !== 'number') return;
		if (!Number.isFinite(width) || !Number.isFinite(height) || width < 0 || height < 0) return;
		this.sourceWidth = width;
		this.sourceHeight = height;
	}

	resetInput(): void {
		this.pendingMove = null;
		this.pendingWheel = null;
		this.heldModifier = null;
		this.swallowModifierRelease = false;
		this.swallowedShortcutCode = null;
		if (this.moveFrame !== null) this.env.cancelFrame(this.moveFrame);
		if (this.wheelFrame !== null) this.env.cancelFrame(this.wheelFrame);
		this.moveFrame = null;
		this.wheelFrame = null;
	}

	map(surface: Rect, clientX: number, clientY: number): { x: number; y: number } | null {
		return mapPosition(surface, this.sourceWidth, this.sourceHeight, clientX, clientY);
	}

	// ---- pointer and wheel ----

	pointerDown(p: PointerLike): void {
		this.send({
			...this.base('pointer', 'down'),
			x: p.x,
			y: p.y,
			button: p.button,
			buttons: p.buttons,
			clickCount: Math.max(1, p.detail || 0),
			modifiers: p.modifiers
		});
	}

	pointerMove(p: Omit<PointerLike, 'button' | 'detail'>): void {
		this.pendingMove = { x: p.x, y: p.y, buttons: p.buttons, modifiers: p.modifiers };
		if (this.moveFrame === null) this.moveFrame = this.env.requestFrame(() => this.flushMove());
	}

	flushMove(): void {
		if (this.moveFrame !== null) this.env.cancelFrame(this.moveFrame);
		this.moveFrame = null;
		const m = this.pendingMove;
		this.pendingMove = null;
		if (!m) return;
		const q = { qx: quantize(m.x), qy: quantize(m.y) };
		if (this.lastMove && this.lastMove.qx === q.qx && this.lastMove.qy === q.qy) return;
		this.lastMove = q;
		this.send({ ...this.base('pointer', 'move'), x: m.x, y: m.y, button: 0, buttons: m.buttons, modifiers: m.modifiers });
	}

	pointerUp(p: PointerLike): void {
		this.flushMove();
		this.send({
			...this.base('pointer', 'up'),
			x: p.x,
			y: p.y,
			button: p.button,
			buttons: 0,
			clickCount: Math.max(1, p.detail || 0),
			modifiers: p.modifiers
		});
	}

	wheel(x: number, y: number, deltaX: number, deltaY: number, eventDeltaMode: number, modifiers: Modifiers): void {
		const deltaMode = eventDeltaMode === 1 || eventDeltaMode === 2 ? eventDeltaMode : 0;
		const w = this.pendingWheel;
		if (w && (w.windowId !== this.query.windowId || w.deltaMode !== deltaMode)) this.flushWheel();
		const pending = this.pendingWheel ?? { x, y, deltaX: 0, deltaY: 0, deltaMode, windowId: this.query.windowId, modifiers };
		pending.deltaX += deltaX;
		pending.deltaY += deltaY;
		pending.x = x;
		pending.y = y;
		pending.modifiers = modifiers;
		this.pendingWheel = pending;
		if (this.wheelFrame === null) this.wheelFrame = this.env.requestFrame(() => this.flushWheel());
	}

	/** Whether a wheel flush is already waiting for its frame. */
	wheelScheduled(): boolean {
		return this.wheelFrame !== null;
	}

	flushWheel(): void {
		if (this.wheelFrame !== null) this.env.cancelFrame(this.wheelFrame);
		this.wheelFrame = null;
		const w = this.pendingWheel;
		this.pendingWheel = null;
		if (!w) return;
		this.send({ ...this.base('wheel'), x: w.x, y: w.y, deltaX: w.deltaX, deltaY: w.deltaY, deltaMode: w.deltaMode, modifiers: w.modifiers });
	}

	// ---- keys and text ----

	private keyDraft(e: KeyLike, action: 'down' | 'up', repeat: boolean): Draft {
		return { ...this.base('key', action), key: e.key, code: e.code, repeat, location: e.location, modifiers: modifiersOf(e) };
	}

	private sendHeldModifier(): void {
		const held = this.heldModifier;
		this.heldModifier = null;
		if (held) this.send(this.keyDraft(held, 'down', false));
	}

	/** A key down while controlling; true when the event is to be stopped. */
	keyDown(e: KeyLike): boolean {
		if (this.composing) return false;
		if (isPrimaryModifier(e, this.env.mac)) {
			if (!e.repeat) {
				this.heldModifier = e;
				this.swallowModifierRelease = false;
			}
			return true;
		}
		const shortcut = clipboardShortcut(e, this.env.mac);
		if (shortcut) {
			if (!e.repeat) {
				this.heldModifier = null;
				this.swallowModifierRelease = true;
				this.swallowedShortcutCode = e.code;
				this.flushMove();
				this.flushWheel();
				const command = shortcut === 'copy' ? 'remote_clipboard_copy' : 'remote_clipboard_paste';
				const args = { windowId: this.query.windowId, ownerIdentity: this.query.owner, grantToken: this.grantToken };
				void this.env.call(command, args).catch(() => undefined);
			}
			return true;
		}
		this.sendHeldModifier();
		this.flushMove();
		this.flushWheel();
		this.onKeySent?.(e);
		this.send(this.keyDraft(e, 'down', e.repeat));
		return true;
	}

	/** A key up while controlling; true when the event is to be stopped. */
	keyUp(e: KeyLike): boolean {
		if (this.composing) return false;
		if (isPrimaryModifier(e, this.env.mac)) {
			if (this.swallowModifierRelease) {
				this.swallowModifierRelease = false;
				this.heldModifier = null;
				return true;
			}
			const held = this.heldModifier;
			this.heldModifier = null;
			if (held) this.send(this.keyDraft(held, 'down', false));
			this.send(this.keyDraft(e, 'up', false));
			return true;
		}
		if (this.swallowedShortcutCode !== null && e.code === this.swallowedShortcutCode) {
			this.swallowedShortcutCode = null;
			return true;
		}
		this.flushMove();
		this.flushWheel();
		this.send(this.keyDraft(e, 'up', false));
		return true;
	}

	compositionEnd(text: string): void {
		this.composing = false;
		if (!this.active || this.drawActive || typeof text !== 'string' || text === '') return;
		this.flushMove();
		this.flushWheel();
		this.send({ ...this.base('text'), text, modifiers: { alt: false, ctrl: false, meta: false, shift: false } });
	}

	// ---- drawing ----

	private draw(type: string, points: { x: number; y: number }[], text?: string, strokeId = this.strokeId): void {
		const draft: Draft = { type, windowId: this.query.windowId, ownerIdentity: this.query.owner, strokeId, seq: this.drawSeq.next(), points };
		if (text !== undefined) draft.text = text;
		void this.env.call('draw_send', { draft }).catch(() => undefined);
	}

	drawDown(point: { x: number; y: number }): void {
		this.commitAnnotation();
		this.lastDrawPoint = point;
		this.strokeId = drawId(this.query.windowId, this.env.now(), this.env.random);
		this.queuedPoints = [];
		this.draw('begin', [point]);
	}

	drawMove(point: { x: number; y: number }, pageWidth: number, pageHeight: number): void {
		const last = this.lastDrawPoint;
		if (last) {
			const dx = (point.x - last.x) * Math.max(1, pageWidth);
			const dy = (point.y - last.y) * Math.max(1, pageHeight);
			if (Math.hypot(dx, dy) < DRAW_MIN_DISTANCE_PX) return;
		}
		this.commitAnnotation();
		this.lastDrawPoint = point;
		if (this.strokeId === null) return;
		this.queuedPoints.push(point);
		if (this.flushTimer === null) this.flushTimer = this.env.setTimer(() => this.flushPoints(), DRAW_FLUSH_MS);
	}

	flushPoints(): void {
		if (this.flushTimer !== null) this.env.clearTimer(this.flushTimer);
		this.flushTimer = null;
		const queued = this.queuedPoints;
		this.queuedPoints = [];
		for (let i = 0; i < queued.length; i += DRAW_BATCH) this.draw('points', queued.slice(i, i + DRAW_BATCH));
	}

	drawUp(point: { x: number; y: number } | null): void {
		if (this.strokeId === null) return;
		this.flushPoints();
		this.draw('end', point ? [point] : []);
		this.resetStroke();
	}

	resetStroke(): void {
		if (this.flushTimer !== null) this.env.clearTimer(this.flushTimer);
		this.flushTimer = null;
		this.queuedPoints = [];
		this.strokeId = null;
	}

	/** A key while drawing: typed characters build the annotation at the last draw point. */
	drawKey(e: Pick<KeyLike, 'key' | 'ctrlKey' | 'metaKey' | 'altKey'>): void {
		if (e.key === 'Backspace') {
			if (this.annotation) {
				const chars = [...this.annotation.text];
				chars.pop();
				this.annotation = chars.length === 0 ? null : { ...this.annotation, text: chars.join('') };
			}
			return;
		}
		if (e.key === 'Escape') {
			this.annotation = null;
			return;
		}
		if ([...e.key].length !== 1 || e.ctrlKey || e.metaKey || e.altKey) return;
		this.typeAnnotation(e.key);
	}

	typeAnnotation(text: string): void {
		if (!this.lastDrawPoint) return;
		const clean = text.replace(LINE_BREAKS, '');
		if (clean === '') return;
		if (!this.annotation) this.annotation = { anchor: this.lastDrawPoint, text: '', id: drawId(this.query.windowId, this.env.now(), this.env.random) };
		this.annotation = { ...this.annotation, text: [...(this.annotation.text + clean)].slice(0, ANNOTATION_MAX_CHARS).join('') };
	}

	commitAnnotation(): void {
		const a = this.annotation;
		this.annotation = null;
		if (!a || a.text.trim() === '') return;
		this.draw('text', [a.anchor], a.text, a.id);
	}
}
