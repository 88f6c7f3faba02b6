import { test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { RTCRtpSender, RTP_EXTENSION_URI, RtpHeader, RtpPacket } from "werift";
import { mendMediaPath, ntpNow } from "../../src/media-path.ts";

// werift's own, taken before ours go in.
const werift = {
  deSerialize: RtpHeader.deSerialize.bind(RtpHeader),
  sendRtp: (RTCRtpSender.prototype as unknown as { sendRtp: (rtp: RtpPacket) => Promise<void> }).sendRtp,
};
mendMediaPath();

function outcome<T>(f: () => T): { value: T } | { error: string } {
  try {
    return { value: f() };
  } catch (e) {
    return { error: (e as Error).constructor.name };
  }
}

const header = (bytes: number[]) => Buffer.from(bytes);
const base = [0x80, 0x60, 0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04];

test("the header is read as werift reads it, errors included", () => {
  const cases: Array<[string, Buffer]> = [
    ["plain", header([...base, 1, 2, 3])],
    ["marker and a 7-bit payload type", header([0x80, 0xff, ...base.slice(2), 9])],
    ["two CSRCs", header([0x82, ...base.slice(1), 0, 0, 0, 7, 0, 0, 0, 8, 5])],
    ["padding", header([0xa0, ...base.slice(1), 1, 2, 0, 3])],
    ["version 1", header([0x40, ...base.slice(1)])],
    ["one-byte extensions with a pad byte and an id-15 stop", header([0x90, ...base.slice(1), 0xbe, 0xde, 0, 2, 0x10, 0xaa, 0x00, 0x21, 0xbb, 0xcc, 0xf0, 0, 7])],
    ["two-byte extensions", header([0x90, ...base.slice(1), 0x10, 0x00, 0, 2, 3, 2, 0xaa, 0xbb, 0, 7, 1, 0xcc, 9])],
    ["an extension of another profile", header([0x90, ...base.slice(1), 0x12, 0x34, 0, 1, 1, 2, 3, 4, 9])],
    ["an extension longer than the packet", header([0x90, ...base.slice(1), 0xbe, 0xde, 0, 9, 0x13, 1])],
    ["an extension cut in its header", header([0x90, ...base.slice(1), 0xbe])],
    ["CSRCs past the end", header([0x8f, ...base.slice(1), 0, 0, 0, 1])],
    ["eleven bytes", header(base.slice(0, 11))],
    ["empty", Buffer.alloc(0)],
  ];
  for (let i = 0; i < 200; i++) cases.push([`random ${i}`, randomBytes(12 + (i % 40))]);
  for (const [name, raw] of cases) {
    const ours = outcome(() => RtpHeader.deSerialize(raw));
    const theirs = outcome(() => werift.deSerialize(raw));
    if ("error" in theirs) assert.ok("error" in ours, `${name}: werift fails, ours must too`);
    else assert.deepEqual(ours, theirs, name);
  }
});

const NTP_EPOCH_MS = Date.UTC(1900, 0, 1);
const ntpToMs = (ntp: bigint) => Number(ntp >> 32n) * 1000 + (Number(ntp & 0xffffffffn) / 2 ** 32) * 1000;
// Whole milliseconds of the wall clock against the finer one: a millisecond either side.
const within = (ms: number, before: number, after: number) => ms >= before - 1 && ms <= after + 1;

test("the sender's clock reads the wall clock to the millisecond and moves within a second", async () => {
  let last = 0n;
  for (let i = 0; i < 40; i++) {
    // Read between two readings of the wall clock, however long a loaded machine keeps it from either.
    const before = Date.now() - NTP_EPOCH_MS;
    const ntp = ntpNow();
    const after = Date.now() - NTP_EPOCH_MS;
    assert.ok(within(ntpToMs(ntp), before, after), `${ntpToMs(ntp)} against ${before}..${after}`);
    assert.ok(ntp > last, "it only goes forward");
    last = ntp;
    await new Promise((r) => setTimeout(r, 3));
  }
});

interface Sent {
  header: Buffer;
  absSendTime?: number;
}

// A sender with what `sendRtp` reads, its DTLS transport a recorder.
function sender(sent: Sent[], uris: string[]) {
  const s = new RTCRtpSender("video") as unknown as Record<string, unknown>;
  s.rtcpRunning = true; // no report timer in a test
  s.codec = { payloadType: 102 };
  s.ssrc = 0x11223344;
  s.mid = "1";
  s.headerExtensions = uris.map((uri, i) => ({ id: i + 1, uri }));
  s.dtlsTransport = {
    state: "connected",
    transportSequenceNumber: 65534,
    async sendRtp(payload: Buffer, header: RtpHeader) {
      const abs = header.extensions.find((e) => e.id === uris.indexOf(RTP_EXTENSION_URI.absSendTime) + 1);
      const copy = new RtpHeader({ ...header, extensions: header.extensions.filter((e) => e !== abs) });
      sent.push({ header: copy.serialize(copy.serializeSize), absSendTime: abs?.payload.readUIntBE(0, 3) });
      return payload.length + 12;
    },
  };
  return s;
}

test("the sender writes werift's header, stamps and counts, with the time it sent at", async () => {
  const uris = [RTP_EXTENSION_URI.sdesMid, RTP_EXTENSION_URI.absSendTime, RTP_EXTENSION_URI.transportWideCC, RTP_EXTENSION_URI.sdesRTPStreamID];
  const packets: Array<[string, () => RtpPacket]> = [
    ["no extensions", () => new RtpPacket(new RtpHeader({ sequenceNumber: 7, timestamp: 90000, marker: true }), Buffer.from([1, 2, 3]))],
    [
      "its own extension on an id of ours keeps its value",
      () => new RtpPacket(new RtpHeader({ sequenceNumber: 8, timestamp: 90000, extension: true, extensions: [{ id: 1, payload: Buffer.from("9") }] }), Buffer.alloc(900, 5)),
    ],
    [
      "an id of its own is kept, in order",
      () => new RtpPacket(new RtpHeader({ sequenceNumber: 9, timestamp: 93000, extension: true, extensions: [{ id: 9, payload: Buffer.from([4, 4]) }] }), Buffer.alloc(10)),
    ],
  ];
  const theirs: Sent[] = [];
  const ours: Sent[] = [];
  const a = sender(theirs, uris);
  const b = sender(ours, uris);
  const before = Date.now() - NTP_EPOCH_MS;
  for (const [, make] of packets) {
    await werift.sendRtp.call(a, make());
    await (b as unknown as RTCRtpSender).sendRtp(make());
  }
  const after = Date.now() - NTP_EPOCH_MS;
  for (const [i, [name]] of packets.entries()) assert.deepEqual(ours[i].header, theirs[i].header, name);
  for (const field of ["packetCount", "octetCount", "headerBytesSent", "rtpTimestamp", "sequenceNumber"]) assert.equal(b[field], a[field], field);
  assert.equal((b.dtlsTransport as { transportSequenceNumber: number }).transportSequenceNumber, 1, "the wide sequence number wraps");

  // abs-send-time is six bits of seconds over eighteen of fraction (64 s round): the time of the send, not the
  // last whole second.
  const units = (ms: number) => Math.floor((ms / 1000) * 2 ** 18);
  const low = units(before - 1) % 2 ** 24;
  const span = units(after + 1) - units(before - 1);
  for (const s of ours) {
    const since = ((s.absSendTime ?? -1) - low + 2 ** 24) % 2 ** 24; // how far past `low`, round the wrap
    assert.ok(s.absSendTime !== undefined && since <= span, `abs-send-time ${s.absSendTime} outside ${low} + ${span}`);
  }
  assert.ok(within(ntpToMs(b.ntpTimestamp as bigint), before, after), "the report's time is the last packet's");
});
