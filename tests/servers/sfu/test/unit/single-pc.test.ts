// The single-peer-connection mode at /rtc/v1 with a werift client: the join
// request and first offer in the URL, subscribed tracks sent on the client's
// receive-only sections and named in the answers, a MediaSectionsRequirement
// when the client has too few, data both ways on the client's own channels.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import zlib from "node:zlib";
import {
  ClientInfo,
  ConnectionSettings,
  DataPacket,
  DataPacket_Kind,
  JoinRequest,
  SessionDescription,
  SignalTarget,
  TrickleRequest,
  UserPacket,
  WrappedJoinRequest,
  WrappedJoinRequest_Compression,
} from "@livekit/protocol";
import { RTCRtpCodecParameters, RtpHeader, RtpPacket, type MediaStreamTrack, type RTCDataChannel } from "werift";
import { createPeer, keepOfferedTransceivers } from "../../src/peer.ts";
import type { RunningServer } from "../../src/server.ts";
import { codecsForTrack, readJoinRequest, withoutSsrcs } from "../../src/single-pc.ts";
import { rejectedAsOffered } from "../../src/room.ts";
import { SignalClient, testServer, token } from "../support/client.ts";
import { RtcClient, eventually } from "../support/rtc-client.ts";

let server: RunningServer;
const closers: Array<() => Promise<unknown>> = [];
before(async () => {
  server = await testServer();
});
after(async () => {
  await Promise.allSettled(closers.map((c) => c()));
  await server.close();
});

const wrap = (jr: JoinRequest, gzip: boolean) =>
  Buffer.from(
    new WrappedJoinRequest({
      compression: gzip ? WrappedJoinRequest_Compression.GZIP : WrappedJoinRequest_Compression.NONE,
      joinRequest: gzip ? zlib.gzipSync(jr.toBinary()) : jr.toBinary(),
    }).toBinary(),
  ).toString("base64");

