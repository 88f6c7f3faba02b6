// End-to-end proof against the LiveKit browser SDK: two Chromium participants
// meet through this server, exchange video and data, and survive a dropped
// signalling connection. Runs inside a private network namespace (see
// run-in-netns.sh), because Chromium gathers no loopback candidates.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import type { Browser, Page } from "playwright-core";
import type { RunningServer } from "../../src/server.ts";
import { mintToken } from "../../src/auth.ts";
import { launchChromium, servePages, until, browserSuiteSkip, startSuiteServer, stopSuite } from "./harness.ts";

const host = process.env.SFU_E2E_HOST;
const KEY = "e2ekey";
const SECRET = "e2e-secret-long-enough-for-hs256-signing";

let server: RunningServer;
let pages: Awaited<ReturnType<typeof servePages>>;
let browser: Browser;
let alice: Page;
let bob: Page;

async function admin(action: string, body: unknown): Promise<void> {
  const res = await fetch(`http://${host}:${server.port}/admin/${action}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.adminToken}` },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, `admin ${action}`);
}

async function openPeer(identity: string, metadata: string): Promise<Page> {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  page.on("console", (m) => {
    if (process.env.SFU_E2E_VERBOSE) process.stderr.write(`[${identity}] ${m.text()}\n`);
  });
  await page.goto(pages.url);
  const token = await mintToken(KEY, SECRET, { identity, name: identity.toUpperCase(), metadata, video: { room: "e2e", roomJoin: true } });
  const me = await page.evaluate(([u, t]) => (window as any).peer.join(u, t), [server.url, token] as const);
  assert.equal(me.identity, identity);
  assert.match(me.sid, /^PA_/);
  return page;
}

const skip = browserSuiteSkip("test/e2e/run-in-netns.sh");

before(async () => {
  if (!host) return;
  server = await startSuiteServer(host, KEY, SECRET, { admin: true });
  pages = await servePages();
  // playwright gives the browser a fresh user-data-dir of its own.
  browser = await launchChromium();
});

after(async () => {
  await stopSuite({ browser, server, pages });
});

test("two browser participants see each other with metadata", { skip }, async () => {
  alice = await openPeer("alice", "meta-alice");
  bob = await openPeer("bob", "meta-bob");
  for (const [page, other, meta] of [
    [alice, "bob", "meta-bob"],
    [bob, "alice", "meta-alice"],
  ] as const) {
    const remotes = await until(
      "remote participant",
      () => page.evaluate(() => (window as any).peer.remotes()),
      (r: any[]) => r.some((p) => p.identity === other),
    );
    const p = remotes.find((x: any) => x.identity === other);
    assert.equal(p.metadata, meta);
    assert.equal(p.name, other.toUpperCase());
  }
});

test("a published canvas track is decoded by the other participant", { skip }, async () => {
  const sid = await alice.evaluate(() => (window as any).peer.publishCanvas());
  assert.match(sid, /^TR_/);
  const stats = await until(
    "decoded frames at bob",
    () => bob.evaluate(() => (window as any).peer.videoStats()),
    (s: any) => s.inbound && s.inbound.framesDecoded > 30,
    20000,
  );
  assert.ok(stats.inbound.frameWidth > 0 && stats.inbound.frameHeight > 0);
  if (process.env.SFU_E2E_VERBOSE)
    process.stderr.write(
      `bob inbound ${JSON.stringify(stats)}\nalice outbound ${JSON.stringify(await alice.evaluate(() => (window as any).peer.publisherStats()))}\nserver ${JSON.stringify(server.ctx.stats)}\n`,
    );
  assert.equal(stats.inbound.frameWidth / stats.inbound.frameHeight, 640 / 360, "the canvas's aspect ratio");
  // The subscriber gets the best layer, then the one it asks for; each switch waits for a keyframe.
  const size = (s: any) => `${s.inbound.frameWidth}x${s.inbound.frameHeight}`;
  await until(
    "the high layer",
    () => bob.evaluate(() => (window as any).peer.videoStats()),
    (s: any) => size(s) === "640x360",
  );
  await bob.evaluate(() => (window as any).peer.setQuality("LOW"));
  const low = await until(
    "the low layer",
    () => bob.evaluate(() => (window as any).peer.videoStats()),
    (s: any) => size(s) === "320x180",
  );
  await bob.evaluate(() => (window as any).peer.setQuality("HIGH"));
  await until(
    "the high layer again",
    () => bob.evaluate(() => (window as any).peer.videoStats()),
    (s: any) => size(s) === "640x360" && s.inbound.framesDecoded > low.inbound.framesDecoded + 20,
  );
  // The publisher's SDK hears that its track found a subscriber.
  assert.ok((await alice.evaluate(() => (window as any).peer.state.events)).includes("localTrackSubscribed"));
  // Quality reports arrive at their interval (the first one changes the SDK's unknown quality).
  await until(
    "a connection quality report",
    () => bob.evaluate(() => (window as any).peer.state.events),
    (e: string[]) => e.includes("connectionQualityChanged"),
  );
  const el = await until(
    "playing video element",
    () => bob.evaluate(() => (window as any).peer.videoStats()),
    (s: any) => s.elements.some((e: any) => e.width > 0),
  );
  assert.ok(el.elements[0].width > 0);
});

