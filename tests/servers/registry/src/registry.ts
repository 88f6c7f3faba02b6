// Loopback stand-in for the signed plug-in registry. It serves whatever the
// test that started it puts at a path, signs documents with the minisign
// test keys made at configure time (through Debian's minisign, as the
// registry's own tooling would), and can answer with redirects, errors,
// bodies without a Content-Length, and delays. It listens on 127.0.0.1 and
// an ephemeral port (or the --host and --port given: the end-to-end test
// serves at the fixed address its test-only executable was built with, inside
// its private network namespace), prints PORT=<n>, and stops when its
// standard input closes (the parent test ended) or after its lifetime limit.
//
//   node --import tsx src/registry.ts --key-dir <dir with main.sec, other.sec>
//        [--host <address>] [--port <n>]
//
// Control API (JSON bodies):
//   POST /__control/serve {path, responses: [Answer...]}  each request takes
//        the next answer; the last one repeats
//   POST /__control/sign {text | base64, key?: "main"|"other",
//        trustedComment?, legacy?} -> {signature}
//   GET  /__control/received -> [{path, userAgent}]
//   POST /__control/reset
import http from "node:http";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

interface Answer {
  status?: number;
  body?: string; // UTF-8 text
  base64?: string; // raw bytes, for bodies that are not UTF-8
  headers?: Record<string, string>;
  chunked?: boolean; // no Content-Length: the body goes out in pieces
  delayMs?: number;
}

function argValue(name: string, fallback: string): string {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const keyDir = argValue("--key-dir", "");
const work = mkdtempSync(join(tmpdir(), "tavix-registry-"));
const served = new Map<string, Answer[]>();
let received: { path: string; userAgent: string }[] = [];

function sign(bytes: Buffer, key: string, trustedComment: string | undefined, legacy: boolean): string {
  const file = join(work, "doc");
  writeFileSync(file, bytes);
  const args = ["-S", "-s", join(keyDir, `${key}.sec`), "-m", file, "-x", `${file}.minisig`];
  if (legacy) args.push("-l");
  if (trustedComment !== undefined) args.push("-t", trustedComment);
  execFileSync("minisign", args, { stdio: ["ignore", "ignore", "pipe"] });
  return readFileSync(`${file}.minisig`, "utf8");
}

function bodyOf(a: Answer): Buffer {
  if (a.base64 !== undefined) return Buffer.from(a.base64, "base64");
  return Buffer.from(a.body ?? "", "utf8");
}

function answer(res: http.ServerResponse, a: Answer) {
  const body = bodyOf(a);
  const headers: Record<string, string> = { "content-type": "application/octet-stream", ...(a.headers ?? {}) };
  if (a.chunked) {
    res.writeHead(a.status ?? 200, headers);
    const piece = 4096;
    for (let at = 0; at < body.length; at += piece) res.write(body.subarray(at, at + piece));
    res.end();
  } else {
    headers["content-length"] ??= String(body.length);
    res.writeHead(a.status ?? 200, headers).end(body);
  }
}

function control(path: string, raw: Buffer, res: http.ServerResponse) {
  const reply = (value: unknown) => res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(value));
  const input = raw.length ? JSON.parse(raw.toString("utf8")) : {};
  if (path === "/__control/serve") {
    served.set(input.path, input.responses as Answer[]);
    return reply({ ok: true });
  }
  if (path === "/__control/sign") {
    const bytes = input.base64 !== undefined ? Buffer.from(input.base64, "base64") : Buffer.from(input.text ?? "", "utf8");
    return reply({ signature: sign(bytes, input.key ?? "main", input.trustedComment, input.legacy === true) });
  }
  if (path === "/__control/received") return reply(received);
  if (path === "/__control/reset") {
    served.clear();
    received = [];
    return reply({ ok: true });
  }
  res.writeHead(404).end("unknown control path");
}

const server = http.createServer((req, res) => {
  const chunks: Buffer[] = [];
  req.on("data", (c: Buffer) => chunks.push(c));
  req.on("end", () => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (url.pathname.startsWith("/__control/")) return control(url.pathname, Buffer.concat(chunks), res);
    received.push({ path: url.pathname, userAgent: String(req.headers["user-agent"] ?? "") });
    const queue = served.get(url.pathname);
    if (!queue || queue.length === 0) {
      res.writeHead(404).end("not found");
      return;
    }
    const next = queue.length > 1 ? queue.shift()! : queue[0];
    if (next.delayMs) setTimeout(() => answer(res, next), next.delayMs);
    else answer(res, next);
  });
});

const stop = () => {
  server.close();
  rmSync(work, { recursive: true, force: true });
  process.exit(0);
};
setTimeout(stop, Number(argValue("--lifetime-ms", "600000"))).unref();
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

server.listen(Number(argValue("--port", "0")), argValue("--host", "127.0.0.1"), () => {
  const addr = server.address();
  if (addr && typeof addr === "object") process.stdout.write(`PORT=${addr.port}\nREADY=1\n`);
});
