// Motion primitives: durations that drop to zero under reduced motion, the
// fade and toast transitions, and an interruptible shared-element (FLIP)
// transition that clips instead of stretching.

export function prefersReducedMotion(): boolean {
	if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return false;
	try {
		return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
	} catch {
		return false;
	}
}

export const motionFastMs = () => (prefersReducedMotion() ? 0 : 120);
export const motionBaseMs = () => (prefersReducedMotion() ? 0 : 180);
export const motionFlipMs = () => (prefersReducedMotion() ? 0 : 220);

export const easeOutCubic = (t: number) => (t - 1) ** 3 + 1;

export interface TransitionConfig {
	duration: number;
	easing?: (t: number) => number;
	css: (t: number, u: number) => string;
}

function fadeSlide(duration: number): TransitionConfig {
	const distance = prefersReducedMotion() ? 0 : 4;
	return { duration, css: (t) => `opacity: ${t}; transform: translateY(${fmt((1 - t) * distance, 3)}px);` };
}

export const fadeSlideBase = (_node?: Element): TransitionConfig => fadeSlide(motionBaseMs());
export const fadeSlideFast = (_node?: Element): TransitionConfig => fadeSlide(motionFastMs());

export function toastTransition(_node?: Element): TransitionConfig {
	const distance = prefersReducedMotion() ? 0 : 8;
	return {
		duration: motionBaseMs(),
		css: (t) => `opacity: ${t}; transform: translate(-50%, ${fmt((1 - t) * distance, 3)}px); filter: blur(${fmt((1 - t) * 2, 3)}px);`
	};
}

// ---- FLIP --------------------------------------------------------------------

export interface Rect {
	left: number;
	top: number;
	width: number;
	height: number;
}
export interface Flip {
	dx: number;
	dy: number;
	scale: number;
	insetX: number;
	insetY: number;
}

const validRect = (r: Rect | null | undefined): r is Rect => !!r && Number.isFinite(r.width) && Number.isFinite(r.height) && r.width > 0 && r.height > 0;

export function computeFlip(from: Rect | null | undefined, to: Rect | null | undefined): Flip | null {
	if (!validRect(from) || !validRect(to)) return null;
	const sx = from.width / to.width;
	const sy = from.height / to.height;
	if (Math.abs(from.left - to.left) < 0.5 && Math.abs(from.top - to.top) < 0.5 && Math.abs(sx - 1) < 0.01 && Math.abs(sy - 1) < 0.01) {
		return null;
	}
	const scale = Math.max(sx, sy);
	let insetX = (to.width - from.width / scale) / 2;
	let insetY = (to.height - from.height / scale) / 2;
	if (insetX < 0.5) insetX = 0;
	if (insetY < 0.5) insetY = 0;
	return {
		dx: from.left - to.left - scale * insetX,
		dy: from.top - to.top - scale * insetY,
		scale,
		insetX,
		insetY
	};
}

function fmt(value: number, decimals: number): string {
	const f = 10 ** decimals;
	const rounded = Math.round(value * f) / f;
	return String(Object.is(rounded, -0) ? 0 : rounded);
}

function flipStyleAt(flip: Flip, u: number, radius: number): { transform: string; clipPath?: string } {
	const transform = `translate(${fmt(flip.dx * u, 3)}px, ${fmt(flip.dy * u, 3)}px) scale(${fmt(1 + (flip.scale - 1) * u, 5)})`;
	if (flip.insetX === 0 && flip.insetY === 0) return { transform };
	const y = fmt(flip.insetY * u, 3);
	const x = fmt(flip.insetX * u, 3);
	const round = radius > 0 ? ` round ${fmt(radius, 3)}px` : '';
	return { transform, clipPath: `inset(${y}px ${x}px ${y}px ${x}px${round})` };
}

