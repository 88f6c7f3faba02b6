// Size watching for layout that depends on measured sizes. The work runs in the
// animation frame after a change, not in the resize observer's callback: work
// that moves layout there (a class that changes a padding, a collapse step that
// narrows the control bar) makes the engine deliver again within the same
// frame, and an element that changes twice so ends the frame with the engine's
// "ResizeObserver loop" error. A frame later it is an ordinary change, seen by
// the next frame's delivery. Changes within one frame run the work once.

export function watchSizes(elements: readonly (Element | null | undefined)[], changed: () => void): () => void {
	if (typeof ResizeObserver !== 'function') return () => undefined;
	let frame = 0;
	const observer = new ResizeObserver(() => {
		if (frame) return;
		frame = requestAnimationFrame(() => {
			frame = 0;
			changed();
		});
	});
	for (const element of elements) if (element) observer.observe(element);
	return () => {
		observer.disconnect();
		if (frame) cancelAnimationFrame(frame);
		frame = 0;
	};
}
