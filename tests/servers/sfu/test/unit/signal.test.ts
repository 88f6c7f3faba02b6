import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { SignJWT } from "jose";
import {
  DisconnectReason,
  LeaveRequest_Action,
  ParticipantInfo_State,
  RequestResponse_Reason,
  TrackType,
  VideoQuality,
  AddTrackRequest,
  VideoLayer,
  SyncState,
} from "@livekit/protocol";
import { API_KEY, API_SECRET, SignalClient, admin, join, testServer, token } from "../support/client.ts";
import type { RunningServer } from "../../src/server.ts";

let server: RunningServer;
before(async () => {
  server = await testServer();
});
after(async () => {
  await server.close();
});

async function upgradeStatus(params: Record<string, string>, path = "/rtc"): Promise<number> {
  const { WebSocket } = await import("ws");
  const ws = new WebSocket(`${server.url}${path}?${new URLSearchParams(params)}`);
  return new Promise((resolve) => {
    ws.once("open", () => {
      ws.close();
      resolve(101);
    });
    ws.once("unexpected-response", (_req, res) => resolve(res.statusCode ?? 0));
    ws.once("error", () => resolve(-1));
  });
}

describe("access tokens", () => {
  test("bad tokens are 401, missing grants 403, on the socket and on validate", async () => {
    const sign = (claims: Record<string, unknown>, key = API_KEY, secret = API_SECRET, exp = Math.floor(Date.now() / 1000) + 60) =>
      new SignJWT(claims).setProtectedHeader({ alg: "HS256" }).setIssuer(key).setSubject("alice").setExpirationTime(exp).sign(new TextEncoder().encode(secret));
    const cases: Array<[string, string | undefined, number]> = [
      ["no token", undefined, 401],
      ["garbage", "not-a-jwt", 401],
      ["wrong secret", await sign({ video: { room: "r", roomJoin: true } }, API_KEY, "some-other-secret-of-enough-length"), 401],
      ["unknown key", await sign({ video: { room: "r", roomJoin: true } }, "otherkey"), 401],
      ["expired", await sign({ video: { room: "r", roomJoin: true } }, API_KEY, API_SECRET, Math.floor(Date.now() / 1000) - 120), 401],
      ["no roomJoin", await sign({ video: { room: "r" } }), 403],
      ["no room", await sign({ video: { roomJoin: true } }), 403],
      ["good", await sign({ video: { room: "r", roomJoin: true } }), 200],
    ];
    for (const [name, t, want] of cases) {
      const params: Record<string, string> = t === undefined ? {} : { access_token: t };
      const validate = await fetch(`http://127.0.0.1:${server.port}/rtc/validate?${new URLSearchParams(params)}`);
      assert.equal(validate.status, want, `validate: ${name}`);
      assert.equal(validate.headers.get("access-control-allow-origin"), "*");
      if (want !== 200) assert.equal(await upgradeStatus(params), want, `upgrade: ${name}`);
    }
  });

  test("the single-connection path validates like /rtc and refuses a join without a readable join request", async () => {
    const t = await token("bob");
    for (const [params, want] of [
      [{ access_token: t }, 200],
      [{}, 401],
    ] as const) {
      const res = await fetch(`http://127.0.0.1:${server.port}/rtc/v1/validate?${new URLSearchParams(params)}`);
      assert.equal(res.status, want);
      assert.equal(res.headers.get("access-control-allow-origin"), "*");
    }
    assert.equal(await upgradeStatus({ access_token: t }, "/rtc/v1"), 400);
    assert.equal(await upgradeStatus({ access_token: t, join_request: "bm90IGEgcHJvdG9idWY=" }, "/rtc/v1"), 400);
    assert.equal(await upgradeStatus({ join_request: "" }, "/rtc/v1"), 401);
  });
});

