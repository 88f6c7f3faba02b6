// The Plugins section's rules apart from its markup: the registry browser's
// rows and the load of the registry index, which the section runs once on
// open and again on "Try again".

import { CommandNames, hasBridge, invoke } from '$lib/bridge';
import type { PluginCatalogEntry } from '$lib/plugins/catalogue';
import {
	bestRegistryVersion,
	registryEntryState,
	validateRegistryIndex,
	type RegistryEntryState,
	type RegistryEntryView,
	type RegistryIndexView,
	type RegistryVersionView
} from '$lib/plugins/registry-index';
import { errorText } from './texts';

export const pluginsNote = 'Plugins add features to Tavix without adding them to the app itself. Changes apply the next time you join a meeting.';

export interface RegistryRow {
	entry: RegistryEntryView;
	best: RegistryVersionView | null;
	state: RegistryEntryState;
}

export function installedVersions(catalogue: readonly PluginCatalogEntry[]): Map<string, string> {
	return new Map(catalogue.map((p) => [p.manifest.id, p.manifest.version]));
}

// Without a host version no row has a best version.
export function registryRows(index: RegistryIndexView, installed: Map<string, string>, hostVersion: string | null): RegistryRow[] {
	return index.plugins.map((entry) => {
		const best = hostVersion === null ? null : bestRegistryVersion(entry, hostVersion);
		const state =
			hostVersion === null ? (entry.versions.some((v) => v.verified) ? 'incompatible' : 'unverified') : registryEntryState(entry, hostVersion, installed.get(entry.id) ?? null);
		return { entry, best, state };
	});
}

export type RegistryLoad = { configured: false } | { configured: true; url: string | null; index: RegistryIndexView | null; error: string | null };

export async function loadRegistry(): Promise<RegistryLoad> {
	if (!hasBridge()) return { configured: false };
	let status: { configured?: boolean; url?: string | null };
	try {
		status = (await invoke<{ configured?: boolean; url?: string | null }>(CommandNames.pluginRegistryStatus)) ?? {};
	} catch {
		return { configured: false };
	}
	if (status.configured !== true) return { configured: false };
	const url = status.url ?? null;
	try {
		const view = await invoke<{ index?: unknown }>(CommandNames.pluginRegistryIndex);
		const checked = validateRegistryIndex(JSON.stringify(view?.index ?? null));
		if (!checked.ok) return { configured: true, url, index: null, error: `registry index rejected: ${checked.errors[0]}` };
		return { configured: true, url, index: checked.index, error: null };
	} catch (e) {
		return { configured: true, url, index: null, error: errorText(e) };
	}
}
