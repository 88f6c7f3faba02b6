// Loss repair: duplicates stopped, gaps asked for across the 16-bit wrap on
// the server's own schedule, NACKs answered once per interval; and through
// real peer connections, a stream with losses on its way in arrives whole
// and without duplicates at the subscriber.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { GenericNack, RtcpTransportLayerFeedback, RtpHeader, RtpPacket } from "werift";
import { NackGenerator, SeenWindow, SendHistory, SeqUnwrapper } from "../../src/repair.ts";
import type { RunningServer } from "../../src/server.ts";
import { testServer } from "../support/client.ts";
import { RtcClient, eventually } from "../support/rtc-client.ts";

test("a stream's numbers unwrap across 65535 and duplicates or stale ones are refused", () => {
  const seq = new SeqUnwrapper();
  const seen = new SeenWindow(64);
  const offered = [65533, 65534, 65535, 0, 1, 65535, 2, 1, 3];
  const taken = offered.filter((s) => seen.accept(seq.unwrap(s)));
  assert.deepEqual(taken, [65533, 65534, 65535, 0, 1, 2, 3], "each number once, in any order");
  for (let s = 4; s < 200; s++) seen.accept(seq.unwrap(s));
  assert.equal(seen.accept(seq.unwrap(100)), false, "a number already seen inside the window");
  assert.equal(seen.accept(seq.unwrap(120)), false);
  assert.equal(seen.accept(seq.unwrap(135)), false, "older than the window: no use forwarding it");
  assert.equal(seen.accept(seq.unwrap(200)), true);
});

test("gaps are asked for after a reorder wait, again on a retry interval, and given up", () => {
  const timing = { firstAfterMs: 5, retryMs: 40, maxTries: 3, maxAgeMs: 1000, maxMissing: 100 };
  const cases: Array<{ what: string; arrivals: Array<[number, number]>; polls: number[]; asked: number[][] }> = [
    {
      what: "no gap",
      arrivals: [
        [10, 0],
        [11, 1],
        [12, 2],
      ],
      polls: [10, 100],
      asked: [[], []],
    },
    {
      what: "a reordered packet is never asked for",
      arrivals: [
        [10, 0],
        [12, 1],
        [11, 3],
      ],
      polls: [10],
      asked: [[]],
    },
    {
      what: "a gap across the wrap",
      arrivals: [
        [65534, 0],
        [1, 1],
      ],
      polls: [3, 6, 30, 46, 90, 130],
      asked: [[], [65535, 0], [], [65535, 0], [65535, 0], []],
    },
    {
      what: "a repaired gap is not asked for again",
      arrivals: [
        [5, 0],
        [8, 1],
        [6, 20],
      ],
      polls: [10, 60],
      asked: [[6, 7], [7]],
    },
  ];
  for (const c of cases) {
    const g = new NackGenerator(timing);
    const asked: number[][] = [];
    let i = 0;
    for (const t of c.polls) {
      while (i < c.arrivals.length && c.arrivals[i][1] <= t) g.received(c.arrivals[i][0], c.arrivals[i++][1]);
      asked.push(g.due(t));
    }
    assert.deepEqual(asked, c.asked, c.what);
  }
  const g = new NackGenerator(timing);
  g.received(10, 0);
  g.received(12, 0);
  g.received(5000, 0);
  assert.deepEqual(g.due(100), [], "a jump far ahead is a new start, not thousands of gaps");
});

test("a NACK gets each kept packet again, not while it may still be on its way, and a repeated one only after the interval", () => {
  const h = new SendHistory<string>(8, 30);
  for (let s = 65530; s < 65536 + 4; s++) h.sent(s & 0xffff, `p${s & 0xffff}`, 0);
  assert.deepEqual(h.resend([65535, 2], 10), [], "sent 10 ms ago: the NACK crossed it");
  assert.deepEqual(h.resend([65535, 2, 65529], 40), ["p65535", "p2"], "kept ones only; 65529 was overwritten");
  assert.deepEqual(h.resend([65535, 3], 50), ["p3"], "65535 went out again 10 ms ago");
  assert.deepEqual(h.resend([65535], 80), ["p65535"]);
});

let server: RunningServer;
const clients: RtcClient[] = [];
before(async () => {
  server = await testServer();
});
after(async () => {
  await Promise.all(clients.map((c) => c.close()));
  await server.close();
});

