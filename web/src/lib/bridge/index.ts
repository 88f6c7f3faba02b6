// The core bridge: commands, events and the shell services the pages call
// directly. Every page reaches the core through this module only.
import { PageEmittedEvents, type EventName, type ProvidedCommand, type UnprovidedCommand } from './names';
import { transport, transportPresent } from './transport';

export { CommandNames, EventNames, PageEmittedEvents, UnprovidedCommands } from './names';
export type { CommandKey, CommandName, EventKey, EventName, ProvidedCommand, UnprovidedCommand } from './names';

/** Whether this page runs inside the desktop shell. */
export function hasBridge(): boolean {
	return transportPresent();
}

/** A failed call carries the core's error value unchanged (a text or a tagged record). */
export class BridgeError extends Error {
	readonly value: unknown;
	constructor(value: unknown) {
		super(typeof value === 'string' ? value : JSON.stringify(value));
		this.name = 'BridgeError';
		this.value = value;
	}
}

/** The core's error value of a rejected call, or the thrown value itself. */
export function errorValue(error: unknown): unknown {
	return error instanceof BridgeError ? error.value : error;
}

function decodeReply(text: string): unknown {
	let envelope: unknown;
	try {
		envelope = JSON.parse(text);
	} catch {
		throw new BridgeError('bridge: malformed reply');
	}
	if (envelope !== null && typeof envelope === 'object' && !Array.isArray(envelope)) {
		const record = envelope as Record<string, unknown>;
		if ('error' in record) throw new BridgeError(record.error);
		if ('ok' in record) return record.ok;
	}
	throw new BridgeError('bridge: malformed reply');
}

async function callRaw(name: string, args: unknown): Promise<unknown> {
	const bridge = await transport();
	return decodeReply(await bridge.call(name, JSON.stringify(args ?? {})));
}

/**
 * Calls a command of the core. An omitted argument object is sent as {}.
 * Resolves with the reply; rejects with a BridgeError holding the core's error
 * value. Several calls may be in flight; each reply settles its own call.
 */
export function invoke<T = unknown>(command: ProvidedCommand, args?: Record<string, unknown>): Promise<T> {
	return callRaw(command, args ?? {}) as Promise<T>;
}

/**
 * Calls a command of the page-side table that this core does not register: it
 * always fails, and each caller goes on with its fallback (the main page sets
 * its size itself, the feedback form reports a failed attachment, the meeting
 * page and the control page ignore it). The call is still made, so the core's
 * log shows it and a core that adds the command serves it; the name says at the
 * call site that the failure is the expected answer.
 */
export function invokeUnprovided<T = unknown>(command: UnprovidedCommand, args?: Record<string, unknown>): Promise<T> {
	return callRaw(command, args ?? {}) as Promise<T>;
}

/**
 * Calls a command whose reply is bytes (see web/BRIDGE.md, raw-reply calls);
 * resolves with them unchanged, an empty buffer included.
 */
export async function invokeBytes(command: ProvidedCommand): Promise<ArrayBuffer> {
	const bridge = await transport();
	if (!bridge.fetchRaw) throw new BridgeError(`bridge: raw call ${command} is not available`);
	try {
		return await bridge.fetchRaw(command);
	} catch (error) {
		throw new BridgeError(error instanceof Error ? error.message : String(error));
	}
}

/** Calls one of the shell's own services, `plugin:<service>|<operation>`. */
export function invokeShell<T = unknown>(service: string, operation: string, args?: Record<string, unknown>): Promise<T> {
	return callRaw(`plugin:${service}|${operation}`, args ?? {}) as Promise<T>;
}

/** The current window's label, as the shell reports it. */
export async function windowLabel(): Promise<string> {
	return (await transport()).label;
}

// ---- events ---------------------------------------------------------------

export interface BridgeEvent<T = unknown> {
	event: string;
	id: number;
	payload: T;
}
export type EventHandler<T = unknown> = (message: BridgeEvent<T>) => void;
export type Unlisten = () => void;

const handlers = new Map<string, Map<number, EventHandler>>();
/** Event names the shell has been told about, with the promise of that call. */
const subscribed = new Map<string, Promise<void>>();
let nextHandlerId = 1;
let sinkInstalled: Promise<void> | undefined;

