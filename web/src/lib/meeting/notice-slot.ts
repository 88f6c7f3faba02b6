// A notice slot of the meeting page: one message, shown until its timer runs
// out (a duration of 0 keeps it until hidden).
export interface NoticeView {
	visible: boolean;
	message: string;
	variant: 'info' | 'degraded' | 'reconnected';
	sticky: boolean;
}

export class NoticeSlot {
	private view: NoticeView;
	private timer: ReturnType<typeof setTimeout> | null = null;
	private readonly listeners = new Set<(v: NoticeView) => void>();

	constructor(
		readonly defaultMs: number,
		variant: NoticeView['variant'] = 'info'
	) {
		this.view = { visible: false, message: '', variant, sticky: false };
	}

	subscribe(run: (v: NoticeView) => void): () => void {
		this.listeners.add(run);
		run(this.view);
		return () => this.listeners.delete(run);
	}

	get current(): NoticeView {
		return this.view;
	}

	private set(view: NoticeView): void {
		this.view = view;
		for (const l of [...this.listeners]) l(view);
	}

	show(message: string, durationMs: number = this.defaultMs, variant: NoticeView['variant'] = this.view.variant): void {
		this.stop();
		this.set({ visible: true, message, variant, sticky: durationMs === 0 });
		if (durationMs > 0) this.timer = setTimeout(() => this.hide(), durationMs);
	}

	hide(): void {
		this.stop();
		if (this.view.visible) this.set({ ...this.view, visible: false });
	}

	private stop(): void {
		if (this.timer !== null) clearTimeout(this.timer);
		this.timer = null;
	}

	dispose(): void {
		this.stop();
		this.listeners.clear();
	}
}
