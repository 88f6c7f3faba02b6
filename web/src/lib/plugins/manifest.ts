// What a plug-in is before it runs: its manifest with every check and
// message, the permission vocabulary with the texts the user reads, the
// bundle format and the host-compatibility check. The meeting page's host
// and the settings window's plug-in screen use the same rules.

export const idMaxLength = 64;
export const nameMaxLength = 24;
export const descriptionMaxLength = 140;
export const buttonLabelMaxLength = 14;
export const contributionIdMaxLength = 32;
export const bundleMaxBytes = 2097152;
export const chatCommandsMax = 8;
export const chatCommandNameMaxLength = 20;
export const chatCommandDescriptionMaxLength = 60;
export const chatCommandUsageMaxLength = 40;
export const supportedApiVersion = 1;

const ID = /^[a-z0-9]+(\.[a-z0-9-]+)+$/;
const RELEASE = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/;
const CONTRIBUTION_ID = /^[a-z0-9][a-z0-9-]*$/;
const ICON = /^[a-z][a-z0-9-]{0,31}$/;
const COMMAND_NAME = /^[a-z][a-z0-9-]{0,19}$/;
const ENTRY = /^[A-Za-z0-9_.-]+\.js$/;
const HOST_PATTERN = /^(\*\.)?([a-z0-9-]+\.)*[a-z0-9-]+(:\d{1,5})?$/;
const PERMISSION_SHAPE = /^[a-z][a-z0-9-]*(:[a-z0-9.*-]+)*$/;
// Control characters, bidirectional marks and overrides, and the byte-order
// mark: text that could break a line or reorder what the user reads.
// eslint-disable-next-line no-control-regex -- the control characters are what it finds
const NOT_PRINTABLE = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069\ufeff]/;

export type PluginScope = 'meeting' | 'local';
export type SurfaceKind = 'overlay' | 'popover' | 'panel' | 'settings';
export const surfaceKinds: readonly SurfaceKind[] = ['overlay', 'popover', 'panel', 'settings'];

export interface SurfaceDecl {
	id: string;
	width?: number;
	height?: number;
}
export interface ButtonDecl {
	id: string;
	label: string;
	icon: string;
	opens?: string;
}
export interface SettingsField {
	key: string;
	type: 'text' | 'url' | 'boolean';
	label: string;
	netAllow?: boolean;
}
export interface ChatCommandDecl {
	name: string;
	description: string;
	usage?: string;
}
export interface Contributions {
	surfaces?: Partial<Record<SurfaceKind, SurfaceDecl | null>>;
	toolbarButtons?: ButtonDecl[];
	headerButtons?: ButtonDecl[];
	settings?: SettingsField[];
	chatCommands?: ChatCommandDecl[];
}
export interface PluginManifest {
	manifestVersion: 1;
	id: string;
	version: string;
	name: string;
	description: string;
	apiVersion: number;
	minHostVersion: string;
	scope: PluginScope;
	entry: string;
	permissions: string[];
	contributes?: Contributions;
	native?: { wasm: string; abi: string; capabilities?: string[] } | null;
}

export const permissionDescriptions: Readonly<Record<string, string>> = {
	'meeting:read': 'See who is in the meeting',
	'data:publish': 'Send messages to everyone in the meeting',
	'state:write': 'Share its status with the meeting',
	storage: 'Save its own settings on this device',
	'ui:toolbar-button': 'Add a button to the meeting toolbar',
	'ui:header-button': 'Add a button to shared-window headers',
	'ui:overlay': 'Draw over the meeting view',
	'ui:popover': 'Open a small panel from its button',
	'ui:panel': 'Open a side panel',
	'ui:settings': 'Add a page to Settings',
	'ui:toast': 'Show short notices',
	'shares:read': 'See which windows are shared',
	'clipboard:write': 'Copy text to your clipboard',
	'net:fetch:user-urls': 'Send data to web addresses you enter in its settings',
	'chat:post': 'Post in the meeting chat, marked as coming from this plugin',
	'chat:commands': 'Add slash commands to the chat'
};
const meetingOnly = new Set(['data:publish', 'state:write', 'chat:post']);
const refusedByHost = new Set(['frames:read', 'chat:read']);
const FETCH = 'net:fetch:';

