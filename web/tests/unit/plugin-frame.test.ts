import { describe, expect, it } from 'vitest';
import { escapeScript, framePolicy, frameDocument } from '../../src/lib/plugins/frame';

describe('plug-in frame documents', () => {
	it.each([
		['a</script>b', 'a<\\/script>b'],
		['</SCRIPT><Script>', '<\\/SCRIPT><Script>'],
		['x<!--y<!--', 'x<\\!--y<\\!--'],
		['</scrip', '</scrip'],
		['</style>', '</style>']
	])('escapes %s as %s', (input, output) => {
		expect(escapeScript(input)).toBe(output);
	});

	it('holds the policy, a cleaned title, the style of its kind, then the runtime and the entry module', () => {
		const doc = frameDocument('acme.<b>"&x', 'export default 1; // </script>', false);
		expect(doc.startsWith('<!doctype html><html><head><meta charset="utf-8">')).toBe(true);
		expect(doc).toContain(`<meta http-equiv="Content-Security-Policy" content="${framePolicy}">`);
		expect(doc).toContain('<title>Tavix plugin acme.b>x</title>');
		expect(doc).toContain('<style>html,body{margin:0;display:none;}</style>');
		const runtimeAt = doc.indexOf('<script>');
		const moduleAt = doc.indexOf('<script type="module">export default 1; // <\\/script></script>');
		expect(runtimeAt).toBeGreaterThan(0);
		expect(moduleAt).toBeGreaterThan(runtimeAt);
		// Only the two closing tags of the two script elements remain.
		expect(doc.match(/<\/script/gi)).toHaveLength(2);
		expect(frameDocument('acme.x', '', true)).toContain('<style>html,body{margin:0;background:transparent;color-scheme:dark;font:14px system-ui,sans-serif;}</style>');
	});
});
