// What the LiveKit browser SDK relies on from a server, checked against this
// one with the SDK itself in Chromium: the events about a publisher's own
// tracks, unpublishing, subscription permissions, speakers, quality and room
// metadata, a refused publish, leave reasons, and the codecs a browser
// publishes. Each test has a room of its own. Runs inside a private network
// namespace (see run-in-netns.sh).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import type { Browser, BrowserContext, Page } from "playwright-core";
import type { RunningServer } from "../../src/server.ts";
import { mintToken } from "../../src/auth.ts";
import { launchChromium, servePages, until, browserSuiteSkip, startSuiteServer, stopSuite } from "./harness.ts";

const host = process.env.SFU_E2E_HOST;
const KEY = "confkey";
const SECRET = "conformance-secret-long-enough-for-hs256";

let server: RunningServer;
let pages: { url: string; close(): void };
let browser: Browser;
const contexts: BrowserContext[] = [];

const skip = browserSuiteSkip("test/e2e/run-in-netns.sh test/e2e/conformance.test.ts");

before(async () => {
  if (!host) return;
  server = await startSuiteServer(host, KEY, SECRET, { admin: true });
  // These points are checked on the two-connection path, which the SDK takes
  // when /rtc/v1 is refused; those marked so also on the single-connection
  // path, by identities that are let through (see `onBothPaths`).
  await faults("*", { refuseSinglePc: true });
  pages = await servePages();
  browser = await launchChromium();
});

after(async () => {
  await stopSuite({ browser, server, pages });
});

async function faults(identity: string, f: Record<string, unknown>): Promise<void> {
  const res = await fetch(`http://${host}:${server.port}/admin/faults`, {
    method: "POST",
    headers: { Authorization: `Bearer ${server.adminToken}` },
    body: JSON.stringify(identity === "*" ? f : { identity, ...f }),
  });
  assert.equal(res.status, 200);
}

/**
 * Both paths the SDK joins by: its first, one connection at /rtc/v1, and the
 * two connections it falls back to. `name` names a test's participants on
 * the path; those of the single-connection path are let through /rtc/v1.
 */
const onBothPaths = [
  { path: "two connections", name: (n: string) => n },
  { path: "one connection", name: (n: string) => `${n}-1pc` },
];

// The SDK events a test watches; each is recorded with its arguments reduced
// to what the assertions need (identities, track sids, strings and numbers).
const WATCHED = [
  "localTrackSubscribed",
  "localTrackUnpublished",
  "trackUnpublished",
  "trackSubscribed",
  "trackSubscriptionPermissionChanged",
  "activeSpeakersChanged",
  "connectionQualityChanged",
  "roomMetadataChanged",
  "disconnected",
];

type Seen = { ev: string; args: any[] };

/** Joins `roomName` as `identity` and starts recording the watched events. */
async function join(roomName: string, identity: string, grants: Record<string, unknown> = {}): Promise<Page> {
  if (identity.endsWith("-1pc")) await faults(identity, { refuseSinglePc: false });
  const ctx = await browser.newContext();
  contexts.push(ctx);
  // tsx names the functions it compiles with a helper the page lacks.
  await ctx.addInitScript("window.__name = (f) => f;");
  const page = await ctx.newPage();
  page.on("console", (m) => {
    if (process.env.SFU_E2E_VERBOSE) process.stderr.write(`[${identity}] ${m.text()}\n`);
  });
  await page.goto(pages.url);
  const token = await mintToken(KEY, SECRET, { identity, video: { room: roomName, roomJoin: true, ...grants } });
  await page.evaluate(([u, t]) => (window as any).peer.join(u, t), [server.url, token] as const);
  await page.evaluate((names) => {
    const w = window as any;
    const brief = (a: any): any => {
      if (a === null || typeof a !== "object") return a;
      if (Array.isArray(a)) return a.map(brief);
      return { identity: a.identity, sid: a.trackSid ?? a.sid, kind: a.kind };
    };
    w.seen = [];
    // The page's room is a script-level binding, visible to evaluated code.
    for (const n of names) room.on(n, (...args: any[]) => w.seen.push({ ev: n, args: args.map(brief) }));
    room.engine.on("signalRequestResponse", (r: any) => w.seen.push({ ev: "requestResponse", args: [r.toJson()] }));
  }, WATCHED);
  return page;
}
declare const room: any;

const seen = (page: Page): Promise<Seen[]> => page.evaluate(() => (window as any).seen);

