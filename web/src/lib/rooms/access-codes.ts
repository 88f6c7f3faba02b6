// Access codes, room credentials, invite links and server origins: how the
// pages name rooms. The credential must equal the native core's, byte for byte.
import { fnv1a128Hex, utf8 } from '../protocol/fnv';

export const ACCESS_CODE_ALPHABET = 'abcdefghjkmnopqrstuvwxyz';

/** The https origin of the maker's meeting-link site; a build setting. */
export const DEFAULT_INVITE_ORIGIN: string = (import.meta.env?.VITE_TAVIX_INVITE_ORIGIN as string | undefined) ?? 'https://meet.tavix.app';

/** The fields of a room record that naming reads; any fuller record fits. */
export interface RoomRecord {
	name: string;
	slug?: string | null;
	displayName?: string | null;
	accessCode?: string | null;
}

// ---- codes and credentials -------------------------------------------------

export function normalizeAccessCode(text: string | null | undefined): string | null {
	if (typeof text !== 'string') return null;
	const letters = text.trim().toLowerCase().replace(/-/g, '');
	if (!/^[a-z]{10}$/.test(letters)) return null;
	return `${letters.slice(0, 3)}-${letters.slice(3, 7)}-${letters.slice(7)}`;
}

function randomBytes(count: number): Uint8Array {
	const bytes = new Uint8Array(count);
	globalThis.crypto.getRandomValues(bytes);
	return bytes;
}

export function generateAccessCode(random: (n: number) => Uint8Array = randomBytes): string {
	const bytes = random(10);
	let letters = '';
	for (let i = 0; i < 10; i++) letters += ACCESS_CODE_ALPHABET[bytes[i] % ACCESS_CODE_ALPHABET.length];
	return `${letters.slice(0, 3)}-${letters.slice(3, 7)}-${letters.slice(7)}`;
}

export function generateUniqueAccessCode(existing: readonly (string | null | undefined)[] = [], random?: (n: number) => Uint8Array): string {
	const taken = new Set<string>();
	for (const entry of existing) {
		const code = normalizeAccessCode(entry);
		if (code) taken.add(code);
	}
	for (let i = 0; i < 100; i++) {
		const code = generateAccessCode(random);
		if (!taken.has(code)) return code;
	}
	throw new Error('could not generate a unique access code');
}

/** Credential -> canonical code, for every credential derived in this page. */
export const credentialCodeMemory = new Map<string, string>();

/** "room-" + FNV-1a-128 of the canonical (hyphenated, lower-case) code. */
export function credentialForCanonicalCode(code: string): string {
	return `room-${fnv1a128Hex(utf8(code))}`;
}

export function roomCredentialForCode(text: string): string {
	const code = normalizeAccessCode(text);
	if (!code) throw new Error('invalid access code');
	const credential = credentialForCanonicalCode(code);
	credentialCodeMemory.set(credential, code);
	return credential;
}

export function canonicalRoomCredential(text: string | null | undefined): string | null {
	if (typeof text !== 'string') return null;
	const value = text.trim().toLowerCase();
	return /^room-[0-9a-f]{32}$/.test(value) ? value : null;
}

export function accessCodeForCredential(text: string | null | undefined): string | null {
	const credential = canonicalRoomCredential(text);
	return credential ? (credentialCodeMemory.get(credential) ?? null) : null;
}

export function mediaRoomName(credential: string): string {
	return `tavix-room-${credential.trim().toLowerCase()}`;
}

export function looksLikeRoomKey(text: string | null | undefined): boolean {
	if (typeof text !== 'string') return false;
	const value = text.trim();
	return /^[a-z]{3}-?[a-z]{4}-?[a-z]{3}$/i.test(value) || /^room-[a-z0-9]{32}$/i.test(value);
}

export function slugifyRoomLabel(label: string | null | undefined): string {
	const slug = String(label ?? '')
		.trim()
		.toLowerCase()
		.replace(/[^a-z0-9]+/g, '-')
		.replace(/^-+|-+$/g, '');
	return slug === '' ? 'room' : slug;
}

// ---- join input --------------------------------------------------------------

function decodeSegment(segment: string): string {
	try {
		return decodeURIComponent(segment);
	} catch {
		return segment;
	}
}

function pathSegments(path: string): string[] {
	return path
		.split('/')
		.filter((s) => s !== '')
		.map(decodeSegment);
}

function parseUrl(text: string): URL | null {
	try {
		return new URL(text);
	} catch {
		return null;
	}
}

