// The association's record of what it received: the cumulative TSN moves on
// in serial-number order, across a change of digit count and the 32-bit
// wrap, and what it already has counts as a duplicate. And the order the
// server handles and sends packets in: a lossy message read behind a backlog
// is delivered ahead of it, and a lossy chunk queued behind a reliable
// message's fragments goes out with them while the window has room.
import { test } from "node:test";
import assert from "node:assert/strict";
import dgram from "node:dgram";
import { Event, RTCSctpTransport } from "werift";
import { bytesInFlight, markReceived, mendAssociation, readPacket, takeInTurns } from "../../src/peer.ts";
import { eventually } from "../support/rtc-client.ts";

test("the cumulative TSN follows serial-number order whatever the decimal text of the TSNs", () => {
  const cases: { name: string; last: number; arrive: number[]; want: number; duplicate: boolean[]; held: number[] }[] = [
    { name: "in order", last: 10, arrive: [11, 12, 13], want: 13, duplicate: [false, false, false], held: [] },
    { name: "out of order", last: 10, arrive: [12, 13, 11], want: 13, duplicate: [false, false, false], held: [] },
    {
      name: "out of order across 999999999",
      last: 999999997,
      arrive: [1000000000, 999999999, 999999998],
      want: 1000000000,
      duplicate: [false, false, false],
      held: [],
    },
    {
      name: "out of order across the wrap",
      last: 4294967293,
      arrive: [0, 1, 4294967295, 4294967294],
      want: 1,
      duplicate: [false, false, false, false],
      held: [],
    },
    { name: "a hole keeps it back", last: 99, arrive: [101, 102], want: 99, duplicate: [false, false], held: [101, 102] },
    { name: "old and repeated ones", last: 50, arrive: [49, 52, 52, 51], want: 52, duplicate: [true, false, true, false], held: [] },
  ];
  for (const c of cases) {
    const a = { lastReceivedTsn: c.last, sackMisOrdered: new Set<number>(), sackDuplicates: [] as number[] };
    assert.deepEqual(
      c.arrive.map((tsn) => markReceived.call(a, tsn)),
      c.duplicate,
      c.name,
    );
    assert.equal(a.lastReceivedTsn, c.want, c.name);
    assert.deepEqual(
      [...a.sackMisOrdered].sort((x, y) => x - y),
      c.held,
      `${c.name}: what waits for a hole`,
    );
  }
});

// SCTP packets as they come out of DTLS: a common header, then chunks padded to four bytes.
const U = 4;
const B = 2;
const E = 1;
function dataChunk(tsn: number, stream: number, flags: number, payload: Buffer, ppid = 53): Buffer {
  const c = Buffer.alloc((16 + payload.length + 3) & ~3);
  c.writeUInt8(0, 0);
  c.writeUInt8(flags, 1);
  c.writeUInt16BE(16 + payload.length, 2);
  c.writeUInt32BE(tsn, 4);
  c.writeUInt16BE(stream, 8);
  c.writeUInt32BE(ppid, 12);
  payload.copy(c, 16);
  return c;
}
function sackChunk(): Buffer {
  const c = Buffer.alloc(16);
  c.writeUInt8(3, 0);
  c.writeUInt16BE(16, 2);
  return c;
}
const sctpPacket = (...chunks: Buffer[]) => Buffer.concat([Buffer.alloc(12), ...chunks]);

test("a packet tells the scheduler its whole lossy messages and whether it only acknowledges", () => {
  const pointer = Buffer.from("pointer");
  const cases: { name: string; packet: Buffer; lossy: { tsn: number; stream: number; data: string }[]; answerOnly: boolean }[] = [
    { name: "a lossy message in one chunk", packet: sctpPacket(dataChunk(7, 3, U | B | E, pointer)), lossy: [{ tsn: 7, stream: 3, data: "pointer" }], answerOnly: false },
    { name: "the first fragment of a lossy message", packet: sctpPacket(dataChunk(7, 3, U | B, pointer)), lossy: [], answerOnly: false },
    { name: "a reliable message", packet: sctpPacket(dataChunk(7, 1, B | E, pointer)), lossy: [], answerOnly: false },
    { name: "a channel's opening", packet: sctpPacket(dataChunk(7, 3, U | B | E, Buffer.from([3]), 50)), lossy: [], answerOnly: false },
    { name: "a SACK alone", packet: sctpPacket(sackChunk()), lossy: [], answerOnly: true },
    { name: "a SACK with reliable data", packet: sctpPacket(sackChunk(), dataChunk(9, 1, B, pointer)), lossy: [], answerOnly: false },
    {
      name: "a lossy message bundled behind a reliable fragment",
      packet: sctpPacket(dataChunk(8, 1, 0, Buffer.alloc(5, 1)), dataChunk(9, 3, U | B | E, pointer)),
      lossy: [{ tsn: 9, stream: 3, data: "pointer" }],
      answerOnly: false,
    },
    {
      name: "a chunk that runs past the packet's end",
      packet: sctpPacket(dataChunk(7, 3, U | B | E, pointer), dataChunk(8, 3, U | B | E, pointer).subarray(0, 20)),
      lossy: [{ tsn: 7, stream: 3, data: "pointer" }],
      answerOnly: false,
    },
  ];
  for (const c of cases) {
    const got = readPacket(c.packet);
    assert.deepEqual(
      got.lossy.map((m) => ({ tsn: m.tsn, stream: m.stream, data: m.data.toString() })),
      c.lossy,
      c.name,
    );
    assert.equal(got.answerOnly, c.answerOnly, c.name);
  }
});

