// Who hears what, and when, as tracks come and go: the events a LiveKit
// server sends that clients build on, through real peer connections.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  ConnectionQuality,
  StreamState,
  DataChannelReceiveState,
  DataPacket,
  DataPacket_Kind,
  ReconnectReason,
  SubscriptionPermission,
  SyncState,
  TrackPermission,
  UserPacket,
} from "@livekit/protocol";
import { RTP_EXTENSION_URI, RtpHeader, RtpPacket, type MediaStreamTrack } from "werift";
import type { RunningServer } from "../../src/server.ts";
import { roomService, testServer } from "../support/client.ts";
import { RtcClient, eventually } from "../support/rtc-client.ts";

let server: RunningServer;
const clients: RtcClient[] = [];
const feeders: NodeJS.Timeout[] = [];
before(async () => {
  server = await testServer();
});
after(async () => {
  for (const f of feeders) clearInterval(f);
  await Promise.all(clients.map((c) => c.close()));
  await server.close();
});

async function joinRtc(identity: string, room: string, autoSubscribe = true) {
  const c = await RtcClient.join(server, identity, room, autoSubscribe);
  clients.push(c);
  return c;
}

/** A VP8-looking stream with a keyframe every 30 packets. */
function feed(track: MediaStreamTrack): void {
  let n = 0;
  feeders.push(
    setInterval(() => {
      track.writeRtp(
        new RtpPacket(
          new RtpHeader({ payloadType: 96, sequenceNumber: n & 0xffff, timestamp: n * 3000, marker: true }),
          Buffer.from([0x10, n % 30 === 0 ? 0x00 : 0x01, n++ & 0xff]),
        ),
      );
    }, 10),
  );
}

const hasTrack = (c: RtcClient, sid: string) => (c.subscriber.remoteDescription?.sdp ?? "").includes(` ${sid}\r\n`);
const count = (c: RtcClient, kind: string) => c.signal.history.filter((m) => m.message.case === kind).length;

test("the publisher hears of its first subscriber; the subscriber learns only from the participant and the offer", async () => {
  const pub = await joinRtc("ev-pub", "ev-order");
  const { info, track } = await pub.publishVideo("cam");
  feed(track);
  const first = await joinRtc("ev-sub1", "ev-order");
  const second = await joinRtc("ev-sub2", "ev-order");
  await pub.signal.next("trackSubscribed", (t) => t.trackSid === info.sid, 8000);
  for (const c of [first, second]) await eventually(`${c.identity} receives`, () => c.received.length > 5 || undefined);
  assert.equal(count(pub, "trackSubscribed"), 1, "once, not once per subscriber");
  for (const c of [first, second]) {
    assert.equal(count(c, "trackSubscribed"), 0, "track_subscribed is the publisher's news");
    // The participant is known before any offer carries its track.
    const h = c.signal.history;
    const announced = h.findIndex(
      (m) =>
        (m.message.case === "join" && m.message.value.otherParticipants.some((p) => p.identity === "ev-pub")) ||
        (m.message.case === "update" && m.message.value.participants.some((p) => p.identity === "ev-pub")),
    );
    const offered = h.findIndex((m) => m.message.case === "offer" && m.message.value.sdp.includes(info.sid));
    assert.ok(announced >= 0 && offered > announced, `${c.identity}: participant at ${announced}, track offered at ${offered}`);
  }

  // An unsubscribe renegotiates; nobody is told the track was unpublished, for it was not.
  first.signal.send({ case: "subscription", value: { trackSids: [info.sid], subscribe: false, participantTracks: [] } as never });
  await eventually("the track leaves first's offer", () => !hasTrack(first, info.sid) || undefined);
  assert.equal(count(first, "trackUnpublished") + count(pub, "trackUnpublished"), 0);
});

test("a track the publisher's offer stops sending is unpublished", async () => {
  const pub = await joinRtc("rn-pub", "ev-reneg");
  const { info, track, transceiver } = await pub.publishVideo("cam");
  feed(track);
  const sub = await joinRtc("rn-sub", "ev-reneg");
  await eventually("sub receives", () => sub.received.length > 5 || undefined);
  transceiver.setDirection("inactive");
  await pub.negotiatePublisher();
  const u = await sub.signal.next("update", (u) => u.participants.some((p) => p.identity === "rn-pub" && p.tracks.length === 0));
  assert.ok(u.participants.length > 0);
  await eventually("the track leaves the subscriber's offer", () => !hasTrack(sub, info.sid) || undefined);
  assert.equal((await pub.signal.next("trackUnpublished")).trackSid, info.sid);
});