function dispatch(name: string, payloadJson: string): void {
	const forName = handlers.get(name);
	if (!forName || forName.size === 0) return;
	let payload: unknown;
	try {
		payload = payloadJson === '' ? null : JSON.parse(payloadJson);
	} catch {
		console.warn(`bridge: dropped event ${name} with a malformed payload`);
		return;
	}
	// A handler may unsubscribe itself or others while we walk: copy first.
	for (const [id, handler] of [...forName]) {
		if (!forName.has(id)) continue;
		try {
			handler({ event: name, id, payload });
		} catch (error) {
			console.error(`bridge: handler of ${name} failed`, error);
		}
	}
}

function installSink(): Promise<void> {
	if (!sinkInstalled) {
		sinkInstalled = transport().then((bridge) => bridge.onEvent(dispatch));
	}
	return sinkInstalled;
}

/**
 * Subscribes to an event for all senders. Resolves, once the shell confirmed
 * the subscription, with the operation that removes it.
 */
export async function listen<T = unknown>(event: EventName | string, handler: EventHandler<T>): Promise<Unlisten> {
	await installSink();
	let forName = handlers.get(event);
	if (!forName) {
		forName = new Map();
		handlers.set(event, forName);
	}
	const id = nextHandlerId++;
	forName.set(id, handler as EventHandler);
	let confirm = subscribed.get(event);
	if (!confirm) {
		confirm = callRaw('plugin:event|listen', { event }).then(() => undefined);
		subscribed.set(event, confirm);
		confirm.catch(() => subscribed.delete(event));
	}
	try {
		await confirm;
	} catch (error) {
		forName.delete(id);
		throw error;
	}
	let removed = false;
	return () => {
		if (removed) return;
		removed = true;
		const current = handlers.get(event);
		current?.delete(id);
		if (current && current.size === 0) {
			handlers.delete(event);
			subscribed.delete(event);
			callRaw('plugin:event|unlisten', { event }).catch(() => undefined);
		}
	};
}

/** Subscribes; the first event unsubscribes, then runs the handler. */
export async function once<T = unknown>(event: EventName | string, handler: EventHandler<T>): Promise<Unlisten> {
	// Declared before the wait: an event may arrive before listen returns,
	// and its handler must find the name unset, not uninitialised.
	let unlisten: Unlisten | undefined;
	let fired = false;
	// eslint-disable-next-line prefer-const
	unlisten = await listen<T>(event, (message) => {
		if (fired) return;
		fired = true;
		unlisten?.();
		handler(message);
	});
	if (fired) unlisten();
	return unlisten;
}

/**
 * Subscribes for a page that may unmount before the shell confirms. When the
 * subscription completes and `cancelled()` answers true, it is removed at once
 * and the handler never runs; otherwise `keep` receives the unsubscribe
 * operation. A failed subscription is ignored.
 */
export function listenUnlessCancelled<T = unknown>(event: EventName | string, handler: EventHandler<T>, keep: (unlisten: Unlisten) => void, cancelled: () => boolean): void {
	listen<T>(event, (message) => {
		if (!cancelled()) handler(message);
	})
		.then((unlisten) => {
			if (cancelled()) unlisten();
			else keep(unlisten);
		})
		.catch(() => undefined);
}

function checkPageEvent(event: string): void {
	if (!PageEmittedEvents.has(event as EventName)) {
		throw new BridgeError(`event ${event} may not be emitted by a page`);
	}
}

/** Sends one of the page events to all windows, this one included. */
export async function emit(event: EventName, payload?: unknown): Promise<void> {
	checkPageEvent(event);
	await callRaw('plugin:event|emit', { event, payload: payload ?? null });
}

/** Sends one of the page events to the windows with the given label. */
export async function emitTo(label: string, event: EventName, payload?: unknown): Promise<void> {
	checkPageEvent(event);
	await callRaw('plugin:event|emit_to', { target: label, event, payload: payload ?? null });
}

/** Forgets every subscription; for tests only. */
export function resetEventsForTests(): void {
	handlers.clear();
	subscribed.clear();
	sinkInstalled = undefined;
	nextHandlerId = 1;
}

// ---- shell services the pages call directly ------------------------------

export const shell = {
	writeClipboardText: (text: string, label?: string) => invokeShell<void>('clipboard-manager', 'write_text', label === undefined ? { text } : { label, text }),
	openUrl: (url: string, withApp?: string) => invokeShell<void>('opener', 'open_url', withApp === undefined ? { url } : { url, with: withApp }),
	restart: () => invokeShell<void>('process', 'restart'),
	appVersion: () => invokeShell<string>('app', 'version'),
	/** A window operation on the current window, `plugin:window|<operation>`. */
	window: async <T = unknown>(operation: string, value?: Record<string, unknown>) => invokeShell<T>('window', operation, { label: await windowLabel(), ...(value ?? {}) })
};
