// The window picker's own decisions: the list snapshot shared by every open
// of the page, thumbnails fetched at most two at a time, and a share toggle
// that checks the shared state again before it acts.
import { StorageKeys } from '$lib/shell/session';
import { localStore, readText, writeText, type StorageLike } from '$lib/shell/storage';

export interface ShareableWindow {
	windowId: number;
	title: string | null;
	appName: string;
	appIconBase64?: string | null;
	kind?: 'window' | 'display';
}

export interface PickerSnapshot {
	windows: ShareableWindow[];
	sharedIds: number[];
	fetchedAt: number;
}

export const SNAPSHOT_FRESH_MS = 5000;
export const MAX_THUMBNAIL_CAPTURES = 2;

/** A stored snapshot younger than 5 s, or null (malformed or stale ones too). */
export function parseSnapshot(text: string | null, now: number): PickerSnapshot | null {
	if (text === null) return null;
	let value: unknown;
	try {
		value = JSON.parse(text);
	} catch {
		return null;
	}
	if (value === null || typeof value !== 'object') return null;
	const v = value as Record<string, unknown>;
	if (!Array.isArray(v.windows) || !Array.isArray(v.sharedIds) || typeof v.fetchedAt !== 'number') return null;
	if (now - v.fetchedAt >= SNAPSHOT_FRESH_MS) return null;
	return {
		windows: v.windows as ShareableWindow[],
		sharedIds: v.sharedIds.filter((id): id is number => typeof id === 'number'),
		fetchedAt: v.fetchedAt
	};
}

export function readSnapshot(now: number, storage: StorageLike | null = localStore()): PickerSnapshot | null {
	return parseSnapshot(readText(storage, StorageKeys.windowPickerSnapshot), now);
}

export function writeSnapshot(snapshot: PickerSnapshot, storage: StorageLike | null = localStore()): void {
	writeText(storage, StorageKeys.windowPickerSnapshot, JSON.stringify(snapshot));
}

/** The card's title: the trimmed window title, else the application's name. */
export function cardTitle(w: ShareableWindow): string {
	const t = (w.title ?? '').trim();
	return t === '' ? w.appName : t;
}

export function initialOf(appName: string): string {
	return Array.from(appName)[0] ?? '?';
}

/** A thumbnail reply as an image source: data URLs as they are, anything else as JPEG data. */
export function thumbnailSource(reply: string): string {
	return reply.startsWith('data:') ? reply : `data:image/jpeg;base64,${reply}`;
}

export type ThumbState = { state: 'idle' } | { state: 'loading' } | { state: 'ready'; src: string } | { state: 'failed' };

/**
 * The page's thumbnails: images kept for the page's life, ids whose capture
 * failed, and a first-in first-out queue with at most two captures running.
 * A forced refresh moves the epoch on, so that replies of captures started
 * before it are dropped.
 */
export class ThumbnailStore {
	readonly images = new Map<number, string>();
	readonly failed = new Set<number>();
	epoch = 0;
	private queued = new Set<number>();
	private queue: number[] = [];
	private running = 0;

	constructor(
		private capture: (windowId: number, force: boolean) => Promise<string>,
		private update: (windowId: number, state: ThumbState) => void,
		private log: (line: string) => void = () => {}
	) {}

	stateOf(windowId: number, afterForce = false): ThumbState {
		const src = this.images.get(windowId);
		if (src !== undefined && !afterForce) return { state: 'ready', src };
		if (this.failed.has(windowId)) return { state: 'failed' };
		return { state: 'idle' };
	}

	/** A forced refresh: every picture is fetched again. */
	reset(): void {
		this.epoch += 1;
		this.images.clear();
		this.failed.clear();
		this.queued.clear();
		this.queue = [];
	}

	request(windowId: number, current: ThumbState): void {
		const src = this.images.get(windowId);
		if (src !== undefined) {
			this.update(windowId, { state: 'ready', src });
			return;
		}
		if (current.state !== 'idle' || this.queued.has(windowId)) return;
		this.queued.add(windowId);
		this.queue.push(windowId);
		this.update(windowId, { state: 'loading' });
		this.pump();
	}

	/** Captures running now (for tests). */
	get inFlight(): number {
		return this.running;
	}

	private pump(): void {
		while (this.running < MAX_THUMBNAIL_CAPTURES && this.queue.length > 0) {
			const id = this.queue.shift() as number;
			this.running += 1;
			void this.run(id).finally(() => {
				this.running -= 1;
				this.pump();
			});
		}
	}

	private async run(windowId: number): Promise<void> {
		const epoch = this.epoch;
		const force = epoch > 0 && !this.images.has(windowId);
		try {
			const reply = await this.capture(windowId, force);
			if (epoch !== this.epoch) return;
			const src = thumbnailSource(reply);
			this.images.set(windowId, src);
			this.failed.delete(windowId);
			this.update(windowId, { state: 'ready', src });
		} catch {
			if (epoch !== this.epoch) return;
			this.failed.add(windowId);
			this.update(windowId, { state: 'failed' });
			this.log(`capture_window_thumbnail(${windowId}) failed`);
		} finally {
			if (epoch === this.epoch) this.queued.delete(windowId);
		}
	}
}

/** A copy of `ids` with `id` in it or not: the picker's sets of ids are replaced whole, never changed in place. */
export function withId(ids: ReadonlySet<number>, id: number, present: boolean): Set<number> {
	const next = new Set(ids);
	if (present) next.add(id);
	else next.delete(id);
	return next;
}
