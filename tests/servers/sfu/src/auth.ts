// Access tokens: HS256 JWTs whose `iss` names the API key and whose `video`
// claim carries the grants, checked the way a LiveKit server checks them.
import { jwtVerify, decodeJwt, SignJWT } from "jose";

export interface VideoGrant {
  room?: string;
  roomJoin?: boolean;
  roomAdmin?: boolean;
  roomCreate?: boolean;
  roomList?: boolean;
  canPublish?: boolean;
  canSubscribe?: boolean;
  canPublishData?: boolean;
  canPublishSources?: string[];
  canUpdateOwnMetadata?: boolean;
  hidden?: boolean;
}

export interface Claims {
  identity: string;
  name: string;
  metadata: string;
  attributes: Record<string, string>;
  video: VideoGrant;
  apiKey: string;
  expiresAt?: number;
}

export class AuthError extends Error {
  constructor(
    readonly status: 401 | 403,
    message: string,
  ) {
    super(message);
  }
}

export type KeyTable = ReadonlyMap<string, string>;

/** Parses `KEY:SECRET`; the secret may itself contain colons. */
export function parseKey(spec: string): [string, string] {
  const at = spec.indexOf(":");
  if (at <= 0 || at === spec.length - 1) throw new Error(`--keys wants KEY:SECRET, got "${spec.slice(0, at > 0 ? at : 0)}…"`);
  return [spec.slice(0, at), spec.slice(at + 1)];
}

/** Verifies signature, expiry and the join grant. Throws AuthError. */
export async function verifyToken(token: string | null, keys: KeyTable): Promise<Claims> {
  if (!token) throw new AuthError(401, "no access token");
  let iss: unknown;
  try {
    iss = decodeJwt(token).iss;
  } catch {
    throw new AuthError(401, "malformed access token");
  }
  if (typeof iss !== "string") throw new AuthError(401, "access token names no API key");
  const secret = keys.get(iss);
  if (secret === undefined) throw new AuthError(401, "unknown API key");
  let payload;
  try {
    ({ payload } = await jwtVerify(token, new TextEncoder().encode(secret), { algorithms: ["HS256"] }));
  } catch (e) {
    throw new AuthError(401, `invalid access token: ${(e as Error).message}`);
  }
  const video = (typeof payload.video === "object" && payload.video !== null ? payload.video : {}) as VideoGrant;
  const identity = typeof payload.sub === "string" ? payload.sub : "";
  const attributes: Record<string, string> = {};
  if (typeof payload.attributes === "object" && payload.attributes !== null) {
    for (const [k, v] of Object.entries(payload.attributes)) if (typeof v === "string") attributes[k] = v;
  }
  return {
    identity,
    name: typeof payload.name === "string" ? payload.name : "",
    metadata: typeof payload.metadata === "string" ? payload.metadata : "",
    attributes,
    video,
    apiKey: iss,
    expiresAt: payload.exp,
  };
}

/** The grants a join needs; throws 403 when one is missing. */
export function checkJoinGrant(claims: Claims): void {
  if (!claims.video.roomJoin) throw new AuthError(403, "permissions denied: roomJoin missing");
  if (!claims.video.room) throw new AuthError(403, "permissions denied: no room named");
  if (!claims.identity) throw new AuthError(403, "permissions denied: no identity");
}

/** canPublish etc. default to true when absent, as on a LiveKit server. */
export function grantOr(value: boolean | undefined, fallback = true): boolean {
  return value === undefined ? fallback : value;
}

export interface TokenOptions {
  identity: string;
  name?: string;
  metadata?: string;
  attributes?: Record<string, string>;
  video: VideoGrant;
  ttlSeconds?: number;
}

/** Mints a token; used by tests and by RefreshToken. */
export async function mintToken(apiKey: string, secret: string, opts: TokenOptions): Promise<string> {
  const jwt = new SignJWT({
    video: opts.video,
    name: opts.name,
    metadata: opts.metadata,
    attributes: opts.attributes,
  })
    .setProtectedHeader({ alg: "HS256", typ: "JWT" })
    .setIssuer(apiKey)
    .setSubject(opts.identity)
    .setNotBefore(Math.floor(Date.now() / 1000) - 5)
    .setExpirationTime(Math.floor(Date.now() / 1000) + (opts.ttlSeconds ?? 600));
  return jwt.sign(new TextEncoder().encode(secret));
}
