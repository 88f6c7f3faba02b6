// The pointer and drawing overlay's model: the other participants' pointers
// over one window, everybody's strokes and text annotations on it, and the
// handshakes when two participants click at nearly the same place and time.
// Pure functions over a state record and the time passed in, so the page
// and its tests share every rule.

import { paletteNameFor, type PaletteName } from '../styles/palette';
import { distinctNames, type NamedParticipant, type ShownName } from '../meeting/names';

// Pointer updates come many a second; the roster seldom changes.
const namesFor = (() => {
	const cache = new WeakMap<readonly NamedParticipant[], ShownName>();
	return (people: readonly NamedParticipant[]) => {
		let names = cache.get(people);
		if (!names) cache.set(people, (names = distinctNames(people)));
		return names;
	};
})();

export const IDLE_AFTER_MS = 2500;
export const REMOVE_AFTER_MS = 8000;
export const ACTIVITY_MS = 1500;
export const HANDSHAKE_WINDOW_MS = 1000;
export const HANDSHAKE_DISTANCE = 0.06;
export const HANDSHAKE_COOLDOWN_MS = 3000;
export const HANDSHAKE_LIFE_MS = 1200;
export const DRAW_HOLD_MS = 10000;
export const DRAW_FADE_MS = 800;
const TIP_X = 4.583;
const TIP_Y = 2.75;

export interface OverlayQuery {
	windowId: number;
	ownerIdentity: string;
	sharer: boolean;
	shareBorder: boolean;
	shareBorderColor: string | null;
	drawToolbar: boolean;
}

export function parseOverlayQuery(search: string): OverlayQuery {
	const p = new URLSearchParams(search);
	const id = Number(p.get('windowId') ?? '0');
	const color = p.get('shareBorderColor');
	const sharer = p.get('surface') === 'sharer';
	return {
		windowId: Number.isFinite(id) ? id : 0,
		ownerIdentity: p.get('ownerIdentity') ?? '',
		sharer,
		shareBorder: sharer && p.get('shareBorder') === '1',
		shareBorderColor: color !== null && /^#[0-9a-fA-F]{6}$/.test(color) ? color : null,
		drawToolbar: p.get('drawToolbar') === '1'
	};
}

export function drawOpacity(ageMs: number): number {
	if (ageMs <= DRAW_HOLD_MS) return 1;
	return Math.max(0, 1 - (ageMs - DRAW_HOLD_MS) / DRAW_FADE_MS);
}

export function isDrawExpired(ageMs: number): boolean {
	return ageMs >= DRAW_HOLD_MS + DRAW_FADE_MS;
}

function collapse(text: string): string {
	return text.replace(/\s+/g, ' ').trim();
}

const GENERATED = [/^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i, /^p-[a-z0-9]+-[a-z0-9]+$/i, /^[0-9a-f]{20,}$/i];

// The label of a pointer: its display name, else a readable form of its
// identity, else "Guest".
export function pointerName(displayName: unknown, userId: unknown): string {
	const name = typeof displayName === 'string' ? collapse(displayName) : '';
	if (name !== '') return name;
	const id = typeof userId === 'string' ? collapse(userId) : '';
	if (id === '' || GENERATED.some((re) => re.test(id))) return 'Guest';
	return collapse(id.replace(/[_-]+/g, ' '))
		.split(' ')
		.map((w) => (w === '' ? w : w[0].toUpperCase() + w.slice(1)))
		.join(' ');
}

// Puts the glyph's tip on a device pixel.
export function snapFraction(v: number, size: number, tip: number, ratio: number): number {
	const s = Math.max(1, size);
	const d = ratio > 0 && Number.isFinite(ratio) ? ratio : 1;
	return (Math.round((v * s - tip) * d) / d + tip) / s;
}

export interface PointerRecord {
	userId: string;
	/** The label's name as drawn, and the tag drawn beside it (null when it needs none). */
	name: string;
	nameTag: string | null;
	x: number;
	y: number;
	visible: boolean;
	identity: PaletteName;
	lastUpdateMs: number;
	idle: boolean;
	pulseKey: number;
	controlActive: boolean;
	typing: boolean;
	lastClickMs: number | null;
}

export interface StrokeRecord {
	strokeId: string;
	drawerIdentity: string;
	identity: PaletteName;
	points: { x: number; y: number }[];
	complete: boolean;
	lastPointMs: number;
	opacity: number;
}

