// `frontend_ready` is reported exactly once per shell load, when the root
// layout has mounted inside the desktop shell.

let reported = false;

export function reportFrontendReady(label: () => Promise<string | null>, send: (windowLabel: string) => Promise<unknown>): void {
	if (reported) return;
	reported = true;
	label()
		.then((windowLabel) => (windowLabel === null ? undefined : send(windowLabel)))
		.catch(() => console.warn('layout: failed to report frontend ready'));
}
