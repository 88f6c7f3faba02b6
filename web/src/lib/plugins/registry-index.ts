// The settings window's own check of the registry index the core fetched and
// verified: every rule once more before anything is offered, the newest
// version this host can run for each plug-in, and the state that decides
// what the screen offers for it.

import { bundleMaxBytes, checkHostCompatibility, classifyPermission, compareVersions, isPluginId, isReleaseVersion, supportedApiVersion } from './manifest';

export interface RegistryScanView {
	tool: string;
	reportSha256: string;
	at: string;
}
export interface RegistryVersionView {
	version: string;
	minHostVersion: string;
	apiVersion: number;
	permissions: string[];
	unsupportedPermissions: string[];
	bundleUrl: string;
	sigUrl: string;
	sha256: string;
	size: number;
	verified: boolean;
	scan: RegistryScanView | null;
}
export interface RegistryEntryView {
	id: string;
	name: string;
	description: string;
	publisher: string;
	latest: string;
	versions: RegistryVersionView[];
}
export interface RegistryIndexView {
	schemaVersion: 1;
	generatedAt: string;
	plugins: RegistryEntryView[];
}

const GENERATED_AT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,3})?Z$/;
const REGISTRY_EPOCH = Date.parse('2026-01-01T00:00:00.000Z');
const SHA256 = /^[0-9a-f]{64}$/;
const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]']);

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const chars = (s: string) => [...s].length;

export function isRegistryUrl(value: unknown): boolean {
	if (typeof value !== 'string') return false;
	let url: URL;
	try {
		url = new URL(value);
	} catch {
		return false;
	}
	if (url.protocol === 'https:') return url.hostname !== '';
	return url.protocol === 'http:' && LOOPBACK.has(url.hostname);
}

export type IndexResult = { ok: true; index: RegistryIndexView } | { ok: false; errors: string[] };

