import { test } from "node:test";
import assert from "node:assert/strict";
import { RtpHeader, RtpPacket } from "werift";
import { SequenceRewriter, isKeyframeStart, rewritePacket } from "../../src/rtp.ts";

test("keyframe detection per payload format", () => {
  const cases: Array<[string, number[], boolean]> = [
    ["video/VP8", [0x10, 0x00], true], // S=1, PID=0, P=0
    ["video/VP8", [0x10, 0x01], false], // interframe
    ["video/VP8", [0x00, 0x00], false], // not the start of a partition
    ["video/VP8", [0x90, 0x80, 0x81, 0x23, 0x00], true], // X, I with 15-bit picture id
    ["video/VP8", [0x90, 0xe0, 0x12, 0x34, 0x01], false], // X, I, L: inter frame after the extensions
    ["video/H264", [0x65], true], // IDR
    ["video/H264", [0x41], false], // non-IDR slice
    ["video/H264", [0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce], true], // STAP-A with SPS
    ["video/H264", [0x7c, 0x85], true], // FU-A start of an IDR
    ["video/H264", [0x7c, 0x05], false], // FU-A continuation
    ["video/VP9", [0x08], true], // not inter-predicted, start of frame
    ["video/VP9", [0x48], false],
    ["audio/opus", [0x00], false],
  ];
  for (const [mime, bytes, want] of cases) assert.equal(isKeyframeStart(mime, Buffer.from(bytes)), want, `${mime} ${bytes}`);
});

test("sequence numbers and timestamps stay continuous across a source switch and wrap", () => {
  const r = new SequenceRewriter(90000);
  const out: Array<{ seq: number; ts: number }> = [];
  out.push(r.map("q", 65534, 1000, 0)!, r.map("q", 65535, 1000, 0)!, r.map("q", 0, 4000, 33)!);
  // Switch to a layer with its own numbering, 33 ms later.
  out.push(r.map("h", 500, 777777, 66)!, r.map("h", 501, 777777, 66)!);
  assert.deepEqual(
    out.map((o) => o.seq),
    [65534, 65535, 0, 1, 2],
  );
  assert.equal(out[3].ts, 4000 + 33 * 90, "timestamp advances by the wall time between the two layers");
  assert.equal(out[4].ts, out[3].ts);
  // A retransmission from before the switch point would collide: refused.
  assert.equal(r.map("h", 100, 0, 70), undefined);
  // A slightly late packet keeps its place.
  assert.equal(r.map("h", 503, 777777, 70)!.seq, 4);
  assert.equal(r.map("h", 502, 777777, 70)!.seq, 3);
});

test("a long stream on one source is never refused", () => {
  const r = new SequenceRewriter(90000);
  let seq = 60000;
  for (let i = 0; i < 200000; i++) {
    const m = r.map("a", seq, i * 3000, i);
    assert.ok(m, `packet ${i}`);
    seq = (seq + 1) & 0xffff;
  }
});

test("skipped padding leaves no gap downstream", () => {
  const r = new SequenceRewriter(90000);
  assert.equal(r.map("a", 10, 0, 0)!.seq, 10);
  assert.ok(r.skip("a", 11));
  assert.ok(r.skip("a", 12));
  assert.equal(r.map("a", 13, 0, 0)!.seq, 11);
  assert.equal(r.skip("a", 15), false, "out of order: forwarded instead");
  assert.equal(r.skip("b", 14), false, "not the current source");
});

test("rewritten packets keep the payload and renumber header extensions", () => {
  const payload = Buffer.from([1, 2, 3, 4, 5]);
  const src = new RtpPacket(
    new RtpHeader({
      payloadType: 96,
      sequenceNumber: 9,
      timestamp: 90,
      ssrc: 1234,
      marker: true,
      extensions: [
        { id: 3, payload: Buffer.from([0x55]) },
        { id: 4, payload: Buffer.from([1, 2]) },
        { id: 9, payload: Buffer.from([7]) },
      ],
    }),
    payload,
  );
  const inIds = { 3: "urn:3gpp:video-orientation", 4: "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", 9: "urn:unknown" };
  const out = rewritePacket(
    src,
    100,
    200,
    inIds,
    new Map([
      ["urn:3gpp:video-orientation", 6],
      ["http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", 4],
    ]),
  );
  assert.equal(out.payload, payload, "same bytes, not a copy");
  assert.deepEqual([out.header.sequenceNumber, out.header.timestamp, out.header.marker], [100, 200, true]);
  assert.deepEqual(
    out.header.extensions.map((e) => [e.id, [...e.payload]]),
    [[6, [0x55]]],
    "orientation renumbered; transport-cc is the sender's own; unknown dropped",
  );
  assert.equal(src.header.sequenceNumber, 9, "the source packet is shared by all subscribers and stays untouched");
});

