// The gallery bridge's room on the LiveKit client for web pages, loaded only
// when a meeting starts its bridge: a subscribe-only connection with automatic
// subscription off.
import type { BridgePublication, BridgeRoom } from './gallery-bridge';

export async function createGalleryRoom(): Promise<BridgeRoom> {
	const { Room, VideoQuality } = await import('livekit-client');
	const room = new Room({ adaptiveStream: false, dynacast: false });
	// The client's publications take its own quality values; each is adapted once.
	const adapted = new WeakSet<object>();
	const wrap = (publication: unknown) => {
		const p = publication as BridgePublication & { setVideoQuality(q: unknown): void };
		if (adapted.has(p)) return p;
		adapted.add(p);
		const set = p.setVideoQuality.bind(p);
		return Object.assign(p, { setVideoQuality: (q: 'high') => set(q === 'high' ? VideoQuality.HIGH : VideoQuality.MEDIUM) });
	};
	const adapter: BridgeRoom = {
		get remoteParticipants() {
			const out = new Map();
			for (const [id, participant] of room.remoteParticipants) {
				for (const publication of participant.trackPublications.values()) wrap(publication);
				out.set(id, participant);
			}
			return out;
		},
		get activeSpeakers() {
			return room.activeSpeakers as unknown as BridgeRoom['activeSpeakers'];
		},
		connect: (url, token) => room.connect(url, token, { autoSubscribe: false }),
		disconnect: () => room.disconnect(),
		on: (event, handler) => {
			room.on(
				event as never,
				((...args: unknown[]) => {
					for (const a of args) if (a !== null && typeof a === 'object' && 'setVideoQuality' in a && 'trackSid' in a) wrap(a);
					(handler as (...a: unknown[]) => void)(...args);
				}) as never
			);
		}
	};
	return adapter;
}
