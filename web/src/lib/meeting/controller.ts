// The meeting page's controller: it joins the room the route names, follows
// the three meeting phases, keeps the presence roster, runs the rejoin loop
// after a lost connection (each attempt under a time limit, the next one as
// soon as the network is back, and a "couldn't reconnect" with a way to
// try again after the last), and takes the user back to the room list when
// the meeting ends or the user leaves. All of it runs on the page's one event
// loop; late answers are recognised by tokens and dropped.
import { pickAccessCode } from '../rooms/access-codes';
import { CommandNames, errorValue, EventNames, type ProvidedCommand, type EventName, type Unlisten } from '../bridge';
import { listRooms, roomDisplayLabel, type JoinRoomArguments, type PresenceParticipant, type RoomRecord } from '../rooms/rooms';
import { realTimers, type Timers } from './tiles';

export type MeetingPhase = 'connecting' | 'connected' | 'disconnected';

export interface RoomLeftPayload {
	roomName?: string;
	connectionLost?: boolean;
	userLeave?: boolean;
	stoppedShareCount?: number;
	/** Why the server ended the session, for the ends the page words on their own. */
	disconnectReason?: string;
}

export interface MeetingState {
	roomName: string;
	joinedRoom: RoomRecord | null;
	rememberedRoom: RoomRecord | null;
	roomLabel: string;
	inviteAccessCode: string | null;
	meetingPhase: MeetingPhase;
	joinFailed: boolean;
	/** The rejoin loop gave up; the page offers to try again. */
	rejoinFailed: boolean;
	disconnectMessage: string;
	rejoin: RejoinProgress | null;
	/** The core is restoring the connection under the joined room; the meeting goes on after it. */
	linkReconnecting: boolean;
	presence: PresenceParticipant[];
	presenceVersion: number;
	leaving: boolean;
	stillJoined: boolean;
}

export interface RejoinProgress {
	attempt: number;
	total: number;
	/** The network is down: the next attempt goes as soon as it is back, and costs none of the attempts. */
	waitingForNetwork?: boolean;
}

/** What the page knows of the machine's network. */
export interface NetworkWatch {
	/** False only while the machine is known to be offline. */
	online(): boolean;
	/** Calls `run` each time the network comes back; returns what stops it. */
	onOnline(run: () => void): () => void;
}

export const browserNetwork: NetworkWatch = {
	online: () => typeof navigator === 'undefined' || navigator.onLine !== false,
	onOnline(run) {
		if (typeof window === 'undefined' || typeof window.addEventListener !== 'function') return () => undefined;
		window.addEventListener('online', run);
		return () => window.removeEventListener('online', run);
	}
};

export interface GalleryHooks {
	start(): void;
	stop(): void;
	cancelRestart(): void;
	resetRestarts(): void;
}

export interface MeetingControllerDeps {
	roomName: string;
	joinArguments(): JoinRoomArguments;
	invoke<T = unknown>(command: ProvidedCommand, args?: Record<string, unknown>): Promise<T>;
	listen(event: EventName, handler: (message: { payload: unknown }) => void): Promise<Unlisten>;
	emit(event: EventName, payload: unknown): Promise<void>;
	navigate(path: string, options?: { replaceState?: boolean }): Promise<unknown>;
	/** Gives the window its home shape when the meeting view is expanded. */
	restoreHomeWindow(): Promise<void>;
	claimRoom(roomName: string): void;
	releaseRoom(roomName: string): void;
	pendingDisplayName(roomName: string): string | null;
	listRooms?: () => Promise<RoomRecord[]>;
	gallery?: GalleryHooks;
	network?: NetworkWatch;
	timers?: Timers;
	log?: Pick<Console, 'error' | 'warn'>;
}

