import { describe, expect, it } from 'vitest';
import { mergeCatalogue, installedCatalogue, listEnabledPlugins, type InstalledPlugins, type PluginCatalogEntry } from '../../src/lib/plugins/catalogue';
import { checkHostCompatibility, classifyPermission, compareVersions, describePermission, parseBundle, validateManifest } from '../../src/lib/plugins/manifest';
import { MemoryStorage } from './helpers';

const base = {
	manifestVersion: 1,
	id: 'acme.board',
	version: '1.2.0',
	name: '  Board  ',
	description: 'Draws things',
	apiVersion: 1,
	minHostVersion: '0.9.0',
	scope: 'meeting',
	entry: 'main.js',
	permissions: ['ui:toolbar-button', 'ui:popover']
};
const manifest = (over: Record<string, unknown> = {}) => ({ ...base, ...over });
const errorsOf = (value: unknown) => {
	const r = validateManifest(value);
	return r.ok ? [] : r.errors;
};

describe('plug-in manifest', () => {
	it('normalises a good manifest', () => {
		const r = validateManifest(manifest({ native: { wasm: 'x.wasm', abi: 'v1' } }));
		expect(r.ok).toBe(true);
		if (!r.ok) return;
		expect(r.manifest.name).toBe('Board');
		expect(r.warnings).toEqual(['native tier is not supported by this host; the native slot is ignored']);
	});

	it('collects every top-level fault in order', () => {
		expect(validateManifest(null)).toEqual({ ok: false, errors: ['manifest must be a JSON object'] });
		expect(validateManifest([])).toEqual({ ok: false, errors: ['manifest must be a JSON object'] });
		expect(
			errorsOf({
				manifestVersion: 2,
				id: 'Board',
				version: '1.0',
				name: 'x'.repeat(25),
				description: 5,
				apiVersion: 1.5,
				minHostVersion: 'v1.0.0',
				scope: 'global',
				entry: 'lib/main.js',
				permissions: 'storage',
				contributes: [],
				native: { wasm: 1 }
			})
		).toEqual([
			'manifestVersion must be 1',
			'id must be publisher-prefixed like "acme.my-plugin" (lowercase, dot-separated, at most 64 chars)',
			'version must be strict major.minor.patch',
			'name must be 1..24 chars',
			'description must be a string of at most 140 chars',
			'apiVersion must be a positive integer',
			'minHostVersion must be strict major.minor.patch',
			'scope must be "meeting" or "local"',
			'entry must be a bare .js filename with no path separators',
			'permissions must be an array',
			'contributes must be an object',
			'native must be null or { wasm: string, abi: string, capabilities?: string[] }'
		]);
		expect(errorsOf(manifest({ name: 'Bo\u202eard' }))).toEqual(['name must be printable text: no line breaks, control characters, or bidi overrides']);
		expect(errorsOf(manifest({ name: '   ' }))).toEqual(['name must be 1..24 chars']);
	});

	it('accepts only permissions this host grants, and meeting ones only in meeting scope', () => {
		const r = validateManifest(
			manifest({
				scope: 'local',
				permissions: ['storage', 'chat:post', 'storage', 7, 'frames:read', 'net:fetch:*', 'camera', 'net:fetch:*.example.org:8443']
			})
		);
		expect(r).toEqual({
			ok: false,
			errors: [
				'permission "chat:post" requires scope "meeting"',
				'duplicate permission "storage"',
				'permissions must be strings',
				'permission "frames:read" is not supported by this host',
				'net:fetch:* is not allowed; list hosts or use net:fetch:user-urls',
				'unknown permission "camera"'
			]
		});
		const local = validateManifest(manifest({ scope: 'local', permissions: ['storage', 'net:fetch:*.example.org:8443'] }));
		expect(local.ok && local.manifest.permissions).toEqual(['storage', 'net:fetch:*.example.org:8443']);
	});

	it('checks contributions against the accepted permissions', () => {
		const surfaces = { popover: { id: 'picker', width: 200 } };
		const button = (over: Record<string, unknown> = {}) => ({ id: 'open', label: 'Open board', icon: 'board', opens: 'popover:picker', ...over });
		expect(errorsOf(manifest({ contributes: { surfaces, toolbarButtons: [button()] } }))).toEqual([]);
		expect(errorsOf(manifest({ contributes: { surfaces: { popover: { id: 'other' } }, toolbarButtons: [button()] } }))).toEqual([
			'contributes.toolbarButtons[0].opens must name a declared surface as "<kind>:<id>"'
		]);
		expect(errorsOf(manifest({ permissions: ['ui:toolbar-button'], contributes: { surfaces, toolbarButtons: [button()] } }))).toEqual([
			'contributes.surfaces.popover requires permission "ui:popover"'
		]);
		expect(
			errorsOf(
				manifest({
					contributes: {
						surfaces: { sidebar: { id: 'x' }, overlay: null, popover: { id: 'Bad', height: 0 } },
						toolbarButtons: [
							button({ label: 'x'.repeat(15), opens: undefined }),
							button({ label: 'a\nb', icon: 'Board' }),
							button({ id: 'open', label: 'x'.repeat(14), opens: undefined }),
							3
						],
						headerButtons: [button()],
						settings: [
							{ key: 'url', type: 'text', label: 'Address', netAllow: true },
							{ key: 'url', type: 'url', label: '', netAllow: true }
						],
						chatCommands: [
							{ name: 'go', description: ' ' },
							{ name: 'go', description: 'Go', usage: 'x'.repeat(41) },
							{ name: 'Go', description: 'Go' }
						]
					}
				})
			)
		).toEqual([
			'contributes.surfaces.sidebar: unknown surface kind',
			'contributes.surfaces.popover: id must match /^[a-z0-9][a-z0-9-]*$/ and be at most 32 chars',
			'contributes.surfaces.popover.height must be a positive number',
			'contributes.toolbarButtons[0]: label must be 1..14 printable chars, no line breaks or bidi overrides (UI text must never truncate)',
			'contributes.toolbarButtons[1]: duplicate id "open"',
			'contributes.toolbarButtons[1]: label must be 1..14 printable chars, no line breaks or bidi overrides (UI text must never truncate)',
			'contributes.toolbarButtons[1]: icon must be a lowercase icon name',
			'contributes.toolbarButtons[1].opens must name a declared surface as "<kind>:<id>"',
			'contributes.toolbarButtons[2]: duplicate id "open"',
			'contributes.toolbarButtons[3]: must be an object',
			'contributes.headerButtons requires permission "ui:header-button"',
			'contributes.settings requires permission "ui:settings"',
			'contributes.settings[0].netAllow is only valid on "url" fields',
			'contributes.settings[1]: duplicate id "url"',
			'contributes.settings[1].label must be 1..40 chars',
			'contributes.settings[1].netAllow requires permission "net:fetch:user-urls"',
			'contributes.chatCommands requires permission "chat:commands"',
			'contributes.chatCommands[0].description must be 1..60 printable chars',
			'contributes.chatCommands[1]: duplicate command "/go"',
			'contributes.chatCommands[1].usage must be at most 40 printable chars',
			'contributes.chatCommands[2].name must match /^[a-z][a-z0-9-]{0,19}$/ (typed as /name)'
		]);
		const nine = Array.from({ length: 9 }, (_, i) => ({ name: `c${i}`, description: 'Do it' }));
		expect(errorsOf(manifest({ permissions: ['chat:commands'], contributes: { chatCommands: nine } }))).toEqual(['contributes.chatCommands: at most 8 commands']);
	});
});

