// RTCP as the server writes it: the transport-wide feedback it builds itself,
// and a check of every compound packet before it leaves, held to the rules a
// WebRTC receiver (libwebrtc's parser) applies. werift writes the rest of the
// server's RTCP (receiver and sender reports, descriptions, NACK, PLI); where
// one of its packets would not parse at the client, the check leaves it out
// and says so, instead of handing the client bytes it throws away or, worse,
// misreads.

/** One packet's fate in a transport-wide feedback: not received, or received with a delta in 250 µs units. */
export interface TwccStatus {
  received: boolean;
  /** 250 µs units since the previous received packet (or the reference time); 0..255 is a small delta. */
  delta: number;
}

export interface TwccFeedback {
  senderSsrc: number;
  mediaSsrc: number;
  baseSeq: number; // 16 bits
  referenceTime: number; // 24 bits, in 64 ms
  fbCount: number; // 8 bits
  statuses: TwccStatus[];
}

const RTPFB = 205;
const PSFB = 206;
const TWCC_FMT = 15;

/** 0 not received, 1 small delta, 2 large (or negative) delta. */
function symbol(s: TwccStatus): number {
  if (!s.received) return 0;
  return s.delta >= 0 && s.delta <= 255 ? 1 : 2;
}

/**
 * The feedback's wire form (draft-holmer-rmcat-transport-wide-cc-extensions-01):
 * run-length chunks, then the deltas, then padding to a 32-bit boundary with
 * the P bit set and the pad length in the last byte, as libwebrtc writes it.
 */
export function serializeTransportFeedback(fb: TwccFeedback): Buffer {
  if (fb.statuses.length === 0 || fb.statuses.length > 0xffff) throw new Error(`a feedback reports 1 to 65535 packets, not ${fb.statuses.length}`);
  const chunks: number[] = [];
  for (let k = 0; k < fb.statuses.length;) {
    const s = symbol(fb.statuses[k]);
    let run = 1;
    while (k + run < fb.statuses.length && symbol(fb.statuses[k + run]) === s && run < 0x1fff) run++;
    chunks.push((s << 13) | run);
    k += run;
  }
  const deltaBytes = fb.statuses.reduce((n, s) => n + [0, 1, 2][symbol(s)], 0);
  const body = 16 + chunks.length * 2 + deltaBytes;
  const padding = (4 - ((4 + body) % 4)) % 4;
  const out = Buffer.alloc(4 + body + padding);
  out[0] = 0x80 | (padding > 0 ? 0x20 : 0) | TWCC_FMT;
  out[1] = RTPFB;
  out.writeUInt16BE(out.length / 4 - 1, 2);
  out.writeUInt32BE(fb.senderSsrc >>> 0, 4);
  out.writeUInt32BE(fb.mediaSsrc >>> 0, 8);
  out.writeUInt16BE(fb.baseSeq & 0xffff, 12);
  out.writeUInt16BE(fb.statuses.length, 14);
  out.writeUIntBE(fb.referenceTime & 0xffffff, 16, 3);
  out[19] = fb.fbCount & 0xff;
  let o = 20;
  for (const c of chunks) o = out.writeUInt16BE(c, o);
  for (const s of fb.statuses) {
    const sym = symbol(s);
    if (sym === 1) out[o++] = s.delta;
    else if (sym === 2) o = out.writeInt16BE(Math.max(-32768, Math.min(32767, s.delta)), o);
  }
  if (padding > 0) out[out.length - 1] = padding;
  return out;
}

/** The TWCC statuses a wire feedback carries (for tests and the check below), or a reason it does not parse. */
export function parseTransportFeedback(payload: Buffer): { baseSeq: number; referenceTime: number; statuses: TwccStatus[] } | string {
  if (payload.length < 18) return `transport feedback of ${payload.length} bytes, at least 18 needed`;
  const baseSeq = payload.readUInt16BE(8);
  const count = payload.readUInt16BE(10);
  const referenceTime = payload.readUIntBE(12, 3);
  if (count === 0) return "transport feedback reports no packet";
  const symbols: number[] = [];
  let o = 16;
  while (symbols.length < count) {
    if (o + 2 > payload.length) return "transport feedback ends inside its status chunks";
    const c = payload.readUInt16BE(o);
    o += 2;
    if ((c & 0x8000) === 0) {
      const s = (c >> 13) & 3;
      const run = c & 0x1fff;
      if (s === 3) return "transport feedback uses the reserved status";
      for (let i = 0; i < run && symbols.length < count; i++) symbols.push(s);
    } else if ((c & 0x4000) === 0) {
      for (let i = 13; i >= 0 && symbols.length < count; i--) symbols.push((c >> i) & 1);
    } else {
      for (let i = 6; i >= 0 && symbols.length < count; i--) {
        const s = (c >> (2 * i)) & 3;
        if (s === 3) return "transport feedback uses the reserved status";
        symbols.push(s);
      }
    }
  }
  const statuses: TwccStatus[] = [];
  for (const s of symbols) {
    if (s === 0) {
      statuses.push({ received: false, delta: 0 });
      continue;
    }
    const size = s === 1 ? 1 : 2;
    if (o + size > payload.length) return "transport feedback ends inside its deltas";
    statuses.push({ received: true, delta: s === 1 ? payload[o] : payload.readInt16BE(o) });
    o += size;
  }
  return { baseSeq, referenceTime, statuses };
}

