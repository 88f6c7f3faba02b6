// Where the page's plug-ins come from: the built-in bundles compiled into
// the front end and the bundles the core keeps installed, merged into one
// catalogue; which of them load on this device; and the installed plug-ins'
// switches in the core.

import { hasBridge, invoke } from '$lib/bridge';
import { isPluginEnabled, readPluginEnabledMap } from '$lib/shell/session';
import { localStore, type StorageLike } from '$lib/shell/storage';
import { compareVersions, parseBundle, type PluginManifest } from './manifest';

export type PluginSource = 'builtin' | 'registry' | 'dev';

export interface PluginCatalogEntry {
	manifest: PluginManifest;
	source: PluginSource;
	enabledByDefault: boolean;
	entrySource: string;
	installedVersion?: string;
	grantedPermissions?: string[];
}

export interface LoadablePlugin {
	plugin: { manifest: PluginManifest; granted: string[]; source: PluginSource };
	entrySource: string;
}

export interface InstalledRecordView {
	version: string;
	enabled: boolean;
	source: string;
	grantedPermissions: string[];
}

// The core's installed plug-ins; null outside the desktop shell.
export interface InstalledPlugins {
	list(): Promise<{ plugins: Record<string, InstalledRecordView> }>;
	readBundle(pluginId: string): Promise<string>;
}

export function shellInstalledPlugins(): InstalledPlugins | null {
	if (!hasBridge()) return null;
	return {
		list: () => invoke('plugin_list_installed'),
		readBundle: (pluginId) => invoke('plugin_read_bundle', { pluginId })
	};
}

export type Warn = (message: string) => void;
const consoleWarn: Warn = (m) => console.warn(m);
const message = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e));

export function builtinCatalogue(bundleTexts: readonly string[], warn: Warn = consoleWarn): PluginCatalogEntry[] {
	const out: PluginCatalogEntry[] = [];
	for (const text of bundleTexts) {
		const parsed = parseBundle(text);
		if (!parsed.ok) {
			warn(`built-in plugin bundle unusable: ${parsed.error}`);
			continue;
		}
		out.push({ manifest: parsed.bundle.manifest, source: 'builtin', enabledByDefault: true, entrySource: parsed.bundle.source });
	}
	return out;
}

export async function installedCatalogue(installed: InstalledPlugins | null, warn: Warn = consoleWarn): Promise<PluginCatalogEntry[]> {
	if (!installed) return [];
	let records: Record<string, InstalledRecordView>;
	try {
		records = (await installed.list()).plugins ?? {};
	} catch (e) {
		warn(`plugins: could not list installed plugins: ${message(e)}`);
		return [];
	}
	const out: PluginCatalogEntry[] = [];
	for (const [id, record] of Object.entries(records)) {
		try {
			const parsed = parseBundle(await installed.readBundle(id));
			if (!parsed.ok) throw new Error(parsed.error);
			const { manifest, source } = parsed.bundle;
			if (manifest.id !== id || manifest.version !== record.version) throw new Error('stored bundle does not match its record');
			const declared = new Set(manifest.permissions);
			out.push({
				manifest,
				source: record.source === 'dev' ? 'dev' : 'registry',
				enabledByDefault: record.enabled === true,
				entrySource: source,
				installedVersion: record.version,
				grantedPermissions: (Array.isArray(record.grantedPermissions) ? record.grantedPermissions : []).filter((p) => typeof p === 'string' && declared.has(p))
			});
		} catch (e) {
			warn(`plugins: installed plugin ${id} is unusable and was skipped: ${message(e)}`);
		}
	}
	return out;
}

// Built-ins first, unless an installed copy has a strictly higher version;
// then the installed plug-ins that replaced one or share no id with any.
export function mergeCatalogue(builtins: PluginCatalogEntry[], installed: PluginCatalogEntry[]): PluginCatalogEntry[] {
	const builtinIds = new Map(builtins.map((b) => [b.manifest.id, b]));
	const replaced = new Set<string>();
	const keptInstalled: PluginCatalogEntry[] = [];
	for (const p of installed) {
		const builtin = builtinIds.get(p.manifest.id);
		if (!builtin) keptInstalled.push(p);
		else if (compareVersions(p.manifest.version, builtin.manifest.version) > 0) {
			replaced.add(p.manifest.id);
			keptInstalled.push(p);
		}
	}
	return [...builtins.filter((b) => !replaced.has(b.manifest.id)), ...keptInstalled];
}

export interface CatalogueSources {
	builtinBundles: readonly string[];
	installed: InstalledPlugins | null;
	storage: StorageLike | null;
}

export async function listAllPlugins(sources: Omit<CatalogueSources, 'storage'>, warn: Warn = consoleWarn) {
	return mergeCatalogue(builtinCatalogue(sources.builtinBundles, warn), await installedCatalogue(sources.installed, warn));
}

export function toLoadable(entry: PluginCatalogEntry): LoadablePlugin {
	return {
		plugin: { manifest: entry.manifest, granted: entry.grantedPermissions ?? [...entry.manifest.permissions], source: entry.source },
		entrySource: entry.entrySource
	};
}

export async function listEnabledPlugins(sources: CatalogueSources, warn: Warn = consoleWarn): Promise<LoadablePlugin[]> {
	const map = readPluginEnabledMap(sources.storage);
	return (await listAllPlugins(sources, warn)).filter((p) => isPluginEnabled(p, map)).map(toLoadable);
}

export const defaultStorage = (): StorageLike | null => localStore();

// The core's switches of installed plug-ins; nothing outside the shell.
export async function setInstalledEnabled(pluginId: string, enabled: boolean): Promise<void> {
	if (hasBridge()) await invoke('plugin_set_installed_enabled', { pluginId, enabled });
}

export async function uninstallPlugin(pluginId: string): Promise<void> {
	if (hasBridge()) await invoke('plugin_uninstall', { pluginId });
}
