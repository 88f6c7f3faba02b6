// End-to-end encrypted VP8 between the browser SDK in Chromium and our
// engine, through the test media server, both ways: our frame cryptor opens
// what Chromium's encoder and the SDK's worker sealed, and the browser opens
// what ours sealed. Runs inside the private network namespace that the media
// server's run-in-netns.sh makes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import readline from "node:readline";
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { fileURLToPath } from "node:url";
import type { RunningServer } from "../../../servers/sfu/src/server.ts";
import { mintToken } from "../../../servers/sfu/src/auth.ts";
import { e2eeWorker, launchChromium, servePages, browserSuiteSkip, startSuiteServer, stopSuite } from "../../../servers/sfu/test/e2e/harness.ts";

const here = path.dirname(fileURLToPath(import.meta.url));

const host = process.env.SFU_E2E_HOST;
const peerBinary = process.env.TAVIX_E2EE_ENGINE_PEER;
const KEY = "e2eekey";
const SECRET = "e2ee-secret-long-enough-for-hs256-signing";
const SHARED_KEY = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const verbose = !!process.env.SFU_E2E_VERBOSE;

type Line = { event: string; [k: string]: unknown };

class EnginePeer {
  lines: Line[] = [];
  constructor(readonly proc: ChildProcessWithoutNullStreams) {
    readline.createInterface({ input: proc.stdout }).on("line", (l) => {
      try {
        this.lines.push(JSON.parse(l));
      } catch {
        /* not ours */
      }
    });
    proc.stderr.on("data", (d) => {
      if (verbose) process.stderr.write(`[engine] ${d}`);
    });
  }
  async until(what: string, ok: (lines: Line[]) => boolean, ms = 20000): Promise<void> {
    const deadline = Date.now() + ms;
    while (!ok(this.lines)) {
      if (Date.now() > deadline) throw new Error(`engine peer: timed out waiting for ${what}; last lines ${JSON.stringify(this.lines.slice(-5))}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  decoded(): number {
    const frames = this.lines.filter((l) => l.event === "frames");
    return frames.length ? Number(frames[frames.length - 1].decoded) : 0;
  }
  states(): number[] {
    return this.lines.filter((l) => l.event === "state").map((l) => Number(l.state));
  }
}

const skip = browserSuiteSkip("through the media server's test/e2e/run-in-netns.sh", [[peerBinary, "TAVIX_E2EE_ENGINE_PEER names no engine peer program"]]);

let server: RunningServer;
let pages: Awaited<ReturnType<typeof servePages>>;
let browser: Awaited<ReturnType<typeof launchChromium>>;
const engines: EnginePeer[] = [];

before(async () => {
  if (skip) return;
  server = await startSuiteServer(host!, KEY, SECRET);
  pages = await servePages(path.join(here, "e2ee_page.html"), e2eeWorker);
  browser = await launchChromium();
});

after(async () => {
  for (const e of engines) {
    if (e.proc.exitCode === null) {
      e.proc.stdin.write("quit\n");
      await new Promise((r) => setTimeout(r, 500));
      e.proc.kill("SIGKILL");
    }
  }
  await stopSuite({ browser, server, pages });
});

test("an encrypted browser track decodes in the engine with the shared key, and not without it", { skip }, async () => {
  const token = (identity: string) => mintToken(KEY, SECRET, { identity, name: identity, video: { room: "e2ee", roomJoin: true } });
  const page = await (await browser.newContext()).newPage();
  if (verbose) page.on("console", (m) => process.stderr.write(`[browser] ${m.text()}\n`));
  await page.goto(pages.url);
  const me = await page.evaluate(([u, t, k]) => (window as any).peer.join(u, t, k), [server.url, await token("web"), SHARED_KEY] as const);
  assert.equal(me.e2ee, true, `the browser SDK runs with encryption: ${JSON.stringify(me)}`);
  await page.evaluate(() => (window as any).peer.publishCanvas());

  const withKey = new EnginePeer(spawn(peerBinary!, [server.url, await token("native"), SHARED_KEY], { stdio: ["pipe", "pipe", "pipe"] }));
  const wrongKey = new EnginePeer(spawn(peerBinary!, [server.url, await token("stranger"), "00".repeat(32)], { stdio: ["pipe", "pipe", "pipe"] }));
  engines.push(withKey, wrongKey);

  await withKey.until("decoded frames", () => withKey.decoded() > 30, 30000);
  assert.ok(withKey.states().includes(1), `state Ok reported: ${withKey.states()}`);
  assert.ok(!withKey.states().includes(3), `no decryption failure: ${withKey.states()}`);

  await wrongKey.until("a decryption failure", () => wrongKey.states().includes(3), 30000);
  assert.ok(!wrongKey.states().includes(1), "nothing opened with the wrong key");
  // Only what slipped through before its cryptor was in place can reach the decoder.
  assert.ok(wrongKey.decoded() < 10, `next to nothing decoded with the wrong key: ${wrongKey.decoded()}`);
});

test("an encrypted engine track decodes in the browser with the shared key", { skip }, async () => {
  const token = (identity: string) => mintToken(KEY, SECRET, { identity, name: identity, video: { room: "e2ee-back", roomJoin: true } });
  const page = await (await browser.newContext()).newPage();
  if (verbose) page.on("console", (m) => process.stderr.write(`[browser] ${m.text()}\n`));
  await page.goto(pages.url);
  await page.evaluate(([u, t, k]) => (window as any).peer.join(u, t, k), [server.url, await token("viewer"), SHARED_KEY] as const);

  const publisher = new EnginePeer(spawn(peerBinary!, [server.url, await token("native"), SHARED_KEY, "publish"], { stdio: ["pipe", "pipe", "pipe"] }));
  engines.push(publisher);
  await publisher.until("published", (lines) => lines.some((l) => l.event === "published" || l.event === "failed"));
  assert.ok(publisher.lines.some((l) => l.event === "published"), JSON.stringify(publisher.lines.slice(-3)));

  let last: any;
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    last = await page.evaluate(() => (window as any).peer.videoStats());
    if (last.inbound && last.inbound.framesDecoded > 30) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.ok(last.inbound && last.inbound.framesDecoded > 30, `frames decoded in the browser: ${JSON.stringify(last)}`);
  assert.equal(last.inbound.frameWidth, 320);
  assert.ok(last.remote.some((t: any) => t.kind === "video" && t.encrypted), `the publication is marked encrypted: ${JSON.stringify(last.remote)}`);
  assert.deepEqual(last.errors, [], "no decryption errors in the browser");
  assert.ok(publisher.states().includes(1), `our sender reported Ok: ${publisher.states()}`);
});
