// The client's TURN path for real: the server starts coturn, hands out its
// address with credentials, and tells one participant to use relayed candidates
// only. That participant's browser publishes and receives through coturn while
// the other, not told so, keeps its direct path; the C++ engine (its small peer
// program) does the same with data. Runs in a private network namespace (see
// run-in-netns.sh).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import readline from "node:readline";
import type { Browser, Page } from "playwright-core";
import type { RunningServer } from "../../src/server.ts";
import { mintToken } from "../../src/auth.ts";
import { launchChromium, servePages, until, browserSuiteSkip, startSuiteServer, stopSuite } from "./harness.ts";

const host = process.env.SFU_E2E_HOST;
const KEY = "relaykey";
const SECRET = "relay-secret-long-enough-for-hs256-signing";

let server: RunningServer;
let pages: { url: string; close(): void };
let browser: Browser;

const skip = browserSuiteSkip("test/e2e/run-in-netns.sh test/e2e/relay.test.ts");

before(async () => {
  if (!host) return;
  server = await startSuiteServer(host, KEY, SECRET, { admin: true, turn: true });
  pages = await servePages();
  browser = await launchChromium();
});

after(async () => {
  await stopSuite({ browser, server, pages });
});

async function join(identity: string, room = "relay"): Promise<Page> {
  const page = await (await browser.newContext()).newPage();
  await page.goto(pages.url);
  const token = await mintToken(KEY, SECRET, { identity, video: { room, roomJoin: true } });
  await page.evaluate(([u, t]) => (window as any).peer.join(u, t), [server.url, token] as const);
  return page;
}

async function setFaults(faults: Record<string, unknown>): Promise<void> {
  const res = await fetch(`http://${host}:${server.port}/admin/faults`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.adminToken}` },
    body: JSON.stringify(faults),
  });
  assert.equal(res.status, 200);
}

// The browser SDK joins with one connection where the server offers it, with two where it refuses that path.
const modes = [
  { name: "two connections", refuseSinglePc: true, sides: ["publisher", "subscriber"], receiving: "subscriber" },
  { name: "one connection", refuseSinglePc: false, sides: ["publisher"], receiving: "publisher" },
] as const;

for (const mode of modes) {
  test(`a participant told to relay only publishes and receives through coturn; the other stays direct (${mode.name})`, { skip }, async () => {
    const alice = `alice-${mode.receiving}`;
    const bob = `bob-${mode.receiving}`;
    await setFaults({ identity: alice, forceRelay: true, refuseSinglePc: mode.refuseSinglePc });
    await setFaults({ identity: bob, refuseSinglePc: mode.refuseSinglePc });
    const alicePage = await join(alice, `relay-${mode.receiving}`);
    const bobPage = await join(bob, `relay-${mode.receiving}`);
    await alicePage.evaluate(() => (window as any).peer.publishCanvas({ simulcast: false }));
    await until(
      "frames from the relayed publisher at bob",
      () => bobPage.evaluate(() => (window as any).peer.videoStats()),
      (s: any) => s.inbound && s.inbound.framesDecoded > 30,
      20000,
    );
    // Bob's data reaches alice on the connection that receives, the relayed one too.
    await bobPage.evaluate(() => (window as any).peer.send("over the relay", true, "chat"));
    await until(
      "bob's data at alice",
      () => alicePage.evaluate(() => (window as any).peer.state.data),
      (d: any[]) => d.some((x) => x.text === "over the relay" && x.identity === bob),
    );
    const turnUrl = `turn:${server.turn!.host}:${server.turn!.port}?transport=udp`;
    const aliceRoute = await alicePage.evaluate(() => (window as any).peer.iceRoute());
    assert.deepEqual(Object.keys(aliceRoute).sort(), [...mode.sides].sort(), JSON.stringify(aliceRoute));
    for (const side of mode.sides) {
      assert.deepEqual(
        { ...aliceRoute[side], turnUrls: undefined },
        { state: "connected", local: "relay", policy: "relay", turnUrls: undefined },
        `alice's ${side} connection: ${JSON.stringify(aliceRoute[side])}`,
      );
      assert.ok(aliceRoute[side].turnUrls.includes(turnUrl), `alice got ${turnUrl}: ${aliceRoute[side].turnUrls}`);
    }
    // Bob was given the TURN server too but not told to relay: his browser prefers its direct path.
    const bobRoute = await bobPage.evaluate(() => (window as any).peer.iceRoute());
    assert.equal(bobRoute[mode.receiving].policy, "all");
    assert.equal(bobRoute[mode.receiving].local, "host");
    assert.ok(bobRoute[mode.receiving].turnUrls.includes(turnUrl));
    // The server saw only relayed candidates from alice, on each of her connections.
    const seen = await serverView();
    const relayed = mode.sides.length === 2 ? { publisher: ["relay"], subscriber: ["relay"] } : { publisher: ["relay"], subscriber: [] };
    assert.deepEqual(seen.get(alice)!.trickled, relayed);
    assert.ok(seen.get(bob)!.trickled[mode.receiving].includes("host"), JSON.stringify(seen.get(bob)));
    assert.equal(seen.get(alice)!.singlePc, !mode.refuseSinglePc);
    await alicePage.close();
    await bobPage.close();
  });
}