describe("join and participants", () => {
  test("join response, subscriber offer with data channels, and updates to the others", async () => {
    const a = await join(server, "alice", { room: "join-room", token: { metadata: "meta-a", name: "Alice" } });
    assert.match(a.join.participant!.sid, /^PA_\w{12}$/);
    assert.equal(a.join.participant!.identity, "alice");
    assert.equal(a.join.participant!.metadata, "meta-a");
    assert.equal(a.join.room!.name, "join-room");
    assert.match(a.join.room!.sid, /^RM_/);
    assert.equal(a.join.otherParticipants.length, 0);
    assert.equal(a.join.subscriberPrimary, true);
    assert.ok(a.join.pingInterval > 0 && a.join.pingTimeout > a.join.pingInterval);
    const offer = await a.client.next("offer");
    assert.equal(offer.type, "offer");
    assert.match(offer.sdp, /m=application .* webrtc-datachannel/);
    for (const line of offer.sdp.split("\r\n").filter((l) => l.startsWith("a=candidate:"))) assert.match(line, / 127\.0\.0\.1 /);

    const b = await join(server, "bob", { room: "join-room", autoSubscribe: false, token: { metadata: "meta-b", attributes: { role: "viewer" } } });
    assert.equal(b.join.subscriberPrimary, true, "auto_subscribe has no say in which connection is primary");
    assert.deepEqual(
      b.join.otherParticipants.map((p) => [p.identity, p.metadata]),
      [["alice", "meta-a"]],
    );
    const seen = await a.client.next("update", (u) => u.participants.some((p) => p.identity === "bob"));
    const bob = seen.participants.find((p) => p.identity === "bob")!;
    assert.equal(bob.metadata, "meta-b");
    assert.deepEqual(bob.attributes, { role: "viewer" });
    assert.equal(bob.sid, b.join.participant!.sid);

    b.client.send({ case: "leave", value: {} as never });
    const gone = await a.client.next("update", (u) => u.participants.some((p) => p.identity === "bob" && p.state === ParticipantInfo_State.DISCONNECTED));
    assert.ok(gone.participants[0].version > bob.version, "a later version, or clients ignore it");
    a.client.close();
  });

  test("the subscriber connection is primary for protocol 3 or newer when the token may subscribe", async () => {
    const cases: Array<[string, string, boolean, boolean]> = [
      ["protocol 16, auto_subscribe off", "16", true, true],
      ["protocol 3", "3", true, true],
      ["protocol 2", "2", true, false],
      ["may not subscribe", "16", false, false],
    ];
    for (const [name, protocol, canSubscribe, want] of cases) {
      const t = await token(`primary-${protocol}-${canSubscribe}`, "primary", { video: { canSubscribe } });
      const c = await SignalClient.connect(server.url, { access_token: t, auto_subscribe: "0", protocol });
      assert.equal((await c.next("join")).subscriberPrimary, want, name);
      c.close();
    }
  });

  test("rooms are separate", async () => {
    const a = await join(server, "carol", { room: "room-1" });
    const b = await join(server, "dave", { room: "room-2" });
    assert.equal(b.join.otherParticipants.length, 0);
    assert.ok(await a.client.none("update", 300));
    a.client.close();
    b.client.close();
  });

  test("a second join with the same identity replaces the first", async () => {
    const first = await join(server, "erin", { room: "dup" });
    const second = await join(server, "erin", { room: "dup" });
    const leave = await first.client.next("leave");
    assert.equal(leave.reason, DisconnectReason.DUPLICATE_IDENTITY);
    assert.equal(second.join.otherParticipants.length, 0);
    second.client.close();
  });

  test("ping and ping_req are answered", async () => {
    const a = await join(server, "pinger", { room: "ping" });
    const before = BigInt(Date.now());
    a.client.send({ case: "ping", value: 12345n });
    const pong = await a.client.next("pong");
    assert.ok(pong >= before);
    a.client.send({ case: "pingReq", value: { timestamp: 777n, rtt: 12n } as never });
    const resp = await a.client.next("pongResp");
    assert.equal(resp.lastPingTimestamp, 777n);
    assert.ok(resp.timestamp >= before);
    a.client.close();
  });
});