test("transport-wide feedback reports arrivals on the 250 µs grid and marks gaps lost", async () => {
  const { buildFeedback } = await import("../../src/twcc.ts");
  const { serializeTransportFeedback } = await import("../../src/rtcp.ts");
  const packets = [
    { seq: 65534, arrivalUs: 1_000_000 },
    { seq: 65535, arrivalUs: 1_000_600 },
    // 65536 (wrapped to 0) lost
    { seq: 65537, arrivalUs: 1_090_000 }, // a large delta
    { seq: 65538, arrivalUs: 1_090_250 },
  ];
  const wire = serializeTransportFeedback(buildFeedback(packets, 3, 1, 2));
  // Read the wire format back the way the transport-cc draft lays it out.
  assert.equal(wire.length % 4, 0, "whole 32-bit words");
  assert.equal((wire.readUInt16BE(2) + 1) * 4, wire.length, "the length field covers the packet");
  assert.deepEqual([wire[0] & 0x1f, wire[1]], [15, 205], "RTPFB, format 15");
  let o = 12; // RTCP header + sender SSRC + media SSRC
  const base = wire.readUInt16BE(o);
  const count = wire.readUInt16BE(o + 2);
  const refTime = wire.readUIntBE(o + 4, 3);
  const fbCount = wire[o + 7];
  o += 8;
  const statuses: number[] = [];
  while (statuses.length < count) {
    const chunk = wire.readUInt16BE(o);
    o += 2;
    assert.equal(chunk >> 15, 0, "run-length chunks only");
    for (let i = 0; i < (chunk & 0x1fff); i++) statuses.push((chunk >> 13) & 3);
  }
  const arrivals: number[] = [];
  let t = refTime * 64000;
  for (const st of statuses) {
    if (st === 0) continue;
    const d = st === 1 ? wire[o++] : wire.readInt16BE((o += 2) - 2);
    t += d * 250;
    arrivals.push(t);
  }
  const padding = wire[0] & 0x20 ? wire[wire.length - 1] : 0;
  assert.equal(o + padding, wire.length, "the deltas end where the padding starts");
  assert.deepEqual([base, count, fbCount], [65534, 5, 3]);
  assert.deepEqual(statuses, [1, 1, 0, 2, 1], "small, small, lost, large, small");
  assert.deepEqual(arrivals, [1_000_000, 1_000_500, 1_090_000, 1_090_250], "exact on the 250 µs grid, no drift");
});

test("each transport-wide feedback starts where the last ended, so packets lost between two are reported lost", async () => {
  const { TwccResponder } = await import("../../src/twcc.ts");
  const { parseTransportFeedback } = await import("../../src/rtcp.ts");
  const { RTP_EXTENSION_URI } = await import("werift");
  // A publisher connection as far as the responder uses it: the packets it
  // routes, its extension numbering and the transport the feedback leaves on.
  const sent: Buffer[] = [];
  const router = { routeRtp: (_p: RtpPacket) => undefined };
  const pc = {
    router,
    extIdUriMap: { 4: RTP_EXTENSION_URI.transportWideCC },
    dtlsTransports: [{ state: "connected", sendRtcp: async (packets: Array<{ serialize: () => Buffer }>) => void sent.push(...packets.map((p) => p.serialize())) }],
    getTransceivers: () => [],
  };
  const responder = new TwccResponder(pc as never);
  responder.stop();
  const flush = () => (responder as unknown as { flush: () => void }).flush();
  const arrive = (twccSeq: number) => {
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(twccSeq & 0xffff);
    router.routeRtp(new RtpPacket(new RtpHeader({ payloadType: 96, ssrc: 1234, extension: true, extensions: [{ id: 4, payload }] }), Buffer.alloc(100)));
  };
  const reports = () =>
    sent.map((wire) => {
      const padding = wire[0] & 0x20 ? wire[wire.length - 1] : 0;
      const parsed = parseTransportFeedback(wire.subarray(4, wire.length - padding));
      assert.notEqual(typeof parsed, "string", parsed as string);
      const { baseSeq, statuses } = parsed as Exclude<typeof parsed, string>;
      return { baseSeq, received: statuses.map((s) => (s.received ? 1 : 0)).join("") };
    });
  // 65533..65535 come; 0 and 1 (past the wrap) are lost after the first
  // feedback, 2 and 3 come; 4 is lost and 5 comes, all before the second.
  for (const seq of [65533, 65534, 65535]) arrive(seq);
  flush();
  for (const seq of [2, 3, 5]) arrive(seq);
  flush();
  // A gap past what one feedback can hold starts afresh at the next packet.
  arrive(20_005);
  flush();
  assert.deepEqual(reports(), [
    { baseSeq: 65533, received: "111" },
    { baseSeq: 0, received: "001101" },
    { baseSeq: 20_005, received: "1" },
  ]);
});

