// Shared plumbing of the loopback stand-ins: a server on 127.0.0.1 with an
// ephemeral port, scripted answers, a control API under /__control/ for the
// test that started it, and a process that stops on its own (when its
// standard input closes, which happens when the parent test dies, or after
// its lifetime limit).
import http from "node:http";
import { appendFileSync } from "node:fs";
import { gunzipSync } from "node:zlib";

export interface ScriptStep {
  status?: number;
  headers?: Record<string, string>;
  body?: string;
  delayMs?: number;
  stall?: boolean; // read the request, never answer
}

export interface Received {
  seq: number;
  receivedAtMs: number; // since the server started
  gapMs: number | null; // since the previous request on this path family
  path: string;
  headers: Record<string, string | string[] | undefined>;
  gzip: boolean;
  status: number | null; // what was answered, null for a stall
  body?: unknown; // the parsed body, where the service parses one
}

export type Handler = (req: http.IncomingMessage, body: Buffer, rec: Received) => { status: number; body: string; headers?: Record<string, string> };

export function argValue(name: string, fallback: string): string {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

export function decodeBody(req: http.IncomingMessage, raw: Buffer): Buffer {
  const enc = (req.headers["content-encoding"] ?? "").toString().toLowerCase();
  return enc === "gzip" ? gunzipSync(raw) : raw;
}

export interface StandIn {
  script: ScriptStep[];
  received: Received[];
  stored: unknown[];
  store(item: unknown): void;
  reset(): void;
}

export function startStandIn(opts: { isService: (path: string) => boolean; handle: Handler }): StandIn {
  const started = performance.now();
  const state: StandIn = {
    script: [],
    received: [],
    stored: [],
    // With --record <file>, every stored item is also appended to the file
    // as one JSON line, for a person to read.
    store(item: unknown) {
      state.stored.push(item);
      const file = argValue("--record", "");
      if (file) appendFileSync(file, JSON.stringify(item) + "\n");
    },
    reset() {
      state.script = [];
      state.received = [];
      state.stored = [];
    },
  };
  const stalled = new Set<http.ServerResponse>();
  let seq = 0;

  const server = http.createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks);
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      if (url.pathname.startsWith("/__control/")) return control(url.pathname, req.method ?? "GET", raw, res);
      if (!opts.isService(url.pathname)) {
        res.writeHead(404).end("not found");
        return;
      }
      const now = performance.now() - started;
      const prev = state.received.length ? state.received[state.received.length - 1].receivedAtMs : null;
      const rec: Received = {
        seq: seq++,
        receivedAtMs: now,
        gapMs: prev === null ? null : now - prev,
        path: url.pathname + url.search,
        headers: req.headers,
        gzip: (req.headers["content-encoding"] ?? "").toString().toLowerCase() === "gzip",
        status: null,
      };
      if ((req.headers["content-type"] ?? "").toString().includes("json")) {
        try {
          rec.body = JSON.parse(decodeBody(req, raw).toString("utf8"));
        } catch {
          rec.body = null;
        }
      }
      state.received.push(rec);
      const step = state.script.shift();
      if (step?.stall) {
        stalled.add(res);
        res.on("close", () => stalled.delete(res));
        return;
      }
      // A scripted failure means the service did not take the request: the
      // handler (which stores what it takes) does not see it.
      let answer: { status: number; body: string; headers?: Record<string, string> };
      if (step?.status !== undefined && (step.status < 200 || step.status > 299)) {
        answer = { status: step.status, body: step.body ?? "" };
      } else {
        try {
          answer = opts.handle(req, raw, rec);
        } catch (e) {
          answer = { status: 400, body: String(e) };
        }
      }
      const headers = { "content-type": "application/json", ...(answer.headers ?? {}), ...(step?.headers ?? {}) };
      const send = () => {
        rec.status = answer.status;
        res.writeHead(answer.status, headers).end(answer.body);
      };
      if (step?.delayMs) setTimeout(send, step.delayMs);
      else send();
    });
  });

  function control(path: string, method: string, raw: Buffer, res: http.ServerResponse) {
    const reply = (value: unknown) => res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(value));
    if (path === "/__control/script" && method === "POST") {
      state.script.push(...(JSON.parse(raw.toString() || "[]") as ScriptStep[]));
      return reply({ queued: state.script.length });
    }
    if (path === "/__control/reset" && method === "POST") {
      state.reset();
      for (const r of stalled) r.destroy();
      return reply({ ok: true });
    }
    if (path === "/__control/received") return reply(state.received);
    if (path === "/__control/stored") return reply(state.stored);
    res.writeHead(404).end("unknown control path");
  }

  const stop = () => {
    for (const r of stalled) r.destroy();
    server.close();
    process.exit(0);
  };
  // Tests: stop with the parent (its end of our stdin closes) or after the
  // lifetime limit. The local default of scripts/run: only when killed.
  if (!process.argv.includes("--until-killed")) {
    const lifetimeMs = Number(argValue("--lifetime-ms", "600000"));
    setTimeout(stop, lifetimeMs).unref();
    process.stdin.on("end", stop);
    process.stdin.on("close", stop);
    process.stdin.resume();
  }
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);

  server.listen(0, "127.0.0.1", () => {
    const addr = server.address();
    if (addr && typeof addr === "object") process.stdout.write(`PORT=${addr.port}\nREADY=1\n`);
  });
  return state;
}