describe("requests", () => {
  test("metadata updates need canUpdateOwnMetadata and are broadcast", async () => {
    const plain = await join(server, "frank", { room: "meta" });
    const allowed = await join(server, "grace", { room: "meta", token: { video: { canUpdateOwnMetadata: true }, attributes: { a: "1", b: "2" } } });
    plain.client.send({ case: "updateMetadata", value: { metadata: "x", name: "", attributes: {}, requestId: 7 } as never });
    const refused = await plain.client.next("requestResponse");
    assert.equal(refused.requestId, 7);
    assert.equal(refused.reason, RequestResponse_Reason.NOT_ALLOWED);

    allowed.client.send({ case: "updateMetadata", value: { metadata: "new-meta", name: "Grace H", attributes: { a: "", c: "3" }, requestId: 8 } as never });
    const ok = await allowed.client.next("requestResponse");
    assert.deepEqual([ok.requestId, ok.reason], [8, RequestResponse_Reason.OK]);
    for (const c of [plain.client, allowed.client]) {
      const u = await c.next("update", (u) => u.participants.some((p) => p.identity === "grace" && p.metadata === "new-meta"));
      const g = u.participants.find((p) => p.identity === "grace")!;
      assert.equal(g.name, "Grace H");
      assert.deepEqual(g.attributes, { b: "2", c: "3" }, "empty value deletes the key");
    }
    plain.client.close();
    allowed.client.close();
  });

  test("AddTrack is answered with a published track; without canPublish it is refused", async () => {
    const pub = await join(server, "henry", { room: "tracks" });
    const req = new AddTrackRequest({
      cid: "cid-1",
      name: "screen",
      type: TrackType.VIDEO,
      width: 1920,
      height: 1080,
      muted: true,
      layers: [new VideoLayer({ quality: VideoQuality.LOW, width: 480, height: 270 }), new VideoLayer({ quality: VideoQuality.HIGH, width: 1920, height: 1080 })],
    });
    pub.client.send({ case: "addTrack", value: req });
    const r = await pub.client.next("trackPublished");
    assert.equal(r.cid, "cid-1");
    assert.match(r.track!.sid, /^TR_\w{12}$/);
    assert.equal(r.track!.muted, true);
    assert.equal(r.track!.simulcast, true);
    assert.deepEqual(
      r.track!.layers.map((l) => [l.quality, l.width]),
      [
        [VideoQuality.LOW, 480],
        [VideoQuality.HIGH, 1920],
      ],
    );
    pub.client.send({ case: "addTrack", value: req });
    assert.equal((await pub.client.next("trackPublished")).track!.sid, r.track!.sid, "a repeated cid keeps its sid");

    const viewer = await join(server, "ivy", { room: "tracks", token: { video: { canPublish: false } } });
    viewer.client.send({ case: "addTrack", value: new AddTrackRequest({ cid: "c2", type: TrackType.AUDIO }) });
    const refused = await viewer.client.next("requestResponse");
    assert.equal(refused.reason, RequestResponse_Reason.NOT_ALLOWED);
    assert.ok(refused.message.length > 0, "a refusal says why");
    assert.equal(refused.request.case, "addTrack");
    assert.equal(refused.request.value?.cid, "c2", "the AddTrack is named by its cid");
    pub.client.close();
    viewer.client.close();
  });
});

