// A C++ engine and the LiveKit browser SDK in Chromium meet in one room on
// the test media server and exchange reliable data packets with topics both
// ways, in the clear and sealed with a shared end-to-end key. Runs inside the private network namespace that the media server's
// run-in-netns.sh makes (Chromium gathers no loopback candidates); the
// engine is the small peer program tavix_rtc_engine_peer, driven over its
// standard streams.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import type { RunningServer } from "../../../servers/sfu/src/server.ts";
import { mintToken } from "../../../servers/sfu/src/auth.ts";
import { EnginePeer, until } from "../../../servers/sfu/test/support/engine-peer.ts";
import { e2eeWorker, launchChromium, servePages, browserSuiteSkip, startSuiteServer, stopSuite } from "../../../servers/sfu/test/e2e/harness.ts";

const here = path.dirname(fileURLToPath(import.meta.url));

const host = process.env.SFU_E2E_HOST;
const peerBinary = process.env.TAVIX_ENGINE_PEER;
const KEY = "mixedkey";
const SECRET = "mixed-secret-long-enough-for-hs256-signing";
const verbose = !!process.env.SFU_E2E_VERBOSE;

const skip = browserSuiteSkip("through the media server's test/e2e/run-in-netns.sh", [[peerBinary, "TAVIX_ENGINE_PEER names no engine peer program"]]);

let server: RunningServer;
let pages: Awaited<ReturnType<typeof servePages>>;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let engine: EnginePeer | undefined;
let sealedEngine: EnginePeer | undefined;

before(async () => {
  if (skip) return;
  server = await startSuiteServer(host!, KEY, SECRET);
  pages = await servePages(undefined, { ...e2eeWorker, "/e2ee": path.join(here, "e2ee.html") });
  browser = await launchChromium();
});

after(async () => {
  for (const e of [engine, sealedEngine]) {
    if (!e || e.proc.exitCode !== null) continue;
    e.send({ cmd: "quit" });
    await new Promise((r) => setTimeout(r, 500));
    e.proc.kill("SIGKILL");
  }
  await stopSuite({ browser, server, pages });
});

test("an engine and a browser participant exchange reliable data with topics both ways", { skip }, async () => {
  const token = (identity: string) => mintToken(KEY, SECRET, { identity, name: identity, video: { room: "mixed", roomJoin: true } });

  const page = await (await browser.newContext()).newPage();
  if (verbose) page.on("console", (m) => process.stderr.write(`[browser] ${m.text()}\n`));
  await page.goto(pages.url);
  const me = await page.evaluate(([u, t]) => (window as any).peer.join(u, t), [server.url, await token("web")] as const);
  assert.equal(me.identity, "web");

  engine = new EnginePeer(spawn(peerBinary!, [server.url, await token("native")], { stdio: ["pipe", "pipe", "pipe"] }));
  const joined = await engine.next("joined", (l) => l.event === "joined" || l.event === "failed", 20000);
  assert.equal(joined.event, "joined", JSON.stringify(joined));
  assert.match(String(joined.sid), /^PA_/);

  // The browser sees the engine's participant.
  await until("the engine in the browser's room", () => page.evaluate(() => (window as any).peer.remotes()), (r: any[]) => r.some((p) => p.identity === "native"));

  // Engine to browser: the browser SDK reads topic and payload, and the
  // sender is the one the server stamped.
  for (const [payload, topic] of [["from native 1", "chat"], ["from native 2 ✓", "telepointer"]]) {
    engine.send({ cmd: "send", payload, topic, reliable: true });
    const sent = await engine.next("sent", (l) => l.event === "sent");
    assert.equal(sent.ok, true, String(sent.error));
  }
  const got = await until("both packets in the browser", () => page.evaluate(() => (window as any).peer.state.data), (d: any[]) => d.length >= 2);
  assert.deepEqual(
    got.map((d: any) => [d.text, d.topic, d.identity]),
    [["from native 1", "chat", "native"], ["from native 2 ✓", "telepointer", "native"]],
  );

  // Browser to engine, in order.
  await page.evaluate(() => (window as any).peer.send("from web 1", true, "chat"));
  await page.evaluate(() => (window as any).peer.send("from web 2", true, "rc"));
  const first = await engine.next("first packet from the browser", (l) => l.event === "data");
  const second = await engine.next("second packet from the browser", (l) => l.event === "data");
  assert.deepEqual([first.payload, first.topic, first.identity, first.reliable], ["from web 1", "chat", "web", true]);
  assert.deepEqual([second.payload, second.topic, second.identity], ["from web 2", "rc", "web"]);
  assert.equal(first.sid, me.sid);

  engine.send({ cmd: "quit" });
  await engine.next("closed", (l) => l.event === "closed");
  await until("the engine gone from the browser's room", () => page.evaluate(() => (window as any).peer.remotes()), (r: any[]) => !r.some((p) => p.identity === "native"));
});

test("an engine and a browser participant with one end-to-end key exchange sealed data both ways", { skip }, async () => {
  const token = (identity: string) => mintToken(KEY, SECRET, { identity, name: identity, video: { room: "sealed", roomJoin: true } });
  const passPhrase = "a pass phrase both sides derive the key from";

  const page = await (await browser.newContext()).newPage();
  if (verbose) page.on("console", (m) => process.stderr.write(`[browser] ${m.text()}\n`));
  await page.goto(`${pages.url}e2ee`);
  const me = await page.evaluate(([u, t, k]) => (window as any).peer.join(u, t, k), [server.url, await token("web-sealed"), passPhrase] as const);
  assert.equal(me.e2ee, true);

  sealedEngine = new EnginePeer(spawn(peerBinary!, [server.url, await token("native-sealed"), passPhrase], { stdio: ["pipe", "pipe", "pipe"] }));
  const joined = await sealedEngine.next("joined", (l) => l.event === "joined" || l.event === "failed", 20000);
  assert.equal(joined.event, "joined", JSON.stringify(joined));
  await until("the engine in the browser's room", () => page.evaluate(() => (window as any).peer.remotes()), (r: any[]) => r.some((p) => p.identity === "native-sealed"));

  // Engine to browser: the browser SDK opens what the engine sealed, and
  // says it came encrypted (GCM is 1).
  sealedEngine.send({ cmd: "send", payload: "sealed from native ✓", topic: "chat", reliable: true });
  const sent = await sealedEngine.next("sent", (l) => l.event === "sent");
  assert.equal(sent.ok, true, String(sent.error));
  const got = await until("the sealed packet in the browser", () => page.evaluate(() => (window as any).peer.state.data), (d: any[]) => d.length >= 1);
  assert.deepEqual(
    got.map((d: any) => [d.text, d.topic, d.identity, d.encryptionType]),
    [["sealed from native ✓", "chat", "native-sealed", 1]],
  );

  // Browser to engine: the engine opens what the browser sealed.
  await page.evaluate(() => (window as any).peer.send("sealed from web", "rc"));
  const data = await sealedEngine.next("the sealed packet from the browser", (l) => l.event === "data");
  assert.deepEqual([data.payload, data.topic, data.identity, data.encrypted], ["sealed from web", "rc", "web-sealed", true]);

  sealedEngine.send({ cmd: "quit" });
  await sealedEngine.next("closed", (l) => l.event === "closed");
  await page.evaluate(() => (window as any).peer.leave());
});