test("a lossy message read behind a backlog of packets is delivered after one of them at most, and the backlog keeps its order", async () => {
  const rx = dgram.createSocket("udp4");
  const tx = dgram.createSocket("udp4");
  try {
    await new Promise<void>((r) => rx.bind(0, "127.0.0.1", r));
    const handled: string[] = [];
    let handledAtDelivery = -1;
    const { take } = takeInTurns<string>(
      (_, packet) => {
        handled.push(
          packet
            .subarray(12 + 16)
            .toString()
            .replace(/\0+$/, ""),
        );
        // What handling a packet costs the server (decrypted, acknowledged, forwarded).
        const until = performance.now() + 0.2;
        while (performance.now() < until);
      },
      () => {
        handledAtDelivery = handled.length;
      },
    );
    rx.on("message", (m) => take("alice", m));
    // All in the socket before the loop reads any: 60 reliable packets, a SACK, a lossy one, 5 more reliable ones.
    const sent: string[] = [];
    const reliable = (i: number) => {
      sent.push(`r${i}`);
      return sctpPacket(dataChunk(100 + i, 1, B | E, Buffer.from(`r${i}`)));
    };
    const { port } = rx.address();
    const all = [...Array.from({ length: 60 }, (_, i) => reliable(i)), sctpPacket(sackChunk()), sctpPacket(dataChunk(200, 3, U | B | E, Buffer.from("lossy")))];
    for (let i = 60; i < 65; i++) all.push(reliable(i));
    await new Promise<void>((r) => tx.bind(0, "127.0.0.1", r));
    // Sent without a pause, so that the loop reads none before the last is in the socket.
    await Promise.all(all.map((p) => new Promise<void>((r, f) => tx.send(p, port, "127.0.0.1", (e) => (e ? f(e) : r())))));
    await eventually("every packet handled", () => handled.length === all.length || undefined);
    assert.ok(handledAtDelivery >= 0 && handledAtDelivery <= 2, `the lossy message came after ${handledAtDelivery} packets were handled`);
    const sackAt = handled.indexOf("");
    assert.ok(sackAt >= 0 && sackAt < 60, `the SACK went ahead of the reliable packets before it (handled ${sackAt}th)`);
    assert.deepEqual(
      handled.filter((h) => h.startsWith("r")),
      sent,
      "the reliable packets in the order they came",
    );
    assert.ok(handled.indexOf("lossy") > handled.indexOf("r59") && handled.indexOf("lossy") < handled.indexOf("r60"), "the lossy packet itself in its place");
  } finally {
    rx.close();
    tx.close();
  }
});

test("a lossy chunk behind a reliable message's fragments goes out within the congestion window, without waiting for SACKs", async () => {
  const cases: { name: string; cwnd: number; lossy: boolean; want: string }[] = [
    // werift's burst: four chunks a turn, the rest when SACKs come.
    { name: "no lossy chunk waits", cwnd: 100000, lossy: false, want: "1111" },
    { name: "room in the window", cwnd: 100000, lossy: true, want: "11111111111113" },
    { name: "the window holds five chunks", cwnd: 6000, lossy: true, want: "11111" },
  ];
  for (const c of cases) {
    const sent: Buffer[] = [];
    const dtls = { id: c.name, onStateChange: new Event(), dataReceiver: () => undefined, sendData: async (p: Buffer) => void sent.push(Buffer.from(p)) };
    const transport = new RTCSctpTransport();
    transport.setDtlsTransport(dtls as never);
    const sctp = (transport as unknown as { sctp: Record<string, unknown> & { send(...a: unknown[]): Promise<void>; setRemotePort(p: number): void; stop(): Promise<void> } }).sctp;
    mendAssociation(sctp);
    sctp.setRemotePort(5000);
    sctp.cwnd = c.cwnd;
    void sctp.send(1, 53, Buffer.alloc(15000, 1), { ordered: true });
    if (c.lossy) void sctp.send(3, 53, Buffer.alloc(100, 2), { ordered: false, maxRetransmits: 0 });
    await new Promise((r) => setImmediate(r));
    // One DATA chunk a packet: its stream, in the order sent.
    assert.equal(sent.map((p) => p.readUInt16BE(12 + 8)).join(""), c.want, c.name);
    await sctp.stop();
  }
});

