// Forwarding through real peer connections (werift on loopback): payloads
// untouched, headers rewritten per subscriber, keyframes for late joiners,
// and data relayed with the sender stamped by the server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { DataPacket, DataPacket_Kind, RpcRequest, UserPacket } from "@livekit/protocol";
import { RtpHeader, RtpPacket } from "werift";
import type { RunningServer } from "../../src/server.ts";
import { testServer } from "../support/client.ts";
import { RtcClient, eventually } from "../support/rtc-client.ts";

let server: RunningServer;
const clients: RtcClient[] = [];
before(async () => {
  server = await testServer();
});
after(async () => {
  await Promise.all(clients.map((c) => c.close()));
  await server.close();
});

async function joinRtc(identity: string, room: string, autoSubscribe = true) {
  const c = await RtcClient.join(server, identity, room, autoSubscribe);
  clients.push(c);
  return c;
}

test("video is forwarded with its payload intact, and a late joiner's PLI brings a keyframe", async () => {
  const alice = await joinRtc("alice", "media");
  const { info, track, transceiver } = await alice.publishVideo("cam-1");

  // Alice's "encoder": a keyframe only when asked (or at the start); every
  // payload ends in a trailer the server must not touch.
  let keyframeWanted = true;
  let pliSeen = 0;
  transceiver.sender.onPictureLossIndication.subscribe(() => {
    pliSeen++;
    keyframeWanted = true;
  });
  let seq = 1000;
  let n = 0;
  const sent = new Set<string>();
  const feeder = setInterval(() => {
    const key = keyframeWanted;
    keyframeWanted = false;
    const trailer = Buffer.from(`TRAILER-${n++}`);
    const payload = Buffer.concat([Buffer.from([0x10, key ? 0x00 : 0x01, 0x9d, 0x01, 0x2a]), trailer]);
    sent.add(payload.toString("hex"));
    track.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: seq++ & 0xffff, timestamp: n * 3000, marker: true }), payload));
  }, 10);
  try {
    const bob = await joinRtc("bob", "media", false);
    // alice's track is already published: bob's join response lists it.
    // Let alice's first keyframe pass before bob subscribes: he needs a fresh one.
    await new Promise((r) => setTimeout(r, 200));
    const pliBefore = pliSeen;
    bob.signal.send({ case: "subscription", value: { trackSids: [info.sid], subscribe: true, participantTracks: [] } as never });
    // The publisher hears of its first subscriber once the subscriber receives.
    await alice.signal.next("trackSubscribed", (t) => t.trackSid === info.sid, 8000);
    const got = bob.received;
    await eventually("packets at bob", () => got.length >= 20 || undefined);

    assert.ok(pliSeen > pliBefore, "the subscriber's keyframe request reached the publisher");
    assert.ok(
      got.every((p) => sent.has(p.payload.toString("hex"))),
      "every payload arrives byte for byte",
    );
    assert.equal(got[0].payload[1] & 0x01, 0, "the first forwarded frame is a keyframe");
    const seqs = got.map((p) => p.header.sequenceNumber);
    for (let i = 1; i < seqs.length; i++) assert.equal((seqs[i] - seqs[i - 1]) & 0xffff, 1, "no gaps downstream");
    assert.notEqual(got[0].header.ssrc, transceiver.sender.ssrc, "each subscriber gets its own SSRC");
    const sdp = bob.subscriber.remoteDescription!.sdp;
    assert.match(sdp, new RegExp(`a=msid:${alice.sid}\\|${info.sid} ${info.sid}`));
  } finally {
    clearInterval(feeder);
  }
});