// The shell's engine (Chromium 102) gives a URL of a scheme it does not know,
// such as tavix:, no authority: `new URL('tavix://join/x')` has host "" and
// path "//join/x" there, where Node and newer engines say host "join" and path
// "/x". So the deep link is taken apart by hand, the same in every engine:
// "tavix://", the authority "join" in any case, then the path up to a query or
// fragment. Tabs and line breaks are dropped first, as a URL parser does with
// a link that wrapped when it was pasted. Dot segments are not resolved: no
// link we hand out has them.
function deepLinkCode(text: string): string | null {
	const link = /^tavix:\/\/([^/?#]*)([^?#]*)/i.exec(text.replace(/[\t\n\r]/g, ''));
	if (!link || link[1].toLowerCase() !== 'join') return null;
	const segments = pathSegments(link[2]);
	return segments.length === 1 ? normalizeAccessCode(segments[0]) : null;
}

/** Turns typed or pasted text into a canonical access code, or null. */
export function parseJoinInput(text: string | null | undefined): string | null {
	if (typeof text !== 'string') return null;
	const value = text.trim();
	if (value === '') return null;

	if (/^tavix:/i.test(value)) return deepLinkCode(value);

	if (/^https?:\/\//i.test(value)) {
		const url = parseUrl(value);
		if (!url) return null;
		const segments = pathSegments(url.pathname);
		if (segments.length === 1 || segments.length === 2) return normalizeAccessCode(segments[segments.length - 1]);
		if (url.searchParams.has('code')) return normalizeAccessCode(url.searchParams.get('code'));
		const fragment = /^#\/join\/([^/?#]+)\/?(?:[?#].*)?$/i.exec(url.hash);
		if (fragment) return normalizeAccessCode(decodeSegment(fragment[1]));
		return null;
	}

	if (value.startsWith('/')) {
		const segments = pathSegments(value);
		if (segments.length === 1 || segments.length === 2) return normalizeAccessCode(segments[segments.length - 1]);
		return null;
	}

	if (/^[a-z][a-z0-9+.-]*:\/\//i.test(value)) return null;

	return normalizeAccessCode(value);
}

/** The credential variant of parseJoinInput; remembers the code for the credential. */
export function parseJoinInputCredential(text: string | null | undefined): string | null {
	const code = parseJoinInput(text);
	return code ? roomCredentialForCode(code) : null;
}

// ---- invite links --------------------------------------------------------------

let inviteOriginOverride: string | null = null;

export function currentInviteOrigin(): string {
	return inviteOriginOverride ?? DEFAULT_INVITE_ORIGIN;
}

export function setInviteOrigin(value: string | null | undefined): string {
	inviteOriginOverride = typeof value === 'string' && value !== '' ? validOriginOrNull(value) : null;
	return currentInviteOrigin();
}

export function invitePath(label: string | null | undefined, code: string): string | null {
	const canonical = normalizeAccessCode(code);
	if (!canonical) return null;
	if (typeof label !== 'string' || label.trim() === '') return `/${encodeURIComponent(canonical)}`;
	return `/${encodeURIComponent(slugifyRoomLabel(label))}/${encodeURIComponent(canonical)}`;
}

export function inviteLink(label: string | null | undefined, code: string): string | null {
	const path = invitePath(label, code);
	return path === null ? null : currentInviteOrigin() + path;
}

export function deepLink(code: string): string | null {
	const canonical = normalizeAccessCode(code);
	return canonical ? `tavix://join/${canonical}` : null;
}

function nonBlank(value: unknown): string | null {
	return typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
}

export function inviteLinkForRoom(room: RoomRecord, label?: string | null): string | null {
	const chosen = nonBlank(label) ?? nonBlank(room.displayName) ?? room.name;
	const code = typeof room.accessCode === 'string' && room.accessCode !== '' ? room.accessCode : accessCodeForCredential(room.name);
	return code ? inviteLink(chosen, code) : null;
}

// ---- display ----------------------------------------------------------------------

export function displayAccessCode(value: string | null | undefined): string | null {
	if (typeof value !== 'string' || value === '') return null;
	return normalizeAccessCode(value) ?? accessCodeForCredential(value);
}

export function pickAccessCode(
	first: { accessCode?: string | null } | null | undefined,
	second: { accessCode?: string | null } | null | undefined,
	fallback?: string | null
): string | null {
	return displayAccessCode(first?.accessCode) ?? displayAccessCode(second?.accessCode) ?? displayAccessCode(fallback);
}

export function findRoomByNameOrSlug<R extends RoomRecord>(rooms: readonly R[], key: string): R | null {
	if (!key) return null;
	return rooms.find((r) => r.name === key || r.slug === key) ?? null;
}

export function roomIdCopyLabel(value: string | null | undefined): string {
	const code = displayAccessCode(value);
	return code ? `Room ID ${code}, click to copy invite` : 'Copy invite link';
}

export function roomIdCopyTitle(value: string | null | undefined): string {
	const code = displayAccessCode(value);
	return code ? `Room ID: ${code} (click to copy invite)` : 'Copy invite link';
}

export function inviteCopiedMessage(link: string): string {
	return `Invite link copied to clipboard:\n${link}`;
}

// ---- server origins -----------------------------------------------------------------

export const ORIGIN_GENERIC_ERROR = 'Enter an https:// address, or http:// for localhost, 127.0.0.1, and [::1]. Origin only — no path.';
export const ORIGIN_HTTP_ERROR = 'http:// is only allowed for localhost, 127.0.0.1, and [::1].';

export type OriginResult = { ok: true; origin: string } | { ok: false; error: string };

export function isLoopbackHost(host: string): boolean {
	let h = host;
	if (h.startsWith('[')) h = h.slice(1);
	if (h.endsWith(']')) h = h.slice(0, -1);
	h = h.toLowerCase();
	return h === 'localhost' || h === '127.0.0.1' || h === '::1';
}

export function validateServerOrigin(text: string): OriginResult {
	const fail: OriginResult = { ok: false, error: ORIGIN_GENERIC_ERROR };
	const value = typeof text === 'string' ? text.trim() : '';
	if (value === '' || value.length > 2048) return fail;
	const url = parseUrl(value);
	if (!url) return fail;
	if (url.protocol !== 'http:' && url.protocol !== 'https:') return fail;
	if (url.hostname === '' || url.username !== '' || url.password !== '') return fail;
	const path = url.pathname.replace(/\/+$/, '');
	if (path !== '' && path !== '/api' && path !== '/api/token') return fail;
	if (url.protocol === 'http:' && !isLoopbackHost(url.hostname)) return { ok: false, error: ORIGIN_HTTP_ERROR };
	return { ok: true, origin: `${url.protocol}//${url.host}` };
}

export function validOriginOrNull(value: string | null | undefined): string | null {
	if (value === null || value === undefined) return null;
	const result = validateServerOrigin(value);
	return result.ok ? result.origin : null;
}

export function validateOptionalOrigin(text: string): { ok: true; origin: string | null } | { ok: false; error: string } {
	if (typeof text !== 'string' || text.trim() === '') return { ok: true, origin: null };
	return validateServerOrigin(text);
}

export function backendStatusLabel(effectiveBackendUrl: string | null | undefined, backendSource: string | null | undefined): string {
	if (typeof effectiveBackendUrl === 'string' && effectiveBackendUrl !== '') {
		if (backendSource === 'env') return `Joining via ${effectiveBackendUrl} (from TAVIX_BACKEND_URL).`;
		if (backendSource === 'settings') return `Joining via ${effectiveBackendUrl}.`;
		return `Joining via ${effectiveBackendUrl} (this build’s default).`;
	}
	if (backendSource === 'none') return 'This build has no token server. Save one below, or set TAVIX_BACKEND_URL when you launch.';
	return 'Not joining a token server this launch.';
}

export function customServerLabel(effectiveBackendUrl: string | null | undefined, backendSource: string | null | undefined): string | null {
	if (backendSource !== 'settings' || typeof effectiveBackendUrl !== 'string' || effectiveBackendUrl === '') return null;
	const url = parseUrl(effectiveBackendUrl);
	return url && url.host !== '' ? `Custom server: ${url.host}` : null;
}

export const serverSettingsTexts = {
	backendTitle: 'Token server',
	backendHelp: 'Address Tavix uses to join meetings. Leave blank to use this build’s default. Applies the next time you join.',
	inviteTitle: 'Invite links',
	inviteHelp: 'Origin copied invite links start with. Set this if you host your own meeting page.',
	save: 'Save',
	reset: 'Use default',
	envOverride: 'This launch is using TAVIX_BACKEND_URL from the environment, which overrides the saved server until Tavix is opened without it.'
} as const;

// ---- outside-press dismissal -------------------------------------------------------

export interface DismissOptions {
	isOpen: () => boolean;
	getInsideNodes: () => readonly (Node | null | undefined)[];
	getPopupNodes?: () => readonly (Node | null | undefined)[];
	getOpener?: () => HTMLElement | null | undefined;
	onDismiss: () => void;
	document?: Document;
}

export function dismissOnOutsidePress(options: DismissOptions): () => void {
	const doc = options.document ?? (typeof document === 'undefined' ? undefined : document);
	if (!doc || typeof doc.addEventListener !== 'function') return () => undefined;
	const popupNodes = options.getPopupNodes ?? options.getInsideNodes;

	const inside = (event: Event, nodes: readonly (Node | null | undefined)[]): boolean => {
		const path = typeof event.composedPath === 'function' ? event.composedPath() : [];
		const target = event.target as Node | null;
		return nodes.some((n) => !!n && (path.includes(n) || (target !== null && n.contains(target))));
	};

	const listener = (event: Event) => {
		if (!options.isOpen()) return;
		if (inside(event, options.getInsideNodes())) return;
		options.onDismiss();
		const restore = () => {
			const opener = options.getOpener?.();
			if (!opener || !opener.isConnected) return;
			const active = doc.activeElement as HTMLElement | null;
			if (active === opener) return;
			const lost = !active || active === doc.body || !active.isConnected || popupNodes().some((n) => !!n && n.contains(active));
			if (lost) opener.focus();
		};
		const view = doc.defaultView;
		if (view && typeof view.requestAnimationFrame === 'function') view.requestAnimationFrame(restore);
		else setTimeout(restore, 0);
	};
	doc.addEventListener('pointerdown', listener, true);
	return () => doc.removeEventListener('pointerdown', listener, true);
}
