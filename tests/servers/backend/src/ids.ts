// Room identifiers as the client derives them: an access code names a room,
// FNV-1a-128 of the code gives its credential ("room-<32 hex>"), the media
// server knows it as "tavix-room-<credential>", and the directory reports its
// occupancy under "room_" + FNV-1a-128 of that media room name.

const OFFSET = 0x6c62272e07bb014262b821756295c58dn;
const PRIME = (1n << 88n) + 0x13bn;
const MASK = (1n << 128n) - 1n;

export function fnv1a128Hex(text: string): string {
  let h = OFFSET;
  for (const b of new TextEncoder().encode(text)) {
    h ^= BigInt(b);
    h = (h * PRIME) & MASK;
  }
  return h.toString(16).padStart(32, "0");
}

/** Ten ASCII letters, hyphens anywhere, any case -> "xxx-xxxx-xxx". */
export function normalizeAccessCode(text: string): string | null {
  const letters = text.trim().toLowerCase().replace(/-/g, "");
  if (!/^[a-z]{10}$/.test(letters)) return null;
  return `${letters.slice(0, 3)}-${letters.slice(3, 7)}-${letters.slice(7)}`;
}

export function credentialForCode(code: string): string | null {
  const normalized = normalizeAccessCode(code);
  return normalized === null ? null : `room-${fnv1a128Hex(normalized)}`;
}

/** "room-" + 32 hex digits, trimmed and lower-cased, or null. */
export function canonicalCredential(text: string): string | null {
  const t = text.trim().toLowerCase();
  return /^room-[0-9a-f]{32}$/.test(t) ? t : null;
}

export const mediaRoomName = (credential: string): string => `tavix-room-${credential}`;
export const directoryId = (mediaRoom: string): string => `room_${fnv1a128Hex(mediaRoom)}`;
