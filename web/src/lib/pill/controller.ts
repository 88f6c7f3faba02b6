// The pill controller: collapses the meeting window into a small floating pill
// and expands it again, gives the pill room for its popups, docks it to screen
// edges (turning it vertical along a side edge), and returns the window to the
// home shape when the meeting ends. All window changes run inside the resize
// gate, so the page never saves its own changes as the user's.
import { CommandNames, hasBridge, invoke, type Unlisten } from '../bridge';
import {
	HOME_MINIMUM,
	HOME_SIZE,
	MEETING_MINIMUM,
	candidateMonitors,
	chooseMonitor,
	clampInto,
	isCompactSize,
	keepOnScreen,
	meetingSizeFor,
	readWindowGeometry,
	readWindowSize,
	resizeGate,
	saveWindowGeometry,
	toPhysical,
	type Geometry,
	type Monitor,
	type Position,
	type ResizeGate,
	type Size
} from '../geometry/geometry';
import {
	applyMeetingGeometry,
	currentGeometry,
	currentScale,
	ignoreFailure,
	keepWindowOnScreen,
	placeOnScreen,
	shellWindow,
	type ResizeDirection,
	type WindowOps
} from '../geometry/window';
import { isMac } from '../shell/platform';
import { localStore, type StorageLike } from '../shell/storage';

export type PillOrientation = 'horizontal' | 'vertical';

/** What the meeting view offers the controller. */
export interface PillView {
	measurePill(): Size | null;
	measurePillMinimum(): Size | null;
	popupContentOpen(): boolean;
}

export interface PillState {
	expanded: boolean;
	orientation: PillOrientation;
	pillPopupHostOpen: boolean;
	pillExpandedByHover: boolean;
}

export const PILL_MARGIN = 36;
export const POPUP_ROOM = 260;
export const FALLBACK_PILL_SIDE = 58 + PILL_MARGIN;
export const EXPAND_WIDTH_SLACK = 80;
export const DOCK_THRESHOLD = 48;
export const DOCK_TIE_MARGIN = 16;

/** The pill window for a measured pill: rounded up, a margin all round, and room for a popup across its length. */
export function pillWindowSizeFor(measured: Size | null, orientation: PillOrientation, withPopupRoom: boolean): Size | null {
	if (!measured || !(measured.width > 0) || !(measured.height > 0)) return null;
	const width = Math.ceil(measured.width) + PILL_MARGIN;
	const height = Math.ceil(measured.height) + PILL_MARGIN;
	if (!withPopupRoom) return { width, height };
	return orientation === 'vertical' ? { width: width + POPUP_ROOM, height: Math.max(height, POPUP_ROOM) } : { width: Math.max(width, POPUP_ROOM), height: height + POPUP_ROOM };
}

export interface DockDistances {
	left: number;
	right: number;
	top: number;
	bottom: number;
}

/** The orientation a pill takes at these distances from its work area's edges. */
export function dockOrientation(d: DockDistances, scale: number, current: PillOrientation): PillOrientation {
	const threshold = DOCK_THRESHOLD * scale;
	const tie = DOCK_TIE_MARGIN * scale;
	const h = Math.min(d.left, d.right);
	const v = Math.min(d.top, d.bottom);
	const nearSide = h < threshold;
	const nearEnd = v < threshold;
	if (nearSide && !nearEnd) return 'vertical';
	if (nearEnd && !nearSide) return 'horizontal';
	if (nearSide && nearEnd) {
		if (h + tie < v) return 'vertical';
		if (v + tie < h) return 'horizontal';
	}
	return current;
}

/** Where a re-oriented pill goes: centre kept, the edge it is docked to kept. */
export function dockedPosition(old: Position & Size, next: Size, orientation: PillOrientation, d: DockDistances, threshold: number): Position {
	let x = Math.round(old.x + old.width / 2 - next.width / 2);
	let y = Math.round(old.y + old.height / 2 - next.height / 2);
	if (orientation === 'vertical') {
		if (d.right < threshold) x = old.x + old.width - next.width;
		else if (d.left < threshold) x = old.x;
	} else {
		if (d.bottom < threshold) y = old.y + old.height - next.height;
		else if (d.top < threshold) y = old.y;
	}
	return { x, y };
}

type Timers = {
	setTimeout: (run: () => void, ms: number) => unknown;
	clearTimeout: (handle: unknown) => void;
};

