// The participant palette: six named identity colours, the identity hash that
// every client computes alike, and the shades that tell apart participants of
// one room who share a base colour.

export const PALETTE = [
	{ name: 'plum', color: '#f06cc9', ink: '#2b071b' },
	{ name: 'blue', color: '#6e8bff', ink: '#081129' },
	{ name: 'green', color: '#7ff0a3', ink: '#062013' },
	{ name: 'amber', color: '#e8b84b', ink: '#271b04' },
	{ name: 'lilac', color: '#d6b8f0', ink: '#1f102b' },
	{ name: 'slate', color: '#8fa6b8', ink: '#071018' }
] as const;

export type PaletteName = (typeof PALETTE)[number]['name'];
export const PALETTE_NAMES: readonly PaletteName[] = PALETTE.map((p) => p.name);

export function isValidPaletteIndex(value: unknown): value is number {
	return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value < PALETTE.length;
}

export function identityHashIndex(identity: string): number {
	let h = 0;
	for (let i = 0; i < identity.length; i++) h = (Math.imul(h, 31) + identity.charCodeAt(i)) >>> 0;
	return h % PALETTE.length;
}

export function paletteIndexFor(identity: string, explicit?: unknown): number {
	return isValidPaletteIndex(explicit) ? explicit : identityHashIndex(identity);
}

export function paletteNameFor(identity: string, explicit?: unknown): PaletteName {
	return PALETTE[paletteIndexFor(identity, explicit)].name;
}

export function paletteNameForIndex(index: unknown): PaletteName | null {
	return isValidPaletteIndex(index) ? PALETTE[index].name : null;
}

export function paletteIndexOfName(name: string): number {
	return PALETTE_NAMES.indexOf(name as PaletteName);
}

export function isPaletteName(text: unknown): text is PaletteName {
	return typeof text === 'string' && PALETTE_NAMES.includes(text as PaletteName);
}

export function paletteColor(name: PaletteName): string {
	return PALETTE[paletteIndexOfName(name)].color;
}

export function paletteInk(name: PaletteName): string {
	return PALETTE[paletteIndexOfName(name)].ink;
}

export function paletteNameForColor(text: string | null | undefined): PaletteName | null {
	if (typeof text !== 'string') return null;
	const value = text.trim().toLowerCase();
	return PALETTE.find((p) => p.color === value)?.name ?? null;
}

export function identityHeaderStyle(value: string | null | undefined): string {
	const trimmed = typeof value === 'string' ? value.trim() : '';
	const name = isPaletteName(trimmed) ? trimmed : paletteNameForColor(trimmed);
	const background = name ? paletteColor(name) : trimmed !== '' ? trimmed : paletteColor('plum');
	const ink = name ? paletteInk(name) : paletteInk('plum');
	return `--identity-header-bg: ${background}; --identity-header-ink: ${ink};`;
}

// ---- shades ---------------------------------------------------------------------

const OFFSETS: readonly [number, number, number][] = [
	[0, 0, 0],
	[-4, 8, -14],
	[4, -4, 12],
	[7, 10, -24],
	[-7, -8, 22]
];

function hexToRgb(hex: string): [number, number, number] {
	const n = parseInt(hex.slice(1), 16);
	return [((n >> 16) & 0xff) / 255, ((n >> 8) & 0xff) / 255, (n & 0xff) / 255];
}

function rgbToHsl([r, g, b]: [number, number, number]): [number, number, number] {
	const max = Math.max(r, g, b);
	const min = Math.min(r, g, b);
	const l = (max + min) / 2;
	let h = 0;
	let s = 0;
	if (max !== min) {
		const d = max - min;
		s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
		if (max === r) h = (g - b) / d + (g < b ? 6 : 0);
		else if (max === g) h = (b - r) / d + 2;
		else h = (r - g) / d + 4;
		h *= 60;
	}
	return [h, s * 100, l * 100];
}

function hueToChannel(p: number, q: number, t: number): number {
	let u = t;
	if (u < 0) u += 1;
	if (u > 1) u -= 1;
	if (u < 1 / 6) return p + (q - p) * 6 * u;
	if (u < 1 / 2) return q;
	if (u < 2 / 3) return p + (q - p) * (2 / 3 - u) * 6;
	return p;
}