test("an answer rejects what the offer rejected, and leaves it out of the bundle", () => {
  const sdp = (ports: number[], bundle: string) =>
    ["v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "t=0 0", `a=group:BUNDLE ${bundle}`]
      .concat(ports.flatMap((port, mid) => [`m=video ${port} UDP/TLS/RTP/SAVPF 96`, "c=IN IP4 0.0.0.0", `a=mid:${mid}`, "a=rtpmap:96 VP8/90000"]))
      .join("\r\n") + "\r\n";
  // A stopped transceiver on mid 1 is offered with port 0; werift answers it live.
  const offer = sdp([9, 0, 9], "0 2");
  const answer = sdp([9, 9, 9], "0 1 2");
  const mended = rejectedAsOffered(offer, answer);
  assert.match(mended, /a=group:BUNDLE 0 2\r\n/);
  assert.deepEqual(
    mended.split("\r\n").filter((l) => l.startsWith("m=")),
    ["m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 0 UDP/TLS/RTP/SAVPF 96", "m=video 9 UDP/TLS/RTP/SAVPF 96"],
  );
  // A section the publisher made inactive (a track it removed) stays negotiated:
  // werift's rejection of it is undone, so the BUNDLE group keeps its first section.
  const inactive = (port: number) => sdp([port], "0").replace("a=rtpmap:96 VP8/90000", "a=rtpmap:96 VP8/90000\r\na=inactive");
  assert.match(rejectedAsOffered(inactive(9), inactive(0)), /\r\nm=video 9 /);
  // Nothing rejected: the answer stays as it was, byte for byte.
  assert.equal(rejectedAsOffered(sdp([9, 9, 9], "0 1 2"), answer), answer);
});

test("a publisher that removed a track and then adds one keeps every section it still offers", async () => {
  // A publisher's offers: one video section sending, then made inactive (its
  // track removed), then a second video section sending beside it.
  const offer = (sections: Array<"sendonly" | "inactive">) =>
    ["v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "t=0 0", `a=group:BUNDLE ${sections.map((_, mid) => mid).join(" ")}`, "a=msid-semantic: WMS"]
      .concat(
        sections.flatMap((direction, mid) => [
          "m=video 9 UDP/TLS/RTP/SAVPF 96",
          "c=IN IP4 0.0.0.0",
          "a=ice-ufrag:abcd",
          "a=ice-pwd:abcdefghijklmnopqrstuvwx",
          "a=fingerprint:sha-256 " + Array.from({ length: 32 }, () => "AB").join(":"),
          "a=setup:actpass",
          `a=mid:${mid}`,
          `a=${direction}`,
          "a=rtcp-mux",
          "a=rtpmap:96 VP8/90000",
          `a=msid:- track-${mid}`,
        ]),
      )
      .join("\r\n") + "\r\n";
  const answered = async (keep: boolean) => {
    const pc = createPeer({ host: "127.0.0.1" } as never);
    try {
      for (const sdp of [offer(["sendonly"]), offer(["inactive"]), offer(["inactive", "sendonly"])]) {
        if (keep) keepOfferedTransceivers(pc, sdp);
        await pc.setRemoteDescription({ type: "offer", sdp });
        await pc.setLocalDescription(await pc.createAnswer());
      }
      return pc.getTransceivers().map((t) => t.mid);
    } catch (e) {
      return (e as Error).message;
    } finally {
      await pc.close();
    }
  };
  // werift alone hands the new section the inactive one's place, and its answer fails.
  assert.equal(await answered(false), "Transceiver with mid=0 not found");
  assert.deepEqual(await answered(true), ["0", "1"]);
});

test("join requests, codecs for a section and idle sections: the pure pieces", () => {
  const jr = new JoinRequest({
    clientInfo: new ClientInfo({ protocol: 16 }),
    connectionSettings: new ConnectionSettings({ autoSubscribe: false }),
    publisherOffer: new SessionDescription({ type: "offer", sdp: "v=0" }),
  });
  for (const gzip of [true, false]) {
    const back = readJoinRequest(wrap(jr, gzip));
    assert.equal(back.clientInfo?.protocol, 16);
    assert.equal(back.connectionSettings?.autoSubscribe, false);
    assert.equal(back.publisherOffer?.sdp, "v=0");
  }
  for (const bad of [
    null,
    "",
    Buffer.from(new WrappedJoinRequest({ compression: WrappedJoinRequest_Compression.GZIP, joinRequest: Buffer.from("not gzip") }).toBinary()).toString("base64"),
  ])
    assert.throws(() => readJoinRequest(bad), `refused: ${bad}`);

  const c = (mimeType: string, payloadType: number, parameters?: string) => new RTCRtpCodecParameters({ mimeType, clockRate: 90000, payloadType, parameters });
  const offered = [
    c("video/VP8", 96),
    c("video/rtx", 97, "apt=96"),
    c("video/H264", 102, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"),
    c("video/H264", 104, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
    c("video/rtx", 105, "apt=104"),
    c("video/H264", 106, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f"),
  ];
  const cases: Array<[string, string | undefined, number[]]> = [
    ["video/vp8", undefined, [96, 97]],
    ["video/H264", "profile-level-id=42e01f", [104, 105]], // the profile, packetization mode 1 first, its RTX
    ["video/H264", "profile-level-id=640c1f", [106]],
    ["video/VP9", undefined, []],
  ];
  for (const [mimeType, codecParameters, want] of cases)
    assert.deepEqual(
      codecsForTrack(offered, { mimeType, codecParameters }).map((x) => x.payloadType),
      want,
      `${mimeType} ${codecParameters ?? ""}`,
    );

  const sdp = "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=ssrc:1 cname:x\r\na=ssrc-group:FID 1 2\r\nm=video 9 X 96\r\na=mid:1\r\na=msid:s t\r\na=ssrc:3 cname:x\r\n";
  const out = withoutSsrcs(sdp, new Set(["0"]));
  assert.doesNotMatch(out, /a=ssrc:1|ssrc-group/);
  assert.match(out, /a=mid:1\r\na=msid:s t\r\na=ssrc:3 cname:x/);
});

/**
 * A single-connection client: one werift connection, its offers answered by the server. With `lateReliable` its
 * "_reliable" channel is opened only by `openReliable` (another channel negotiates the association meanwhile).
 */
async function joinSinglePc(identity: string, room: string, { lateReliable = false } = {}) {
  const pc = createPeer({ host: "127.0.0.1", stun: server.ctx.stun });
  pc.addTransceiver("video", { direction: "recvonly" });
  const data: DataPacket[] = [];
  const openReliable = () => {
    const ch = pc.createDataChannel("_reliable", { ordered: true });
    ch.onMessage.subscribe((m) => {
      if (typeof m !== "string") data.push(DataPacket.fromBinary(new Uint8Array(m)));
    });
    return ch;
  };
  const reliable = lateReliable ? pc.createDataChannel("_probe") : openReliable();
  const received: Array<{ track: MediaStreamTrack; mid: string; packets: RtpPacket[] }> = [];
  pc.onTrack.subscribe((track) => {
    const mid = pc.getTransceivers().find((t) => t.receiver.tracks.includes(track))?.mid ?? "";
    const entry = { track, mid, packets: [] as RtpPacket[] };
    received.push(entry);
    track.onReceiveRtp.subscribe((p) => entry.packets.push(p));
  });
  await pc.setLocalDescription(await pc.createOffer());
  const jr = new JoinRequest({
    clientInfo: new ClientInfo({ protocol: 16 }),
    connectionSettings: new ConnectionSettings({ autoSubscribe: true }),
    publisherOffer: new SessionDescription({ type: "offer", sdp: pc.localDescription!.sdp }),
  });
  const signal = await SignalClient.connect(server.url, { access_token: await token(identity, room), join_request: wrap(jr, true) }, "/rtc/v1");
  const join = await signal.next("join");
  const answers: SessionDescription[] = [];
  const apply = async (answer: SessionDescription) => {
    answers.push(answer);
    await pc.setRemoteDescription({ type: "answer", sdp: answer.sdp });
  };
  await apply(await signal.next("answer"));
  pc.onIceCandidate.subscribe((cand) => {
    const init = cand?.toJSON();
    if (init?.candidate?.split(" ")[4] === "127.0.0.1")
      signal.send({ case: "trickle", value: new TrickleRequest({ candidateInit: JSON.stringify(init), target: SignalTarget.PUBLISHER }) });
  });
  const requirements: Array<{ numAudios: number; numVideos: number }> = [];
  let running = true;
  // The server's candidates, and its requests for an offer: each is met with one.
  void (async () => {
    while (running && !signal.closed) {
      const i = signal.received.findIndex((r) => r.message.case === "trickle" || r.message.case === "mediaSectionsRequirement");
      if (i < 0) {
        await new Promise((r) => setTimeout(r, 20));
        continue;
      }
      const msg = signal.received.splice(i, 1)[0].message;
      try {
        if (msg.case === "trickle") {
          assert.equal(msg.value.target, SignalTarget.PUBLISHER, "one connection: every candidate is the publisher's");
          await pc.addIceCandidate(JSON.parse(msg.value.candidateInit));
        } else if (msg.case === "mediaSectionsRequirement") {
          requirements.push({ numAudios: msg.value.numAudios, numVideos: msg.value.numVideos });
          for (let k = 0; k < msg.value.numAudios; k++) pc.addTransceiver("audio", { direction: "recvonly" });
          for (let k = 0; k < msg.value.numVideos; k++) pc.addTransceiver("video", { direction: "recvonly" });
          await pc.setLocalDescription(await pc.createOffer());
          signal.send({ case: "offer", value: new SessionDescription({ type: "offer", sdp: pc.localDescription!.sdp, id: answers.length + 1 }) });
          await apply(await signal.next("answer", () => true, 8000));
        }
      } catch {
        // a closing connection; the test sees the effect
      }
    }
  })();
  closers.push(async () => {
    running = false;
    signal.close();
    await pc.close();
  });
  return { pc, signal, join, answers, received, requirements, data, reliable, openReliable };
}

test("a single-connection client receives two published videos on its own sections and data on its own channel", async () => {
  const bob = await joinSinglePc("bob", "single");
  assert.equal(bob.join.subscriberPrimary, false, "nothing is primary with one connection");
  assert.deepEqual(bob.answers[0].midToTrackId, {}, "nothing is sent yet");
  const alice = await RtcClient.join(server, "alice", "single");
  closers.push(() => alice.close());
  await eventually("bob connected", () => bob.pc.connectionState === "connected" || undefined);

  const feeders: NodeJS.Timeout[] = [];
  try {
    const published = [];
    for (const cid of ["cam-1", "cam-2"]) {
      const p = { ...(await alice.publishVideo(cid)), cid };
      published.push(p);
      let seq = 1;
      let n = 0;
      feeders.push(
        setInterval(() => {
          const payload = Buffer.concat([Buffer.from([0x10, n === 0 || n % 30 === 0 ? 0x00 : 0x01, 0x9d, 0x01, 0x2a]), Buffer.from(`${cid}-${n++}`)]);
          p.track.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: seq++, timestamp: n * 3000, marker: true }), payload));
        }, 10),
      );
    }
    // The first track fits the one receive-only section bob offered; the second needs one more.
    await eventually("two tracks named in an answer", () => Object.keys(bob.answers.at(-1)?.midToTrackId ?? {}).length === 2 || undefined, 10000);
    assert.deepEqual(bob.requirements[0], { numAudios: 0, numVideos: 0 });
    assert.ok(
      bob.requirements.some((r) => r.numVideos === 1),
      `one more video section asked for: ${JSON.stringify(bob.requirements)}`,
    );
    const named = bob.answers.at(-1)!.midToTrackId;
    assert.deepEqual(Object.values(named).sort(), published.map((p) => p.info.sid).sort());
    for (const p of published) {
      const mid = Object.entries(named).find(([, sid]) => sid === p.info.sid)![0];
      const cid = p.cid;
      await eventually(`${cid} on mid ${mid}`, () => bob.received.find((r) => r.mid === mid && r.packets.some((x) => x.payload.toString().includes(cid))));
      assert.ok(
        bob.received.filter((r) => r.mid === mid).every((r) => r.packets.every((x) => x.payload.toString().includes(cid))),
        `only ${cid} arrives on mid ${mid}`,
      );
      assert.match(bob.pc.remoteDescription!.sdp, new RegExp(`a=mid:${mid}\\r\\na=msid:${alice.sid}\\|${p.info.sid} ${p.info.sid}`));
    }

    // Data from alice reaches bob on the channel bob opened, stamped by the server; and back.
    await alice.waitOpen(alice.reliable);
    alice.reliable.send(
      Buffer.from(new DataPacket({ kind: DataPacket_Kind.RELIABLE, value: { case: "user", value: new UserPacket({ payload: Buffer.from("to bob") }) } }).toBinary()),
    );
    const got = await eventually("data at bob", () => bob.data.find((d) => d.value.case === "user"));
    assert.equal(got.participantIdentity, "alice");
    assert.equal(got.participantSid, alice.sid);
    bob.reliable.send(
      Buffer.from(new DataPacket({ kind: DataPacket_Kind.RELIABLE, value: { case: "user", value: new UserPacket({ payload: Buffer.from("to alice") }) } }).toBinary()),
    );
    const back = await eventually("data at alice", () => alice.data.find((d) => d.value.case === "user"));
    assert.equal(back.participantIdentity, "bob");
  } finally {
    for (const f of feeders) clearInterval(f);
  }
});

test("reliable data for a single-connection client whose channel has not reached the server yet waits for it", async () => {
  const bob = await joinSinglePc("bob", "single-late", { lateReliable: true });
  const alice = await RtcClient.join(server, "alice", "single-late");
  closers.push(() => alice.close());
  await eventually("bob connected", () => bob.pc.connectionState === "connected" || undefined);
  await alice.publishVideo("cam"); // alice's publisher connection, and its channels, come up with a publication
  await alice.waitOpen(alice.reliable);
  for (const text of ["first", "second"])
    alice.reliable.send(Buffer.from(new DataPacket({ kind: DataPacket_Kind.RELIABLE, value: { case: "user", value: new UserPacket({ payload: Buffer.from(text) }) } }).toBinary()));
  await new Promise((r) => setTimeout(r, 300)); // at the server by now
  assert.equal(bob.data.length, 0, "nothing can reach bob before his channel does");
  bob.openReliable();
  await eventually("both at bob", () => bob.data.length >= 2 || undefined);
  assert.deepEqual(
    bob.data.map((d) => (d.value.case === "user" ? Buffer.from(d.value.value.payload).toString() : "")),
    ["first", "second"],
    "in order, once each",
  );
});

test("Opus forwarded to a single-connection client arrives as the publisher sent it, though the client also offered RED", async () => {
  const bob = await joinSinglePc("bob", "single-audio");
  const alice = await RtcClient.join(server, "alice", "single-audio");
  closers.push(() => alice.close());
  await eventually("bob connected", () => bob.pc.connectionState === "connected" || undefined);
  const { info, track } = await alice.publishAudio("mic");
  // What a browser offers for audio: RED first, then Opus (as this peer's codecs are).
  await eventually("bob's offer with RED", () => /a=rtpmap:\d+ red\/48000/.test(bob.pc.localDescription?.sdp ?? "") || undefined);
  let seq = 1;
  let n = 0;
  const sent = new Map<number, string>();
  const feeder = setInterval(() => {
    const payload = Buffer.from(`opus-frame-${n}`);
    sent.set(n, payload.toString());
    track.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 111, sequenceNumber: seq++, timestamp: n++ * 960, marker: n === 1 }), payload));
  }, 10);
  try {
    const mid = await eventually("the track named in an answer", () => Object.entries(bob.answers.at(-1)?.midToTrackId ?? {}).find(([, sid]) => sid === info.sid)?.[0], 10000);
    const entry = await eventually("audio on its section", () => bob.received.find((r) => r.mid === mid && r.packets.length >= 20), 10000);
    const opusPt = Number(/a=rtpmap:(\d+) opus\/48000/.exec(bob.pc.localDescription!.sdp)![1]);
    for (const p of entry.packets.slice(0, 20)) {
      assert.equal(p.header.payloadType, opusPt, "the plain codec's payload type");
      // Untouched: not wrapped in a RED header, which the receiver's Opus decoder cannot read.
      assert.match(p.payload.toString(), /^opus-frame-\d+$/);
    }
  } finally {
    clearInterval(feeder);
  }
});