test("a wait on the packets read so far ends once they are handled, before any read after it", async () => {
  const handled: number[] = [];
  const { take, handled: packetsHandled } = takeInTurns<string>(
    (_, packet) => void handled.push(packet.readUInt32BE(12 + 4)),
    () => undefined,
  );
  assert.equal(await Promise.race([packetsHandled().then(() => "ended"), new Promise((r) => setImmediate(() => r("waits")))]), "ended", "with nothing read it ends at once");
  for (let tsn = 1; tsn <= 5; tsn++) take("alice", sctpPacket(dataChunk(tsn, 1, B | E, Buffer.from("x"))));
  const waiting = packetsHandled();
  for (let tsn = 6; tsn <= 7; tsn++) take("alice", sctpPacket(dataChunk(tsn, 1, B | E, Buffer.from("x"))));
  await waiting;
  assert.deepEqual(handled, [1, 2, 3, 4, 5]);
  await eventually("the rest handled", () => handled.length === 7 || undefined);
});

test("what is in flight is the sent chunks not yet acknowledged, not due again and not given up", () => {
  const chunk = (bookSize: number, state: { acked?: boolean; retransmit?: boolean; abandoned?: boolean } = {}) => ({ bookSize, ...state });
  const cases: { name: string; queue: ReturnType<typeof chunk>[]; want: number }[] = [
    { name: "nothing sent", queue: [], want: 0 },
    { name: "all outstanding", queue: [chunk(100), chunk(1200)], want: 1300 },
    { name: "one reported in a gap", queue: [chunk(100), chunk(1200, { acked: true })], want: 100 },
    { name: "marked to go again", queue: [chunk(100, { retransmit: true }), chunk(1200)], want: 1200 },
    { name: "given up", queue: [chunk(100, { abandoned: true }), chunk(1200)], want: 1200 },
    { name: "reported in a gap and marked to go again", queue: [chunk(1100, { acked: true, retransmit: true })], want: 0 },
  ];
  for (const c of cases) assert.equal(bytesInFlight(c.queue), c.want, c.name);
});

test("a timeout that sends again what the peer reported in a gap leaves the association able to send", async () => {
  // The peer reports the second and third chunks in a gap; the timeout marks all three to go again (werift's way)
  // and sends what its shrunk window allows; the SACK that then covers all three leaves werift's running sum of the
  // flight 2200 bytes over an empty sent queue, above its window of 1250.
  const sent: Buffer[] = [];
  const dtls = { id: "leak", onStateChange: new Event(), dataReceiver: () => undefined, sendData: async (p: Buffer) => void sent.push(Buffer.from(p)) };
  const transport = new RTCSctpTransport();
  transport.setDtlsTransport(dtls as never);
  type Assoc = {
    send(...a: unknown[]): Promise<void>;
    setRemotePort(p: number): void;
    stop(): Promise<void>;
    receiveSackChunk(c: unknown): Promise<void>;
    timer3Expired(): void;
    sentQueue: { tsn: number }[];
    outboundQueue: unknown[];
    flightSize: number;
    cwnd: number;
  };
  const sctp = (transport as unknown as { sctp: Assoc }).sctp;
  mendAssociation(sctp);
  sctp.setRemotePort(5000);
  const settle = () => new Promise((r) => setImmediate(r));
  void sctp.send(1, 53, Buffer.alloc(50, 1), { ordered: true });
  void sctp.send(1, 53, Buffer.alloc(1100, 2), { ordered: true });
  void sctp.send(1, 53, Buffer.alloc(1100, 3), { ordered: true });
  await settle();
  const [first, , last] = sctp.sentQueue.map((c) => c.tsn);
  assert.equal(sctp.sentQueue.length, 3, "three chunks in flight");
  await sctp.receiveSackChunk({ cumulativeTsn: first - 1, gaps: [[2, 3]], advertisedRwnd: 1 << 20, duplicates: [] });
  sctp.timer3Expired();
  await settle();
  await sctp.receiveSackChunk({ cumulativeTsn: last, gaps: [], advertisedRwnd: 1 << 20, duplicates: [] });
  await settle();
  assert.equal(sctp.sentQueue.length, 0, "the peer has all three");
  const before = sent.length;
  void sctp.send(2, 53, Buffer.alloc(600, 4), { ordered: true });
  await settle();
  const out = sent.slice(before).filter((p) => p.readUInt8(12) === 0);
  assert.deepEqual(
    out.map((p) => p.readUInt16BE(12 + 8)),
    [2],
    `the next message goes out (flight ${sctp.flightSize}, window ${sctp.cwnd}, ${sctp.outboundQueue.length} chunks queued)`,
  );
  await sctp.stop();
});