async function waitEvent(page: Page, what: string, match: (s: Seen) => boolean, ms = 15000): Promise<Seen> {
  const all = await until(
    what,
    () => seen(page),
    (s) => s.some(match),
    ms,
  );
  return all.find(match)!;
}

async function roomService(method: string, body: unknown): Promise<any> {
  const token = await mintToken(KEY, SECRET, { identity: "backend", video: { roomAdmin: true, roomCreate: true, room: (body as any).room } });
  const res = await fetch(`http://${host}:${server.port}/twirp/livekit.RoomService/${method}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, `${method}: ${await res.clone().text()}`);
  return res.json();
}

/** Publishes the page's moving canvas as a single-layer video track in `codec`. */
function publishVideo(page: Page, codec: string): Promise<string> {
  return page.evaluate(async (videoCodec) => {
    const w = window as any;
    const c = document.getElementById("c") as HTMLCanvasElement;
    if (!w.drawing) w.drawLoop();
    w.drawing = true;
    const track = c.captureStream(30).getVideoTracks()[0];
    const pub = await room.localParticipant.publishTrack(track, {
      name: `canvas-${videoCodec}`,
      source: w.LivekitClient.Track.Source.ScreenShare,
      simulcast: false,
      videoCodec,
      backupCodec: false,
    });
    return pub.trackSid;
  }, codec);
}

/** Publishes a Web Audio oscillator as the microphone. */
function publishTone(page: Page, red: boolean): Promise<string> {
  return page.evaluate(async (red) => {
    const w = window as any;
    const ac = new AudioContext();
    const osc = ac.createOscillator();
    const dst = ac.createMediaStreamDestination();
    osc.connect(dst);
    osc.start();
    await ac.resume();
    const pub = await room.localParticipant.publishTrack(dst.stream.getAudioTracks()[0], {
      name: "tone",
      source: w.LivekitClient.Track.Source.Microphone,
      red,
      dtx: false,
    });
    return pub.trackSid;
  }, red);
}

/** The inbound (subscriber side) or outbound (publisher side) RTP streams of `kind`, with their codec. */
function rtpStreams(page: Page, side: "subscriber" | "publisher", kind: string): Promise<any[]> {
  return page.evaluate(
    async ([side, kind]) => {
      // With one connection the publisher's carries both directions.
      const pc = (room.engine.pcManager?.[side] ?? room.engine.pcManager?.publisher)?.pc;
      if (!pc) return [];
      const report = await pc.getStats();
      const out: any[] = [];
      const type = side === "subscriber" ? "inbound-rtp" : "outbound-rtp";
      report.forEach((s: any) => {
        if (s.type !== type || s.kind !== kind) return;
        out.push({
          mime: s.codecId ? report.get(s.codecId)?.mimeType : undefined,
          packets: s.packetsReceived ?? s.packetsSent ?? 0,
          framesDecoded: s.framesDecoded ?? 0,
          energy: s.totalAudioEnergy ?? 0,
          discarded: s.packetsDiscarded ?? 0,
          samples: s.totalSamplesReceived ?? 0,
          level: s.audioLevel ?? 0,
        });
      });
      return out;
    },
    [side, kind] as const,
  );
}

async function leaveAll(): Promise<void> {
  for (const ctx of contexts.splice(0)) await ctx.close();
}

test("the publisher hears of its track's first subscriber, and of the server unpublishing it", { skip }, async () => {
  const alice = await join("own-events", "alice");
  const sid = await publishVideo(alice, "vp8");
  // Nobody subscribes yet: the publisher has heard nothing about its track.
  assert.deepEqual(
    (await seen(alice)).filter((s) => s.ev === "localTrackSubscribed"),
    [],
  );
  await join("own-events", "bob");
  const sub = await waitEvent(alice, "localTrackSubscribed at alice", (s) => s.ev === "localTrackSubscribed");
  assert.equal(sub.args[0].sid, sid);
  // The room service takes publishing away: the server unpublishes alice's track and tells her.
  await roomService("UpdateParticipant", { room: "own-events", identity: "alice", permission: { canPublish: false, canSubscribe: true } });
  const gone = await waitEvent(alice, "localTrackUnpublished at alice", (s) => s.ev === "localTrackUnpublished");
  assert.equal(gone.args[0].sid, sid);
  await leaveAll();
});

test("a track the publisher unpublishes is gone at the subscriber", { skip }, async () => {
  const alice = await join("unpublish", "alice");
  const bob = await join("unpublish", "bob");
  const sid = await publishVideo(alice, "vp8");
  await waitEvent(bob, "the track at bob", (s) => s.ev === "trackSubscribed");
  await alice.evaluate(async () => {
    for (const pub of room.localParticipant.trackPublications.values()) await room.localParticipant.unpublishTrack(pub.track);
  });
  const gone = await waitEvent(bob, "trackUnpublished at bob", (s) => s.ev === "trackUnpublished");
  assert.deepEqual([gone.args[0].sid, gone.args[1].identity], [sid, "alice"]);
  const remotes = await until(
    "alice without tracks at bob",
    () => bob.evaluate(() => (window as any).peer.remotes()),
    (r: any[]) => r.some((p) => p.identity === "alice" && p.tracks.length === 0),
  );
  assert.equal(remotes.length, 1);
  await leaveAll();
});

for (const { path, name } of onBothPaths) {
  test(`subscription permissions denied, then allowed: the subscriber sees each change and gets the track back (${path})`, { skip }, async () => {
    const alice = await join(name("permissions"), name("alice"));
    const bob = await join(name("permissions"), name("bob"));
    const sid = await publishVideo(alice, "vp8");
    await until(
      "frames at bob",
      () => bob.evaluate(() => (window as any).peer.videoStats()),
      (s: any) => s.elements.length === 1 && s.elements[0].frames > 10,
    );
    const status = (want: string) => (s: Seen) => s.ev === "trackSubscriptionPermissionChanged" && s.args[0].sid === sid && s.args[1] === want;
    await alice.evaluate(() => room.localParticipant.setTrackSubscriptionPermissions(false));
    const denied = await waitEvent(bob, "not_allowed at bob", status("not_allowed"));
    assert.equal(denied.args[2].identity, name("alice"));
    await alice.evaluate(() => room.localParticipant.setTrackSubscriptionPermissions(true));
    await waitEvent(bob, "allowed again at bob", status("allowed"));
    // The subscription wanted while denied resumes: a second element plays frames.
    await until(
      "frames at bob after the permission came back",
      () => bob.evaluate(() => (window as any).peer.videoStats()),
      (s: any) => s.elements.length === 2 && s.elements[1].frames > 10,
      20000,
    );
    await leaveAll();
  });
}

test("active speakers from the audio level, connection quality, and room metadata reach the SDK", { skip }, async () => {
  const alice = await join("speakers", "alice");
  const bob = await join("speakers", "bob");
  await publishTone(alice, false);
  for (const page of [alice, bob]) await waitEvent(page, "alice speaking", (s) => s.ev === "activeSpeakersChanged" && s.args[0].some((p: any) => p.identity === "alice"));
  // The qualities themselves, not the event: the server's first update can
  // reach bob before his recorder is listening, and the SDK only signals a
  // change, which a steady quality never makes again.
  await until(
    "qualities at bob",
    () =>
      bob.evaluate(() => ({
        own: room.localParticipant.connectionQuality,
        alice: [...room.remoteParticipants.values()].find((p: any) => p.identity === "alice")?.connectionQuality ?? "none",
      })),
    (q) => q.own !== "unknown" && q.alice !== "unknown" && q.alice !== "none",
  );
  await roomService("UpdateRoomMetadata", { room: "speakers", metadata: "agenda" });
  for (const page of [alice, bob]) await waitEvent(page, "room metadata", (s) => s.ev === "roomMetadataChanged" && s.args[0] === "agenda");
  await leaveAll();
});

test("a publish without canPublish fails, the server refuses it naming the request, and nothing is published", { skip }, async () => {
  const carol = await join("refused", "carol", { canPublish: false });
  await join("refused", "dave");
  // The SDK refuses on its own from the permissions the server gave at join.
  const local = await carol.evaluate(() =>
    (window as any).peer.publishCanvas({ simulcast: false }).then(
      () => "published",
      (e: any) => String(e.message),
    ),
  );
  assert.match(local, /insufficient permissions/);
  // Made to ask anyway, the SDK hears the server's refusal of its AddTrack.
  const cid: string = await carol.evaluate(async () => {
    room.localParticipant.permissions.canPublish = true;
    const c = document.getElementById("c") as HTMLCanvasElement;
    const track = c.captureStream(30).getVideoTracks()[0];
    room.localParticipant.publishTrack(track, { name: "asked", simulcast: false, videoCodec: "vp8" }).catch(() => {});
    return track.id;
  });
  const refusal = await waitEvent(carol, "the server's RequestResponse", (s) => s.ev === "requestResponse");
  const r = refusal.args[0];
  assert.equal(r.reason, "NOT_ALLOWED");
  assert.ok(r.message, "a message with the refusal");
  assert.equal(r.addTrack?.cid, cid);
  const listed = await roomService("ListParticipants", { room: "refused" });
  assert.deepEqual(listed.participants.map((p: any) => [p.identity, p.tracks?.length ?? 0]).sort(), [
    ["carol", 0],
    ["dave", 0],
  ]);
  await leaveAll();
});

test("the SDK disconnects with the server's reason when removed or when its room is deleted", { skip }, async () => {
  const alice = await join("leave", "alice");
  const bob = await join("leave", "bob");
  const reasons = await alice.evaluate(() => (window as any).LivekitClient.DisconnectReason);
  for (const [page, method, body, reason] of [
    [bob, "RemoveParticipant", { room: "leave", identity: "bob" }, "PARTICIPANT_REMOVED"],
    [alice, "DeleteRoom", { room: "leave" }, "ROOM_DELETED"],
  ] as const) {
    await roomService(method, body);
    const d = await waitEvent(page, `${method} disconnects`, (s) => s.ev === "disconnected");
    assert.equal(d.args[0], reasons[reason], `${method}: ${reasons[d.args[0]]}`);
  }
  await leaveAll();
});

for (const { path, name } of onBothPaths) {
  test(`H.264 and VP9 from a browser are decoded by the other (${path})`, { skip }, async () => {
    const alice = await join(name("codecs"), name("alice"));
    const bob = await join(name("codecs"), name("bob"));
    for (const [codec, mime] of [
      ["h264", "video/H264"],
      ["vp9", "video/VP9"],
    ]) {
      await publishVideo(alice, codec);
      await until(
        `${codec} frames decoded at bob`,
        () => rtpStreams(bob, "subscriber", "video"),
        (s) => s.some((x) => x.mime === mime && x.framesDecoded > 30),
        20000,
      );
      await alice.evaluate(async () => {
        for (const pub of room.localParticipant.trackPublications.values()) await room.localParticipant.unpublishTrack(pub.track);
      });
    }
    await leaveAll();
  });
}

// Audio decoded at the subscriber with energy, sent with RED or as plain Opus,
// on both paths. Packets arriving alone say little: undecodable payloads are
// counted as received too, then discarded, and play as silence.
for (const { path, name } of onBothPaths)
  for (const red of [true, false])
    test(`audio sent ${red ? "with RED" : "as plain Opus"} is heard (${path})`, { skip }, async () => {
      const roomName = name(red ? "red" : "opus");
      const alice = await join(roomName, name("alice"));
      const bob = await join(roomName, name("bob"));
      // Received audio is decoded only when played out.
      await bob.evaluate(() =>
        room.on("trackSubscribed", (t: any) => {
          if (t.kind === "audio") document.body.appendChild(t.attach());
        }),
      );
      await publishTone(alice, red);
      // Chromium's statistics name the wrapped codec (Opus) either way; the server's
      // receiver shows whether RED arrived: werift keeps the sequence numbers of the RED
      // packets it unwraps.
      await until(
        `${red ? "RED" : "Opus"} packets from alice at the server`,
        async () => {
          const t = [...(server.rooms.get(roomName)?.byIdentity(name("alice"))?.tracks.values() ?? [])].find((x) => x.kind === "audio");
          return ((t?.transceiver?.receiver as any)?.audioRedHandler?.sequenceNumbers?.length ?? -1) as number;
        },
        (n) => (red ? n > 0 : n === 0),
      );
      // About two seconds of the full-scale tone decoded: energy is the square of the
      // level (1 for full scale) summed over seconds of output.
      const heard = await until(
        "the tone decoded at bob with energy",
        () => rtpStreams(bob, "subscriber", "audio"),
        (s) => s.some((x) => x.packets > 100 && x.samples > 48000 && x.energy > 0.5 && x.level > 0.1),
        20000,
      );
      const stream = heard.find((x) => x.packets > 100)!;
      assert.equal(stream.mime, "audio/opus");
      assert.ok(stream.discarded < stream.packets / 10, `discarded ${stream.discarded} of ${stream.packets}`);
      await leaveAll();
    });