test("data is stamped with the real sender and routed by destination", async () => {
  const alice = await joinRtc("alice2", "data");
  const bob = await joinRtc("bob2", "data");
  const carol = await joinRtc("carol2", "data");
  await alice.negotiatePublisher();
  await alice.waitOpen(alice.reliable);
  await alice.waitOpen(alice.lossy);
  for (const c of [bob, carol]) {
    await eventually(
      `${c.identity}'s data channels from the server`,
      () => (c.serverChannels.length === 2 && c.serverChannels.every((ch) => ch.readyState === "open")) || undefined,
      15000,
    );
  }

  const forged = new DataPacket({
    kind: DataPacket_Kind.RELIABLE,
    participantIdentity: "mallory",
    participantSid: "PA_forged",
    destinationIdentities: ["bob2"],
    sequence: 5,
    value: { case: "user", value: new UserPacket({ participantIdentity: "mallory", participantSid: "PA_forged", payload: new Uint8Array([1, 2, 3]), topic: "chat" }) },
  });
  alice.reliable.send(Buffer.from(forged.toBinary()));
  const atBob = await eventually("packet at bob", () => bob.data.find((d) => d.value.case === "user"));
  assert.equal(atBob.participantIdentity, "alice2");
  assert.equal(atBob.participantSid, alice.sid);
  assert.equal(atBob.sequence, 5);
  assert.ok(atBob.value.case === "user");
  assert.deepEqual([atBob.value.value.participantIdentity, atBob.value.value.participantSid, atBob.value.value.topic], ["alice2", alice.sid, "chat"]);
  assert.deepEqual([...atBob.value.value.payload], [1, 2, 3]);

  const rpc = new DataPacket({
    kind: DataPacket_Kind.RELIABLE,
    destinationIdentities: ["carol2"],
    value: { case: "rpcRequest", value: new RpcRequest({ id: "r-1", method: "ping", payload: "{}", responseTimeoutMs: 5000, version: 1 }) },
  });
  alice.reliable.send(Buffer.from(rpc.toBinary()));
  const atCarol = await eventually("rpc at carol", () => carol.data.find((d) => d.value.case === "rpcRequest"));
  assert.ok(atCarol.value.case === "rpcRequest");
  assert.deepEqual(atCarol.value.value, rpc.value.value, "RPC passes unchanged");
  assert.equal(atCarol.participantIdentity, "alice2");

  const lossy = new DataPacket({ kind: DataPacket_Kind.LOSSY, value: { case: "user", value: new UserPacket({ payload: new Uint8Array([9]), topic: "cursor" }) } });
  await eventually("lossy at both", () => {
    alice.lossy.send(Buffer.from(lossy.toBinary()));
    return (
      (bob.data.some((d) => d.value.case === "user" && d.value.value.topic === "cursor") && carol.data.some((d) => d.value.case === "user" && d.value.value.topic === "cursor")) ||
      undefined
    );
  });
  assert.equal(carol.data.filter((d) => d.value.case === "user" && d.value.value.topic === "chat").length, 0, "carol was not a destination of the chat packet");
  assert.equal(bob.data.filter((d) => d.value.case === "rpcRequest").length, 0, "bob was not a destination of the RPC");
});

test("lossy packets among a byte stream's reach the subscriber once each, and the stream whole and in order", async () => {
  const alice = await joinRtc("alice3", "data-mix");
  const bob = await joinRtc("bob3", "data-mix");
  await alice.negotiatePublisher();
  await alice.waitOpen(alice.reliable);
  await alice.waitOpen(alice.lossy);
  await eventually(
    "bob's data channels from the server",
    () => (bob.serverChannels.length === 2 && bob.serverChannels.every((ch) => ch.readyState === "open")) || undefined,
    15000,
  );

  const user = (kind: DataPacket_Kind, topic: string, payload: Uint8Array) =>
    Buffer.from(new DataPacket({ kind, value: { case: "user", value: new UserPacket({ payload, topic }) } }).toBinary());
  // 2 MB in 15 kB messages, as a byte stream sends them, with a lossy packet after every few.
  const chunks = 140;
  let lossySent = 0;
  for (let i = 0; i < chunks; i++) {
    const chunk = new Uint8Array(15000).fill(i & 0xff);
    new DataView(chunk.buffer).setUint32(0, i);
    alice.reliable.send(user(DataPacket_Kind.RELIABLE, "stream", chunk));
    if (i % 4 === 0) alice.lossy.send(user(DataPacket_Kind.LOSSY, "cursor", new Uint8Array([lossySent++])));
  }
  const topic = (t: string) => bob.data.filter((d) => d.value.case === "user" && d.value.value.topic === t).map((d) => (d.value.value as UserPacket).payload);
  await eventually("the stream at bob", () => topic("stream").length >= chunks || undefined, 30000);
  assert.deepEqual(
    topic("stream").map((p) => new DataView(p.buffer, p.byteOffset).getUint32(0)),
    Array.from({ length: chunks }, (_, i) => i),
    "each chunk once, in the order sent",
  );
  assert.ok(
    topic("stream").every((p, i) => p.length === 15000 && p[4] === (i & 0xff) && p[14999] === (i & 0xff)),
    "each chunk whole",
  );
  const pointers = topic("cursor").map((p) => p[0]);
  assert.equal(new Set(pointers).size, pointers.length, `no lossy packet twice: ${pointers.join(",")}`);
  assert.ok(pointers.length > 0 && pointers.every((n) => n < lossySent), `lossy packets from those sent: ${pointers.join(",")}`);
});

