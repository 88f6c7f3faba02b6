// A C++ participant (an engine with its stream and RPC parts) and the
// LiveKit browser SDK in Chromium meet in one room on the test media server:
// text and byte streams both ways, and calls both ways. Runs inside the
// private network namespace that the media server's run-in-netns.sh makes
// (Chromium gathers no loopback candidates); the C++ side is the small peer
// program tavix_room_streams_peer, driven over its standard streams.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import type { RunningServer } from "../../../../servers/sfu/src/server.ts";
import { mintToken } from "../../../../servers/sfu/src/auth.ts";
import { EnginePeer, until } from "../../../../servers/sfu/test/support/engine-peer.ts";
import { launchChromium, servePages, browserSuiteSkip, startSuiteServer, stopSuite } from "../../../../servers/sfu/test/e2e/harness.ts";

const here = path.dirname(fileURLToPath(import.meta.url));

const host = process.env.SFU_E2E_HOST;
const peerBinary = process.env.TAVIX_STREAMS_PEER;
const KEY = "streamskey";
const SECRET = "mixed-secret-long-enough-for-hs256-signing";
const verbose = !!process.env.SFU_E2E_VERBOSE;

const skip = browserSuiteSkip("through the media server's test/e2e/run-in-netns.sh", [[peerBinary, "TAVIX_STREAMS_PEER names no streams peer program"]]);

let server: RunningServer;
let pages: Awaited<ReturnType<typeof servePages>>;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let engine: EnginePeer | undefined;

before(async () => {
  if (skip) return;
  server = await startSuiteServer(host!, KEY, SECRET);
  pages = await servePages(path.join(here, "page.html"));
  browser = await launchChromium();
});

after(async () => {
  if (engine && engine.proc.exitCode === null) {
    engine.send({ cmd: "quit" });
    await new Promise((r) => setTimeout(r, 500));
    engine.proc.kill("SIGKILL");
  }
  await stopSuite({ browser, server, pages });
});

test("streams and calls go both ways between a C++ participant and the browser SDK", { skip }, async () => {
  const token = (identity: string) =>
    mintToken(KEY, SECRET, { identity, name: identity, video: { room: "streams", roomJoin: true } });

  const page = await (await browser.newContext()).newPage();
  if (verbose) page.on("console", (m) => process.stderr.write(`[browser] ${m.text()}\n`));
  await page.goto(pages.url);
  const me = await page.evaluate(([u, t]) => (window as any).peer.join(u, t), [server.url, await token("web")] as const);
  assert.equal(me.identity, "web");

  engine = new EnginePeer(spawn(peerBinary!, [server.url, await token("native")], { stdio: ["pipe", "pipe", "pipe"] }));
  const joined = await engine.next("joined", (l) => l.event === "joined" || l.event === "failed", 20000);
  assert.equal(joined.event, "joined", JSON.stringify(joined));
  await until("the native participant in the browser's room", () => page.evaluate(() => (window as any).peer.remotes()), (r: string[]) => r.includes("native"));

  // C++ to browser: a text stream of several chunks with characters on the
  // cuts, and a byte stream.
  let text = "";
  while (text.length < 20000) text += "grüß dich € ✓ ";
  engine.send({ cmd: "text", text, topic: "to-web", to: ["web"] });
  assert.equal((await engine.next("text sent", (l) => l.event === "sent")).ok, true);
  const texts = await until("the text in the browser", () => page.evaluate(() => (window as any).peer.state.texts), (t: any[]) => t.length >= 1);
  assert.equal(texts[0].identity, "native");
  assert.equal(texts[0].text, text);
  assert.equal(texts[0].attributes.from, "native");

  engine.send({ cmd: "bytes", size: 100000, topic: "files-web", name: "blob.bin" });
  const bytesSent = await engine.next("bytes sent", (l) => l.event === "sent");
  assert.equal(bytesSent.ok, true, String(bytesSent.error));
  const bytes = await until("the bytes in the browser", () => page.evaluate(() => (window as any).peer.state.bytes), (b: any[]) => b.length >= 1);
  assert.deepEqual([bytes[0].size, bytes[0].sum, bytes[0].identity, bytes[0].name], [100000, bytesSent.sum, "native", "blob.bin"]);

  // Browser to C++.
  await page.evaluate(() => (window as any).peer.sendText("hello from the browser ✓", "chat", ["native"]));
  const gotText = await engine.next("text from the browser", (l) => l.event === "text");
  assert.deepEqual([gotText.text, gotText.topic, gotText.identity], ["hello from the browser ✓", "chat", "web"]);
  const sum = await page.evaluate(() => (window as any).peer.sendBytes(90000, "files", "from-web.bin"));
  const gotBytes = await engine.next("bytes from the browser", (l) => l.event === "bytes");
  assert.deepEqual([gotBytes.size, gotBytes.sum, gotBytes.identity, gotBytes.name, gotBytes.topic], [90000, sum, "web", "from-web.bin", "files"]);

  // Calls: the browser calls C++, C++ calls the browser, and an unknown
  // method comes back as the SDK's 1400.
  const call = await page.evaluate(() => (window as any).peer.call("native", "native-echo", "ping"));
  assert.deepEqual(call, { ok: true, payload: "native got: ping from web" });
  const missing = await page.evaluate(() => (window as any).peer.call("native", "nothing", ""));
  assert.equal(missing.ok, false);
  assert.equal(missing.code, 1400);
  engine.send({ cmd: "rpc", to: "web", method: "web-upper", payload: "shout" });
  const reply = await engine.next("the browser's answer", (l) => l.event === "rpc");
  assert.deepEqual([reply.ok, reply.payload], [true, "SHOUT"], JSON.stringify(reply));
  engine.send({ cmd: "rpc", to: "web", method: "nothing", payload: "" });
  const refused = await engine.next("the browser's refusal", (l) => l.event === "rpc");
  assert.deepEqual([refused.ok, refused.code], [false, 1400], JSON.stringify(refused));

  engine.send({ cmd: "quit" });
  await engine.next("closed", (l) => l.event === "closed");
});