function hslToRgb(h: number, s: number, l: number): [number, number, number] {
	const sat = s / 100;
	const light = l / 100;
	if (sat === 0) return [light, light, light];
	const q = light < 0.5 ? light * (1 + sat) : light + sat - light * sat;
	const p = 2 * light - q;
	const hue = h / 360;
	return [hueToChannel(p, q, hue + 1 / 3), hueToChannel(p, q, hue), hueToChannel(p, q, hue - 1 / 3)];
}

function channelHex(c: number): string {
	const v = Math.floor(Math.min(1, Math.max(0, c)) * 255 + 0.5);
	return v.toString(16).padStart(2, '0');
}

export function shade(name: PaletteName, offset: number): string {
	const base = paletteColor(name);
	if (offset === 0) return base;
	const [dh, ds, dl] = OFFSETS[offset];
	const [h, s, l] = rgbToHsl(hexToRgb(base));
	const hue = (((h + dh) % 360) + 360) % 360;
	const sat = Math.min(96, Math.max(42, s + ds));
	const light = Math.min(90, Math.max(38, l + dl));
	const [r, g, b] = hslToRgb(hue, sat, light);
	return `#${channelHex(r)}${channelHex(g)}${channelHex(b)}`;
}

function shadeFor(name: PaletteName, n: number, used: ReadonlySet<PaletteName>): string {
	if (n < 5) return shade(name, n);
	const spare = PALETTE_NAMES.filter((p) => !used.has(p));
	if (spare.length === 0) return shade(name, 4);
	const k = n - 5;
	return shade(spare[k % spare.length], Math.min(Math.floor(k / spare.length), 4));
}

export interface ColorEntry {
	identity?: string | null;
	paletteIndex?: unknown;
	baseColor?: PaletteName | null;
}

function compareUnits(a: string, b: string): number {
	return a < b ? -1 : a > b ? 1 : 0;
}

export function resolveDistinctColors(participants: readonly ColorEntry[]): Map<string, string> {
	const base = new Map<string, PaletteName>();
	for (const p of participants) {
		if (!p.identity || base.has(p.identity)) continue;
		base.set(p.identity, p.baseColor && isPaletteName(p.baseColor) ? p.baseColor : paletteNameFor(p.identity, p.paletteIndex));
	}
	const groups = new Map<PaletteName, string[]>();
	for (const [identity, name] of base) {
		const group = groups.get(name) ?? [];
		group.push(identity);
		groups.set(name, group);
	}
	const used = new Set(groups.keys());
	const result = new Map<string, string>();
	for (const name of PALETTE_NAMES) {
		const group = groups.get(name);
		if (!group) continue;
		group.sort(compareUnits);
		group.forEach((identity, n) => result.set(identity, shadeFor(name, n, used)));
	}
	return result;
}

export interface RosterEntry {
	identity: string;
	name: string;
	paletteIndex?: unknown;
	isLocal?: boolean;
	micMuted?: boolean;
	speaking?: boolean;
}

export interface AvatarEntry {
	name: string;
	identity: PaletteName;
	resolvedColor: string;
	muted: boolean;
	speaking: boolean;
	isYou: boolean;
}

export function presenceAvatarEntries(participants: readonly RosterEntry[], options: { markLocalName?: boolean; localMicMuted?: boolean } = {}): AvatarEntry[] {
	const colors = resolveDistinctColors(participants);
	return participants.map((p) => {
		const name = paletteNameFor(p.identity, p.paletteIndex);
		const muted = p.isLocal && options.localMicMuted !== undefined ? options.localMicMuted : !!p.micMuted;
		return {
			name: p.isLocal && options.markLocalName ? `${p.name} (you)` : p.name,
			identity: name,
			resolvedColor: colors.get(p.identity) ?? paletteColor(name),
			muted,
			speaking: !!p.speaking && !muted,
			isYou: !!p.isLocal
		};
	});
}