export interface PillControllerOptions {
	/** The page's window; null outside the shell, where only the size watch acts. */
	window?: WindowOps | null;
	gate?: ResizeGate;
	storage?: StorageLike | null;
	timers?: Timers;
	/** Waits for the view to render a change: one render pass and one animation frame. */
	rendered?: () => Promise<void>;
	/** Reports pill mode to the core. */
	setPillMode?: (active: boolean) => Promise<unknown>;
	/** Whether to tell the core about pill mode on every change. */
	reportPillMode?: boolean;
	body?: { classList: DOMTokenList } | null;
	/** The browser window, for the size watch outside the shell. */
	browser?: Pick<Window, 'addEventListener' | 'removeEventListener' | 'innerWidth' | 'innerHeight'> | null;
}

const defaultTimers: Timers = {
	setTimeout: (run, ms) => setTimeout(run, ms),
	clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
};

async function defaultRendered(): Promise<void> {
	await Promise.resolve();
	await new Promise<void>((resolve) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => resolve()) : setTimeout(resolve, 16)));
}

const sameSize = (a: Size | null, b: Size | null) => !!a && !!b && a.width === b.width && a.height === b.height;

export class PillController {
	private state: PillState = { expanded: true, orientation: 'horizontal', pillPopupHostOpen: false, pillExpandedByHover: false };
	private readonly listeners = new Set<(state: PillState) => void>();
	private moreOpen = false;
	private view: PillView | null = null;
	private lastExpanded: Geometry | null = null;
	private lastPillGeometry: Geometry | null = null;
	private lastPillSize: Size | null = null;
	private ranOnce = false;
	private attached = false;
	private disposed = false;
	private chain: Promise<void> = Promise.resolve();
	private readonly unlisteners: Unlisten[] = [];
	private readonly timerHandles: Record<'resize' | 'move' | 'scale', unknown> = { resize: null, move: null, scale: null };
	private readonly win: WindowOps | null;
	private readonly gate: ResizeGate;
	private readonly storage: StorageLike | null;
	private readonly timers: Timers;
	private readonly rendered: () => Promise<void>;
	private readonly options: PillControllerOptions;

	constructor(options: PillControllerOptions = {}) {
		this.options = options;
		this.win = options.window !== undefined ? options.window : hasBridge() ? shellWindow() : null;
		this.gate = options.gate ?? resizeGate;
		this.storage = options.storage !== undefined ? options.storage : localStore();
		this.timers = options.timers ?? defaultTimers;
		this.rendered = options.rendered ?? defaultRendered;
	}

	// ---- state -------------------------------------------------------------------------

	subscribe(run: (state: PillState) => void): () => void {
		this.listeners.add(run);
		run(this.state);
		return () => this.listeners.delete(run);
	}

	get expanded(): boolean {
		return this.state.expanded;
	}
	set expanded(value: boolean) {
		if (value === this.state.expanded) return;
		this.update({ expanded: value });
		if (this.attached) this.enqueue(() => (value ? this.expand() : this.collapse()));
	}
	get orientation(): PillOrientation {
		return this.state.orientation;
	}
	get pillPopupHostOpen(): boolean {
		return this.state.pillPopupHostOpen;
	}
	get pillExpandedByHover(): boolean {
		return this.state.pillExpandedByHover;
	}

	setPillExpandedByHover(flag: boolean): void {
		if (flag === this.state.pillExpandedByHover) return;
		this.update({ pillExpandedByHover: flag });
		this.popupRoomChanged();
	}

	setPillMoreOpen(flag: boolean): void {
		this.moreOpen = flag;
		this.refreshPopupHost();
	}

	/** The view reports that its popup content opened or closed. */
	refreshPopupHost(): void {
		const open = !this.state.expanded && (this.moreOpen || (this.view?.popupContentOpen() ?? false));
		if (open === this.state.pillPopupHostOpen) return;
		this.update({ pillPopupHostOpen: open });
		this.popupRoomChanged();
	}

	private update(patch: Partial<PillState>): void {
		const wasPill = !this.state.expanded;
		const wasPopup = this.state.pillPopupHostOpen;
		this.state = { ...this.state, ...patch };
		if (patch.expanded === true && this.state.pillPopupHostOpen) {
			this.state = { ...this.state, pillPopupHostOpen: false };
		}
		if (this.attached) {
			const pill = !this.state.expanded;
			if (pill !== wasPill) this.pillModeChanged(pill);
			if (this.state.pillPopupHostOpen !== wasPopup) this.options.body?.classList.toggle('pill-popup-mode', this.state.pillPopupHostOpen);
		}
		for (const l of [...this.listeners]) l(this.state);
	}