describe("faults, resume and restart", () => {
  test("admin needs its token", async () => {
    assert.equal((await admin(server, "state", {}, "wrong")).status, 401);
    assert.equal((await admin(server, "state")).status, 200);
  });

  test("a dropped signal resumes with reconnect=1 and keeps the participant", async () => {
    const a = await join(server, "jack", { room: "resume" });
    const b = await join(server, "kate", { room: "resume" });
    const sid = a.join.participant!.sid;
    assert.equal((await admin(server, "drop-signal", { identity: "jack" })).status, 200);
    await a.client.next("update", () => false, 2000).catch(() => undefined);
    assert.ok(a.client.closed);
    const again = await SignalClient.connect(server.url, { access_token: a.token, reconnect: "1", sid, auto_subscribe: "1" });
    const rr = await again.next("reconnect");
    assert.equal(typeof rr.lastMessageSeq, "number");
    const update = await again.next("update");
    assert.ok(update.participants.some((p) => p.identity === "kate"));
    assert.ok(await b.client.none("update", 300), "kate saw an update about a resume that changed nothing for her");
    const st = await admin(server, "state");
    const room = st.body.rooms.find((r: any) => r.name === "resume");
    assert.deepEqual(room.participants.map((p: any) => [p.identity, p.sid, p.connected]).sort(), [
      ["jack", sid, true],
      ["kate", b.join.participant!.sid, true],
    ]);

    // A resume for a participant the server does not know asks for a full reconnect.
    const stranger = await SignalClient.connect(server.url, { access_token: a.token, reconnect: "1", sid: "PA_unknown0000" });
    const leave = await stranger.next("leave");
    assert.equal(leave.action, LeaveRequest_Action.RECONNECT);
    again.close();
    b.client.close();
  });

  test("a subscriber offer lost with the dropped signal is made again once the client's SyncState shows it missing", async () => {
    const a = await join(server, "nora", { room: "lost-offer" });
    const first = await a.client.next("offer");
    assert.equal((await admin(server, "drop-signal", { identity: "nora" })).status, 200);
    await a.client.next("update", () => false, 1000).catch(() => undefined);
    const again = await SignalClient.connect(server.url, { access_token: a.token, reconnect: "1", sid: a.join.participant!.sid, protocol: "16" });
    await again.next("reconnect");
    assert.ok(await again.none("offer", 300), "nothing is offered before the client says what it holds");
    // It holds no offer from us: the one sent before the drop never arrived.
    again.send({ case: "syncState", value: new SyncState({}) });
    const offer = await again.next("offer");
    assert.ok(offer.id > first.id);
    assert.match(offer.sdp, /m=application/);
    again.close();
  });

  test("fault switches: fast_publish in the JoinResponse of the identity that asks for it", async () => {
    await admin(server, "faults", { identity: "quick", fastPublish: true });
    const quick = await join(server, "quick", { room: "fast" });
    const plain = await join(server, "plain", { room: "fast" });
    assert.deepEqual([quick.join.fastPublish, plain.join.fastPublish], [true, false]);
    quick.client.close();
    plain.client.close();
    await admin(server, "faults", { identity: "quick" });
  });

  test("fault switches: ignored AddTrack, Leave with an action, RefreshToken", async () => {
    const a = await join(server, "liam", { room: "faults" });
    await admin(server, "faults", { identity: "liam", ignoreAddTrack: true });
    a.client.send({ case: "addTrack", value: new AddTrackRequest({ cid: "c", type: TrackType.VIDEO }) });
    assert.ok(await a.client.none("trackPublished", 400));
    await admin(server, "faults", { identity: "liam" });

    for (const [name, action] of [
      ["resume", LeaveRequest_Action.RESUME],
      ["reconnect", LeaveRequest_Action.RECONNECT],
    ] as const) {
      await admin(server, "leave", { identity: "liam", action: name });
      const l = await a.client.next("leave");
      assert.equal(l.action, action);
      assert.equal(l.canReconnect, true);
    }
    await admin(server, "refresh-token", { identity: "liam" });
    const fresh = await a.client.next("refreshToken");
    const res = await fetch(`http://127.0.0.1:${server.port}/rtc/validate?access_token=${fresh}`);
    assert.equal(res.status, 200);
    await admin(server, "leave", { identity: "liam", action: "disconnect" });
    const l = await a.client.next("leave");
    assert.equal(l.action, LeaveRequest_Action.DISCONNECT);
    assert.equal((await admin(server, "leave", { identity: "nobody" })).status, 404);
  });

  test("restart drops everyone and forgets them", async () => {
    const a = await join(server, "mia", { room: "restart" });
    const sid = a.join.participant!.sid;
    await admin(server, "restart", { downMs: 200 });
    await a.client.next("update", () => false, 2000).catch(() => undefined);
    assert.ok(a.client.closed);
    for (let i = 0; i < 50; i++) {
      const ok = await fetch(`http://127.0.0.1:${server.port}/healthz`).then(
        (r) => r.ok,
        () => false,
      );
      if (ok) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const resume = await SignalClient.connect(server.url, { access_token: a.token, reconnect: "1", sid });
    assert.equal((await resume.next("leave")).action, LeaveRequest_Action.RECONNECT);
    const fresh = await join(server, "mia", { room: "restart" });
    assert.notEqual(fresh.join.participant!.sid, sid);
    fresh.client.close();
  });
});