describe('plug-in permissions, versions and bundles', () => {
	it('classifies and describes', () => {
		const table: [unknown, string][] = [
			['storage', 'known'],
			['net:fetch:user-urls', 'known'],
			['net:fetch:*.example.org:8443', 'known'],
			['frames:read', 'unsupported'],
			['camera', 'unsupported'],
			['net:fetch:*', 'malformed'],
			['net:fetch:Host', 'malformed'],
			['Storage', 'malformed'],
			['ui:', 'malformed'],
			[5, 'malformed'],
			['a'.repeat(65), 'malformed']
		];
		for (const [value, kind] of table) expect(classifyPermission(value), String(value)).toBe(kind);
		expect(describePermission('chat:post')).toBe('Post in the meeting chat, marked as coming from this plugin');
		expect(describePermission('net:fetch:*.example.org:8443')).toBe('Contact *.example.org:8443');
		expect(describePermission('net:fetch:user-urls')).toBe('Send data to web addresses you enter in its settings');
		expect(describePermission('camera')).toBe('camera');
	});

	it('compares versions as numbers and checks the host', () => {
		expect(compareVersions('0.9.29', '0.9.7')).toBe(1);
		expect(compareVersions('1.0.0', '1.0.0')).toBe(0);
		expect(checkHostCompatibility({ apiVersion: 1, minHostVersion: '0.9.29' }, '0.9.7')).toEqual({
			ok: false,
			reason: 'needs Tavix 0.9.29 or newer; this is 0.9.7'
		});
		expect(checkHostCompatibility({ apiVersion: 1, minHostVersion: '0.9.38' }, '0.9.38-beta.1+abc')).toEqual({ ok: true });
		expect(checkHostCompatibility({ apiVersion: 2, minHostVersion: '0.1.0' }, '0.9.38')).toEqual({
			ok: false,
			reason: 'needs plugin API 2; this Tavix supports 1'
		});
		expect(checkHostCompatibility({ apiVersion: 1, minHostVersion: '0.1.0' }, 'dev')).toEqual({
			ok: false,
			reason: 'host version "dev" is not a release version'
		});
	});

	it('parses bundles', () => {
		const bundle = (over: Record<string, unknown>) => JSON.stringify({ manifest: manifest(), files: { 'main.js': 'export {}' }, ...over });
		const ok = parseBundle(bundle({}));
		expect(ok.ok && ok.bundle.source).toBe('export {}');
		expect(parseBundle('{').ok).toBe(false);
		expect((parseBundle('{') as { error: string }).error.startsWith('bundle is not JSON: ')).toBe(true);
		expect(parseBundle('[1]')).toEqual({ ok: false, error: 'bundle is not an object' });
		expect(parseBundle(bundle({ manifest: manifest({ version: 'x', scope: 'y' }) }))).toEqual({
			ok: false,
			error: 'bundle manifest invalid: version must be strict major.minor.patch; scope must be "meeting" or "local"'
		});
		expect(parseBundle(bundle({ files: { 'main.js': '' } }))).toEqual({ ok: false, error: 'bundle lacks its entry file main.js' });
	});
});