test("every transport-wide feedback is whole words that a client parses back to what was built", async () => {
  const { buildFeedback } = await import("../../src/twcc.ts");
  const { serializeTransportFeedback, parseTransportFeedback, rtcpProblems } = await import("../../src/rtcp.ts");
  // Shapes that end on every byte of a word: one packet (the 16-byte body
  // plus one chunk and one delta), runs of each kind, a delta clamped to
  // 16 bits, arrivals out of order, and long runs past a chunk's 8191.
  const shapes: Array<[string, Array<{ seq: number; arrivalUs: number }>]> = [];
  for (let n = 1; n <= 9; n++) shapes.push([`${n} in a row`, Array.from({ length: n }, (_, i) => ({ seq: 100 + i, arrivalUs: 5_000_000 + i * 300 }))]);
  shapes.push([
    "a gap, then late",
    [
      { seq: 7, arrivalUs: 9_000_000 },
      { seq: 9, arrivalUs: 8_999_000 },
    ],
  ]);
  shapes.push([
    "a 20 s silence",
    [
      { seq: 1, arrivalUs: 1_000_000 },
      { seq: 2, arrivalUs: 21_000_000 },
      { seq: 3, arrivalUs: 21_000_250 },
    ],
  ]);
  shapes.push(["9000 received", Array.from({ length: 9000 }, (_, i) => ({ seq: 40_000 + i, arrivalUs: 2_000_000 + i * 100 }))]);
  shapes.push([
    "9000 lost between two",
    [
      { seq: 10, arrivalUs: 3_000_000 },
      { seq: 9011, arrivalUs: 3_500_000 },
    ],
  ]);
  for (const [what, packets] of shapes) {
    const built = buildFeedback(packets, 200, 0xdeadbeef, 0x01020304);
    const wire = serializeTransportFeedback(built);
    assert.deepEqual(rtcpProblems(wire), [], what);
    assert.equal((wire.readUInt16BE(2) + 1) * 4, wire.length, `${what}: the length field`);
    const padding = wire[0] & 0x20 ? wire[wire.length - 1] : 0;
    const parsed = parseTransportFeedback(wire.subarray(4, wire.length - padding));
    assert.notEqual(typeof parsed, "string", `${what}: ${parsed as string}`);
    assert.deepEqual((parsed as { statuses: unknown }).statuses, built.statuses, what);
  }
});

test("the outgoing check refuses what a client would skip, and passes what it reads", async () => {
  const { rtcpProblems } = await import("../../src/rtcp.ts");
  const {
    RtcpTransportLayerFeedback,
    TransportWideCC,
    RunLengthChunk,
    RecvDelta,
    RtcpRrPacket,
    RtcpSourceDescriptionPacket,
    SourceDescriptionChunk,
    SourceDescriptionItem,
    GenericNack,
    RtcpPayloadSpecificFeedback,
    PictureLossIndication,
  } = await import("werift");
  // werift's own transport feedback of one packet: 19 bytes of body, written
  // with a length of 16 and 3 bytes over -- what clients logged as "Buffer
  // too small (16 bytes) to fit a FeedbackPacket".
  const unpadded = new RtcpTransportLayerFeedback({
    feedback: new TransportWideCC({
      senderSsrc: 1,
      mediaSourceSsrc: 2,
      baseSequenceNumber: 5,
      packetStatusCount: 1,
      referenceTime: 1,
      fbPktCount: 0,
      packetChunks: [new RunLengthChunk({ packetStatus: 1, runLength: 1 })],
      recvDeltas: [new RecvDelta({ delta: 250 })],
    }),
  }).serialize();
  assert.ok(rtcpProblems(unpadded).length > 0, "werift's unpadded feedback is refused");

  const rr = new RtcpRrPacket({ ssrc: 9, reports: [] }).serialize();
  const nack = new RtcpTransportLayerFeedback({ feedback: new GenericNack({ senderSsrc: 1, mediaSourceSsrc: 2, lost: [10, 11, 40] }) }).serialize();
  const pli = new RtcpPayloadSpecificFeedback({ feedback: new PictureLossIndication({ senderSsrc: 1, mediaSsrc: 2 }) }).serialize();
  const sdes = (cname: string) =>
    new RtcpSourceDescriptionPacket({ chunks: [new SourceDescriptionChunk({ source: 3, items: [new SourceDescriptionItem({ type: 1, text: cname })] })] }).serialize();
  for (const [what, wire] of [
    ["a receiver report", rr],
    ["a NACK", nack],
    ["a PLI", pli],
    ["a receiver report and a NACK", Buffer.concat([rr, nack])],
    ["a description whose name leaves room for its end", sdes("0123456789a")],
  ] as const) {
    assert.deepEqual(rtcpProblems(wire), [], what);
  }
  // A name whose item ends on a word boundary gets no end item from werift.
  assert.ok(rtcpProblems(sdes("0123456789")).length > 0, "a description chunk without its end item is refused");
  assert.ok(rtcpProblems(Buffer.concat([rr, Buffer.from([0x80, 0xc9])])).length > 0, "bytes left over after the last block");
  assert.ok(rtcpProblems(Buffer.from([0x81, 0xcd, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2])).length > 0, "a transport feedback format no client reads");
});
