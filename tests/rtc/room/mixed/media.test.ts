// A C++ room (the room model, in the small peer program tavix_room_peer)
// and the LiveKit browser SDK in Chromium meet in one room on the test media
// server: the C++ video is received by the browser at its size, and the
// browser's camera and microphone by C++; once in the clear and once
// end-to-end encrypted with the browser SDK's encryption and one shared
// pass phrase. Runs inside the private network namespace that the media
// server's run-in-netns.sh makes (Chromium gathers no loopback candidates).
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
const peerBinary = process.env.TAVIX_ROOM_PEER;
const KEY = "roomkey";
const SECRET = "mixed-secret-long-enough-for-hs256-signing";
const verbose = !!process.env.SFU_E2E_VERBOSE;

const skip = browserSuiteSkip("through the media server's test/e2e/run-in-netns.sh", [[peerBinary, "TAVIX_ROOM_PEER names no room peer program"]]);

let server: RunningServer;
let pages: Awaited<ReturnType<typeof servePages>>;
let browser: Awaited<ReturnType<typeof launchChromium>>;
const peers: EnginePeer[] = [];

before(async () => {
  if (skip) return;
  server = await startSuiteServer(host!, KEY, SECRET);
  pages = await servePages(path.join(here, "page.html"), e2eeWorker);
  browser = await launchChromium({ args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"] });
});

after(async () => {
  for (const p of peers) {
    if (p.proc.exitCode !== null) continue;
    p.send({ cmd: "quit" });
    await new Promise((r) => setTimeout(r, 500));
    p.proc.kill("SIGKILL");
  }
  await stopSuite({ browser, server, pages });
});

async function meeting(roomName: string, passPhrase?: string) {
  const token = (identity: string) =>
    mintToken(KEY, SECRET, { identity, name: identity, video: { room: roomName, roomJoin: true } });
  const page = await (await browser.newContext()).newPage();
  if (verbose) page.on("console", (m) => process.stderr.write(`[browser] ${m.text()}\n`));
  await page.goto(pages.url);
  const me = await page.evaluate(([u, t, k]) => (window as any).peer.join(u, t, k), [server.url, await token("web"), passPhrase ?? ""] as const);
  assert.equal(me.e2ee, !!passPhrase);

  const args = [server.url, await token("native")];
  if (passPhrase) args.push(passPhrase);
  const peer = new EnginePeer(spawn(peerBinary!, args, { stdio: ["pipe", "pipe", "pipe"] }));
  peers.push(peer);
  const joined = await peer.next("joined", (l) => l.event === "joined" || l.event === "failed", 20000);
  assert.equal(joined.event, "joined", JSON.stringify(joined));
  await until("the C++ room in the browser's room", () => page.evaluate(() => (window as any).peer.remotes()), (r: string[]) => r.includes("native"));

  // C++ to browser: a 320x180 synthetic camera, decoded at its size.
  peer.send({ cmd: "publish", width: 320, height: 180 });
  const published = await peer.next("published", (l) => l.event === "published");
  assert.equal(published.ok, true, String(published.error));
  const seen = await until(
    "the C++ video decoded in the browser",
    () => page.evaluate(() => (window as any).peer.received()),
    (r: any) => r.videos.some((v: any) => v.frames >= 15),
    25000,
  );
  const video = seen.videos.find((v: any) => v.frames >= 15);
  assert.deepEqual([video.identity, video.width, video.height], ["native", 320, 180]);

  // Browser to C++: the fake camera at 640x360 and the fake microphone.
  await page.evaluate(() => (window as any).peer.publishCamera(640, 360));
  await page.evaluate(() => (window as any).peer.publishMicrophone());
  let frames: any;
  const deadline = Date.now() + 25000;
  for (;;) {
    peer.send({ cmd: "frames" });
    frames = await peer.next("frames", (l) => l.event === "frames");
    const v = frames.video.find((x: any) => x.identity === "web");
    const a = frames.audio.find((x: any) => x.identity === "web");
    if (v && v.count >= 15 && a && a.frames >= 50) break;
    if (Date.now() > deadline) assert.fail(`the browser's media never reached C++: ${JSON.stringify(frames)}`);
    await new Promise((r) => setTimeout(r, 300));
  }
  const v = frames.video.find((x: any) => x.identity === "web");
  assert.deepEqual([v.width, v.height], [640, 360]);
  // Encrypted, the C++ cryptors of the browser's tracks report their frames
  // opened (Ok is 1).
  if (passPhrase) await peer.next("the browser's frames decrypted in C++", (l) => l.event === "e2ee" && l.identity === "web" && l.state === 1);

  peer.send({ cmd: "quit" });
  await peer.next("closed", (l) => l.event === "closed", 20000);
  await page.evaluate(() => (window as any).peer.leave());
}

// A window share as the publisher publishes it (H.264 with the packet
// trailer) in an encrypted room: the browser holding the same pass phrase
// decodes its picture, one holding another decodes nothing and reports
// the failure.
test("an encrypted window share is seen by the browser with the same key and by no other", { skip }, async () => {
  const roomName = "sealed-share";
  const phrase = "the window share's pass phrase";
  const token = (identity: string) =>
    mintToken(KEY, SECRET, { identity, name: identity, video: { room: roomName, roomJoin: true } });
  const pageUrl = pages.url;
  const viewers: Record<string, any> = {};
  for (const [identity, key] of [["web", phrase], ["eve", "another pass phrase"]]) {
    const page = await (await browser.newContext()).newPage();
    if (verbose) page.on("console", (m) => process.stderr.write(`[${identity}] ${m.text()}\n`));
    await page.goto(pageUrl);
    const me = await page.evaluate(([u, t, k]) => (window as any).peer.join(u, t, k), [server.url, await token(identity), key] as const);
    assert.equal(me.e2ee, true);
    viewers[identity] = page;
  }
  const peer = new EnginePeer(spawn(peerBinary!, [server.url, await token("native"), phrase], { stdio: ["pipe", "pipe", "pipe"] }));
  peers.push(peer);
  const joined = await peer.next("joined", (l) => l.event === "joined" || l.event === "failed", 20000);
  assert.equal(joined.event, "joined", JSON.stringify(joined));
  peer.send({ cmd: "share", width: 640, height: 360 });
  const published = await peer.next("published", (l) => l.event === "published", 20000);
  assert.equal(published.ok, true, String(published.error));

  const seen = await until(
    "the share decoded by the browser with the same key",
    () => viewers.web.evaluate(() => (window as any).peer.received()),
    (r: any) => r.videos.some((v: any) => v.identity === "native" && v.frames >= 30),
    25000,
  );
  const video = seen.videos.find((v: any) => v.identity === "native");
  assert.deepEqual([video.width, video.height], [640, 360]);
  // Its quadrants: red, green, blue and grey (the pattern's BGR values).
  const want = [[220, 40, 40], [40, 200, 60], [40, 60, 220], [200, 200, 200]];
  const at = [[160, 90], [480, 90], [160, 270], [480, 270]];
  for (let q = 0; q < 4; q++) {
    const got = await viewers.web.evaluate(([x, y]) => (window as any).peer.colour("native", x, y), at[q]);
    assert.ok(got && got.every((c: number, i: number) => Math.abs(c - want[q][i]) <= 24), `quadrant ${q}: ${JSON.stringify(got)}`);
  }
  // The other key: the track arrives, its frames never open.
  const other = await until(
    "the failure reported by the browser with another key",
    () => viewers.eve.evaluate(() => (window as any).peer.received()),
    (r: any) => r.encryptionErrors > 0,
    15000,
  );
  const theirs = other.videos.find((v: any) => v.identity === "native");
  assert.equal(theirs?.frames ?? 0, 0, JSON.stringify(other));

  peer.send({ cmd: "quit" });
  await peer.next("closed", (l) => l.event === "closed", 20000);
  for (const page of Object.values(viewers)) await page.evaluate(() => (window as any).peer.leave());
});

test("video from C++ reaches the browser SDK and its camera and microphone reach C++", { skip }, async () => {
  await meeting("media");
});

test("the same with the browser SDK's end-to-end encryption and one pass phrase on both sides", { skip }, async () => {
  await meeting("sealed", "a pass phrase both sides derive the key from");
});

// Dynacast with the browser as the subscriber: the C++ room publishes a
// camera in three layers, and each quality the browser asks the server for
// switches the C++ sender's layers (best first) to what it still needs.
test("the browser's quality requests switch the C++ publisher's simulcast layers", { skip }, async () => {
  const roomName = "dynacast";
  const token = (identity: string) =>
    mintToken(KEY, SECRET, { identity, name: identity, video: { room: roomName, roomJoin: true } });
  const page = await (await browser.newContext()).newPage();
  if (verbose) page.on("console", (m) => process.stderr.write(`[browser] ${m.text()}\n`));
  await page.goto(pages.url);
  await page.evaluate(([u, t]) => (window as any).peer.join(u, t, ""), [server.url, await token("web")] as const);
  const peer = new EnginePeer(
    spawn(peerBinary!, [server.url, await token("native")], { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, TAVIX_ROOM_PEER_DYNACAST: "1" } }),
  );
  peers.push(peer);
  const joined = await peer.next("joined", (l) => l.event === "joined" || l.event === "failed", 20000);
  assert.equal(joined.event, "joined", JSON.stringify(joined));
  peer.send({ cmd: "publish", width: 960, height: 540, simulcast: true });
  const published = await peer.next("published", (l) => l.event === "published", 20000);
  assert.equal(published.ok, true, String(published.error));
  await until(
    "the C++ camera decoded in the browser",
    () => page.evaluate(() => (window as any).peer.received()),
    (r: any) => r.videos.some((v: any) => v.identity === "native" && v.frames >= 5),
    25000,
  );
  const layers = async () => {
    peer.send({ cmd: "layers" });
    return (await peer.next("layers", (l) => l.event === "layers")).layers as string;
  };
  for (const [quality, want] of [
    ["HIGH", "f=on h=on q=on"],
    ["LOW", "f=off h=off q=on"],
    ["MEDIUM", "f=off h=on q=on"],
    ["HIGH", "f=on h=on q=on"],
  ]) {
    assert.equal(await page.evaluate(([q]) => (window as any).peer.setQuality("native", q), [quality] as const), true);
    await until(`the C++ layers for ${quality}`, layers, (l: string) => l === want, 15000);
  }
  peer.send({ cmd: "quit" });
  await peer.next("closed", (l) => l.event === "closed", 20000);
  await page.evaluate(() => (window as any).peer.leave());
});