	private pillModeChanged(pill: boolean): void {
		this.options.body?.classList.toggle('pill-mode', pill);
		if (!pill) this.options.body?.classList.remove('pill-popup-mode');
		this.reportPillMode(pill);
	}

	private reportPillMode(active: boolean, always = false): void {
		if (!always && !(this.options.reportPillMode ?? (hasBridge() && !isMac()))) return;
		const send = this.options.setPillMode ?? ((a: boolean) => invoke(CommandNames.setMainPillMode, { active: a }));
		send(active).catch(() => undefined);
	}

	/** Window changes run one after another. */
	private enqueue(step: () => Promise<void>): Promise<void> {
		const run = this.chain.then(() => (this.disposed ? undefined : step())).catch(() => undefined);
		this.chain = run;
		return run;
	}

	// ---- measurements ------------------------------------------------------------------

	private pillWindowSize(withPopupRoom: boolean): Size | null {
		return pillWindowSizeFor(this.view?.measurePill() ?? null, this.state.orientation, withPopupRoom);
	}

	private pillMinimum(): Size {
		const m = this.view?.measurePillMinimum() ?? null;
		if (m && m.width > 0 && m.height > 0) return { width: Math.ceil(m.width) + PILL_MARGIN, height: Math.ceil(m.height) + PILL_MARGIN };
		return this.lastPillSize ?? { width: FALLBACK_PILL_SIDE, height: FALLBACK_PILL_SIDE };
	}

	/** Resizes the window to a logical size at an anchor (physical), or around its centre. */
	private async resizeAround(win: WindowOps, size: Size, stayOnScreen: boolean, anchor?: Position | null): Promise<Geometry> {
		const { scale, monitor } = await currentScale(win);
		const target = toPhysical(size, scale);
		const [position, current] = await Promise.all([win.outerPosition(), win.innerSize()]);
		let at: Position = anchor
			? { x: Math.round(anchor.x), y: Math.round(anchor.y) }
			: (() => {
					const now = toPhysical(current, scale);
					return { x: Math.round(position.x - (target.width - now.width) / 2), y: Math.round(position.y - (target.height - now.height) / 2) };
				})();
		if (stayOnScreen) {
			const monitors = await win.availableMonitors().catch(() => [] as Monitor[]);
			const placed = keepOnScreen(at, target, monitors, monitor);
			at = { x: placed.x, y: placed.y };
		}
		await win.setSize(size);
		if (at.x !== position.x || at.y !== position.y) await win.setPosition(at);
		return { width: size.width, height: size.height, x: at.x, y: at.y };
	}

	// ---- shape changes -----------------------------------------------------------------

	private async collapse(): Promise<void> {
		const win = this.win;
		if (win) {
			try {
				const g = await currentGeometry(win);
				if (!isCompactSize(g) || !this.lastExpanded) {
					this.lastExpanded = { ...meetingSizeFor(g), x: g.x, y: g.y };
					saveWindowGeometry('meeting', this.lastExpanded, this.storage);
				}
			} catch {
				this.lastExpanded = null;
			}
		}
		await this.rendered();
		if (this.state.expanded || !win) return;
		const size = this.pillWindowSize(false);
		if (!size) return;
		await this.gate
			.run(async () => {
				await ignoreFailure(win.setResizable(false));
				await win.setShadow(false);
				await win.setMinSize(this.pillMinimum());
				let anchor: Position | null = null;
				const remembered = this.lastPillGeometry ?? readWindowGeometry('pill', this.storage);
				if (remembered) {
					const { scale, monitor } = await currentScale(win);
					const monitors = await win.availableMonitors().catch(() => [] as Monitor[]);
					const placed = keepOnScreen(remembered, toPhysical(size, scale), monitors, monitor);
					anchor = { x: placed.x, y: placed.y };
				}
				const result = await this.resizeAround(win, size, true, anchor);
				this.lastPillGeometry = result;
				this.lastPillSize = size;
				saveWindowGeometry('pill', result, this.storage);
			})
			.catch(() => undefined);
		await this.rendered();
		if (this.state.expanded) return;
		const settled = this.pillWindowSize(false);
		if (!settled || sameSize(settled, size)) return;
		await this.gate
			.run(async () => {
				const result = await this.resizeAround(win, settled, false, await win.outerPosition());
				this.lastPillGeometry = result;
				this.lastPillSize = settled;
				saveWindowGeometry('pill', result, this.storage);
			})
			.catch(() => undefined);
	}