const chars = (s: string) => [...s].length;
export const isPluginId = (v: unknown): v is string => typeof v === 'string' && v.length <= idMaxLength && ID.test(v);
export const isReleaseVersion = (v: unknown): v is string => typeof v === 'string' && RELEASE.test(v);
export const isPrintable = (s: string) => !NOT_PRINTABLE.test(s);
export const isChatCommandName = (v: unknown): v is string => typeof v === 'string' && COMMAND_NAME.test(v);
export const isButtonLabel = (v: unknown): v is string => typeof v === 'string' && chars(v) >= 1 && chars(v) <= buttonLabelMaxLength && isPrintable(v);
export const isIconName = (v: unknown): v is string => typeof v === 'string' && ICON.test(v);
const isContributionId = (v: unknown): v is string => typeof v === 'string' && v.length <= contributionIdMaxLength && CONTRIBUTION_ID.test(v);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isPositive = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v > 0;

export function isHostPermission(p: string): boolean {
	if (!p.startsWith(FETCH)) return false;
	const host = p.slice(FETCH.length);
	return host !== 'user-urls' && host !== '*' && HOST_PATTERN.test(host);
}

export function compareVersions(a: string, b: string): -1 | 0 | 1 {
	const x = a.split('.').map(Number);
	const y = b.split('.').map(Number);
	for (let i = 0; i < 3; i++) {
		if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
	}
	return 0;
}

export function classifyPermission(value: unknown): 'malformed' | 'known' | 'unsupported' {
	if (typeof value !== 'string' || value.length > 64 || !PERMISSION_SHAPE.test(value)) return 'malformed';
	if (value.startsWith(FETCH) && !isHostPermission(value) && value !== 'net:fetch:user-urls') return 'malformed';
	if (value in permissionDescriptions || isHostPermission(value)) return 'known';
	return 'unsupported';
}

export function describePermission(id: string): string {
	if (id in permissionDescriptions) return permissionDescriptions[id];
	if (isHostPermission(id)) return `Contact ${id.slice(FETCH.length)}`;
	return id;
}

export type ManifestResult = { ok: false; errors: string[] } | { ok: true; manifest: PluginManifest; warnings: string[] };

const ID_RULE = 'id must match /^[a-z0-9][a-z0-9-]*$/ and be at most 32 chars';

function checkButtons(
	which: 'toolbarButtons' | 'headerButtons',
	value: unknown,
	permission: string,
	accepted: readonly string[],
	declaredSurfaces: Set<string> | null,
	errors: string[]
) {
	if (!Array.isArray(value)) {
		errors.push(`contributes.${which} must be an array`);
		return;
	}
	if (value.length > 0 && !accepted.includes(permission)) errors.push(`contributes.${which} requires permission "${permission}"`);
	const seen = new Set<string>();
	value.forEach((b, i) => {
		const p = `contributes.${which}[${i}]`;
		if (!isObject(b)) {
			errors.push(`${p}: must be an object`);
			return;
		}
		if (!isContributionId(b.id)) errors.push(`${p}: ${ID_RULE}`);
		else if (seen.has(b.id)) errors.push(`${p}: duplicate id "${b.id}"`);
		else seen.add(b.id);
		if (!isButtonLabel(b.label)) errors.push(`${p}: label must be 1..14 printable chars, no line breaks or bidi overrides (UI text must never truncate)`);
		if (!isIconName(b.icon)) errors.push(`${p}: icon must be a lowercase icon name`);
		if (declaredSurfaces && b.opens !== undefined && !(typeof b.opens === 'string' && declaredSurfaces.has(b.opens)))
			errors.push(`${p}.opens must name a declared surface as "<kind>:<id>"`);
	});
}

