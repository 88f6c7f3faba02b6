// How a plug-in frame is built: one complete inline document (never a URL)
// holding the frame runtime and the plug-in's entry module, inside an iframe
// sandboxed to scripts alone. The frame therefore has an opaque origin: it
// cannot reach the page, its storage or the shell's bridge, and talks to the
// page only by posting envelopes to its parent.

import { frameRuntimeSource } from './frame-runtime';
import type { SurfaceKind } from './manifest';

export const framePolicy =
	"default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'";

const logicStyle = 'margin:0;display:none;';
const surfaceStyle = 'margin:0;background:transparent;color-scheme:dark;font:14px system-ui,sans-serif;';

/** Keeps a script's text inside its script element: no closing tag, no comment opener. */
export function escapeScript(text: string): string {
	return text.replace(/<\/(script)/gi, '<\\/$1').replace(/<!--/g, '<\\!--');
}

export function frameDocument(pluginId: string, entrySource: string, surface: boolean): string {
	const title = `Tavix plugin ${pluginId}`.replace(/[<&"]/g, '');
	const style = surface ? surfaceStyle : logicStyle;
	return (
		'<!doctype html><html><head><meta charset="utf-8">' +
		`<meta http-equiv="Content-Security-Policy" content="${framePolicy}">` +
		`<title>${title}</title>` +
		`<style>html,body{${style}}</style>` +
		`<script>${escapeScript(frameRuntimeSource)}</script>` +
		`<script type="module">${escapeScript(entrySource)}</script>` +
		'</head><body></body></html>'
	);
}

export interface FrameSpec {
	pluginId: string;
	pluginName: string;
	entrySource: string;
	surface: { id: string; kind: SurfaceKind } | null;
}

export function createPluginFrame(doc: Document, spec: FrameSpec): HTMLIFrameElement {
	const frame = doc.createElement('iframe');
	frame.setAttribute('sandbox', 'allow-scripts');
	frame.setAttribute('referrerpolicy', 'no-referrer');
	frame.dataset.pluginId = spec.pluginId;
	if (spec.surface) {
		frame.title = `${spec.pluginName} ${spec.surface.kind}`;
		frame.dataset.pluginFrame = 'surface';
		frame.className = `tavix-plugin-surface tavix-plugin-surface-${spec.surface.kind}`;
		frame.setAttribute('allowtransparency', 'true');
		frame.style.background = 'transparent';
		frame.style.border = 'none';
		frame.style.colorScheme = 'dark';
	} else {
		frame.title = `Plugin ${spec.pluginId}`;
		frame.dataset.pluginFrame = 'logic';
		frame.className = 'tavix-plugin-logic';
		frame.hidden = true;
		frame.setAttribute('aria-hidden', 'true');
		frame.tabIndex = -1;
	}
	frame.srcdoc = frameDocument(spec.pluginId, spec.entrySource, spec.surface !== null);
	return frame;
}