export const HOME_DELAY_MS = 900;
export const REJOIN_WAITS_MS = [1000, 3000, 8000, 15000] as const;
/** One rejoin attempt's limit: the core gives up its own join inside it, so once it has passed the core's room is the join's end. */
export const REJOIN_ATTEMPT_LIMIT_MS = 45000;

/** A rejoin attempt that outlasted its limit. */
class RejoinTimedOut extends Error {
	constructor() {
		super(`the rejoin took longer than ${REJOIN_ATTEMPT_LIMIT_MS / 1000} s`);
	}
}
/** While the network is down: how long the loop waits for it to come back before it looks again. */
export const REJOIN_NETWORK_POLL_MS = 5000;
/** How long, in those waits, the loop waits for a network that stays down before it gives up. */
export const REJOIN_OFFLINE_LIMIT_MS = 5 * 60 * 1000;

export const Texts = {
	returning: 'Returning to rooms.',
	userLeft: 'You left the meeting - returning you to the room list.',
	ended: 'Meeting ended - returning you to the room list.',
	// The meeting goes on: the server let the newer of two sessions of one
	// identity stay.
	joinedElsewhere: 'You joined this meeting from another place (or someone did with your identity), so it closed here - returning you to the room list.',
	rejoinFailed: "Lost the connection to this meeting and couldn't reconnect. Check your network, then try again.",
	unreachable: "Couldn't reach Tavix's server. Check your internet connection, then try again.",
	tooMany: 'Too many join attempts from this network. Wait a minute, then try again.',
	notLetIn: "Tavix's server didn't let you into this room. Check the invite link or meeting code, or ask the host to let you in.",
	firewall: "Your firewall, antivirus or VPN blocked Tavix's connection to the meeting server. Allow Tavix through it, then try again.",
	refused: 'The meeting server refused the connection. A proxy or firewall on this network may be blocking Tavix.',
	timedOut: 'Connecting to the meeting server timed out. Check your internet connection, then try again.',
	unroutable: "The meeting server can't be reached from this network. Check your connection or VPN, then try again.",
	generic: 'Tavix could not join this room. Check your connection, then try again.'
} as const;

const OS_ERRORS: readonly [readonly number[], string][] = [
	[[10013, 1, 13], Texts.firewall],
	[[10061, 61], Texts.refused],
	[[10060, 60], Texts.timedOut],
	[[10051, 10065, 51, 65], Texts.unroutable]
];