test("reliable and lossy data reach the other side stamped with the sender's identity", { skip }, async () => {
  await alice.evaluate(() => (window as any).peer.send("hello reliable", true, "chat"));
  const got = await until(
    "reliable packet",
    () => bob.evaluate(() => (window as any).peer.state.data),
    (d: any[]) => d.some((x) => x.text === "hello reliable"),
  );
  const reliable = got.find((x: any) => x.text === "hello reliable");
  assert.deepEqual([reliable.identity, reliable.topic], ["alice", "chat"]);
  // Lossy packets may drop; send a few and accept any.
  const lossy = await until(
    "lossy packet",
    async () => {
      await alice.evaluate(() => (window as any).peer.send("hello lossy", false, "cursor"));
      return bob.evaluate(() => (window as any).peer.state.data);
    },
    (d: any[]) => d.some((x) => x.text === "hello lossy"),
  );
  const l = lossy.find((x: any) => x.text === "hello lossy");
  assert.deepEqual([l.identity, l.topic], ["alice", "cursor"]);
});

test("the SDK joins on its first path with one peer connection; a server without it is joined with two", { skip }, async () => {
  const state = async () => (await (await fetch(`http://${host}:${server.port}/admin/state`, { headers: { Authorization: `Bearer ${server.adminToken}` } })).json()) as any;
  const participants = (s: any) => s.rooms.find((r: any) => r.name === "e2e").participants;
  for (const [page, identity] of [
    [alice, "alice"],
    [bob, "bob"],
  ] as const) {
    assert.deepEqual(await page.evaluate(() => (window as any).peer.peerConnections()), { publisher: true, subscriber: false }, identity);
    assert.equal(participants(await state()).find((p: any) => p.identity === identity).singlePc, true, identity);
  }
  // Carol meets a server that answers /rtc/v1 with 404: the SDK falls back to /rtc and still gets alice's video.
  await admin("faults", { identity: "carol", refuseSinglePc: true });
  const carol = await openPeer("carol", "meta-carol");
  try {
    assert.deepEqual(await carol.evaluate(() => (window as any).peer.peerConnections()), { publisher: true, subscriber: true });
    assert.equal(participants(await state()).find((p: any) => p.identity === "carol").singlePc, false);
    await until(
      "decoded frames at carol",
      () => carol.evaluate(() => (window as any).peer.videoStats()),
      (s: any) => s.inbound && s.inbound.framesDecoded > 10,
      20000,
    );
  } finally {
    await carol.evaluate(() => (window as any).peer.leave());
    await carol.context().close();
    await admin("faults", { identity: "carol" });
  }
});

