// Join to the first remote video frame between the C++ room model and the
// LiveKit browser SDK in Chromium, through the test media server, p50 over
// a number of joins each way:
//   - C++ to browser: tavix_room_browser_join_peer publishes a 320x180
//     synthetic camera; the browser joins again and again, timed from its
//     connect call to the first frame presented in a video element;
//   - browser to C++: the browser publishes its fake 320x180 camera; the C++
//     room joins again and again, timed from its connect call to the first
//     decoded frame.
// Runs inside the private network namespace of the media server's runner
// (Chromium gathers no loopback candidates there):
//   tests/servers/sfu/test/e2e/run-in-netns.sh "$PWD/bench/room/browser_join.ts"
// with TAVIX_ROOM_BROWSER_PEER naming the peer program and optionally
// TAVIX_BENCH_JOINS (10). Prints figures; not a test.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { spawn, type ChildProcess } from "node:child_process";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import readline from "node:readline";
import { startServer, type RunningServer } from "../../tests/servers/sfu/src/server.ts";
import { mintToken } from "../../tests/servers/sfu/src/auth.ts";
import { silentLogger } from "../../tests/servers/sfu/src/log.ts";

const here = path.dirname(fileURLToPath(import.meta.url));
const sfuDir = path.resolve(here, "../../tests/servers/sfu");
const { chromium } = createRequire(path.join(sfuDir, "package.json"))("playwright-core") as typeof import("playwright-core");

const host = process.env.SFU_E2E_HOST;
const peerBinary = process.env.TAVIX_ROOM_BROWSER_PEER;
const joins = Number(process.env.TAVIX_BENCH_JOINS ?? 10);
// The key the C++ peer mints its own tokens with (the C++ tests' server key).
const KEY = "devkey";
const SECRET = "devsecret-for-the-engine-tests";

let server: RunningServer | undefined;
let pageServer: http.Server | undefined;
let browser: Awaited<ReturnType<typeof chromium.launch>> | undefined;
const procs: ChildProcess[] = [];

after(async () => {
  for (const p of procs) if (p.exitCode === null) p.kill("SIGKILL");
  await browser?.close();
  await server?.close();
  pageServer?.close();
});

function lines(proc: ChildProcess): AsyncIterator<string> {
  return readline.createInterface({ input: proc.stdout! })[Symbol.asyncIterator]();
}

async function nextEvent(it: AsyncIterator<string>, what: string, limitMs = 60000): Promise<any> {
  const timer = new Promise<never>((_, reject) => setTimeout(() => reject(new Error(`no ${what} from the C++ peer`)), limitMs).unref());
  for (;;) {
    const r = await Promise.race([it.next(), timer]);
    if (r.done) throw new Error(`the C++ peer ended before ${what}`);
    try {
      const j = JSON.parse(r.value);
      if (j.event === what) return j;
    } catch {
      // not one of its event lines
    }
  }
}

function report(what: string, values: number[], failures: number): void {
  const v = [...values].sort((a, b) => a - b);
  const line =
    v.length === 0
      ? `  ${what.padEnd(36)} no result`
      : `  ${what.padEnd(36)} p50 ${v[Math.floor(v.length / 2)].toFixed(1).padStart(8)} ms   min ${v[0].toFixed(1).padStart(8)}   max ${v[v.length - 1].toFixed(1).padStart(8)}   (n=${v.length}${failures ? `, ${failures} failed` : ""})`;
  process.stderr.write(line + "\n");
}

test("join to first remote video frame, C++ <-> browser", { skip: !host || !peerBinary ? "run through run-in-netns.sh with TAVIX_ROOM_BROWSER_PEER" : false }, async () => {
  server = await startServer({ port: 0, host, keys: new Map([[KEY, SECRET]]), log: silentLogger });
  const umd = fs.readFileSync(path.join(sfuDir, "node_modules/livekit-client/dist/livekit-client.umd.js"));
  const page = fs.readFileSync(path.join(here, "browser_join_page.html"));
  pageServer = http.createServer((req, res) => {
    const js = req.url === "/livekit-client.umd.js";
    res.writeHead(200, { "Content-Type": js ? "text/javascript" : "text/html" });
    res.end(js ? umd : page);
  });
  await new Promise<void>((r) => pageServer!.listen(0, "127.0.0.1", () => r()));
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--autoplay-policy=no-user-gesture-required",
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args });
  const tab = await (await browser.newContext()).newPage();
  await tab.goto(`http://127.0.0.1:${(pageServer.address() as { port: number }).port}/`);
  const token = (identity: string, room: string) => mintToken(KEY, SECRET, { identity, name: identity, video: { room, roomJoin: true } });
  process.stderr.write(`join to first remote video frame through the test media server (${joins} joins each way)\n`);

  // C++ publishes, the browser joins.
  const publisher = spawn(peerBinary!, ["publish", server.url, "to-browser"], { stdio: ["pipe", "pipe", "inherit"] });
  procs.push(publisher);
  const published = await nextEvent(lines(publisher), "published");
  assert.equal(published.ok, true, published.error);
  const toBrowser: number[] = [];
  let failed = 0;
  for (let i = 0; i < joins; i++) {
    try {
      const ms = await tab.evaluate(([u, t]) => (window as any).bench.timeJoin(u, t, "native"), [server.url, await token(`web-${i}`, "to-browser")] as const);
      toBrowser.push(ms as number);
    } catch (e) {
      failed++;
      process.stderr.write(`  join ${i} failed: ${(e as Error).message}\n`);
    }
  }
  publisher.stdin!.end("quit\n");
  report("C++ -> browser (browser joins)", toBrowser, failed);

  // The browser publishes, C++ joins.
  await tab.evaluate(([u, t]) => (window as any).bench.publish(u, t, 320, 180), [server.url, await token("web", "to-native")] as const);
  const receiver = spawn(peerBinary!, ["receive", server.url, "to-native", String(joins), "web"], { stdio: ["pipe", "pipe", "inherit"] });
  procs.push(receiver);
  const it = lines(receiver);
  const toNative: number[] = [];
  failed = 0;
  for (let i = 0; i < joins; i++) {
    const j = await nextEvent(it, "join");
    if (typeof j.ms === "number") toNative.push(j.ms);
    else {
      failed++;
      process.stderr.write(`  join ${i} failed: ${j.error}\n`);
    }
  }
  await nextEvent(it, "done");
  report("browser -> C++ (C++ joins)", toNative, failed);
  await tab.evaluate(() => (window as any).bench.leave());
  assert.ok(toBrowser.length > 0 && toNative.length > 0, "no join completed");
});