export function validateRegistryIndex(text: string): IndexResult {
	let doc: unknown;
	try {
		doc = JSON.parse(text);
	} catch {
		return { ok: false, errors: ['index is not JSON'] };
	}
	if (!isObject(doc)) return { ok: false, errors: ['index must be an object'] };
	const errors: string[] = [];
	if (doc.schemaVersion !== 1) errors.push('schemaVersion must be 1');
	const generated = doc.generatedAt;
	if (typeof generated !== 'string' || !GENERATED_AT.test(generated) || !(Date.parse(generated) >= REGISTRY_EPOCH))
		errors.push('generatedAt must be an RFC 3339 date on or after 2026-01-01T00:00:00.000Z');
	if (!Array.isArray(doc.plugins)) return { ok: false, errors: [...errors, 'plugins must be an array'] };

	const plugins: RegistryEntryView[] = [];
	const ids = new Set<string>();
	doc.plugins.forEach((e: unknown, n: number) => {
		const p = `plugins[${n}]`;
		if (!isObject(e)) return void errors.push(`${p}: must be an object`);
		if (!isPluginId(e.id)) return void errors.push(`${p}: bad id`);
		if (ids.has(e.id)) errors.push(`${p}: duplicate id ${e.id}`);
		ids.add(e.id);
		if (typeof e.name !== 'string' || chars(e.name) < 1 || chars(e.name) > 24) errors.push(`${p}: name must be 1..24 chars`);
		if (typeof e.description !== 'string' || chars(e.description) > 140) errors.push(`${p}: description must be ≤140 chars`);
		if (typeof e.publisher !== 'string' || chars(e.publisher) < 1 || chars(e.publisher) > 64) errors.push(`${p}: publisher required`);
		if (!isReleaseVersion(e.latest)) errors.push(`${p}: latest must be a release version`);
		if (!Array.isArray(e.versions) || e.versions.length === 0) return void errors.push(`${p}: versions must be a non-empty array`);
		const versions: RegistryVersionView[] = [];
		const seen = new Set<string>();
		e.versions.forEach((v: unknown, m: number) => {
			const at = `${p}.versions[${m}]`;
			if (!isObject(v)) return void errors.push(`${at}: must be an object`);
			if (!isReleaseVersion(v.version)) errors.push(`${at}: bad version`);
			else if (seen.has(v.version)) errors.push(`${at}: duplicate version`);
			else seen.add(v.version);
			if (!isReleaseVersion(v.minHostVersion)) errors.push(`${at}: bad minHostVersion`);
			if (typeof v.apiVersion !== 'number' || !Number.isInteger(v.apiVersion) || v.apiVersion < 1) errors.push(`${at}: bad apiVersion`);
			const permissions: string[] = [];
			if (!Array.isArray(v.permissions)) errors.push(`${at}: permissions must be an array`);
			else
				for (const perm of v.permissions) {
					if (classifyPermission(perm) === 'malformed') errors.push(`${at}: malformed permission ${JSON.stringify(perm)}`);
					else if (permissions.includes(perm as string)) errors.push(`${at}: duplicate permission ${perm}`);
					else permissions.push(perm as string);
				}
			if (!isRegistryUrl(v.bundleUrl)) errors.push(`${at}: bundleUrl must be https`);
			if (!isRegistryUrl(v.sigUrl)) errors.push(`${at}: sigUrl must be https`);
			if (typeof v.sha256 !== 'string' || !SHA256.test(v.sha256)) errors.push(`${at}: sha256 must be 64 lowercase hex chars`);
			if (typeof v.size !== 'number' || !Number.isInteger(v.size) || v.size < 1 || v.size > bundleMaxBytes) errors.push(`${at}: size must be 1..2097152`);
			if (typeof v.verified !== 'boolean') errors.push(`${at}: verified must be boolean`);
			const scan = v.scan;
			const scanOk =
				scan === undefined || scan === null || (isObject(scan) && typeof scan.tool === 'string' && typeof scan.reportSha256 === 'string' && typeof scan.at === 'string');
			if (!scanOk) errors.push(`${at}: scan must be null or {tool, reportSha256, at}`);
			versions.push({
				version: v.version as string,
				minHostVersion: v.minHostVersion as string,
				apiVersion: v.apiVersion as number,
				permissions,
				unsupportedPermissions: permissions.filter((perm) => classifyPermission(perm) === 'unsupported'),
				bundleUrl: v.bundleUrl as string,
				sigUrl: v.sigUrl as string,
				sha256: v.sha256 as string,
				size: v.size as number,
				verified: v.verified as boolean,
				scan: isObject(scan) ? { tool: scan.tool as string, reportSha256: scan.reportSha256 as string, at: scan.at as string } : null
			});
		});
		if (!seen.has(e.latest as string)) errors.push(`${p}: latest ${e.latest} is not among versions`);
		plugins.push({
			id: e.id,
			name: e.name as string,
			description: e.description as string,
			publisher: e.publisher as string,
			latest: e.latest as string,
			versions
		});
	});
	if (errors.length > 0) return { ok: false, errors };
	return { ok: true, index: { schemaVersion: 1, generatedAt: generated as string, plugins } };
}

export function bestRegistryVersion(entry: RegistryEntryView, hostVersion: string, supportedApi = supportedApiVersion): RegistryVersionView | null {
	const runnable = entry.versions.filter((v) => v.verified && v.unsupportedPermissions.length === 0 && checkHostCompatibility(v, hostVersion, supportedApi).ok);
	runnable.sort((a, b) => compareVersions(b.version, a.version));
	return runnable[0] ?? null;
}

export type RegistryEntryState = 'unverified' | 'incompatible' | 'update' | 'installed' | 'installable';

// `catalogueVersion`: the version of the plug-in with this id in the page's
// catalogue (built-ins included), or null when it has none.
export function registryEntryState(entry: RegistryEntryView, hostVersion: string, catalogueVersion: string | null, supportedApi = supportedApiVersion): RegistryEntryState {
	if (!entry.versions.some((v) => v.verified)) return 'unverified';
	const best = bestRegistryVersion(entry, hostVersion, supportedApi);
	if (!best) return 'incompatible';
	if (catalogueVersion !== null) return compareVersions(best.version, catalogueVersion) > 0 ? 'update' : 'installed';
	return 'installable';
}