describe('plug-in catalogue', () => {
	const bundleText = (id: string, version: string, permissions = ['storage']) =>
		JSON.stringify({ manifest: manifest({ id, version, permissions }), files: { 'main.js': `// ${id}@${version}` } });
	const entry = (id: string, version: string, source: 'builtin' | 'registry' = 'builtin'): PluginCatalogEntry => {
		const r = parseBundle(bundleText(id, version));
		if (!r.ok) throw new Error(r.error);
		return { manifest: r.bundle.manifest, source, enabledByDefault: true, entrySource: r.bundle.source };
	};

	it('an installed copy replaces a built-in only with a higher version', () => {
		const merged = mergeCatalogue(
			[entry('tavix.reactions', '1.0.0'), entry('tavix.timer', '1.0.0')],
			[entry('tavix.timer', '1.0.0', 'registry'), entry('tavix.reactions', '1.0.1', 'registry'), entry('acme.x', '0.1.0', 'registry')]
		);
		expect(merged.map((p) => `${p.manifest.id}@${p.manifest.version}:${p.source}`)).toEqual([
			'tavix.timer@1.0.0:builtin',
			'tavix.reactions@1.0.1:registry',
			'acme.x@0.1.0:registry'
		]);
	});

	it('installed plug-ins are read from the core and skipped one by one when unusable', async () => {
		const bundles: Record<string, string> = {
			'acme.good': bundleText('acme.good', '1.0.0', ['storage', 'ui:toast']),
			'acme.stale': bundleText('acme.stale', '1.0.0'),
			'acme.broken': '{'
		};
		const installed: InstalledPlugins = {
			list: async () => ({
				plugins: {
					'acme.good': { version: '1.0.0', enabled: false, source: 'registry', grantedPermissions: ['ui:toast', 'chat:post'] },
					'acme.stale': { version: '2.0.0', enabled: true, source: 'dev', grantedPermissions: [] },
					'acme.broken': { version: '1.0.0', enabled: true, source: 'registry', grantedPermissions: [] }
				}
			}),
			readBundle: async (id) => bundles[id]
		};
		const warnings: string[] = [];
		const list = await installedCatalogue(installed, (m) => warnings.push(m));
		expect(list.map((p) => [p.manifest.id, p.source, p.enabledByDefault, p.grantedPermissions])).toEqual([['acme.good', 'registry', false, ['ui:toast']]]);
		expect(warnings).toEqual([
			'plugins: installed plugin acme.stale is unusable and was skipped: stored bundle does not match its record',
			expect.stringMatching(/^plugins: installed plugin acme.broken is unusable and was skipped: bundle is not JSON: /)
		]);
		const failing: InstalledPlugins = { list: async () => Promise.reject('store down'), readBundle: async () => '' };
		warnings.length = 0;
		expect(await installedCatalogue(failing, (m) => warnings.push(m))).toEqual([]);
		expect(warnings).toEqual(['plugins: could not list installed plugins: store down']);

		// This device's switches decide; a non-boolean leaves the default.
		const storage = new MemoryStorage();
		storage.setItem('tavix.plugins.enabled.v1', JSON.stringify({ 'tavix.timer': 'off', 'acme.good': true }));
		const enabled = await listEnabledPlugins({ builtinBundles: [bundleText('tavix.timer', '1.0.0', ['storage', 'ui:toast']), '{}'], installed, storage }, () => {});
		expect(enabled.map((p) => [p.plugin.manifest.id, p.plugin.granted])).toEqual([
			['tavix.timer', ['storage', 'ui:toast']],
			['acme.good', ['ui:toast']]
		]);
	});
});