function errorMessage(error: unknown): string {
	const value = errorValue(error);
	if (typeof value === 'string') return value;
	if (value instanceof Error) return value.message;
	if (value !== null && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') return (value as { message: string }).message;
	return '';
}

/** The text a failed join shows, from the error's message. */
export function joinErrorText(error: unknown): string {
	const message = errorMessage(error);
	const lower = message.toLowerCase();
	const http = /backend token endpoint returned http\D{0,8}(\d{3})/i.exec(message);
	if (http) {
		const status = Number(http[1]);
		if (status === 429) return Texts.tooMany;
		if (status >= 400 && status <= 499) return Texts.notLetIn;
		return Texts.unreachable;
	}
	if (['backend token request timed out', 'backend token connection failed', 'backend token transport failed'].some((t) => lower.includes(t))) return Texts.unreachable;
	const os = /\(os error (\d+)\)/i.exec(message);
	if (os) {
		const n = Number(os[1]);
		for (const [numbers, text] of OS_ERRORS) if (numbers.includes(n)) return text;
	}
	if (lower.includes('connect attempt timed out')) return Texts.timedOut;
	return Texts.generic;
}

const UNREACHABLE_OS_ERRORS = [101, 10051, 51, 10065, 65, 113];

/** Whether a failed join says the machine has no way to the server at all (the network is down). */
export function isNetworkDown(error: unknown): boolean {
	const message = errorMessage(error).toLowerCase();
	if (message.includes('network is unreachable') || message.includes('no route to host')) return true;
	const os = /\(os error (\d+)\)/i.exec(message);
	return os !== null && UNREACHABLE_OS_ERRORS.includes(Number(os[1]));
}

/** The core shares again what the lost room stopped, once the rejoin is in. */
export function reconnectedMessage(stoppedShareCount: number): string {
	if (stoppedShareCount <= 0) return 'Reconnected';
	return stoppedShareCount === 1 ? 'Reconnected — sharing your window again' : 'Reconnected — sharing your windows again';
}

export interface GalleryStatePanel {
	title: string | null;
	detail: string | null;
	tone: 'info' | 'warning';
	actions: ('retry' | 'back')[];
}

export const linkReconnectingText = {
	title: 'Reconnecting…',
	detail: 'The connection dropped for a moment. The meeting goes on once it is back; messages you send meanwhile wait until then.'
};

export function galleryStatePanel(
	s: Pick<MeetingState, 'rejoin' | 'meetingPhase' | 'joinFailed' | 'disconnectMessage'> & Partial<Pick<MeetingState, 'linkReconnecting' | 'rejoinFailed'>>
): GalleryStatePanel {
	if (s.rejoin) {
		const detail = s.rejoin.waitingForNetwork
			? 'Waiting for the network… Tavix reconnects as soon as it is back.'
			: s.rejoin.attempt > 0
				? `Reconnecting… (attempt ${s.rejoin.attempt} of ${s.rejoin.total})`
				: 'Reconnecting…';
		return { title: 'Connection lost', detail, tone: 'warning', actions: [] };
	}
	if (s.rejoinFailed && s.meetingPhase === 'disconnected') {
		return { title: "Couldn't reconnect", detail: s.disconnectMessage, tone: 'warning', actions: ['retry', 'back'] };
	}
	if (s.linkReconnecting && s.meetingPhase === 'connected') return { ...linkReconnectingText, tone: 'info', actions: [] };
	if (s.meetingPhase === 'disconnected') {
		return { title: s.joinFailed ? "Couldn't join this meeting" : 'Disconnected', detail: s.disconnectMessage, tone: 'warning', actions: s.joinFailed ? ['retry', 'back'] : [] };
	}
	return { title: null, detail: null, tone: 'info', actions: [] };
}

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

export class MeetingController {
	readonly roomName: string;
	private joinedRoom: RoomRecord | null = null;
	private rememberedRoom: RoomRecord | null = null;
	private readonly pendingLabel: string | null;
	private meetingPhase: MeetingPhase = 'connecting';
	private joinFailed = false;
	private rejoinFailed = false;
	private disconnectMessage: string = Texts.returning;
	private rejoin: RejoinProgress | null = null;
	private rejoinRunning = false;
	private linkReconnecting = false;
	private presence: PresenceParticipant[] = [];
	private presenceVersion = 0;
	private deferredRoomLeft: RoomLeftPayload | null = null;
	private leaving = false;
	private userLeft = false;
	private disposed = false;
	private rejoinGeneration = 0;
	private homeTimer: unknown = null;
	private readonly unlisteners: Unlisten[] = [];
	private readonly subscribers = new Set<(s: MeetingState) => void>();
	private readonly timers: Timers;
	private readonly log: Pick<Console, 'error' | 'warn'>;
	private readonly gallery: GalleryHooks;
	private readonly network: NetworkWatch;

	constructor(private readonly deps: MeetingControllerDeps) {
		this.roomName = deps.roomName;
		this.timers = deps.timers ?? realTimers;
		this.log = deps.log ?? console;
		this.gallery = deps.gallery ?? { start() {}, stop() {}, cancelRestart() {}, resetRestarts() {} };
		this.network = deps.network ?? browserNetwork;
		this.pendingLabel = deps.pendingDisplayName(deps.roomName);
	}

	// ---- state -------------------------------------------------------------------------

	get state(): MeetingState {
		const known = this.joinedRoom ?? this.rememberedRoom;
		return {
			roomName: this.roomName,
			joinedRoom: this.joinedRoom,
			rememberedRoom: this.rememberedRoom,
			roomLabel: known ? roomDisplayLabel(known) : (this.pendingLabel ?? 'Tavix meeting'),
			inviteAccessCode: pickAccessCode(this.joinedRoom, this.rememberedRoom, this.roomName),
			meetingPhase: this.meetingPhase,
			joinFailed: this.joinFailed,
			rejoinFailed: this.rejoinFailed,
			disconnectMessage: this.disconnectMessage,
			rejoin: this.rejoin,
			linkReconnecting: this.linkReconnecting && this.meetingPhase === 'connected',
			presence: this.presence,
			presenceVersion: this.presenceVersion,
			leaving: this.leaving,
			stillJoined: !this.leaving && this.meetingPhase !== 'disconnected'
		};
	}

	subscribe(run: (s: MeetingState) => void): () => void {
		this.subscribers.add(run);
		run(this.state);
		return () => this.subscribers.delete(run);
	}

	private changed(): void {
		if (this.disposed) return;
		const s = this.state;
		for (const run of [...this.subscribers]) run(s);
	}

	private isThisRoom(name: unknown): boolean {
		return typeof name === 'string' && (name === this.roomName || (this.joinedRoom !== null && name === this.joinedRoom.name));
	}

	// ---- mount -------------------------------------------------------------------------

	/** Listens, joins, and reports how the join went; "navigated" means the route was replaced. */
	async join(): Promise<'joined' | 'failed' | 'navigated' | 'deferred' | 'stale'> {
		const load = this.deps.listRooms ?? listRooms;
		load()
			.then((rooms) => {
				if (this.disposed || !Array.isArray(rooms)) return;
				this.rememberedRoom = rooms.find((r) => r.name === this.roomName || r.slug === this.roomName) ?? null;
				this.changed();
			})
			.catch(() => undefined);
		const keep = (p: Promise<Unlisten>) =>
			p
				.then((u) => {
					if (this.disposed) u();
					else this.unlisteners.push(u);
				})
				.catch(() => undefined);
		await Promise.all([
			keep(this.deps.listen(EventNames.presenceUpdate, (m) => this.onPresence(m.payload))),
			keep(this.deps.listen(EventNames.roomLeft, (m) => this.onRoomLeft(isRecord(m.payload) ? (m.payload as RoomLeftPayload) : {}))),
			keep(this.deps.listen(EventNames.resilienceEvent, (m) => this.onResilience(m.payload)))
		]);
		if (this.disposed) return 'stale';
		this.deps.claimRoom(this.roomName);
		return this.joinStep();
	}

	private onPresence(payload: unknown): void {
		if (this.disposed || !isRecord(payload) || payload.roomName !== this.roomName) return;
		this.presenceVersion++;
		this.presence = Array.isArray(payload.participants) ? (payload.participants as PresenceParticipant[]) : [];
		this.changed();
	}

	private async refreshPresence(): Promise<boolean> {
		const version = this.presenceVersion;
		let roster: unknown = null;
		try {
			roster = await this.deps.invoke(CommandNames.roomPresence);
		} catch {
			/* the previous roster stays */
		}
		if (this.disposed) return false;
		if (version === this.presenceVersion && Array.isArray(roster)) this.presence = roster as PresenceParticipant[];
		return true;
	}

	private async joinStep(): Promise<'joined' | 'failed' | 'navigated' | 'deferred' | 'stale'> {
		try {
			const record = await this.deps.invoke<RoomRecord>(CommandNames.joinRoom, this.deps.joinArguments());
			if (this.disposed) return 'stale';
			this.joinedRoom = isRecord(record) ? record : null;
			if (this.joinedRoom && typeof this.joinedRoom.name === 'string' && this.joinedRoom.name !== this.roomName) {
				await this.deps.navigate(`/meeting/${encodeURIComponent(this.joinedRoom.name)}`, { replaceState: true });
				return 'navigated';
			}
			if (!(await this.refreshPresence())) return 'stale';
			const deferred = this.deferredRoomLeft;
			if (deferred) {
				this.deferredRoomLeft = null;
				this.changed();
				this.handleRoomLeft(deferred, true);
				return 'deferred';
			}
			this.meetingPhase = 'connected';
			this.changed();
			if (!this.disposed) this.gallery.start();
			return 'joined';
		} catch (error) {
			if (this.disposed) return 'stale';
			this.log.error(`Failed to join room '${this.roomName}'`, error);
			this.deferredRoomLeft = null;
			this.disconnectMessage = joinErrorText(error);
			this.joinFailed = true;
			this.meetingPhase = 'disconnected';
			this.changed();
			return 'failed';
		}
	}

	/** "Try again" after a failed join, or after the rejoin loop gave up. */
	async retry(): Promise<void> {
		if (!(this.joinFailed || this.rejoinFailed) || this.disposed) return;
		this.joinFailed = false;
		this.rejoinFailed = false;
		this.deferredRoomLeft = null;
		this.meetingPhase = 'connecting';
		this.changed();
		await this.joinStep();
	}

	// ---- leaving ------------------------------------------------------------------------

	/** The core's word on the connection under the room; this page's own rejoin says its own. */
	onResilience(payload: unknown): void {
		if (this.disposed || this.rejoinRunning || !isRecord(payload)) return;
		const kind = (payload as { kind?: unknown }).kind;
		if (kind !== 'reconnecting' && kind !== 'reconnected') return;
		const reconnecting = kind === 'reconnecting';
		if (reconnecting === this.linkReconnecting) return;
		this.linkReconnecting = reconnecting;
		this.changed();
	}

	onRoomLeft(payload: RoomLeftPayload): void {
		if (this.disposed || !this.isThisRoom(payload.roomName)) return;
		this.handleRoomLeft(payload, false);
	}

	private handleRoomLeft(payload: RoomLeftPayload, settled: boolean): void {
		if (this.leaving) return;
		if (payload.userLeave === true) {
			this.userLeft = true;
			this.returnHome(Texts.userLeft);
			return;
		}
		if (!settled && (this.rejoinRunning || this.meetingPhase === 'connecting')) {
			this.deferredRoomLeft = payload;
			return;
		}
		if (this.joinFailed || this.rejoinFailed) return;
		if (payload.connectionLost === true) void this.runRejoin(typeof payload.stoppedShareCount === 'number' ? payload.stoppedShareCount : 0);
		else this.returnHome(payload.disconnectReason === 'duplicateIdentity' ? Texts.joinedElsewhere : Texts.ended);
	}

	/** Shows a message, then goes to the room list after a delay; a new call replaces a pending one. */
	returnHome(message: string, delayMs = HOME_DELAY_MS): void {
		this.disconnectMessage = message;
		this.meetingPhase = 'disconnected';
		this.changed();
		if (this.homeTimer !== null) this.timers.clearTimeout(this.homeTimer);
		this.homeTimer = this.timers.setTimeout(() => {
			this.homeTimer = null;
			if (this.disposed) return;
			void this.goHome();
		}, delayMs);
	}

	private async goHome(): Promise<void> {
		await this.deps.restoreHomeWindow().catch(() => undefined);
		await this.deps.navigate('/main').catch((error) => this.log.error('meeting: could not return to the room list', error));
	}

	/** The room the page is for, as the core names it. */
	private get coreRoomName(): string {
		return this.joinedRoom?.name ?? this.roomName;
	}

	/**
	 * Leaves this room only, never another the core may be in by then; the
	 * core also forgets the shares a lost connection stopped, so no later
	 * join shares them again.
	 */
	private leaveThisRoom(): Promise<void> {
		return this.deps
			.invoke(CommandNames.leaveRoom, { roomName: this.coreRoomName })
			.then(() => undefined)
			.catch(() => undefined);
	}

	/** Whether the core is in this room now. */
	private async coreInThisRoom(): Promise<boolean> {
		try {
			return this.isThisRoom(await this.deps.invoke<string | null>(CommandNames.currentRoom));
		} catch {
			return false;
		}
	}

	/** The Leave control. */
	async handleLeave(): Promise<void> {
		this.leaving = true;
		this.changed();
		try {
			await this.deps.invoke(CommandNames.leaveRoom);
		} catch (error) {
			this.log.error('Failed to leave room', error);
		}
		await this.goHome();
	}

	async handleRenameRoom(name: string): Promise<RoomRecord> {
		const trimmed = name.trim();
		const displayName = trimmed !== '' && trimmed !== this.roomName ? trimmed : null;
		try {
			const record = await this.deps.invoke<RoomRecord>(CommandNames.renameRoom, { idOrCode: this.joinedRoom?.name ?? this.roomName, displayName });
			if (isRecord(record)) this.joinedRoom = record;
			this.changed();
			return record;
		} catch (error) {
			this.log.error('Failed to rename room', error);
			throw error;
		}
	}

	// ---- the rejoin loop ----------------------------------------------------------------

	/** Waits `ms`, or less when the network comes back meanwhile. */
	private waitForNetwork(ms: number): Promise<void> {
		return new Promise((resolve) => {
			let done = false;
			let stop: () => void = () => undefined;
			const finish = () => {
				if (done) return;
				done = true;
				this.timers.clearTimeout(timer);
				stop();
				resolve();
			};
			const timer = this.timers.setTimeout(finish, ms);
			stop = this.network.onOnline(finish);
		});
	}

	/** The join, or an error once it has taken longer than one attempt may. */
	private joinWithinLimit(): Promise<RoomRecord> {
		return new Promise((resolve, reject) => {
			const timer = this.timers.setTimeout(() => reject(new RejoinTimedOut()), REJOIN_ATTEMPT_LIMIT_MS);
			this.deps.invoke<RoomRecord>(CommandNames.joinRoom, this.deps.joinArguments()).then(
				(record) => {
					this.timers.clearTimeout(timer);
					resolve(record);
				},
				(error: unknown) => {
					this.timers.clearTimeout(timer);
					reject(error);
				}
			);
		});
	}

	private async runRejoin(stoppedShareCount: number): Promise<void> {
		if (this.rejoinRunning) return;
		this.rejoinRunning = true;
		this.linkReconnecting = false;
		const generation = ++this.rejoinGeneration;
		const stale = () => this.disposed || generation !== this.rejoinGeneration;
		const halted = () => stale() || this.leaving || this.userLeft;
		this.userLeft = false;
		this.deferredRoomLeft = null;
		this.meetingPhase = 'connecting';
		this.gallery.cancelRestart();
		this.gallery.stop();
		this.presence = [];
		this.rejoin = { attempt: 0, total: 0 };
		this.changed();
		this.deps.emit(EventNames.resilienceEvent, { kind: 'reconnecting' }).catch(() => undefined);

		// Attempts are spent only while the network is up: with it down there
		// is nothing to reach, so the loop waits for it (looking again now and
		// then, as an event may not come) and tries the moment it is back.
		let outcome: 'cancelled' | 'failed' | 'rejoined' = 'failed';
		const total = REJOIN_WAITS_MS.length;
		let spent = 0;
		let wait: number = REJOIN_WAITS_MS[0];
		let offlineWaited = 0;
		const waitForTheNetwork = (): boolean => {
			offlineWaited += wait;
			if (offlineWaited > REJOIN_OFFLINE_LIMIT_MS) return false;
			this.rejoin = { attempt: spent, total, waitingForNetwork: true };
			this.changed();
			wait = REJOIN_NETWORK_POLL_MS;
			return true;
		};
		for (;;) {
			if (halted()) {
				outcome = 'cancelled';
				break;
			}
			await this.waitForNetwork(wait);
			if (halted()) {
				outcome = 'cancelled';
				break;
			}
			if (!this.network.online()) {
				if (waitForTheNetwork()) continue;
				break;
			}
			this.deferredRoomLeft = null;
			this.rejoin = { attempt: spent + 1, total };
			this.changed();
			try {
				const record = await this.joinWithinLimit();
				if (isRecord(record)) this.joinedRoom = record;
			} catch (error) {
				if (isNetworkDown(error) || !this.network.online()) {
					this.log.warn('rejoin: the network is down; trying again once it is back', error);
					if (waitForTheNetwork()) continue;
					break;
				}
				spent++;
				this.log.warn(`rejoin attempt ${spent}/${total} failed`, error);
				// The core's join ends inside the page's limit: what it is in
				// now is how the last attempt ended, whatever the page timed.
				if (spent >= total && !(error instanceof RejoinTimedOut && (await this.coreInThisRoom()))) break;
				if (spent < total) {
					wait = REJOIN_WAITS_MS[spent];
					continue;
				}
			}
			if (halted()) {
				// The user left while this join was in flight: undo it.
				try {
					const current = await this.deps.invoke<string | null>(CommandNames.currentRoom);
					if (this.isThisRoom(current)) await this.deps.invoke(CommandNames.leaveRoom);
				} catch {
					/* nothing more to undo */
				}
				outcome = 'cancelled';
			} else {
				outcome = 'rejoined';
			}
			break;
		}
		if (stale()) return;
		this.rejoinRunning = false;

		if (outcome === 'cancelled') {
			this.rejoin = null;
			this.changed();
			this.deps.emit(EventNames.resilienceEvent, { kind: 'reconnectAbandoned' }).catch(() => undefined);
			return;
		}
		if (outcome === 'failed') {
			// The rejoin ends here: a later join of this room ("Try again") is
			// a new one, which shares nothing the lost connection stopped. The
			// page stays, saying so, with a way to try again or go back.
			await this.leaveThisRoom();
			if (stale()) return;
			this.rejoin = null;
			this.deferredRoomLeft = null;
			this.rejoinFailed = true;
			this.disconnectMessage = Texts.rejoinFailed;
			this.meetingPhase = 'disconnected';
			this.changed();
			this.deps.emit(EventNames.resilienceEvent, { kind: 'disconnected', reason: 'rejoinFailed' }).catch(() => undefined);
			return;
		}
		if (!(await this.refreshPresence()) || stale()) return;
		const deferred = this.deferredRoomLeft;
		this.deferredRoomLeft = null;
		this.rejoin = null;
		if (deferred) {
			this.changed();
			this.handleRoomLeft(deferred, true);
			return;
		}
		this.meetingPhase = 'connected';
		this.changed();
		this.gallery.resetRestarts();
		this.gallery.start();
		this.deps.emit(EventNames.resilienceEvent, { kind: 'reconnected', message: reconnectedMessage(stoppedShareCount) }).catch(() => undefined);
	}

	// ---- unmount --------------------------------------------------------------------------

	dispose(): void {
		if (this.disposed) return;
		// A page that goes away mid-rejoin, or after one gave up, takes the
		// rejoin with it: the core forgets what it would have shared again,
		// and leaves a room its join reached after the page went.
		if (this.rejoinRunning || this.rejoinFailed) void this.leaveThisRoom();
		this.disposed = true;
		for (const u of this.unlisteners.splice(0)) u();
		this.deps.releaseRoom(this.roomName);
		if (this.homeTimer !== null) this.timers.clearTimeout(this.homeTimer);
		this.homeTimer = null;
		this.gallery.cancelRestart();
		this.gallery.stop();
		this.subscribers.clear();
	}
}