test("answers can be refused or delayed, and mute stops forwarding and is broadcast", async () => {
  const { admin } = await import("../support/client.ts");
  const pub = await joinRtc("slowpoke", "faults-media");
  const watcher = await joinRtc("watcher", "faults-media");
  pub.publisher.createDataChannel("probe");
  const offer = await pub.publisher.createOffer();
  await pub.publisher.setLocalDescription(offer);
  const send = (id: number) => pub.signal.send({ case: "offer", value: { type: "offer", sdp: pub.publisher.localDescription!.sdp, id, midToTrackId: {} } as never });

  await admin(server, "faults", { identity: "slowpoke", refuseAnswers: true });
  send(1);
  assert.ok(await pub.signal.none("answer", 500), "a refused offer is never answered");

  await admin(server, "faults", { identity: "slowpoke", answerDelayMs: 600 });
  const t0 = Date.now();
  send(2);
  const answer = await pub.signal.next("answer", () => true, 5000);
  assert.ok(Date.now() - t0 >= 600, "the answer waited");
  assert.equal(answer.id, 2, "the answer names the offer it answers");
  await admin(server, "faults", { identity: "slowpoke" });
  await pub.publisher.setRemoteDescription({ type: "answer", sdp: answer.sdp });

  const { info, track } = await pub.publishVideo("cam-m");
  let n = 0;
  const feeder = setInterval(() => {
    track.writeRtp(
      new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: n & 0xffff, timestamp: n * 3000, marker: true }), Buffer.from([0x10, n % 30 === 0 ? 0x00 : 0x01, n++ & 0xff])),
    );
  }, 10);
  try {
    await eventually("watcher gets media", () => watcher.received.length > 10 || undefined);
    pub.signal.send({ case: "mute", value: { sid: info.sid, muted: true } as never });
    const u = await watcher.signal.next("update", (u) => u.participants.some((p) => p.tracks.some((t) => t.sid === info.sid && t.muted)));
    assert.ok(u.participants.length > 0);
    await new Promise((r) => setTimeout(r, 200));
    const during = watcher.received.length;
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(watcher.received.length, during, "nothing is forwarded while muted");
    pub.signal.send({ case: "mute", value: { sid: info.sid, muted: false } as never });
    await eventually("media again after unmute", () => watcher.received.length > during + 10 || undefined);
  } finally {
    clearInterval(feeder);
  }
});

test("fault injection: an answer SDP given by the test for a counted number of answers only", async () => {
  const { admin } = await import("../support/client.ts");
  const pub = await joinRtc("counted-pub", "counted-media");
  const fake = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  await admin(server, "faults", { identity: "counted-pub", answerSdp: fake, answerSdpCount: 1 });
  pub.publisher.createDataChannel("probe");
  await pub.publisher.setLocalDescription(await pub.publisher.createOffer());
  const answers: Array<[boolean, number]> = [];
  for (const id of [20, 21]) {
    pub.signal.send({ case: "offer", value: { type: "offer", sdp: pub.publisher.localDescription!.sdp, id, midToTrackId: {} } as never });
    const answer = await pub.signal.next("answer");
    answers.push([answer.sdp === fake, answer.id]);
  }
  assert.deepEqual(answers, [
    [true, 20],
    [false, 21],
  ]);
  await admin(server, "faults", { identity: "counted-pub" });
});

