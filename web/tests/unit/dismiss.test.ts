import { describe, expect, it, vi } from 'vitest';
import { dismissOnOutsidePress } from '../../src/lib/rooms/access-codes';

// Just enough of a DOM: nodes that contain their descendants, a focus slot and
// one capturing pointerdown listener.
class FakeNode {
	children: FakeNode[] = [];
	isConnected = true;
	focused = 0;
	constructor(
		public doc: FakeDocument,
		public parent: FakeNode | null = null
	) {
		parent?.children.push(this);
	}
	contains(other: FakeNode | null): boolean {
		for (let n = other; n; n = n.parent) if (n === this) return true;
		return false;
	}
	focus() {
		this.focused++;
		this.doc.activeElement = this;
	}
}

class FakeDocument {
	listeners: ((e: unknown) => void)[] = [];
	body: FakeNode;
	activeElement: FakeNode | null = null;
	frames: (() => void)[] = [];
	defaultView = { requestAnimationFrame: (cb: () => void) => this.frames.push(cb) };
	constructor() {
		this.body = new FakeNode(this);
		this.activeElement = this.body;
	}
	addEventListener(type: string, fn: (e: unknown) => void, capture: boolean) {
		expect([type, capture]).toEqual(['pointerdown', true]);
		this.listeners.push(fn);
	}
	removeEventListener(_type: string, fn: (e: unknown) => void) {
		this.listeners = this.listeners.filter((l) => l !== fn);
	}
	press(target: FakeNode, path: FakeNode[] = []) {
		for (const l of this.listeners) l({ target, composedPath: () => path });
		for (const f of this.frames.splice(0)) f();
	}
}

function setup(open = true) {
	const doc = new FakeDocument();
	const opener = new FakeNode(doc, doc.body);
	const popup = new FakeNode(doc, doc.body);
	const item = new FakeNode(doc, popup);
	const outside = new FakeNode(doc, doc.body);
	const onDismiss = vi.fn();
	const state = { open };
	const stop = dismissOnOutsidePress({
		isOpen: () => state.open,
		getInsideNodes: () => [popup as unknown as Node, opener as unknown as Node],
		getPopupNodes: () => [popup as unknown as Node],
		getOpener: () => opener as unknown as HTMLElement,
		onDismiss,
		document: doc as unknown as Document
	});
	return { doc, opener, popup, item, outside, onDismiss, state, stop };
}

describe('dismissOnOutsidePress', () => {
	it('dismisses on an outside press and returns focus to the opener when focus was lost', () => {
		const { doc, opener, outside, onDismiss } = setup();
		doc.press(outside);
		expect(onDismiss).toHaveBeenCalledTimes(1);
		expect(opener.focused).toBe(1);
	});

	it('ignores presses inside, by containment or by the composed path, and while closed', () => {
		const { doc, item, outside, onDismiss, state, popup } = setup();
		doc.press(item);
		const shadowHost = new FakeNode(doc, doc.body);
		doc.press(shadowHost, [shadowHost, popup]);
		state.open = false;
		doc.press(outside);
		expect(onDismiss).not.toHaveBeenCalled();
	});

	it('leaves focus alone when it moved somewhere real, and restores it from inside the popup', () => {
		const { doc, opener, outside, item } = setup();
		const field = new FakeNode(doc, doc.body);
		field.focus();
		doc.press(outside);
		expect(opener.focused).toBe(0);
		item.focus();
		doc.press(outside);
		expect(opener.focused).toBe(1);
	});

	it('does not refocus a disconnected opener, and stops listening when removed', () => {
		const { doc, opener, outside, onDismiss, stop } = setup();
		opener.isConnected = false;
		doc.press(outside);
		expect(opener.focused).toBe(0);
		stop();
		doc.press(outside);
		expect(onDismiss).toHaveBeenCalledTimes(1);
	});

	it('does nothing without a document that takes listeners', () => {
		const stop = dismissOnOutsidePress({ isOpen: () => true, getInsideNodes: () => [], onDismiss: vi.fn(), document: {} as Document });
		expect(stop()).toBeUndefined();
	});
});