export function validateManifest(value: unknown): ManifestResult {
	if (!isObject(value)) return { ok: false, errors: ['manifest must be a JSON object'] };
	const v = value;
	const errors: string[] = [];
	const warnings: string[] = [];
	if (v.manifestVersion !== 1) errors.push('manifestVersion must be 1');
	if (!isPluginId(v.id)) errors.push('id must be publisher-prefixed like "acme.my-plugin" (lowercase, dot-separated, at most 64 chars)');
	if (!isReleaseVersion(v.version)) errors.push('version must be strict major.minor.patch');
	const name = typeof v.name === 'string' ? v.name.trim() : '';
	if (typeof v.name !== 'string' || name === '' || chars(name) > nameMaxLength) errors.push('name must be 1..24 chars');
	else if (!isPrintable(name)) errors.push('name must be printable text: no line breaks, control characters, or bidi overrides');
	if (typeof v.description !== 'string' || chars(v.description) > descriptionMaxLength) errors.push('description must be a string of at most 140 chars');
	if (typeof v.apiVersion !== 'number' || !Number.isInteger(v.apiVersion) || v.apiVersion < 1) errors.push('apiVersion must be a positive integer');
	if (!isReleaseVersion(v.minHostVersion)) errors.push('minHostVersion must be strict major.minor.patch');
	if (v.scope !== 'meeting' && v.scope !== 'local') errors.push('scope must be "meeting" or "local"');
	if (typeof v.entry !== 'string' || !ENTRY.test(v.entry)) errors.push('entry must be a bare .js filename with no path separators');

	const accepted: string[] = [];
	if (!Array.isArray(v.permissions)) {
		errors.push('permissions must be an array');
	} else {
		const seen = new Set<string>();
		for (const perm of v.permissions) {
			if (typeof perm !== 'string') {
				errors.push('permissions must be strings');
				continue;
			}
			if (seen.has(perm)) {
				errors.push(`duplicate permission "${perm}"`);
				continue;
			}
			seen.add(perm);
			if (refusedByHost.has(perm)) errors.push(`permission "${perm}" is not supported by this host`);
			else if (perm === 'net:fetch:*') errors.push('net:fetch:* is not allowed; list hosts or use net:fetch:user-urls');
			else if (perm in permissionDescriptions || isHostPermission(perm)) {
				if (v.scope === 'local' && meetingOnly.has(perm)) errors.push(`permission "${perm}" requires scope "meeting"`);
				else accepted.push(perm);
			} else errors.push(`unknown permission "${perm}"`);
		}
	}

	const contributes = v.contributes;
	if (contributes !== undefined) {
		if (!isObject(contributes)) {
			errors.push('contributes must be an object');
		} else {
			const declared = new Set<string>();
			if (contributes.surfaces !== undefined) {
				if (!isObject(contributes.surfaces)) errors.push('contributes.surfaces must be an object');
				else
					for (const [kind, surface] of Object.entries(contributes.surfaces)) {
						const p = `contributes.surfaces.${kind}`;
						if (!(surfaceKinds as readonly string[]).includes(kind)) {
							errors.push(`${p}: unknown surface kind`);
							continue;
						}
						if (surface === null) continue;
						if (!isObject(surface)) {
							errors.push(`${p}: must be an object or null`);
							continue;
						}
						if (!isContributionId(surface.id)) errors.push(`${p}: ${ID_RULE}`);
						if (!accepted.includes(`ui:${kind}`)) errors.push(`${p} requires permission "ui:${kind}"`);
						for (const side of ['width', 'height'] as const) if (surface[side] !== undefined && !isPositive(surface[side])) errors.push(`${p}.${side} must be a positive number`);
						if (typeof surface.id === 'string') declared.add(`${kind}:${surface.id}`);
					}
			}
			if (contributes.toolbarButtons !== undefined) checkButtons('toolbarButtons', contributes.toolbarButtons, 'ui:toolbar-button', accepted, declared, errors);
			if (contributes.headerButtons !== undefined) checkButtons('headerButtons', contributes.headerButtons, 'ui:header-button', accepted, null, errors);
			if (contributes.settings !== undefined) {
				const settings = contributes.settings;
				if (!Array.isArray(settings)) errors.push('contributes.settings must be an array');
				else {
					if (settings.length > 0 && !accepted.includes('ui:settings')) errors.push('contributes.settings requires permission "ui:settings"');
					const keys = new Set<string>();
					settings.forEach((f, i) => {
						const p = `contributes.settings[${i}]`;
						if (!isObject(f)) {
							errors.push(`${p}: must be an object`);
							return;
						}
						if (!isContributionId(f.key)) errors.push(`${p}: ${ID_RULE}`);
						else if (keys.has(f.key)) errors.push(`${p}: duplicate id "${f.key}"`);
						else keys.add(f.key);
						if (f.type !== 'text' && f.type !== 'url' && f.type !== 'boolean') errors.push(`${p}.type must be "text", "url", or "boolean"`);
						if (typeof f.label !== 'string' || chars(f.label) < 1 || chars(f.label) > 40) errors.push(`${p}.label must be 1..40 chars`);
						if (f.netAllow !== undefined) {
							if (f.type !== 'url') errors.push(`${p}.netAllow is only valid on "url" fields`);
							else if (f.netAllow === true && !accepted.includes('net:fetch:user-urls')) errors.push(`${p}.netAllow requires permission "net:fetch:user-urls"`);
						}
					});
				}
			}
			if (contributes.chatCommands !== undefined) {
				const commands = contributes.chatCommands;
				if (!Array.isArray(commands)) errors.push('contributes.chatCommands must be an array');
				else {
					if (commands.length > 0 && !accepted.includes('chat:commands')) errors.push('contributes.chatCommands requires permission "chat:commands"');
					if (commands.length > chatCommandsMax) errors.push('contributes.chatCommands: at most 8 commands');
					const names = new Set<string>();
					commands.forEach((c, i) => {
						const p = `contributes.chatCommands[${i}]`;
						if (!isObject(c)) {
							errors.push(`${p}: must be an object`);
							return;
						}
						if (typeof c.name !== 'string' || !COMMAND_NAME.test(c.name)) errors.push(`${p}.name must match /^[a-z][a-z0-9-]{0,19}$/ (typed as /name)`);
						else if (names.has(c.name)) errors.push(`${p}: duplicate command "/${c.name}"`);
						else names.add(c.name);
						const d = c.description;
						if (typeof d !== 'string' || !isPrintable(d) || d.trim() === '' || chars(d) > chatCommandDescriptionMaxLength)
							errors.push(`${p}.description must be 1..60 printable chars`);
						if (c.usage !== undefined && (typeof c.usage !== 'string' || !isPrintable(c.usage) || chars(c.usage) > chatCommandUsageMaxLength))
							errors.push(`${p}.usage must be at most 40 printable chars`);
					});
				}
			}
		}
	}

	if (v.native !== undefined && v.native !== null) {
		const n = v.native;
		if (
			!isObject(n) ||
			typeof n.wasm !== 'string' ||
			typeof n.abi !== 'string' ||
			(n.capabilities !== undefined && !(Array.isArray(n.capabilities) && n.capabilities.every((c) => typeof c === 'string')))
		)
			errors.push('native must be null or { wasm: string, abi: string, capabilities?: string[] }');
		else warnings.push('native tier is not supported by this host; the native slot is ignored');
	}

	if (errors.length > 0) return { ok: false, errors };
	const manifest: PluginManifest = {
		manifestVersion: 1,
		id: v.id as string,
		version: v.version as string,
		name,
		description: v.description as string,
		apiVersion: v.apiVersion as number,
		minHostVersion: v.minHostVersion as string,
		scope: v.scope as PluginScope,
		entry: v.entry as string,
		permissions: accepted
	};
	if (contributes !== undefined) manifest.contributes = contributes as Contributions;
	if (v.native !== undefined) manifest.native = v.native as PluginManifest['native'];
	return { ok: true, manifest, warnings };
}