export function flipKeyframes(flip: Flip, radius = 0): Keyframe[] {
	return [1, 0].map((u) => {
		const s = flipStyleAt(flip, u, radius);
		const frame: Keyframe = { transform: s.transform, transformOrigin: 'top left' };
		if (s.clipPath !== undefined) frame.clipPath = s.clipPath;
		return frame;
	});
}

interface InFlight {
	flip: Flip;
	remaining: number;
	end: number;
}
const inFlight = new WeakMap<Element, InFlight>();

const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

export function isFlipInFlight(element: Element, at: number = now()): boolean {
	const record = inFlight.get(element);
	return !!record && record.remaining > 0 && at < record.end;
}

function readRadius(element: Element): number {
	try {
		const value = parseFloat(getComputedStyle(element).borderTopLeftRadius);
		return Number.isFinite(value) ? value : 0;
	} catch {
		return 0;
	}
}

export function flipAnimation(
	element: Element,
	boxes: { from: Rect; to: Rect },
	options: { duration?: number; easing?: (t: number) => number } = {}
): { duration: number; easing: (t: number) => number; tick: (t: number, u: number) => void; css: (t: number, u: number) => string } {
	let from = boxes.from;
	const previous = inFlight.get(element);
	inFlight.delete(element);
	if (previous && previous.remaining > 0 && now() < previous.end) {
		const r = Math.min(1, Math.max(0, previous.remaining));
		const k = 1 + (previous.flip.scale - 1) * r;
		const ix = previous.flip.insetX * r * k;
		const iy = previous.flip.insetY * r * k;
		from = {
			left: from.left + ix,
			top: from.top + iy,
			width: Math.max(0, from.width - 2 * ix),
			height: Math.max(0, from.height - 2 * iy)
		};
	}
	const easing = options.easing ?? easeOutCubic;
	const flip = computeFlip(from, boxes.to);
	if (!flip) return { duration: 0, easing, tick: () => undefined, css: () => '' };
	const radius = readRadius(element);
	const duration = options.duration ?? motionFlipMs();
	const record: InFlight = { flip, remaining: 1, end: now() + duration };
	if (duration > 0) inFlight.set(element, record);
	return {
		duration,
		easing,
		tick: (_t, u) => {
			record.remaining = u;
		},
		css: (_t, u) => {
			const s = flipStyleAt(flip, u, radius);
			return `transform: ${s.transform}; transform-origin: top left;${s.clipPath ? ` clip-path: ${s.clipPath};` : ''}`;
		}
	};
}

export function applyInsetClip(rect: Rect, elementWidth: number, clipPath: string): Rect {
	const m = /^inset\((.*)\)$/.exec(clipPath.trim());
	if (!m || !(elementWidth > 0)) return rect;
	const body = m[1].split(' round ')[0].trim();
	const parts = body.split(/\s+/).filter((p) => p !== '');
	if (parts.length < 1 || parts.length > 4) return rect;
	const values = parts.map((p) => (/^-?\d*\.?\d+(?:px)?$/.test(p) ? parseFloat(p) : NaN));
	if (values.some((v) => !Number.isFinite(v))) return rect;
	const top = values[0];
	const right = values[1] ?? top;
	const bottom = values[2] ?? top;
	const left = values[3] ?? right;
	const k = rect.width / elementWidth;
	return {
		left: rect.left + left * k,
		top: rect.top + top * k,
		width: Math.max(0, rect.width - (left + right) * k),
		height: Math.max(0, rect.height - (top + bottom) * k)
	};
}

/** Runs an in-page navigation inside a view transition where the engine has one. */
export function withViewTransition(update: () => Promise<void> | void): Promise<void> {
	const doc =
		typeof document === 'undefined'
			? undefined
			: (document as Document & {
					startViewTransition?: (cb: () => Promise<void> | void) => { finished: Promise<void> };
				});
	if (!doc || typeof doc.startViewTransition !== 'function' || prefersReducedMotion()) {
		return Promise.resolve(update());
	}
	const transition = doc.startViewTransition(update);
	return transition.finished.catch(() => undefined);
}
