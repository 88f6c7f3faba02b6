// The backend stand-in: the four endpoints the client uses, plus, when asked
// for, a control API through which a test scripts replies (statuses, delays,
// dropped connections, trailing bytes, raw bodies) and reads back every
// request it received.
import { randomBytes } from "node:crypto";
import http from "node:http";
import type { AddressInfo } from "node:net";
import { canonicalCredential, credentialForCode, directoryId, mediaRoomName } from "./ids.ts";
import { galleryGrant, mintToken, participantGrant, type MediaServer } from "./tokens.ts";

export const MAX_STATUS_ROOMS = 64;
export const MAX_PARTICIPANT_NAMES = 32;
const MAX_BODY_BYTES = 64 * 1024;

export interface RecordedRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
}

/** One scripted reply. Without `status` and `body` the normal handler answers. */
export interface ScriptedResponse {
  status?: number;
  body?: string; // sent as given: lets a test send duplicate keys or broken JSON
  contentType?: string;
  delayMs?: number; // wait before answering (past 5 s makes a client time out)
  drop?: boolean; // close the connection without any reply
  trailing?: string; // appended to the body
  times?: number; // how many requests this applies to (default 1)
}

export interface BackendOptions {
  host?: string;
  port?: number;
  media: MediaServer;
  control?: boolean; // enables /__control/*
  log?: (line: string) => void;
}

export interface Backend {
  url: string;
  port: number;
  requests: RecordedRequest[];
  script(path: string, ...responses: ScriptedResponse[]): void;
  setOccupancy(room: string, participants: string[]): void;
  removeIdentity(room: string, identity: string): void;
  close(): Promise<void>;
}

interface RoomEntry {
  displayName: string;
  open: boolean;
  metadata: string; // the JSON text the media room carries
  removed: Set<string>;
}

interface Reply {
  status: number;
  body: string;
  contentType?: string;
}

class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

const json = (status: number, value: unknown): Reply => ({ status, body: JSON.stringify(value) });

function asObject(body: string): Record<string, unknown> {
  let v: unknown;
  try {
    v = JSON.parse(body);
  } catch {
    throw new HttpError(400, "body is not JSON");
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) throw new HttpError(400, "body must be a JSON object");
  return v as Record<string, unknown>;
}

function optionalString(o: Record<string, unknown>, key: string): string | undefined {
  const v = o[key];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== "string") throw new HttpError(400, `${key} must be a string`);
  return v;
}

function requiredString(o: Record<string, unknown>, key: string): string {
  const v = optionalString(o, key);
  if (v === undefined) throw new HttpError(400, `${key} is required`);
  return v;
}

function optionalBool(o: Record<string, unknown>, key: string, fallback: boolean): boolean {
  const v = o[key];
  if (v === undefined || v === null) return fallback;
  if (typeof v !== "boolean") throw new HttpError(400, `${key} must be a boolean`);
  return v;
}

function credentialOf(o: Record<string, unknown>): string {
  const credential = canonicalCredential(requiredString(o, "room"));
  if (credential === null) throw new HttpError(400, "room must be a room credential");
  return credential;
}