	private async expand(): Promise<void> {
		const win = this.win;
		if (!win) return;
		const first = !this.ranOnce;
		this.ranOnce = true;
		await this.gate
			.run(async () => {
				await ignoreFailure(win.setResizable(true));
				await win.setShadow(true);
				await win.setMinSize(MEETING_MINIMUM);
				await applyMeetingGeometry(win, first ? null : this.lastExpanded, this.storage);
			})
			.catch(() => undefined);
	}

	private popupRoomChanged(): void {
		if (!this.attached || this.state.expanded || !this.win) return;
		const win = this.win;
		void this.enqueue(async () => {
			if (this.state.expanded) return;
			const withRoom = this.state.pillPopupHostOpen;
			const size = this.pillWindowSize(withRoom);
			if (!size) return;
			await this.gate
				.run(async () => {
					const result = await this.resizeAround(win, size, true, await win.outerPosition());
					if (!withRoom) {
						this.lastPillGeometry = result;
						this.lastPillSize = size;
						saveWindowGeometry('pill', result, this.storage);
					}
				})
				.catch(() => undefined);
		});
	}

	private async dock(): Promise<void> {
		const win = this.win;
		if (!win || this.state.expanded) return;
		const [monitors, current, position, logical] = await Promise.all([
			win.availableMonitors().catch(() => [] as Monitor[]),
			win.currentMonitor().catch(() => null),
			win.outerPosition(),
			win.innerSize()
		]);
		const scaleGuess = current?.scaleFactor ?? (await win.scaleFactor());
		const size = toPhysical(logical, scaleGuess);
		const chosen = chooseMonitor(candidateMonitors(monitors, current), { x: position.x + size.width / 2, y: position.y + size.height / 2 });
		if (!chosen) return;
		const area = chosen.workArea;
		const clamped = clampInto(position, size, area);
		if (clamped.x !== position.x || clamped.y !== position.y) {
			await this.gate.run(() => win.setPosition(clamped)).catch(() => undefined);
		}
		const d: DockDistances = {
			left: clamped.x - area.position.x,
			right: area.position.x + area.size.width - (clamped.x + size.width),
			top: clamped.y - area.position.y,
			bottom: area.position.y + area.size.height - (clamped.y + size.height)
		};
		const scale = chosen.scaleFactor > 0 ? chosen.scaleFactor : 1;
		const next = dockOrientation(d, scale, this.state.orientation);
		if (next === this.state.orientation) return;
		this.update({ orientation: next });
		await this.rendered();
		const pillSize = this.pillWindowSize(false);
		if (!pillSize) return;
		const target = toPhysical(pillSize, scale);
		const at = clampInto(dockedPosition({ ...clamped, ...size }, target, next, d, DOCK_THRESHOLD * scale), target, area);
		await this.gate
			.run(async () => {
				await win.setMinSize(this.pillMinimum());
				const result = await this.resizeAround(win, pillSize, false, at);
				this.lastPillGeometry = result;
				this.lastPillSize = pillSize;
				saveWindowGeometry('pill', result, this.storage);
			})
			.catch(() => undefined);
	}

	// ---- user changes -------------------------------------------------------------------

	private debounce(which: 'resize' | 'move' | 'scale', ms: number, run: () => void): void {
		if (this.timerHandles[which] !== null) this.timers.clearTimeout(this.timerHandles[which]);
		this.timerHandles[which] = this.timers.setTimeout(() => {
			this.timerHandles[which] = null;
			run();
		}, ms);
	}

	private async saveCurrent(): Promise<void> {
		if (!this.win) return;
		const g = await currentGeometry(this.win).catch(() => null);
		if (!g) return;
		if (this.state.expanded) {
			if (isCompactSize(g)) return;
			this.lastExpanded = { ...meetingSizeFor(g), x: g.x, y: g.y };
			saveWindowGeometry('meeting', this.lastExpanded, this.storage);
		} else {
			this.lastPillGeometry = g;
			saveWindowGeometry('pill', g, this.storage);
		}
	}

