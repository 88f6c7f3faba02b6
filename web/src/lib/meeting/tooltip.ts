// The meeting controls' own tooltips (native ones are suppressed app-wide):
// shown on hover and focus, below the control or above it when there is no
// room, and shifted sideways to stay at least 12 px inside the window.
export const TOOLTIP_EDGE = 12;

export function placeTooltip(
	anchor: { left: number; right: number; top: number; bottom: number },
	tip: { width: number; height: number },
	win: { width: number; height: number },
	gap = 6
): { left: number; top: number } {
	const centre = (anchor.left + anchor.right) / 2;
	const left = Math.max(TOOLTIP_EDGE, Math.min(centre - tip.width / 2, win.width - tip.width - TOOLTIP_EDGE));
	const below = anchor.bottom + gap;
	const top = below + tip.height <= win.height - TOOLTIP_EDGE ? below : Math.max(TOOLTIP_EDGE, anchor.top - gap - tip.height);
	return { left: Math.round(left), top: Math.round(top) };
}

export function tooltip(node: HTMLElement, text: string | null | undefined) {
	let current = text ?? '';
	let tip: HTMLDivElement | null = null;

	const place = () => {
		if (!tip) return;
		const at = placeTooltip(node.getBoundingClientRect(), { width: tip.offsetWidth, height: tip.offsetHeight }, { width: window.innerWidth, height: window.innerHeight });
		tip.style.left = `${at.left}px`;
		tip.style.top = `${at.top}px`;
	};
	const show = () => {
		if (!current) return;
		if (!tip) {
			tip = document.createElement('div');
			tip.setAttribute('role', 'tooltip');
			tip.className = 'meeting-tooltip';
			Object.assign(tip.style, {
				position: 'fixed',
				zIndex: '100',
				maxWidth: 'min(320px, calc(100vw - 24px))',
				padding: '6px 10px',
				borderRadius: '8px',
				background: 'var(--surface-raised)',
				color: 'var(--text-primary)',
				font: '500 12px var(--font-ui)',
				boxShadow: 'var(--shadow-tooltip)',
				pointerEvents: 'none',
				whiteSpace: 'pre-line'
			});
			document.body.appendChild(tip);
		}
		tip.textContent = current;
		place();
	};
	const hide = () => {
		tip?.remove();
		tip = null;
	};
	const events: [string, () => void][] = [
		['pointerenter', show],
		['pointerleave', hide],
		['focus', show],
		['blur', hide],
		['click', hide]
	];
	for (const [e, f] of events) node.addEventListener(e, f);
	window.addEventListener('resize', place);
	return {
		update(next: string | null | undefined) {
			current = next ?? '';
			if (tip) {
				if (current) show();
				else hide();
			}
		},
		destroy() {
			hide();
			for (const [e, f] of events) node.removeEventListener(e, f);
			window.removeEventListener('resize', place);
		}
	};
}
