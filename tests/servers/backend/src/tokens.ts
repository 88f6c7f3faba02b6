// LiveKit access tokens: HS256 JWTs whose `iss` is the API key, `sub` the
// participant identity and `video` the grants a LiveKit server checks.
import { SignJWT } from "jose";

export interface VideoGrant {
  room?: string;
  roomJoin?: boolean;
  roomAdmin?: boolean;
  roomCreate?: boolean;
  canPublish?: boolean;
  canSubscribe?: boolean;
  canPublishData?: boolean;
  canUpdateOwnMetadata?: boolean;
  hidden?: boolean;
}

export interface MediaServer {
  url: string; // what clients connect to (ws:// or wss://)
  apiKey: string;
  apiSecret: string; // never logged
}

export interface TokenSpec {
  identity: string;
  name?: string;
  metadata?: string;
  video: VideoGrant;
  ttlSeconds?: number;
}

export async function mintToken(server: MediaServer, spec: TokenSpec): Promise<string> {
  const now = Math.floor(Date.now() / 1000);
  const claims: Record<string, unknown> = { video: spec.video };
  if (spec.name !== undefined) claims.name = spec.name;
  if (spec.metadata !== undefined) claims.metadata = spec.metadata;
  return new SignJWT(claims)
    .setProtectedHeader({ alg: "HS256", typ: "JWT" })
    .setIssuer(server.apiKey)
    .setSubject(spec.identity)
    .setJti(spec.identity)
    .setNotBefore(now)
    .setExpirationTime(now + (spec.ttlSeconds ?? 6 * 3600))
    .sign(new TextEncoder().encode(server.apiSecret));
}

/** The grants of a meeting participant. */
export function participantGrant(room: string, flags: { canPublish: boolean; canSubscribe: boolean; canPublishData: boolean }): VideoGrant {
  return {
    room,
    roomJoin: true,
    canPublish: flags.canPublish,
    canSubscribe: flags.canSubscribe,
    canPublishData: flags.canPublishData,
    canUpdateOwnMetadata: true,
    hidden: false,
  };
}

/** The pages' camera gallery: watches, never publishes, never seen. */
export function galleryGrant(room: string): VideoGrant {
  return { room, roomJoin: true, canPublish: false, canSubscribe: true, canPublishData: false, canUpdateOwnMetadata: false, hidden: true };
}