function identityOf(o: Record<string, unknown>, key: string): string {
  const identity = requiredString(o, key).trim();
  if (identity.length === 0 || identity.length > 256) throw new HttpError(400, `${key} must be 1 to 256 characters`);
  return identity;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function startBackend(opts: BackendOptions): Promise<Backend> {
  const log = opts.log ?? (() => {});
  const rooms = new Map<string, RoomEntry>(); // by media room name
  const occupancy = new Map<string, string[]>(); // scripted, by media room name
  const scripts = new Map<string, ScriptedResponse[]>();
  const requests: RecordedRequest[] = [];
  let twirpUnsupported = false;

  const mediaHttpBase = opts.media.url.replace(/^ws(s?):\/\//, "http$1://").replace(/\/+$/, "");

  const toMediaRoom = (room: string): string => {
    const credential = canonicalCredential(room);
    return credential !== null ? mediaRoomName(credential) : room.trim();
  };

  // Who is in a media room: asked of the media server when it offers
  // LiveKit's room service, else what a test scripted (default nobody).
  async function participantsOf(mediaRoom: string): Promise<string[]> {
    const scripted = occupancy.get(mediaRoom);
    if (scripted !== undefined) return scripted;
    if (twirpUnsupported) return [];
    try {
      const token = await mintToken(opts.media, { identity: "tavix-backend", video: { room: mediaRoom, roomAdmin: true }, ttlSeconds: 60 });
      const res = await fetch(`${mediaHttpBase}/twirp/livekit.RoomService/ListParticipants`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: JSON.stringify({ room: mediaRoom }),
        signal: AbortSignal.timeout(1000),
      });
      if (res.status === 404) {
        twirpUnsupported = true;
        return [];
      }
      if (!res.ok) return [];
      const body = (await res.json()) as { participants?: { identity?: string; name?: string; permission?: { hidden?: boolean } }[] };
      return (body.participants ?? []).filter((p) => !p.permission?.hidden).map((p) => p.name || p.identity || "");
    } catch {
      return [];
    }
  }

  async function token(body: string): Promise<Reply> {
    const o = asObject(body);
    const credential = credentialOf(o);
    const identity = identityOf(o, "identity");
    const displayName = optionalString(o, "displayName");
    const accessCode = optionalString(o, "accessCode");
    if (accessCode !== undefined && credentialForCode(accessCode) !== credential) throw new HttpError(403, "access code does not belong to this room");
    const room = mediaRoomName(credential);
    if (rooms.get(room)?.removed.has(identity)) throw new HttpError(403, "identity was removed from this room");
    const name = displayName?.trim() || identity;
    const grant = participantGrant(room, {
      canPublish: optionalBool(o, "canPublish", true),
      canSubscribe: optionalBool(o, "canSubscribe", true),
      canPublishData: optionalBool(o, "canPublishData", true),
    });
    const jwt = await mintToken(opts.media, { identity, name, video: grant });
    log(`token for ${JSON.stringify(identity)} in ${room}`);
    return json(200, { url: opts.media.url, room, token: jwt, displayName: name });
  }

  async function galleryToken(body: string): Promise<Reply> {
    const o = asObject(body);
    const credential = credentialOf(o);
    const base = identityOf(o, "baseIdentity");
    const identity = `${base}-gallery`;
    const room = mediaRoomName(credential);
    if (rooms.get(room)?.removed.has(base)) throw new HttpError(403, "identity was removed from this room");
    const jwt = await mintToken(opts.media, { identity, name: identity, video: galleryGrant(room) });
    return json(200, { url: opts.media.url, room, token: jwt, displayName: identity });
  }

  // The media room carries the registration's metadata: written to a live room,
  // or the room is made with it. Best effort: the registration stands either way.
  async function writeRoomMetadata(mediaRoom: string, metadata: string): Promise<void> {
    if (twirpUnsupported) return;
    try {
      const token = await mintToken(opts.media, { identity: "tavix-backend", video: { room: mediaRoom, roomAdmin: true, roomCreate: true }, ttlSeconds: 60 });
      const call = (method: string, body: unknown) =>
        fetch(`${mediaHttpBase}/twirp/livekit.RoomService/${method}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
          body: JSON.stringify(body),
          signal: AbortSignal.timeout(1000),
        });
      const res = await call("UpdateRoomMetadata", { room: mediaRoom, metadata });
      if (res.status === 404 && ((await res.json().catch(() => ({}))) as { code?: string }).code === "not_found") await call("CreateRoom", { name: mediaRoom, metadata });
    } catch {
      // no media server reachable: nothing to write to
    }
  }

  async function registerRoom(body: string): Promise<Reply> {
    const o = asObject(body);
    const name = requiredString(o, "name").trim();
    if (name.length === 0 || name.length > 200) throw new HttpError(400, "name must be 1 to 200 characters");
    const credential = credentialOf(o);
    const open = o.open;
    if (typeof open !== "boolean") throw new HttpError(400, "open must be a boolean");
    const room = mediaRoomName(credential);
    const metadata = JSON.stringify({ displayName: name, open });
    const removed = rooms.get(room)?.removed ?? new Set<string>();
    rooms.set(room, { displayName: name, open, metadata, removed });
    await writeRoomMetadata(room, metadata);
    return json(200, { room, metadata });
  }

  async function roomStatus(body: string): Promise<Reply> {
    const o = asObject(body);
    const list = o.rooms;
    if (!Array.isArray(list)) throw new HttpError(400, "rooms must be an array");
    if (list.length > MAX_STATUS_ROOMS) throw new HttpError(400, `at most ${MAX_STATUS_ROOMS} rooms per request`);
    const out: Record<string, unknown>[] = [];
    for (const item of list) {
      if (typeof item !== "object" || item === null) continue;
      const ref = item as Record<string, unknown>;
      const credential = typeof ref.room === "string" ? canonicalCredential(ref.room) : null;
      if (credential === null) continue;
      const room = mediaRoomName(credential);
      const entry = rooms.get(room);
      const names = await participantsOf(room);
      const view: Record<string, unknown> = {
        id: directoryId(room),
        name: entry?.displayName ?? "",
        occupancy: names.length,
        open: entry?.open ?? false,
      };
      // Who is inside is shown for open rooms, or to a caller that holds the code.
      const proves = typeof ref.accessCode === "string" && credentialForCode(ref.accessCode) === credential;
      if (names.length > 0 && (entry?.open || proves)) view.participants = names.slice(0, MAX_PARTICIPANT_NAMES).map((name) => ({ name }));
      out.push(view);
    }
    return json(200, { rooms: out });
  }

  // A short-lived credential for the assistant's model service, for a caller
  // holding a room credential (its bearer) and naming the room and itself.
  // Other replies (bad bodies, 429, 503, slow ones) are scripted.
  function aiToken(body: string, authorization: string): Reply {
    if (!/^Bearer \S+$/.test(authorization)) throw new HttpError(401, "a bearer credential is wanted");
    const o = asObject(body);
    const room = requiredString(o, "room");
    const identity = requiredString(o, "identity");
    log(`ai token for ${JSON.stringify(identity)} in ${JSON.stringify(room)}`);
    return json(200, { token: `ai-${randomBytes(12).toString("hex")}` });
  }

  async function api(method: string, path: string, body: string, contentType: string, authorization = ""): Promise<Reply> {
    if (path === "/api/rooms" && method === "GET") return json(410, { error: "the room directory is not listed" });
    const routes: Record<string, (b: string) => Reply | Promise<Reply>> = {
      "/api/token": token,
      "/api/gallery-token": galleryToken,
      "/api/rooms": registerRoom,
      "/api/rooms/status": roomStatus,
      "/api/ai-token": (b) => aiToken(b, authorization),
    };
    const route = routes[path];
    if (route === undefined) return json(404, { error: "not found" });
    if (method !== "POST") return json(405, { error: "POST wanted" });
    if (!contentType.toLowerCase().startsWith("application/json")) return json(415, { error: "application/json wanted" });
    return route(body);
  }

  async function control(method: string, path: string, body: string): Promise<Reply> {
    const action = path.slice("/__control/".length);
    // Reads answer GET and POST alike, so any HTTP client can drive them.
    if (action === "requests") return json(200, requests);
    if (action === "rooms")
      return json(200, Object.fromEntries([...rooms].map(([k, v]) => [k, { displayName: v.displayName, open: v.open, metadata: v.metadata, removed: [...v.removed] }])));
    if (method !== "POST") return json(405, { error: "POST wanted" });
    const o = body.length > 0 ? asObject(body) : {};
    switch (action) {
      case "reset":
        requests.length = 0;
        scripts.clear();
        if (o.all === true) {
          rooms.clear();
          occupancy.clear();
        }
        return json(200, { ok: true });
      case "script": {
        const target = requiredString(o, "path");
        if (!Array.isArray(o.responses)) throw new HttpError(400, "responses must be an array");
        backend.script(target, ...(o.responses as ScriptedResponse[]));
        return json(200, { ok: true });
      }
      case "occupancy": {
        const names = o.participants;
        if (!Array.isArray(names) || !names.every((n) => typeof n === "string")) throw new HttpError(400, "participants must be strings");
        backend.setOccupancy(requiredString(o, "room"), names as string[]);
        return json(200, { ok: true });
      }
      case "remove":
        backend.removeIdentity(requiredString(o, "room"), requiredString(o, "identity"));
        return json(200, { ok: true });
      default:
        return json(404, { error: "unknown control action" });
    }
  }

  function nextScript(path: string): ScriptedResponse | undefined {
    const queue = scripts.get(path);
    if (queue === undefined || queue.length === 0) return undefined;
    const head = queue[0];
    const left = (head.times ?? 1) - 1;
    if (left <= 0) queue.shift();
    else queue[0] = { ...head, times: left };
    return head;
  }

  async function readBody(req: http.IncomingMessage): Promise<string> {
    const chunks: Buffer[] = [];
    let size = 0;
    for await (const c of req) {
      size += (c as Buffer).length;
      if (size > MAX_BODY_BYTES) throw new HttpError(413, "body too large");
      chunks.push(c as Buffer);
    }
    return Buffer.concat(chunks).toString("utf8");
  }

  async function handle(req: http.IncomingMessage, res: http.ServerResponse): Promise<void> {
    const method = req.method ?? "GET";
    const path = new URL(req.url ?? "/", "http://localhost").pathname;
    const send = (r: Reply) => {
      res.writeHead(r.status, { "Content-Type": r.contentType ?? "application/json" });
      res.end(r.body);
    };
    let body = "";
    try {
      body = await readBody(req);
    } catch (e) {
      return send(json(e instanceof HttpError ? e.status : 400, { error: (e as Error).message }));
    }
    if (path.startsWith("/__control/")) {
      if (!opts.control) return send(json(404, { error: "not found" }));
      try {
        return send(await control(method, path, body));
      } catch (e) {
        return send(json(e instanceof HttpError ? e.status : 500, { error: (e as Error).message }));
      }
    }
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries(req.headers)) if (v !== undefined) headers[k] = Array.isArray(v) ? v.join(", ") : v;
    requests.push({ method, path: req.url ?? "/", headers, body });

    const scripted = nextScript(path);
    if (scripted?.delayMs) await sleep(scripted.delayMs);
    if (scripted?.drop) {
      req.socket.destroy();
      return;
    }
    let reply: Reply;
    if (scripted && (scripted.status !== undefined || scripted.body !== undefined)) {
      reply = { status: scripted.status ?? 200, body: scripted.body ?? "", contentType: scripted.contentType };
    } else {
      try {
        reply = await api(method, path, body, headers["content-type"] ?? "", headers["authorization"] ?? "");
      } catch (e) {
        reply = json(e instanceof HttpError ? e.status : 500, { error: (e as Error).message });
      }
    }
    if (scripted?.trailing) reply = { ...reply, body: reply.body + scripted.trailing };
    if (res.destroyed) return;
    send(reply);
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
      log(`request failed: ${(e as Error).message}`);
      if (!res.headersSent) res.writeHead(500);
      res.end();
    });
  });
  server.keepAliveTimeout = 30_000;
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(opts.port ?? 0, opts.host ?? "127.0.0.1", () => resolve());
  });
  const address = server.address() as AddressInfo;
  const host = address.family === "IPv6" ? `[${address.address}]` : address.address;

  const backend: Backend = {
    url: `http://${host}:${address.port}`,
    port: address.port,
    requests,
    script(path, ...responses) {
      const queue = scripts.get(path) ?? [];
      queue.push(...responses);
      scripts.set(path, queue);
    },
    setOccupancy(room, participants) {
      occupancy.set(toMediaRoom(room), [...participants]);
    },
    removeIdentity(room, identity) {
      const key = toMediaRoom(room);
      const entry = rooms.get(key) ?? { displayName: "", open: false, metadata: "", removed: new Set<string>() };
      entry.removed.add(identity);
      rooms.set(key, entry);
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
  return backend;
}