export interface TextRecord {
	annotationId: string;
	drawerIdentity: string;
	identity: PaletteName;
	anchor: { x: number; y: number };
	text: string;
	lastPointMs: number;
	opacity: number;
}

export interface Handshake {
	id: number;
	x: number;
	y: number;
	untilMs: number;
}

export interface OverlayState {
	windowId: number;
	ownerIdentity: string;
	pointers: Map<string, PointerRecord>;
	strokes: Map<string, StrokeRecord>;
	texts: Map<string, TextRecord>;
	handshakes: Handshake[];
	cooldowns: Map<string, number>; // pair -> until
	nextHandshakeId: number;
	/** The room's roster, against which a pointer's name is told apart. */
	people: readonly NamedParticipant[];
}

export function newOverlayState(windowId: number, ownerIdentity: string): OverlayState {
	return {
		windowId,
		ownerIdentity,
		pointers: new Map(),
		strokes: new Map(),
		texts: new Map(),
		handshakes: [],
		cooldowns: new Map(),
		nextHandshakeId: 1,
		people: []
	};
}

export interface Viewport {
	width: number;
	height: number;
	ratio: number;
}

export type ActivityRequest = { userId: string; clearTyping: boolean } | null;

// Applies one telepointer update. Returns the activity timer to arm (the
// page arms ACTIVITY_MS and then calls endActivity), or null.
export function applyTelepointer(state: OverlayState, msg: Record<string, unknown>, now: number, view: Viewport): { changed: boolean; activity: ActivityRequest } {
	const none = { changed: false, activity: null };
	if (msg.windowId !== state.windowId || typeof msg.userId !== 'string') return none;
	const owner = typeof msg.surfaceOwnerId === 'string' ? msg.surfaceOwnerId : '';
	if (owner !== '' && state.ownerIdentity !== '' && owner !== state.ownerIdentity) return none;
	const rawX = typeof msg.x === 'number' ? msg.x : 0;
	const rawY = typeof msg.y === 'number' ? msg.y : 0;
	const prev = state.pointers.get(msg.userId);
	const shown = namesFor(state.people)(msg.userId, pointerName(msg.displayName, msg.userId));
	const record: PointerRecord = {
		userId: msg.userId,
		name: shown.name,
		nameTag: shown.tag,
		x: snapFraction(rawX, view.width, TIP_X, view.ratio),
		y: snapFraction(rawY, view.height, TIP_Y, view.ratio),
		visible: msg.visible === true,
		identity: paletteNameFor(msg.userId, msg.paletteIndex),
		lastUpdateMs: now,
		idle: false,
		pulseKey: prev?.pulseKey ?? 0,
		controlActive: prev?.controlActive ?? false,
		typing: prev?.typing ?? false,
		lastClickMs: prev?.lastClickMs ?? null
	};
	let activity: ActivityRequest = null;
	if (msg.activity === 'click') {
		record.pulseKey += 1;
		record.controlActive = true;
		record.lastClickMs = now;
		activity = { userId: record.userId, clearTyping: false };
	} else if (msg.activity === 'type') {
		record.controlActive = true;
		record.typing = true;
		activity = { userId: record.userId, clearTyping: true };
	}
	state.pointers.set(record.userId, record);
	if (msg.activity === 'click') findHandshake(state, record, now);
	return { changed: true, activity };
}

export function endActivity(state: OverlayState, userId: string, clearTyping: boolean): boolean {
	const p = state.pointers.get(userId);
	if (!p) return false;
	state.pointers.set(userId, { ...p, controlActive: false, typing: clearTyping ? false : p.typing });
	return true;
}

function findHandshake(state: OverlayState, me: PointerRecord, now: number) {
	for (const other of state.pointers.values()) {
		if (other.userId === me.userId || other.lastClickMs === null) continue;
		if (Math.abs(now - other.lastClickMs) > HANDSHAKE_WINDOW_MS) continue;
		if (Math.hypot(other.x - me.x, other.y - me.y) > HANDSHAKE_DISTANCE) continue;
		const pair = [me.userId, other.userId].sort().join(':');
		if ((state.cooldowns.get(pair) ?? -Infinity) > now) continue;
		state.cooldowns.set(pair, now + HANDSHAKE_COOLDOWN_MS);
		state.handshakes = [...state.handshakes, { id: state.nextHandshakeId++, x: (me.x + other.x) / 2, y: (me.y + other.y) / 2, untilMs: now + HANDSHAKE_LIFE_MS }];
		return;
	}
}