// The engine reads the JoinResponse's ICE servers and force_relay itself.
const peerBinary = process.env.TAVIX_ENGINE_PEER;
const engineSkip = skip || (peerBinary ? false : "TAVIX_ENGINE_PEER names no engine peer program (tavix_rtc_engine_peer)");
if (engineSkip && process.env.TAVIX_CI === "1") throw new Error(`TAVIX_CI=1 and the engine case cannot run: ${engineSkip}`);

test("the C++ engine told to relay only exchanges data with a browser through coturn", { skip: engineSkip }, async () => {
  const res = await fetch(`http://${host}:${server.port}/admin/faults`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.adminToken}` },
    body: JSON.stringify({ identity: "native", forceRelay: true }),
  });
  assert.equal(res.status, 200);
  const web = await join("web");
  const token = await mintToken(KEY, SECRET, { identity: "native", video: { room: "relay", roomJoin: true } });
  const proc = spawn(peerBinary!, [server.url, token], { stdio: ["pipe", "pipe", "pipe"] });
  proc.stdin.on("error", () => undefined);
  const lines: any[] = [];
  readline.createInterface({ input: proc.stdout }).on("line", (l) => {
    try {
      lines.push(JSON.parse(l));
    } catch {
      // not one of the peer's lines
    }
  });
  proc.stderr.on("data", (d) => {
    if (process.env.SFU_E2E_VERBOSE) process.stderr.write(`[engine] ${d}`);
  });
  const seen = (event: string, pred: (l: any) => boolean = () => true) =>
    until(
      `the engine's ${event}`,
      async () => lines.filter((l) => l.event === event),
      (ls) => ls.some(pred),
      20000,
    );
  try {
    const joined = await until(
      "the engine joined",
      async () => lines.find((l) => l.event === "joined" || l.event === "failed"),
      (l) => !!l,
      20000,
    );
    assert.equal(joined.event, "joined", JSON.stringify(joined));
    proc.stdin.write(JSON.stringify({ cmd: "send", payload: "native over the relay", topic: "chat", reliable: true }) + "\n");
    await until(
      "the engine's packet at the browser",
      () => web.evaluate(() => (window as any).peer.state.data),
      (d: any[]) => d.some((x) => x.text === "native over the relay" && x.identity === "native"),
      20000,
    );
    await web.evaluate(() => (window as any).peer.send("web to native", true, "chat"));
    await seen("data", (l) => l.payload === "web to native" && l.identity === "web");
    const native = (await serverView()).get("native")!;
    assert.deepEqual(native.trickled, { publisher: ["relay"], subscriber: ["relay"] });
    // The engine's ClientHello comes before the server's own ICE check has
    // succeeded; kept for DTLS, it needs no resend (libwebrtc's first comes
    // after 1 s): one hello and the one with the cookie.
    assert.equal(native.clientHellos.subscriber, 2, JSON.stringify(native.clientHellos));
    proc.stdin.write(JSON.stringify({ cmd: "quit" }) + "\n");
    await seen("closed");
  } finally {
    if (proc.exitCode === null) {
      await new Promise((r) => setTimeout(r, 300));
      proc.kill("SIGKILL");
    }
    await web.close();
  }
});

type PerConnection<T> = { publisher: T; subscriber: T };

/** Per participant, from the server's state: the candidate types it trickled and the ClientHellos that reached the server. */
async function serverView(): Promise<Map<string, { trickled: PerConnection<string[]>; clientHellos: PerConnection<number>; singlePc: boolean }>> {
  const res = await fetch(`http://${host}:${server.port}/admin/state`, { headers: { Authorization: `Bearer ${server.adminToken}` } });
  const state = await res.json();
  return new Map(state.rooms.flatMap((r: any) => r.participants.map((p: any) => [p.identity, p])));
}