/**
 * What is wrong with one compound RTCP packet, held to libwebrtc's parser:
 * every block's length must fit the buffer and leave nothing over, padding
 * must be self-consistent, and each block type the server sends must parse
 * as its kind; a type or format libwebrtc does not handle is a skipped
 * block as well. Empty when the packet is sound.
 */
export function rtcpProblems(buf: Buffer): string[] {
  const problems: string[] = [];
  let o = 0;
  if (buf.length === 0) return ["empty RTCP packet"];
  while (o < buf.length) {
    if (buf.length - o < 4) {
      problems.push(`${buf.length - o} byte(s) left over after the last block`);
      break;
    }
    const b0 = buf[o];
    const type = buf[o + 1];
    const count = b0 & 0x1f;
    const size = 4 + buf.readUInt16BE(o + 2) * 4;
    if (b0 >> 6 !== 2) {
      problems.push(`block at ${o}: version ${b0 >> 6}`);
      break;
    }
    if (o + size > buf.length) {
      problems.push(`block at ${o} (type ${type}) claims ${size} bytes, ${buf.length - o} left`);
      break;
    }
    let payload = buf.subarray(o + 4, o + size);
    if (b0 & 0x20) {
      const pad = payload.length > 0 ? payload[payload.length - 1] : 0;
      if (pad === 0 || pad > payload.length) {
        problems.push(`block at ${o} (type ${type}): padding of ${pad} in ${payload.length} bytes`);
        break;
      }
      payload = payload.subarray(0, payload.length - pad);
    }
    const problem = blockProblem(type, count, payload);
    if (problem) problems.push(`block at ${o}: ${problem}`);
    o += size;
  }
  return problems;
}

function blockProblem(type: number, count: number, p: Buffer): string | undefined {
  switch (type) {
    case 200: // sender report
      return p.length < 24 + 24 * count ? `sender report with ${count} report(s) in ${p.length} bytes` : undefined;
    case 201: // receiver report
      return p.length < 4 + 24 * count ? `receiver report with ${count} report(s) in ${p.length} bytes` : undefined;
    case 202:
      return sdesProblem(count, p);
    case 203: // bye
      return p.length < 4 * count ? `bye with ${count} source(s) in ${p.length} bytes` : undefined;
    case RTPFB:
      if (p.length < 8) return `transport feedback of ${p.length} bytes`;
      if (count === 1) return p.length < 12 || (p.length - 8) % 4 !== 0 ? `NACK of ${p.length} bytes` : undefined;
      if (count === TWCC_FMT) {
        const parsed = parseTransportFeedback(p);
        return typeof parsed === "string" ? parsed : undefined;
      }
      return `transport feedback format ${count} is not one a client reads`;
    case PSFB:
      if (p.length < 8) return `payload feedback of ${p.length} bytes`;
      if (count === 1) return undefined; // PLI
      if (count === 4) return (p.length - 8) % 8 !== 0 || p.length === 8 ? `FIR of ${p.length} bytes` : undefined;
      if (count === 15) {
        if (p.length < 16 || p.subarray(8, 12).toString("latin1") !== "REMB") return "application feedback that is not REMB";
        const ssrcs = p[12];
        return p.length < 16 + 4 * ssrcs ? `REMB for ${ssrcs} source(s) in ${p.length} bytes` : undefined;
      }
      return `payload feedback format ${count} is not one a client reads`;
    default:
      return `block type ${type} is not one a client reads`;
  }
}

/** SDES: `count` chunks, each a source, items, a terminating zero and padding to 32 bits. */
function sdesProblem(count: number, p: Buffer): string | undefined {
  if (p.length % 4 !== 0) return `source description of ${p.length} bytes`;
  let o = 0;
  for (let chunk = 0; chunk < count; chunk++) {
    if (o + 4 > p.length) return `source description ends before chunk ${chunk}`;
    o += 4;
    for (;;) {
      if (o >= p.length) return `source description chunk ${chunk} has no end item`;
      if (p[o] === 0) break;
      if (o + 2 > p.length || o + 2 + p[o + 1] > p.length) return `source description item runs past the packet`;
      o += 2 + p[o + 1];
    }
    o += 1;
    o = (o + 3) & ~3;
  }
  return o === p.length ? undefined : `source description has ${p.length - o} byte(s) after its ${count} chunk(s)`;
}

interface RtcpSending {
  sendRtcp(packets: { serialize(): Buffer }[]): Promise<unknown>;
}

const guarded = new WeakSet<object>();

/**
 * Checks every RTCP packet `transport` sends, each block on its own: one
 * that would not parse at the client is left out of the compound (and
 * `onDropped` hears why), the rest still go. Installing it twice on one
 * transport does nothing.
 */
export function guardRtcp(transport: RtcpSending, onDropped: (problems: string[], block: Buffer) => void): void {
  if (guarded.has(transport)) return;
  guarded.add(transport);
  const send = transport.sendRtcp.bind(transport);
  transport.sendRtcp = async (packets) => {
    const sound: Buffer[] = [];
    for (const packet of packets) {
      const wire = packet.serialize();
      const problems = rtcpProblems(wire);
      if (problems.length > 0) onDropped(problems, wire);
      else sound.push(wire);
    }
    if (sound.length === 0) return;
    const compound = Buffer.concat(sound);
    return send([{ serialize: () => compound }]);
  };
}