test("fault injection: an answer SDP given by the test, and RTP forwarded as the publisher sent it", async () => {
  const { admin } = await import("../support/client.ts");
  const pub = await joinRtc("raw-pub", "raw-media");
  const watcher = await joinRtc("raw-watch", "raw-media");
  const hostile = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=minptime:40\r\na=maxptime:20\r\n";
  await admin(server, "faults", { identity: "raw-pub", answerSdp: hostile });
  pub.publisher.createDataChannel("probe");
  await pub.publisher.setLocalDescription(await pub.publisher.createOffer());
  pub.signal.send({ case: "offer", value: { type: "offer", sdp: pub.publisher.localDescription!.sdp, id: 9, midToTrackId: {} } as never });
  const answer = await pub.signal.next("answer");
  assert.deepEqual([answer.sdp, answer.id], [hostile, 9]);

  await admin(server, "faults", { identity: "raw-pub", forwardUntouched: true });
  // Sequence numbers with a jump and timestamps the server would otherwise renumber.
  const { track } = await pub.publishVideo("cam-raw");
  let n = 0;
  const sent: Array<[number, number]> = [];
  const feeder = setInterval(() => {
    const seq = (n < 50 ? 40000 + n : 41000 + n) & 0xffff;
    const ts = 123456 + n * 3000;
    sent.push([seq, ts]);
    track.writeRtp(
      new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: seq, timestamp: ts, marker: true }), Buffer.from([0x10, n % 30 === 0 ? 0x00 : 0x01, n++ & 0xff])),
    );
  }, 10);
  try {
    await eventually("packets past the jump at the watcher", () => watcher.received.some((p) => p.header.sequenceNumber > 41000) || undefined, 10000);
    const pairs = new Set(sent.map(([s, t]) => `${s}/${t}`));
    assert.ok(
      watcher.received.length > 0 && watcher.received.every((p) => pairs.has(`${p.header.sequenceNumber}/${p.header.timestamp}`)),
      "sequence numbers and timestamps as sent",
    );
  } finally {
    clearInterval(feeder);
    await admin(server, "faults", { identity: "raw-pub" });
  }
});

test("codecs as a LiveKit server offers them: RTX and RED taken from publishers, H.264 passed on in the publisher's profile", async () => {
  const { subscriberCodec } = await import("../../src/room.ts");
  const cases: Array<[string, "audio" | "video", string, string | undefined, string | undefined]> = [
    ["VP8", "video", "video/VP8", undefined, "video/VP8"],
    ["H.264 Baseline", "video", "video/H264", "packetization-mode=1;profile-level-id=42e01f", "profile-level-id=42e01f"],
    ["H.264 Main", "video", "video/H264", "packetization-mode=1;profile-level-id=4d0032", "profile-level-id=4d0032"],
    ["H.264 High", "video", "video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f", "profile-level-id=640c1f"],
    ["Opus", "audio", "audio/opus", "minptime=10;useinbandfec=1", "audio/opus"],
    ["AV1 is not offered", "video", "video/AV1", undefined, undefined],
  ];
  for (const [name, kind, mimeType, codecParameters, want] of cases) {
    const c = subscriberCodec({ kind, mimeType, codecParameters });
    if (want === undefined) assert.equal(c, undefined, name);
    else assert.ok(c && (c.mimeType === want || (c.parameters ?? "").includes(want)), `${name}: ${c?.mimeType} ${c?.parameters}`);
  }

  const pub = await joinRtc("codec-pub", "codecs");
  const track = new (await import("werift")).MediaStreamTrack({ kind: "audio", id: "mic" });
  pub.publisher.addTransceiver(track, { direction: "sendonly" });
  await pub.publishVideo("cam-codecs");
  const answer = pub.publisher.remoteDescription!.sdp;
  assert.match(answer, /a=rtpmap:\d+ rtx\/90000/);
  assert.match(answer, /a=fmtp:\d+ apt=96/);
  assert.match(answer, /a=rtpmap:63 red\/48000\/2/);
});

