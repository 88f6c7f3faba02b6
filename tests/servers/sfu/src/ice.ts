// ICE services of the media server: a STUN binding responder of its own, so that
// its peer connections never ask a public STUN server, and, with `--turn`, a
// coturn process on the server's address whose time-limited credentials the
// JoinResponse hands out.
import { spawn, type ChildProcess } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import dgram from "node:dgram";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { ICEServer } from "@livekit/protocol";
import type { Logger } from "./log.ts";

const MAGIC = 0x2112a442;
const BINDING_REQUEST = 0x0001;
const BINDING_RESPONSE = 0x0101;
const XOR_MAPPED_ADDRESS = 0x0020;

/** A STUN binding request with a random transaction id. */
export function bindingRequest(): Buffer {
  const msg = Buffer.alloc(20);
  msg.writeUInt16BE(BINDING_REQUEST, 0);
  msg.writeUInt16BE(0, 2);
  msg.writeUInt32BE(MAGIC, 4);
  randomBytes(12).copy(msg, 8);
  return msg;
}

/** The binding response to `request` from `from` (IPv4 only), or undefined if it is no binding request. */
export function bindingResponse(request: Buffer, from: { address: string; port: number }): Buffer | undefined {
  if (request.length < 20 || request.readUInt16BE(0) !== BINDING_REQUEST || request.readUInt32BE(4) !== MAGIC) return undefined;
  const octets = from.address.split(".").map(Number);
  if (octets.length !== 4 || octets.some((o) => !Number.isInteger(o) || o < 0 || o > 255)) return undefined;
  const msg = Buffer.alloc(32);
  msg.writeUInt16BE(BINDING_RESPONSE, 0);
  msg.writeUInt16BE(12, 2);
  msg.writeUInt32BE(MAGIC, 4);
  request.copy(msg, 8, 8, 20);
  msg.writeUInt16BE(XOR_MAPPED_ADDRESS, 20);
  msg.writeUInt16BE(8, 22);
  msg.writeUInt8(0, 24);
  msg.writeUInt8(1, 25); // IPv4
  msg.writeUInt16BE(from.port ^ (MAGIC >>> 16), 26);
  const addr = ((octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3]) >>> 0;
  msg.writeUInt32BE((addr ^ MAGIC) >>> 0, 28);
  return msg;
}

export interface StunResponder {
  readonly address: string;
  readonly port: number;
  close(): Promise<void>;
}

/**
 * werift asks a STUN server for every gathering, and without one configured it
 * asks a public one; offline (as in a test's network namespace) the DNS lookup
 * alone holds every offer and answer back by about 5 s. This one answers at once
 * with the address the request came from, which is the host candidate again.
 */
export async function startStunResponder(host: string): Promise<StunResponder> {
  const bindTo = host === "0.0.0.0" || host === "::" || host === "localhost" ? "127.0.0.1" : host;
  const socket = dgram.createSocket("udp4");
  socket.on("message", (msg, rinfo) => {
    const reply = bindingResponse(msg, rinfo);
    if (reply) socket.send(reply, rinfo.port, rinfo.address);
  });
  socket.on("error", () => undefined);
  await new Promise<void>((resolve, reject) => {
    socket.once("error", reject);
    socket.bind(0, bindTo, () => {
      socket.off("error", reject);
      resolve();
    });
  });
  let closed: Promise<void> | undefined;
  return {
    address: bindTo,
    port: socket.address().port,
    close: () => {
      closed ??= new Promise<void>((r) => socket.close(() => r()));
      return closed;
    },
  };
}

/**
 * Credentials of coturn's shared-secret scheme: the user name is the expiry
 * (Unix seconds) and a label, the password the Base64 HMAC-SHA1 of the user
 * name under the secret. coturn refuses them once expired.
 */
export function turnCredentials(secret: string, label: string, ttlSeconds: number, nowMs = Date.now()): { username: string; credential: string } {
  const username = `${Math.floor(nowMs / 1000) + ttlSeconds}:${label}`;
  return { username, credential: createHmac("sha1", secret).update(username).digest("base64") };
}

export interface TurnServer {
  readonly host: string;
  readonly port: number;
  /** ICE servers for one participant, with credentials of their own. */
  iceServersFor(label: string): ICEServer[];
  close(): Promise<void>;
}

export interface TurnOptions {
  /** Address coturn listens and relays on: the media server's own. */
  host: string;
  log: Logger;
  /** How long handed-out credentials stay valid; allocations are refreshed with them. */
  ttlSeconds?: number;
  binary?: string;
}

async function freeUdpPort(host: string): Promise<number> {
  const s = dgram.createSocket("udp4");
  await new Promise<void>((r, f) => {
    s.once("error", f);
    s.bind(0, host, () => r());
  });
  const port = s.address().port;
  await new Promise<void>((r) => s.close(() => r()));
  return port;
}

