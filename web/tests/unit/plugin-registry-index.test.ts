import { describe, expect, it } from 'vitest';
import { bestRegistryVersion, registryEntryState, validateRegistryIndex } from '../../src/lib/plugins/registry-index';

const version = (over: Record<string, unknown> = {}) => ({
	version: '1.0.0',
	minHostVersion: '0.9.0',
	apiVersion: 1,
	permissions: ['storage'],
	bundleUrl: 'https://reg.example/b.json',
	sigUrl: 'https://reg.example/b.json.minisig',
	sha256: 'a'.repeat(64),
	size: 10,
	verified: true,
	...over
});
const entry = (over: Record<string, unknown> = {}) => ({
	id: 'acme.board',
	name: 'Board',
	description: '',
	publisher: 'Acme',
	latest: '1.0.0',
	versions: [version()],
	...over
});
const index = (plugins: unknown[], over: Record<string, unknown> = {}) => JSON.stringify({ schemaVersion: 1, generatedAt: '2026-03-01T10:00:00.5Z', plugins, ...over });
const errorsOf = (text: string) => {
	const r = validateRegistryIndex(text);
	return r.ok ? [] : r.errors;
};

describe('registry index rules', () => {
	it('normalises a good index', () => {
		const r = validateRegistryIndex(index([entry({ extra: 1, versions: [version({ permissions: ['storage', 'chat:read'], mirror: 'x' })] })]));
		expect(r.ok).toBe(true);
		if (!r.ok) return;
		expect(r.index.plugins[0]).toEqual({
			id: 'acme.board',
			name: 'Board',
			description: '',
			publisher: 'Acme',
			latest: '1.0.0',
			versions: [{ ...version({ permissions: ['storage', 'chat:read'] }), unsupportedPermissions: ['chat:read'], scan: null }]
		});
	});

	it('stops early on the document and collects the rest', () => {
		expect(errorsOf('{')).toEqual(['index is not JSON']);
		expect(errorsOf('[]')).toEqual(['index must be an object']);
		expect(errorsOf(JSON.stringify({ schemaVersion: 2, generatedAt: '2025-12-31T23:59:59Z', plugins: {} }))).toEqual([
			'schemaVersion must be 1',
			'generatedAt must be an RFC 3339 date on or after 2026-01-01T00:00:00.000Z',
			'plugins must be an array'
		]);
		expect(errorsOf(index([entry()], { generatedAt: '2026-01-01T00:00:00+00:00' }))).toEqual(['generatedAt must be an RFC 3339 date on or after 2026-01-01T00:00:00.000Z']);
		expect(
			errorsOf(
				index([
					3,
					entry({ id: 'Acme.board' }),
					entry(),
					entry({ name: '', description: 'd'.repeat(141), publisher: '', latest: '1.0', versions: [] }),
					entry({
						id: 'acme.two',
						latest: '3.0.0',
						versions: [
							null,
							version({
								version: '1.0',
								minHostVersion: 'x',
								apiVersion: 0,
								permissions: ['Storage', 'ui:toast', 'ui:toast'],
								bundleUrl: 'http://reg.example/b',
								sigUrl: 'ftp://x/y'
							}),
							version({ sha256: 'A'.repeat(64), size: 2097153, verified: 'yes', scan: { tool: 'x' } }),
							version()
						]
					})
				])
			)
		).toEqual([
			'plugins[0]: must be an object',
			'plugins[1]: bad id',
			'plugins[3]: duplicate id acme.board',
			'plugins[3]: name must be 1..24 chars',
			'plugins[3]: description must be ≤140 chars',
			'plugins[3]: publisher required',
			'plugins[3]: latest must be a release version',
			'plugins[3]: versions must be a non-empty array',
			'plugins[4].versions[0]: must be an object',
			'plugins[4].versions[1]: bad version',
			'plugins[4].versions[1]: bad minHostVersion',
			'plugins[4].versions[1]: bad apiVersion',
			'plugins[4].versions[1]: malformed permission "Storage"',
			'plugins[4].versions[1]: duplicate permission ui:toast',
			'plugins[4].versions[1]: bundleUrl must be https',
			'plugins[4].versions[1]: sigUrl must be https',
			'plugins[4].versions[2]: sha256 must be 64 lowercase hex chars',
			'plugins[4].versions[2]: size must be 1..2097152',
			'plugins[4].versions[2]: verified must be boolean',
			'plugins[4].versions[2]: scan must be null or {tool, reportSha256, at}',
			'plugins[4].versions[3]: duplicate version',
			'plugins[4]: latest 3.0.0 is not among versions'
		]);
		expect(errorsOf(index([entry({ versions: [version({ bundleUrl: 'http://localhost:8080/b', sigUrl: 'http://[::1]/s' })] })]))).toEqual([]);
	});

	it('offers the newest runnable version and a state per entry', () => {
		const checked = validateRegistryIndex(
			index([
				entry({
					latest: '1.3.0',
					versions: [
						version({ version: '1.0.0' }),
						version({ version: '1.1.0', permissions: ['chat:read'] }),
						version({ version: '1.2.0', minHostVersion: '0.9.39' }),
						version({ version: '1.3.0', verified: false }),
						version({ version: '0.9.0', apiVersion: 2 })
					]
				}),
				entry({ id: 'acme.new', versions: [version({ minHostVersion: '1.0.0' })] }),
				entry({ id: 'acme.raw', versions: [version({ verified: false })] })
			])
		);
		if (!checked.ok) throw new Error(checked.errors.join('; '));
		const [board, fresh, raw] = checked.index.plugins;
		expect(bestRegistryVersion(board, '0.9.38')?.version).toBe('1.0.0');
		expect(bestRegistryVersion(board, '0.9.39')?.version).toBe('1.2.0');
		expect(registryEntryState(board, '0.9.38', null)).toBe('installable');
		expect(registryEntryState(board, '0.9.38', '0.9.0')).toBe('update');
		expect(registryEntryState(board, '0.9.38', '1.0.0')).toBe('installed');
		expect(registryEntryState(fresh, '0.9.38', null)).toBe('incompatible');
		expect(registryEntryState(raw, '0.9.38', null)).toBe('unverified');
	});
});
