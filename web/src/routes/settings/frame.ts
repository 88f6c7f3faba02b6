// The settings page's frame: its sections, the chip scroll target and the rule
// that decides which section the index shows as current while the body scrolls.

export const SETTINGS_SECTIONS = [
	{ id: 'devices', heading: 'Devices', chip: 'Devices' },
	{ id: 'privacy', heading: 'Privacy & Sharing', chip: 'Privacy' },
	{ id: 'ai-chat', heading: 'AI chat', chip: 'AI chat' },
	{ id: 'plugins', heading: 'Plugins', chip: 'Plugins' },
	{ id: 'diagnostics', heading: 'Diagnostics', chip: 'Diagnostics' },
	{ id: 'server', heading: 'Server', chip: 'Server' },
	{ id: 'account', heading: 'Account', chip: 'Account' },
	{ id: 'about', heading: 'About', chip: 'About' }
] as const;

/** How long a chip's scroll target holds the index still. */
export const PENDING_TARGET_MS = 800;
/** A chip leaves this much of the previous section above its own. */
export const CHIP_TARGET_GAP_PX = 6;
/** A section becomes current once its top is this close below the scroll position. */
export const CURRENT_LINE_PX = 56;

export interface BodyMetrics {
	scrollTop: number;
	clientHeight: number;
	scrollHeight: number;
	/** Top offset of each section within the body, in order. */
	sectionTops: readonly number[];
}

export interface FollowState {
	current: number;
	/** The chip's scroll target, or null. */
	pending: number | null;
	expiresAt: number;
}

export function initialFollowState(): FollowState {
	return { current: 0, pending: null, expiresAt: 0 };
}

/** Where the body scrolls for a chip: the section's top less the gap, kept inside the scroll range. */
export function chipScrollTarget(sectionTop: number, scrollHeight: number, clientHeight: number): number {
	const max = Math.max(0, scrollHeight - clientHeight);
	return Math.min(Math.max(0, sectionTop - CHIP_TARGET_GAP_PX), max);
}

/** The state after chip `index` was clicked at `now`, with the scroll target it computed. */
export function chipClicked(index: number, target: number, now: number): FollowState {
	return { current: index, pending: target, expiresAt: now + PENDING_TARGET_MS };
}

/** The current section for a scroll position, with no target pending. */
export function currentSection(m: BodyMetrics): number {
	const count = m.sectionTops.length;
	if (count === 0) return 0;
	if (m.scrollTop + m.clientHeight >= m.scrollHeight - 2) return count - 1;
	let current = 0;
	for (let i = 0; i < count; i++) {
		if (m.sectionTops[i] <= m.scrollTop + CURRENT_LINE_PX) current = i;
	}
	return current;
}

/**
 * The state after one scroll event. While a chip's target is pending and not
 * yet reached (nor expired) the event is ignored; the event that reaches or
 * outlives the target clears it and is ignored as well, so the clicked chip
 * never flickers to a neighbour.
 */
export function followScroll(state: FollowState, m: BodyMetrics, now: number): FollowState {
	if (state.pending !== null) {
		if (Math.abs(m.scrollTop - state.pending) > 1 && now <= state.expiresAt) return state;
		return { current: state.current, pending: null, expiresAt: 0 };
	}
	const current = currentSection(m);
	return current === state.current ? state : { ...state, current };
}

/** The camera permission as the body shows it. */
export function cameraStatusFromPermission(answer: unknown): 'enabled' | 'denied' | 'optional' {
	if (answer === 'authorized') return 'enabled';
	if (answer === 'denied' || answer === 'restricted') return 'denied';
	return 'optional';
}
