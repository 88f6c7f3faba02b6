// A signalling test client: speaks the protobuf WebSocket protocol directly,
// queues every response, and lets a test wait for the next one of a kind.
import { WebSocket } from "ws";
import { SignalRequest, SignalResponse } from "@livekit/protocol";
import { mintToken, type TokenOptions, type VideoGrant } from "../../src/auth.ts";
import { startServer, type RunningServer } from "../../src/server.ts";
import { silentLogger } from "../../src/log.ts";

export const API_KEY = "devkey";
export const API_SECRET = "devsecret-that-is-long-enough-for-hs256";

export async function testServer(): Promise<RunningServer> {
  return startServer({ port: 0, host: "127.0.0.1", keys: new Map([[API_KEY, API_SECRET]]), log: silentLogger, admin: true });
}

export function token(identity: string, room = "room-a", extra: Partial<TokenOptions> = {}): Promise<string> {
  return mintToken(API_KEY, API_SECRET, {
    identity,
    ...extra,
    video: { room, roomJoin: true, ...(extra.video ?? {}) },
  });
}

type Case = NonNullable<SignalResponse["message"]["case"]>;
type ValueOf<C extends Case> = Extract<SignalResponse["message"], { case: C }>["value"];

export class SignalClient {
  readonly received: SignalResponse[] = [];
  /** Every response in arrival order, kept when `next` takes one. */
  readonly history: SignalResponse[] = [];
  private waiters: Array<() => void> = [];
  closed = false;

  private constructor(readonly ws: WebSocket) {
    ws.on("message", (data) => {
      const msg = SignalResponse.fromBinary(new Uint8Array(data as Buffer));
      this.received.push(msg);
      this.history.push(msg);
      this.wake();
    });
    ws.on("close", () => {
      this.closed = true;
      this.wake();
    });
  }

  private wake(): void {
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }

  static async connect(url: string, params: Record<string, string>, path = "/rtc"): Promise<SignalClient> {
    const q = new URLSearchParams(params);
    const ws = new WebSocket(`${url}${path}?${q}`);
    // Listen before the socket opens: the first response follows the upgrade at once.
    const client = new SignalClient(ws);
    await new Promise<void>((resolve, reject) => {
      ws.once("open", () => resolve());
      ws.once("unexpected-response", (_req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
      ws.once("error", reject);
    });
    return client;
  }

  send(message: SignalRequest["message"]): void {
    this.ws.send(new SignalRequest({ message }).toBinary());
  }

  /** Takes the first queued response of `kind` (matching `pred`), waiting up to `ms`. */
  async next<C extends Case>(kind: C, pred: (v: ValueOf<C>) => boolean = () => true, ms = 5000): Promise<ValueOf<C>> {
    const deadline = Date.now() + ms;
    for (;;) {
      const i = this.received.findIndex((r) => r.message.case === kind && pred(r.message.value as ValueOf<C>));
      if (i >= 0) return this.received.splice(i, 1)[0].message.value as ValueOf<C>;
      const left = deadline - Date.now();
      if (left <= 0 || this.closed) throw new Error(`no ${kind} response within ${ms} ms (closed=${this.closed}; got ${this.received.map((r) => r.message.case).join(",")})`);
      await new Promise<void>((r) => {
        const t = setTimeout(r, left);
        this.waiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }

  /** True when no response of `kind` arrives within `ms`. */
  async none(kind: Case, ms = 300): Promise<boolean> {
    try {
      await this.next(kind, () => true, ms);
      return false;
    } catch {
      return true;
    }
  }

  close(): void {
    this.ws.close();
  }
}

export async function join(server: RunningServer, identity: string, opts: { room?: string; autoSubscribe?: boolean; token?: Partial<TokenOptions> } = {}) {
  const t = await token(identity, opts.room, opts.token);
  const client = await SignalClient.connect(server.url, { access_token: t, auto_subscribe: opts.autoSubscribe === false ? "0" : "1", protocol: "16", sdk: "cpp" });
  const joinResponse = await client.next("join");
  return { client, join: joinResponse, token: t };
}

/** Calls a RoomService method over Twirp with JSON (or protobuf with `binary`), as a backend does. */
export async function roomService(
  server: RunningServer,
  method: string,
  body: unknown,
  grants: VideoGrant,
  binary?: Uint8Array,
): Promise<{ status: number; body: any; raw: Uint8Array }> {
  const t = await mintToken(API_KEY, API_SECRET, { identity: "backend", video: grants });
  const res = await fetch(`http://127.0.0.1:${server.port}/twirp/livekit.RoomService/${method}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${t}`, "Content-Type": binary ? "application/protobuf" : "application/json" },
    body: binary ? new Blob([Buffer.from(binary)]) : JSON.stringify(body),
  });
  const raw = new Uint8Array(await res.arrayBuffer());
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(Buffer.from(raw).toString("utf8"));
  } catch {
    // a protobuf body
  }
  return { status: res.status, body: parsed, raw };
}

export async function admin(server: RunningServer, action: string, body: unknown = {}, tokenOverride?: string): Promise<{ status: number; body: any }> {
  const res = await fetch(`http://127.0.0.1:${server.port}/admin/${action}`, {
    method: action === "state" ? "GET" : "POST",
    headers: { Authorization: `Bearer ${tokenOverride ?? server.adminToken}`, "Content-Type": "application/json" },
    body: action === "state" ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}