test("a dropped signalling connection resumes; the participant stays and media keeps flowing", { skip }, async () => {
  const sidBefore = await alice.evaluate(() => (window as any).peer.remotes().find((p: any) => p.identity === "bob").sid);
  const framesBefore = (await bob.evaluate(() => (window as any).peer.videoStats())).inbound.framesDecoded;
  await admin("drop-signal", { identity: "alice" });
  await until(
    "alice noticed the drop",
    () => alice.evaluate(() => (window as any).peer.state.events),
    (e: string[]) => e.includes("signalReconnecting") || e.includes("reconnecting"),
  );
  await until(
    "alice connected",
    () => alice.evaluate(() => (window as any).peer.connectionState()),
    (s: string) => s === "connected",
  );
  const events: string[] = await alice.evaluate(() => (window as any).peer.state.events);
  assert.ok(!events.includes("disconnected"), `no full disconnect: ${events}`);
  const sidAfter = await alice.evaluate(() => (window as any).peer.remotes().find((p: any) => p.identity === "bob")?.sid);
  assert.equal(sidAfter, sidBefore);
  const bobSees: any[] = await bob.evaluate(() => (window as any).peer.remotes());
  assert.ok(
    bobSees.some((p) => p.identity === "alice"),
    "alice is still in bob's room",
  );
  await until(
    "more frames after the resume",
    () => bob.evaluate(() => (window as any).peer.videoStats()),
    (s: any) => s.inbound.framesDecoded > framesBefore + 30,
  );
  // Data still flows over the kept peer connections.
  await alice.evaluate(() => (window as any).peer.send("after resume", true, "chat"));
  await until(
    "data after resume",
    () => bob.evaluate(() => (window as any).peer.state.data),
    (d: any[]) => d.some((x) => x.text === "after resume"),
  );
});

test("Leave with the resume action: the SDK resumes with an ICE restart and media keeps flowing", { skip }, async () => {
  const framesBefore = (await bob.evaluate(() => (window as any).peer.videoStats())).inbound.framesDecoded;
  const eventsBefore = (await alice.evaluate(() => (window as any).peer.state.events)).length;
  await admin("leave", { identity: "alice", action: "resume" });
  await until(
    "alice noticed",
    () => alice.evaluate(() => (window as any).peer.state.events),
    (e: string[]) => e.length > eventsBefore,
  );
  await until(
    "alice connected",
    () => alice.evaluate(() => (window as any).peer.connectionState()),
    (s: string) => s === "connected",
  );
  await until(
    "frames after the ICE restart",
    () => bob.evaluate(() => (window as any).peer.videoStats()),
    (s: any) => s.inbound.framesDecoded > framesBefore + 30,
    20000,
  );
  const events: string[] = await alice.evaluate(() => (window as any).peer.state.events);
  assert.ok(!events.includes("disconnected"), `no full disconnect: ${events}`);
});

test("a server restart makes both browsers rejoin in full, with new sids, and media returns", { skip }, async () => {
  const oldSid = await bob.evaluate(() => (window as any).peer.remotes().find((p: any) => p.identity === "alice").sid);
  await admin("restart", { downMs: 300 });
  const remotes = await until(
    "alice back with a new sid",
    () => bob.evaluate(() => (window as any).peer.remotes()),
    (r: any[]) => r.some((p) => p.identity === "alice" && p.sid !== oldSid && p.tracks.some((t: any) => t.kind === "video" && t.subscribed)),
    40000,
  );
  assert.ok(remotes.find((p: any) => p.identity === "alice").sid.startsWith("PA_"));
  const before = (await bob.evaluate(() => (window as any).peer.videoStats())).inbound?.framesDecoded ?? 0;
  await until(
    "frames after the restart",
    () => bob.evaluate(() => (window as any).peer.videoStats()),
    (s: any) => s.inbound && s.inbound.framesDecoded > before + 30,
    20000,
  );
});

test("the room service reaches the SDK: room metadata, and a publisher muted by the server", { skip }, async () => {
  const t = await mintToken(KEY, SECRET, { identity: "backend", video: { room: "e2e", roomAdmin: true } });
  const call = async (method: string, body: unknown) => {
    const res = await fetch(`http://${host}:${server.port}/twirp/livekit.RoomService/${method}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${t}`, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    assert.equal(res.status, 200, method);
    return res.json();
  };
  await call("UpdateRoomMetadata", { room: "e2e", metadata: "topic" });
  for (const page of [alice, bob])
    await until(
      "room metadata",
      () => page.evaluate(() => (window as any).peer.state.events),
      (e: string[]) => e.includes("roomMetadataChanged"),
    );
  const listed = await call("ListParticipants", { room: "e2e" });
  const track = listed.participants.find((p: any) => p.identity === "alice").tracks.find((x: any) => x.type === "VIDEO");
  await call("MutePublishedTrack", { room: "e2e", identity: "alice", track_sid: track.sid, muted: true });
  for (const page of [alice, bob])
    await until(
      "the track muted",
      () => page.evaluate(() => (window as any).peer.state.events),
      (e: string[]) => e.includes("trackMuted"),
    );
});