export function checkHostCompatibility(
	manifest: Pick<PluginManifest, 'apiVersion' | 'minHostVersion'>,
	hostVersion: string,
	supportedApi = supportedApiVersion
): { ok: true } | { ok: false; reason: string } {
	if (manifest.apiVersion > supportedApi) return { ok: false, reason: `needs plugin API ${manifest.apiVersion}; this Tavix supports ${supportedApi}` };
	const release = hostVersion.split(/[-+]/)[0];
	if (!isReleaseVersion(release)) return { ok: false, reason: `host version "${hostVersion}" is not a release version` };
	if (compareVersions(release, manifest.minHostVersion) < 0) return { ok: false, reason: `needs Tavix ${manifest.minHostVersion} or newer; this is ${release}` };
	return { ok: true };
}

export type BundleResult = { ok: true; bundle: { manifest: PluginManifest; source: string } } | { ok: false; error: string };

export function parseBundle(text: string): BundleResult {
	let doc: unknown;
	try {
		doc = JSON.parse(text);
	} catch (e) {
		return { ok: false, error: `bundle is not JSON: ${e instanceof Error ? e.message : String(e)}` };
	}
	if (!isObject(doc)) return { ok: false, error: 'bundle is not an object' };
	const checked = validateManifest(doc.manifest);
	if (!checked.ok) return { ok: false, error: `bundle manifest invalid: ${checked.errors.join('; ')}` };
	const files = doc.files;
	const source = isObject(files) ? files[checked.manifest.entry] : undefined;
	if (typeof source !== 'string' || source === '') return { ok: false, error: `bundle lacks its entry file ${checked.manifest.entry}` };
	return { ok: true, bundle: { manifest: checked.manifest, source } };
}