test("the publisher's answer leads with the codec its AddTrack asked for, and with RED for audio unless turned off", async () => {
  const { videoCodecs, audioCodecs } = await import("../../src/peer.ts");
  const { MediaStreamTrack, RTCRtpCodecParameters } = await import("werift");
  const { AddTrackRequest, SessionDescription, SimulcastCodec, TrackType } = await import("@livekit/protocol");
  const red = () => new RTCRtpCodecParameters({ mimeType: "audio/red", clockRate: 48000, channels: 2, payloadType: 63, parameters: "111/111" });
  // Each section offers VP8 (or Opus) first, as a browser does; the answer's first codec is what it then sends.
  const cases: Array<{ cid: string; kind: "audio" | "video"; req: Record<string, unknown>; first: string }> = [
    { cid: "v-h264", kind: "video", req: { simulcastCodecs: [new SimulcastCodec({ codec: "h264", cid: "v-h264" })] }, first: "H264" },
    { cid: "v-vp9", kind: "video", req: { simulcastCodecs: [new SimulcastCodec({ codec: "vp9", cid: "v-vp9" })] }, first: "VP9" },
    { cid: "v-none", kind: "video", req: {}, first: "VP8" },
    { cid: "a-red", kind: "audio", req: {}, first: "red" },
    { cid: "a-plain", kind: "audio", req: { disableRed: true }, first: "opus" },
  ];
  const pub = await joinRtc("codec-order", "codec-order");
  const transceivers = [];
  for (const c of cases) {
    const t = pub.publisher.addTransceiver(new MediaStreamTrack({ kind: c.kind, id: c.cid }), { direction: "sendonly" });
    t.codecs = c.kind === "video" ? videoCodecs() : [...audioCodecs(), red()];
    transceivers.push(t);
    const type = c.kind === "video" ? TrackType.VIDEO : TrackType.AUDIO;
    pub.signal.send({ case: "addTrack", value: new AddTrackRequest({ cid: c.cid, name: c.cid, type, width: 64, height: 64, ...c.req }) });
    await pub.signal.next("trackPublished", (m) => m.cid === c.cid);
  }
  // The section's track named as the SDK names it, beside the SDP (werift writes no msid here).
  await pub.publisher.setLocalDescription(await pub.publisher.createOffer());
  const midToTrackId = Object.fromEntries(transceivers.map((t, i) => [t.mid!, cases[i].cid]));
  pub.signal.send({ case: "offer", value: new SessionDescription({ type: "offer", sdp: pub.publisher.localDescription!.sdp, id: 1, midToTrackId }) });
  const answer = await pub.signal.next("answer");
  const sections = answer.sdp.split(/\r\n(?=m=)/).filter((s) => /^m=(audio|video) /.test(s));
  assert.equal(sections.length, cases.length);
  cases.forEach((c, i) => {
    const lines = sections[i].split("\r\n");
    const firstPt = lines[0].split(" ")[3];
    const name = lines
      .find((l) => l.startsWith(`a=rtpmap:${firstPt} `))
      ?.split(" ")[1]
      .split("/")[0];
    assert.equal(name, c.first, `${c.cid}: ${lines[0]}`);
  });
  const tracks = await eventually("the tracks published", () => {
    const p = [...server.rooms.get("codec-order")!.participants.values()][0];
    return p.tracks.size === cases.length ? [...p.tracks.values()] : undefined;
  });
  // The server takes the asked-for codec as the track's own, which subscribers are offered.
  assert.deepEqual(
    tracks
      .filter((t) => t.kind === "video")
      .map((t) => t.info.mimeType)
      .sort(),
    ["video/h264", "video/vp8", "video/vp9"],
  );
});