const clamp01 = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

function pointsOf(msg: Record<string, unknown>): { x: number; y: number }[] {
	if (!Array.isArray(msg.points)) return [];
	return msg.points.filter((p): p is Record<string, unknown> => typeof p === 'object' && p !== null).map((p) => ({ x: clamp01(p.x), y: clamp01(p.y) }));
}

export function applyDraw(state: OverlayState, msg: Record<string, unknown>, now: number): boolean {
	if (msg.windowId !== state.windowId || typeof msg.strokeId !== 'string') return false;
	const drawer = typeof msg.drawerIdentity === 'string' ? msg.drawerIdentity : '';
	const identity = paletteNameFor(drawer, msg.drawerPaletteIndex);
	const key = `${drawer}:${msg.strokeId}`;
	const points = pointsOf(msg);
	if (msg.type === 'text') {
		if (points.length === 0 || typeof msg.text !== 'string' || msg.text === '') return false;
		state.texts.set(key, {
			annotationId: msg.strokeId,
			drawerIdentity: drawer,
			identity,
			anchor: points[0],
			text: msg.text,
			lastPointMs: now,
			opacity: 1
		});
		return true;
	}
	if (msg.type === 'begin') {
		state.strokes.set(key, {
			strokeId: msg.strokeId,
			drawerIdentity: drawer,
			identity,
			points,
			complete: false,
			lastPointMs: now,
			opacity: 1
		});
		return true;
	}
	const prev = state.strokes.get(key);
	state.strokes.set(key, {
		strokeId: msg.strokeId,
		drawerIdentity: drawer,
		identity,
		points: prev ? [...prev.points, ...points] : points,
		complete: msg.type === 'end' || (prev?.complete ?? false),
		lastPointMs: now,
		opacity: 1
	});
	return true;
}

// The 250 ms sweep: idle and stale pointers, faded and expired drawings.
// Replaces a collection only when something in it changed.
export function sweep(state: OverlayState, now: number): { changed: boolean; removedPointers: string[] } {
	let changed = false;
	const removedPointers: string[] = [];
	let pointers: Map<string, PointerRecord> | null = null;
	for (const [id, p] of state.pointers) {
		const age = now - p.lastUpdateMs;
		if (age > REMOVE_AFTER_MS) {
			pointers ??= new Map(state.pointers);
			pointers.delete(id);
			removedPointers.push(id);
		} else if (age > IDLE_AFTER_MS && !p.idle) {
			pointers ??= new Map(state.pointers);
			pointers.set(id, { ...p, idle: true });
		}
	}
	if (pointers) {
		state.pointers = pointers;
		changed = true;
	}
	for (const key of ['strokes', 'texts'] as const) {
		let next: Map<string, StrokeRecord | TextRecord> | null = null;
		for (const [k, d] of state[key] as Map<string, StrokeRecord | TextRecord>) {
			const age = now - d.lastPointMs;
			if (isDrawExpired(age)) {
				next ??= new Map(state[key] as Map<string, StrokeRecord | TextRecord>);
				next.delete(k);
			} else if (drawOpacity(age) !== d.opacity) {
				next ??= new Map(state[key] as Map<string, StrokeRecord | TextRecord>);
				next.set(k, { ...d, opacity: drawOpacity(age) });
			}
		}
		if (next) {
			(state as unknown as Record<string, unknown>)[key] = next;
			changed = true;
		}
	}
	const live = state.handshakes.filter((h) => h.untilMs > now);
	if (live.length !== state.handshakes.length) {
		state.handshakes = live;
		changed = true;
	}
	return { changed, removedPointers };
}

export function clearOverlay(state: OverlayState) {
	state.pointers = new Map();
	state.strokes = new Map();
	state.texts = new Map();
	state.handshakes = [];
	state.cooldowns = new Map();
}

export function clearWindowDrawings(state: OverlayState, windowId: unknown): boolean {
	if (windowId !== state.windowId) return false;
	state.strokes = new Map();
	state.texts = new Map();
	return true;
}

// A stroke as an SVG polyline in a 100 × 100 space; none for a single point.
export function strokePoints(points: { x: number; y: number }[]): string | null {
	if (points.length < 2) return null;
	return points.map((p) => `${(p.x * 100).toFixed(3)},${(p.y * 100).toFixed(3)}`).join(' ');
}