	/** A size the user gave the window: the size watch, then saving. */
	private userResized(size: Size): void {
		if (this.state.expanded) {
			if (isCompactSize(size)) {
				this.expanded = false;
				return;
			}
			void this.enqueue(() => this.saveCurrent());
		} else if (this.lastPillSize && size.width > this.lastPillSize.width + EXPAND_WIDTH_SLACK) {
			this.expanded = true;
		} else {
			void this.enqueue(() => this.saveCurrent());
		}
	}

	private onWindowResized(): void {
		if (this.gate.active) return;
		this.debounce('resize', 150, () => {
			if (this.gate.active || !this.win) return;
			this.win
				.innerSize()
				.then((size) => this.userResized(size))
				.catch(() => undefined);
		});
	}

	private onWindowMoved(): void {
		if (this.gate.active) return;
		this.debounce('move', 100, () => {
			if (this.gate.active) return;
			void this.enqueue(async () => {
				await this.dock();
				await this.saveCurrent();
			});
		});
	}

	private onScaleChanged(): void {
		this.debounce('scale', 150, () => {
			const win = this.win;
			if (!win) return;
			void this.enqueue(async () => {
				if (this.state.expanded) await this.gate.run(() => keepWindowOnScreen(win)).catch(() => undefined);
				else await this.dock();
				await this.saveCurrent();
			});
		});
	}

	// ---- lifecycle ---------------------------------------------------------------------

	handlePillDrag(): void {
		this.win?.startDragging().catch(() => undefined);
	}

	handlePillResize(direction: ResizeDirection): void {
		this.win?.startResizeDragging(direction).catch(() => undefined);
	}

	attach(view: PillView): void {
		if (this.attached || this.disposed) return;
		this.view = view;
		this.attached = true;
		const pill = !this.state.expanded;
		this.options.body?.classList.toggle('pill-mode', pill);
		this.reportPillMode(pill);
		void this.enqueue(() => (this.state.expanded ? this.expand() : this.collapse()));
		const win = this.win;
		if (win) {
			const keep = (p: Promise<Unlisten>) =>
				p
					.then((u) => {
						if (this.disposed) u();
						else this.unlisteners.push(u);
					})
					.catch(() => undefined);
			keep(win.onResized(() => this.onWindowResized()));
			keep(win.onMoved(() => this.onWindowMoved()));
			keep(win.onScaleChanged(() => this.onScaleChanged()));
		} else {
			const browser = this.options.browser !== undefined ? this.options.browser : typeof window === 'undefined' ? null : window;
			if (browser) {
				const onResize = () => this.debounce('resize', 150, () => this.userResized({ width: browser.innerWidth, height: browser.innerHeight }));
				browser.addEventListener('resize', onResize);
				this.unlisteners.push(() => browser.removeEventListener('resize', onResize));
			}
		}
	}

	/** Returns the window to the home shape when the meeting ends. */
	async restoreHomeWindow(): Promise<void> {
		const win = this.win;
		const home = readWindowSize('main', this.storage) ?? HOME_SIZE;
		if (win) {
			await this.enqueue(async () => {
				const now = await currentGeometry(win).catch(() => null);
				if (now && (now.width !== home.width || now.height !== home.height)) await this.saveCurrent();
				await this.gate
					.run(async () => {
						await ignoreFailure(win.setResizable(true));
						await win.setShadow(true);
						await win.setMinSize(HOME_MINIMUM);
						await win.setSize(home);
						const stored = readWindowGeometry('main', this.storage);
						if (stored) await placeOnScreen(win, stored, home);
						else await keepWindowOnScreen(win);
						saveWindowGeometry('main', await currentGeometry(win), this.storage);
					})
					.catch(() => undefined);
			});
		}
		// The home window is no pill: leave pill mode without reshaping again.
		const wasPill = !this.state.expanded;
		this.state = { ...this.state, expanded: true, pillPopupHostOpen: false };
		this.options.body?.classList.remove('pill-mode', 'pill-popup-mode');
		if (wasPill) this.reportPillMode(false);
		for (const l of [...this.listeners]) l(this.state);
	}

	dispose(): void {
		if (this.disposed) return;
		this.disposed = true;
		for (const u of this.unlisteners.splice(0)) u();
		for (const which of ['resize', 'move', 'scale'] as const) {
			if (this.timerHandles[which] !== null) this.timers.clearTimeout(this.timerHandles[which]);
			this.timerHandles[which] = null;
		}
		this.options.body?.classList.remove('pill-mode', 'pill-popup-mode');
		this.reportPillMode(false, true);
		this.attached = false;
		this.view = null;
	}
}
