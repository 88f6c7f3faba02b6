// The page's end of the desktop shell's bridge. See web/BRIDGE.md for the
// contract the native side implements.
import { QWebChannel } from 'qwebchannel';

/**
 * What the rest of the bridge needs from the shell. `call` resolves with the
 * reply envelope text ({"ok": value} or {"error": value}); it rejects only when
 * the transport itself fails.
 */
export interface BridgeTransport {
	/** The calling window's label, as the shell knows it. */
	label: string;
	call(name: string, argsJson: string): Promise<string>;
	/**
	 * A raw-reply command (no arguments): resolves with the core's bytes
	 * unchanged; rejects when the shell refused or failed the call.
	 */
	fetchRaw?(name: string): Promise<ArrayBuffer>;
	/** Registers the one sink for events the shell delivers to this page. */
	onEvent(sink: (name: string, payloadJson: string) => void): void;
}

/** The QObject the shell registers on the page's channel under the name `tavix`. */
interface NativeBridgeObject {
	label: string;
	rawPath?: string;
	invoke(name: string, argsJson: string, callback: (reply: string) => void): void;
	event: { connect(handler: (name: string, payloadJson: string) => void): void };
}

type QtGlobal = { webChannelTransport?: unknown };

function qtTransportObject(): unknown {
	if (typeof window === 'undefined') return undefined;
	// Only the top-level document of one of our own pages may talk to the core;
	// frames (plug-in sandboxes among them) never set up a channel.
	if (window.top !== window.self) return undefined;
	const qt = (window as unknown as { qt?: QtGlobal }).qt;
	return qt?.webChannelTransport;
}

/** Bridge presence: the shell's test object (page tests) or its channel transport. */
export function transportPresent(): boolean {
	if (typeof window === 'undefined') return false;
	return window.__TAVIX_BRIDGE__ !== undefined || qtTransportObject() !== undefined;
}

let pending: Promise<BridgeTransport> | undefined;
let rawSequence = 0;

/**
 * A GET on the shell's raw-call path of this window. The query only keeps any
 * cache from answering twice; the shell reads the command from the path.
 */
function fetchRawFrom(rawPath: string, name: string): Promise<ArrayBuffer> {
	return new Promise((resolve, reject) => {
		if (!rawPath) {
			reject(new Error('bridge: the shell gave no raw-call path'));
			return;
		}
		const request = new XMLHttpRequest();
		request.open('GET', `${rawPath}${encodeURIComponent(name)}?n=${++rawSequence}`);
		request.responseType = 'arraybuffer';
		request.onload = () => {
			if (request.status === 0 || (request.status >= 200 && request.status < 300)) resolve(request.response as ArrayBuffer);
			else reject(new Error(`bridge: raw call ${name} answered ${request.status}`));
		};
		request.onerror = () => reject(new Error(`bridge: raw call ${name} failed`));
		request.send();
	});
}

function connectQt(channelTransport: unknown): Promise<BridgeTransport> {
	return new Promise((resolve, reject) => {
		try {
			new QWebChannel(channelTransport, (channel: { objects: Record<string, unknown> }) => {
				const native = channel.objects.tavix as NativeBridgeObject | undefined;
				if (!native) {
					reject(new Error('bridge: the shell registered no "tavix" object'));
					return;
				}
				resolve({
					label: String(native.label ?? ''),
					call: (name, argsJson) => new Promise<string>((done) => native.invoke(name, argsJson, (reply) => done(String(reply)))),
					onEvent: (sink) => native.event.connect((name, payloadJson) => sink(String(name), String(payloadJson))),
					fetchRaw: (name) => fetchRawFrom(String(native.rawPath ?? ''), name)
				});
			});
		} catch (error) {
			reject(error);
		}
	});
}

/** The page's transport, connected once. Rejects outside the shell. */
export function transport(): Promise<BridgeTransport> {
	if (!pending) {
		if (typeof window !== 'undefined' && window.__TAVIX_BRIDGE__) {
			pending = Promise.resolve(window.__TAVIX_BRIDGE__);
		} else {
			const channelTransport = qtTransportObject();
			pending = channelTransport ? connectQt(channelTransport) : Promise.reject(new Error('bridge: not running in the desktop shell'));
		}
	}
	return pending;
}

/** Forgets the connected transport; tests use it between cases. */
export function resetTransportForTests(): void {
	pending = undefined;
}
