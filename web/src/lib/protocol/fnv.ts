// FNV-1a hashes. The 128-bit form names rooms and must equal the native core's
// byte for byte; the 32-bit form keys camera windows and grant tokens.

const OFFSET_128 = 0x6c62272e07bb014262b821756295c58dn;
const PRIME_128 = (1n << 88n) + 0x13bn;
const MASK_128 = (1n << 128n) - 1n;

/** FNV-1a 128 of the bytes, as 32 lower-case hexadecimal digits. */
export function fnv1a128Hex(bytes: Uint8Array): string {
	let h = OFFSET_128;
	for (const b of bytes) {
		h ^= BigInt(b);
		h = (h * PRIME_128) & MASK_128;
	}
	return h.toString(16).padStart(32, '0');
}

/** FNV-1a 32 of the bytes, as an unsigned number. */
export function fnv1a32(bytes: Uint8Array): number {
	let h = 0x811c9dc5;
	for (const b of bytes) {
		h ^= b;
		h = Math.imul(h, 0x01000193) >>> 0;
	}
	return h >>> 0;
}

/** FNV-1a 32 over the low 8 bits of each UTF-16 unit (the rule for ASCII names). */
export function fnv1a32Latin(text: string): number {
	const bytes = new Uint8Array(text.length);
	for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
	return fnv1a32(bytes);
}

export function utf8(text: string): Uint8Array {
	return new TextEncoder().encode(text);
}