test("permissions denied and allowed again: subscriptions wanted meanwhile resume", async () => {
  const pub = await joinRtc("pm-pub", "ev-perm");
  const auto = await joinRtc("pm-auto", "ev-perm");
  const manual = await joinRtc("pm-manual", "ev-perm", false);
  const setPermission = (allParticipants: boolean) =>
    pub.signal.send({
      case: "subscriptionPermission",
      value: new SubscriptionPermission({ allParticipants, trackPermissions: allParticipants ? [] : [new TrackPermission({ participantIdentity: "nobody", allTracks: true })] }),
    });
  setPermission(false);
  await new Promise((r) => setTimeout(r, 100));
  const { info, track } = await pub.publishVideo("cam");
  feed(track);
  const denied = (c: RtcClient) => c.signal.next("subscriptionPermissionUpdate", (u) => u.trackSid === info.sid && !u.allowed);
  await denied(auto);
  manual.signal.send({ case: "subscription", value: { trackSids: [info.sid], subscribe: true, participantTracks: [] } as never });
  await denied(manual);
  assert.equal(auto.received.length + manual.received.length, 0);

  setPermission(true);
  for (const c of [auto, manual]) {
    const u = await c.signal.next("subscriptionPermissionUpdate", (u) => u.trackSid === info.sid && u.allowed);
    assert.equal(u.participantSid, pub.sid);
    await eventually(`${c.identity} receives once allowed`, () => c.received.length > 5 || undefined);
  }
});

test("the room service mutes a publisher's track and sends data as the server", async () => {
  const pub = await joinRtc("sv-pub", "ev-admin");
  const sub = await joinRtc("sv-sub", "ev-admin");
  const { info, track } = await pub.publishVideo("cam");
  feed(track);
  await eventually("sub receives", () => sub.received.length > 5 || undefined);
  const grants = { roomAdmin: true, room: "ev-admin" };
  const r = await roomService(server, "MutePublishedTrack", { room: "ev-admin", identity: "sv-pub", track_sid: info.sid, muted: true }, grants);
  assert.deepEqual([r.status, r.body.track.muted], [200, true]);
  const asked = await pub.signal.next("mute");
  assert.deepEqual([asked.sid, asked.muted], [info.sid, true], "the publisher is asked to mute");
  await sub.signal.next("update", (u) => u.participants.some((p) => p.tracks.some((t) => t.sid === info.sid && t.muted)));

  await eventually("sub's data channels", () => (sub.serverChannels.length === 2 && sub.serverChannels.every((c) => c.readyState === "open")) || undefined, 15000);
  const sent = await roomService(
    server,
    "SendData",
    { room: "ev-admin", data: Buffer.from("hello").toString("base64"), kind: "RELIABLE", topic: "news", destination_identities: ["sv-sub"] },
    grants,
  );
  assert.equal(sent.status, 200);
  const got = await eventually("server data at sub", () => sub.data.find((d) => d.value.case === "user"));
  assert.ok(got.value.case === "user");
  assert.deepEqual([Buffer.from(got.value.value.payload).toString(), got.value.value.topic, got.kind], ["hello", "news", DataPacket_Kind.RELIABLE]);
  assert.equal(got.participantIdentity, "", "from the server, not from a participant");
  assert.equal(pub.data.length, 0, "only the destination gets it");
});