/** Resolves once a STUN binding request to host:port is answered, or rejects after `ms`. */
export async function waitForStun(host: string, port: number, ms: number): Promise<void> {
  const socket = dgram.createSocket("udp4");
  let again: NodeJS.Timeout | undefined;
  let deadline: NodeJS.Timeout | undefined;
  try {
    await new Promise<void>((resolve, reject) => {
      deadline = setTimeout(() => reject(new Error(`no STUN answer from ${host}:${port} within ${ms} ms`)), ms);
      const send = () => socket.send(bindingRequest(), port, host);
      socket.on("error", () => undefined);
      socket.on("message", (msg) => {
        if (msg.length >= 20 && msg.readUInt16BE(0) === BINDING_RESPONSE) resolve();
      });
      socket.bind(0, host === "0.0.0.0" ? "127.0.0.1" : host, () => {
        send();
        again = setInterval(send, 50);
      });
    });
  } finally {
    clearTimeout(deadline);
    clearInterval(again);
    socket.close();
  }
}

/**
 * Starts Debian's coturn on `host` with a shared secret made for this run. Its
 * configuration (holding the secret) is a file only we can read, in a folder
 * removed again on close, rather than a command line every local user sees.
 */
function findExecutable(name: string): string | undefined {
  const candidates = name.includes("/") ? [name] : (process.env.PATH ?? "/usr/bin:/bin").split(":").map((d) => path.join(d || ".", name));
  return candidates.find((c) => {
    try {
      fs.accessSync(c, fs.constants.X_OK);
      return fs.statSync(c).isFile();
    } catch {
      return false;
    }
  });
}

export async function startTurn(opts: TurnOptions): Promise<TurnServer> {
  const wanted = opts.binary ?? "turnserver";
  const binary = findExecutable(wanted);
  if (!binary) throw new Error(`cannot start coturn (${wanted}): not found; it is Debian's coturn package (scripts/install-deps)`);
  const host = opts.host === "0.0.0.0" || opts.host === "localhost" ? "127.0.0.1" : opts.host;
  const ttl = opts.ttlSeconds ?? 24 * 3600;
  const secret = randomBytes(24).toString("base64url");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavix-turn-"));
  const loopback = host.startsWith("127.");
  let lastError: Error | undefined;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freeUdpPort(host);
    const conf = path.join(dir, "turnserver.conf");
    const lines = [
      `listening-ip=${host}`,
      `relay-ip=${host}`,
      `listening-port=${port}`,
      // TLS ports next to it would collide with other runs; tests use plain TURN.
      "no-tls",
      "no-dtls",
      "no-cli",
      // One relay thread per core would be 15 here for a handful of test allocations.
      "relay-threads=2",
      "fingerprint",
      "use-auth-secret",
      `static-auth-secret=${secret}`,
      "realm=tavix.test",
      // The media server is the only peer; on loopback coturn must be told it may relay there.
      ...(loopback ? ["allow-loopback-peers"] : []),
      "no-multicast-peers",
      `pidfile=${path.join(dir, "turnserver.pid")}`,
      `userdb=${path.join(dir, "turndb")}`,
      "log-file=stdout",
      "simple-log",
      "no-software-attribute",
    ];
    fs.writeFileSync(conf, lines.join("\n") + "\n", { mode: 0o600 });
    // setpriv (util-linux) has coturn signalled when we die, so that a killed test leaves no relay behind.
    const [cmd, args] = fs.existsSync("/usr/bin/setpriv") ? ["/usr/bin/setpriv", ["--pdeathsig", "TERM", "--", binary, "-c", conf]] : [binary, ["-c", conf]];
    const child: ChildProcess = spawn(cmd, args as string[], { stdio: ["ignore", "pipe", "pipe"] });
    let exited: string | undefined;
    let output = "";
    const keep = (d: Buffer) => {
      output = (output + d.toString()).slice(-4000);
      for (const line of d.toString().split("\n")) if (line.trim()) opts.log.debug(`coturn: ${line.trim()}`);
    };
    child.stdout!.on("data", keep);
    child.stderr!.on("data", keep);
    const gone = new Promise<void>((r) =>
      child.once("exit", (code, signal) => {
        exited = `coturn exited (${signal ?? code})`;
        r();
      }),
    );
    const spawnFailed = new Promise<never>((_, f) => child.once("error", (e) => f(new Error(`cannot start coturn (${binary}): ${e.message}`))));
    try {
      await Promise.race([waitForStun(host, port, 5000), spawnFailed, gone.then(() => Promise.reject(new Error(exited)))]);
    } catch (e) {
      lastError = new Error(`${(e as Error).message}; its last output: ${output.trim().split("\n").slice(-5).join(" | ")}`);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      await Promise.race([gone, new Promise((r) => setTimeout(r, 1000))]);
      if ((e as Error).message.startsWith("cannot start coturn")) break;
      continue;
    }
    opts.log.info(`coturn on ${host}:${port}`);
    let closing: Promise<void> | undefined;
    child.on("exit", () => {
      if (!closing) opts.log.info(`${exited}; TURN is gone for the rest of this run`);
    });
    return {
      host,
      port,
      iceServersFor(label: string) {
        const { username, credential } = turnCredentials(secret, label, ttl);
        return [new ICEServer({ urls: [`turn:${host}:${port}?transport=udp`, `turn:${host}:${port}?transport=tcp`], username, credential })];
      },
      close() {
        closing ??= (async () => {
          if (child.exitCode === null && child.signalCode === null) {
            child.kill("SIGTERM");
            const killer = setTimeout(() => child.kill("SIGKILL"), 2000);
            await gone;
            clearTimeout(killer);
          }
          fs.rmSync(dir, { recursive: true, force: true });
        })();
        return closing;
      },
    };
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw lastError ?? new Error("coturn did not start");
}