test("losses on the way in are repaired, repeats reach the subscriber once, and its NACK is answered from far back", async () => {
  const alice = await RtcClient.join(server, "alice-loss", "loss");
  clients.push(alice);
  const { info, track, transceiver } = await alice.publishVideo("cam-loss");
  // Once Bob receives, Alice's link loses every 7th packet the first time it
  // goes out, and sends every 5th packet twice; what werift resends for the
  // server's NACK comes through.
  const dtls = transceiver.sender.dtlsTransport;
  const send = dtls.sendRtp.bind(dtls);
  const firstTry = new Set<number>();
  let lost = 0;
  let lossy = false;
  dtls.sendRtp = async (payload: Buffer, header: RtpHeader) => {
    const n = header.sequenceNumber;
    if (lossy && !firstTry.has(n)) {
      firstTry.add(n);
      if (n % 7 === 0) {
        lost++;
        return 0;
      }
      if (n % 5 === 0) await send(payload, header);
    }
    return send(payload, header);
  };
  let seq = 65400; // across the wrap
  let n = 0;
  let keyframe = true;
  transceiver.sender.onPictureLossIndication.subscribe(() => (keyframe = true));
  const bob = await RtcClient.join(server, "bob-loss", "loss", false);
  clients.push(bob);
  // Bob asks for nothing by himself: werift's own NACK sender takes a late
  // packet after the wrap for a jump ahead and asks for thousands it has.
  bob.subscriber.onTrack.subscribe(() => {
    for (const t of bob.subscriber.getTransceivers()) {
      const nack = (t.receiver as unknown as { nack?: { addPacket: () => void } }).nack;
      if (nack) nack.addPacket = () => undefined;
    }
  });
  bob.signal.send({ case: "subscription", value: { trackSids: [info.sid], subscribe: true, participantTracks: [] } as never });
  const feeder = setInterval(() => {
    const key = keyframe;
    keyframe = false;
    const payload = Buffer.concat([Buffer.from([0x10, key ? 0x00 : 0x01, 0x9d, 0x01, 0x2a]), Buffer.from(`FRAME-${n++}`)]);
    track.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: seq++ & 0xffff, timestamp: n * 3000, marker: true }), payload));
  }, 5);
  try {
    await eventually("bob receiving", () => bob.received.length >= 20 || undefined, 15000);
    lossy = true;
    const from = bob.received.length;
    await eventually("bob receiving through losses", () => bob.received.length >= from + 300 || undefined, 15000);
  } finally {
    clearInterval(feeder);
  }
  await new Promise((r) => setTimeout(r, 300)); // the last repairs
  const frames = bob.received.map((p) => p.payload.subarray(5).toString());
  const numbers = frames.map((f) => Number(f.slice(6)));
  assert.ok(lost > 20, `the link lost packets (${lost})`);
  assert.equal(new Set(frames).size, frames.length, "no packet reaches the subscriber twice");
  const first = Math.min(...numbers);
  const last = Math.max(...numbers);
  const missing = [];
  for (let k = first; k <= last - 20; k++) if (!numbers.includes(k)) missing.push(k);
  assert.deepEqual(missing, [], "every lost packet was asked for and forwarded");

  // Bob's NACK for a packet 200 back (werift kept 128) gets it again, once
  // for three NACKs in a row.
  const old = bob.received[bob.received.length - 200];
  const media = bob.received[0].header.ssrc;
  const before = bob.received.length;
  const receiver = bob.subscriber.getTransceivers().find((t) => t.receiver.tracks.length > 0)!.receiver;
  for (let k = 0; k < 3; k++) {
    const nack = new GenericNack({ senderSsrc: receiver.rtcpSsrc, mediaSourceSsrc: media, lost: [old.header.sequenceNumber] });
    await receiver.dtlsTransport.sendRtcp([new RtcpTransportLayerFeedback({ feedback: nack })]);
  }
  await eventually("the packet again", () => bob.received.length > before || undefined, 5000);
  await new Promise((r) => setTimeout(r, 200));
  const again = bob.received.slice(before);
  assert.equal(again.length, 1, "one copy for three NACKs");
  assert.equal(again[0].header.sequenceNumber, old.header.sequenceNumber);
  assert.deepEqual(again[0].payload, old.payload);
});
