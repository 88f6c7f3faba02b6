import { hasBridge, shell } from '$lib/bridge';

/**
 * Tells the shell whether this transparent overlay draws anything at all. One
 * that draws nothing is left out of what the compositing manager composes; it
 * stays where it is and takes input as before. Over a changing video, blending
 * an empty full-size overlay costs a software compositor as much as the video.
 *
 * Only a change is sent, one call at a time and the latest wish last, so the
 * window ends as the page is. A call that fails leaves what the window was
 * told unknown, and the next report sends again.
 */
export function paintedReporter(send: (painted: boolean) => Promise<unknown> = sendToShell): (painted: boolean) => void {
	let told: boolean | null = null;
	let wanted: boolean | null = null;
	let busy = false;
	const flush = () => {
		if (busy || wanted === null || wanted === told) return;
		const value = wanted;
		busy = true;
		send(value).then(
			() => {
				told = value;
				busy = false;
				flush();
			},
			() => {
				told = null;
				busy = false;
			}
		);
	};
	return (painted) => {
		wanted = painted;
		flush();
	};
}

function sendToShell(painted: boolean): Promise<unknown> {
	return hasBridge() ? shell.window<void>('set_painted', { value: painted }) : Promise.resolve();
}
