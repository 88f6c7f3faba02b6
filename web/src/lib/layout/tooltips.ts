// Native tooltips are suppressed app-wide: when the pointer enters an element,
// every `title` on the way up to the root goes, unless the element carrying it
// opts in with data-allow-native-tooltip.

export function stripTitles(from: Element | null): void {
	for (let node: Element | null = from; node; node = node.parentElement) {
		if (node.hasAttribute('title') && !node.hasAttribute('data-allow-native-tooltip')) node.removeAttribute('title');
	}
}

export function suppressNativeTooltips(root: Document = document): () => void {
	const onEnter = (event: Event) => {
		if (event.target instanceof Element) stripTitles(event.target);
	};
	// pointerenter does not bubble, so listen in the capture phase.
	root.addEventListener('pointerenter', onEnter, true);
	root.addEventListener('mouseover', onEnter, true);
	return () => {
		root.removeEventListener('pointerenter', onEnter, true);
		root.removeEventListener('mouseover', onEnter, true);
	};
}
