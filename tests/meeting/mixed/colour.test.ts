// The meeting core's join and the LiveKit browser SDK in Chromium in one
// room: the browser participant reads the identity colour the join
// published in the participant metadata. Runs inside the private network
// namespace that the media server's run-in-netns.sh makes (Chromium gathers
// no loopback candidates); the C++ side is tavix_meeting_peer, which joins
// through the backend stand-in as the client does.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import type { RunningServer } from "../../servers/sfu/src/server.ts";
import { mintToken } from "../../servers/sfu/src/auth.ts";
import { startBackend, type Backend } from "../../servers/backend/src/server.ts";
import { EnginePeer, until } from "../../servers/sfu/test/support/engine-peer.ts";
import { launchChromium, servePages, browserSuiteSkip, startSuiteServer, stopSuite } from "../../servers/sfu/test/e2e/harness.ts";

const here = path.dirname(fileURLToPath(import.meta.url));

const host = process.env.SFU_E2E_HOST;
const peerBinary = process.env.TAVIX_MEETING_PEER;
const KEY = "meetingkey";
const SECRET = "meeting-mixed-secret-long-enough-for-hs256";
const verbose = !!process.env.SFU_E2E_VERBOSE;

const skip = browserSuiteSkip("through the media server's test/e2e/run-in-netns.sh", [[peerBinary, "TAVIX_MEETING_PEER names no meeting peer program"]]);

const page = `<!doctype html><meta charset="utf-8"><script src="/livekit-client.umd.js"></script><script>
const LK = window.LivekitClient;
let room;
window.peer = {
  async join(url, token) {
    room = new LK.Room({ adaptiveStream: false, dynacast: false });
    await room.connect(url, token, { autoSubscribe: false });
    return room.localParticipant.identity;
  },
  metadataOf(identity) {
    const p = [...room.remoteParticipants.values()].find((r) => r.identity === identity);
    return p ? p.metadata ?? "" : null;
  },
};
</script>`;

let server: RunningServer;
let backend: Backend;
let pages: Awaited<ReturnType<typeof servePages>>;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let native: EnginePeer | undefined;

before(async () => {
  if (skip) return;
  server = await startSuiteServer(host!, KEY, SECRET);
  backend = await startBackend({ host: "127.0.0.1", port: 0, media: { url: server.url, apiKey: KEY, apiSecret: SECRET } });
  pages = await servePages({ html: page });
  browser = await launchChromium();
});

after(async () => {
  if (native && native.proc.exitCode === null) {
    native.send({ cmd: "quit" });
    await new Promise((r) => setTimeout(r, 500));
    native.proc.kill("SIGKILL");
  }
  await backend?.close();
  await stopSuite({ browser, server, pages });
});

test("a browser participant reads the identity colour the join published", { skip }, async () => {
  native = new EnginePeer(spawn(peerBinary!, [backend.url, "abc-defg-hjk", "ann-native", "4"], { stdio: ["pipe", "pipe", "pipe"] }));
  const joined = await native.next("joined", (l) => l.event === "joined" || l.event === "failed", 30000);
  assert.equal(joined.event, "joined", JSON.stringify(joined));

  const tab = await (await browser.newContext()).newPage();
  if (verbose) tab.on("console", (m) => process.stderr.write(`[browser] ${m.text()}\n`));
  await tab.goto(pages.url);
  const token = await mintToken(KEY, SECRET, { identity: "web", name: "web", video: { room: String(joined.livekitRoom), roomJoin: true } });
  assert.equal(await tab.evaluate(([u, t]) => (window as any).peer.join(u, t), [server.url, token] as const), "web");

  const metadata = await until(
    "the native participant's metadata in the browser",
    () => tab.evaluate(() => (window as any).peer.metadataOf("ann-native")),
    (m: string | null) => typeof m === "string" && m.length > 0,
  );
  const doc = JSON.parse(metadata);
  assert.equal(doc.tavixIdentityPaletteIndex, 4);
  assert.deepEqual(doc.tavixWindowZOrder, []);

  native.send({ cmd: "quit" });
  await native.next("closed", (l) => l.event === "closed", 20000);
});