test("a resume restarts ICE when the subscriber failed or switches candidates, and replays reliable data the client missed", async () => {
  const alice = await joinRtc("rs-alice", "ev-resume");
  const bob = await joinRtc("rs-bob", "ev-resume");
  await alice.negotiatePublisher();
  await alice.waitOpen(alice.reliable);
  await eventually("bob's data channels", () => (bob.serverChannels.length === 2 && bob.serverChannels.every((c) => c.readyState === "open")) || undefined, 15000);
  for (let seq = 1; seq <= 5; seq++) {
    alice.reliable.send(
      Buffer.from(new DataPacket({ kind: DataPacket_Kind.RELIABLE, sequence: seq, value: { case: "user", value: new UserPacket({ payload: new Uint8Array([seq]) }) } }).toBinary()),
    );
  }
  const seqs = () => bob.data.filter((d) => d.value.case === "user").map((d) => d.sequence);
  await eventually("five packets at bob", () => seqs().length === 5 || undefined);

  const ufrag = (sdp: string) => /a=ice-ufrag:(\S+)/.exec(sdp)?.[1];
  const cases: Array<[string, ReconnectReason, boolean]> = [
    ["signal only", ReconnectReason.RR_SIGNAL_DISCONNECTED, false],
    ["subscriber failed", ReconnectReason.RR_SUBSCRIBER_FAILED, true],
    ["switching candidates", ReconnectReason.RR_SWITCH_CANDIDATE, true],
  ];
  for (const [name, reason, restart] of cases) {
    const before = ufrag(bob.subscriber.remoteDescription!.sdp);
    await bob.resume(server, reason);
    if (restart) {
      await eventually(`${name}: an ICE-restart offer`, () => ufrag(bob.subscriber.remoteDescription!.sdp) !== before || undefined);
    } else {
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(bob.signal.history.filter((m) => m.message.case === "offer").length, 0, `${name}: no offer`);
      // The client says it got alice's data up to 2: 3 to 5 come again, in order.
      bob.signal.send({ case: "syncState", value: new SyncState({ datachannelReceiveStates: [new DataChannelReceiveState({ publisherSid: alice.sid, lastSeq: 2 })] }) });
      await eventually("the replay", () => seqs().length === 8 || undefined);
      assert.deepEqual(seqs(), [1, 2, 3, 4, 5, 3, 4, 5]);
    }
  }
  await eventually("bob's subscriber connected after the restarts", () => bob.subscriber.connectionState === "connected" || undefined);
});

test("speakers from audio levels, connection quality from loss, and stream states as video stops and starts", async () => {
  const pub = await joinRtc("ac-pub", "ev-activity");
  const sub = await joinRtc("ac-sub", "ev-activity");
  const { track: mic, transceiver: micTransceiver } = await pub.publishAudio("mic");
  // The id the answer settled on for the audio level extension.
  const levelId = micTransceiver.headerExtensions.find((e) => e.uri === RTP_EXTENSION_URI.audioLevelIndication)!.id;
  const { info: cam, track: video } = await pub.publishVideo("cam");
  let dbov = 127;
  let dropEvery = 0;
  let a = 0;
  const audio = setInterval(() => {
    a++;
    if (dropEvery && a % dropEvery === 0) return;
    mic.writeRtp(
      new RtpPacket(
        new RtpHeader({ payloadType: 111, sequenceNumber: a & 0xffff, timestamp: a * 960, extension: true, extensions: [{ id: levelId, payload: Buffer.from([dbov]) }] }),
        Buffer.from([0xfc, a & 0xff]),
      ),
    );
  }, 20);
  feeders.push(audio);
  let videoOn = true;
  let n = 0;
  feeders.push(
    setInterval(() => {
      if (videoOn)
        video.writeRtp(
          new RtpPacket(
            new RtpHeader({ payloadType: 96, sequenceNumber: n & 0xffff, timestamp: n * 3000, marker: true }),
            Buffer.from([0x10, n % 30 === 0 ? 0x00 : 0x01, n++ & 0xff]),
          ),
        );
    }, 10),
  );
  await eventually("sub receives video", () => sub.received.length > 5 || undefined);

  dbov = 15;
  for (const c of [pub, sub]) {
    const s = await c.signal.next("speakersChanged", (s) => s.speakers.some((x) => x.sid === pub.sid && x.active));
    assert.ok(s.speakers.find((x) => x.sid === pub.sid)!.level > 0);
  }
  dbov = 127;
  await sub.signal.next("speakersChanged", (s) => s.speakers.some((x) => x.sid === pub.sid && !x.active && x.level === 0));

  const quality = (want: ConnectionQuality) => sub.signal.next("connectionQuality", (u) => u.updates.some((q) => q.participantSid === pub.sid && q.quality === want), 8000);
  await quality(ConnectionQuality.EXCELLENT);
  dropEvery = 4;
  await quality(ConnectionQuality.POOR);
  dropEvery = 0;

  videoOn = false;
  const paused = await sub.signal.next("streamStateUpdate", (u) => u.streamStates.some((x) => x.trackSid === cam.sid && x.state === StreamState.PAUSED), 8000);
  assert.equal(paused.streamStates[0].participantSid, pub.sid);
  videoOn = true;
  await sub.signal.next("streamStateUpdate", (u) => u.streamStates.some((x) => x.trackSid === cam.sid && x.state === StreamState.ACTIVE), 8000);
});
