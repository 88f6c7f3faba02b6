// Track names that pages compute themselves, and the window id of a camera.
import { fnv1a32Latin } from './fnv';

export const windowTrackName = (windowId: number) => `tavix-window-${windowId}`;
export const aiTrackName = (windowId: number) => `tavix-ai-window-${windowId}`;

export function cameraTrackName(identity: string): string {
	const slug = identity
		.toLowerCase()
		.replace(/[^a-z0-9]+/g, '-')
		.replace(/^-+|-+$/g, '');
	return `tavix-camera-${slug === '' ? 'anon' : slug}`;
}

/** A camera stands in for a window under the FNV-1a-32 of its track name with the top bit set. */
export function cameraWindowId(trackName: string): number {
	return (fnv1a32Latin(trackName) | 0x80000000) >>> 0;
}
