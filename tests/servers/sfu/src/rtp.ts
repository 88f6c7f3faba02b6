// RTP helpers for forwarding: keyframe detection on the payload formats we
// negotiate, and the per-subscriber rewrite that keeps a downstream stream
// continuous while its source layer changes underneath it.
import { RtpHeader, RtpPacket } from "werift";

/** True when this packet starts a keyframe (VP8, VP9, H.264). */
export function isKeyframeStart(mimeType: string, payload: Buffer): boolean {
  const mime = mimeType.toLowerCase();
  if (mime === "video/vp8") return isVp8KeyframeStart(payload);
  if (mime === "video/h264") return isH264Keyframe(payload);
  if (mime === "video/vp9") return isVp9KeyframeStart(payload);
  return false;
}

export function isVp8KeyframeStart(p: Buffer): boolean {
  if (p.length < 1) return false;
  const b0 = p[0];
  const start = (b0 & 0x10) !== 0;
  const partition = b0 & 0x07;
  if (!start || partition !== 0) return false;
  let i = 1;
  if (b0 & 0x80) {
    if (p.length < 2) return false;
    const x = p[1];
    i = 2;
    if (x & 0x80) {
      if (p.length <= i) return false;
      i += p[i] & 0x80 ? 2 : 1;
    }
    if (x & 0x40) i += 1;
    if (x & 0x30) i += 1;
  }
  if (p.length <= i) return false;
  return (p[i] & 0x01) === 0;
}

export function isH264Keyframe(p: Buffer): boolean {
  if (p.length < 1) return false;
  const type = p[0] & 0x1f;
  if (type === 5 || type === 7) return true;
  if (type === 24) {
    // STAP-A: 16-bit sizes, each followed by a NAL unit.
    let i = 1;
    while (i + 2 < p.length) {
      const size = p.readUInt16BE(i);
      const nal = p[i + 2] & 0x1f;
      if (nal === 5 || nal === 7) return true;
      i += 2 + size;
    }
    return false;
  }
  if (type === 28 && p.length >= 2) {
    const start = (p[1] & 0x80) !== 0;
    const nal = p[1] & 0x1f;
    return start && (nal === 5 || nal === 7);
  }
  return false;
}

export function isVp9KeyframeStart(p: Buffer): boolean {
  if (p.length < 1) return false;
  const b0 = p[0];
  const interPicturePredicted = (b0 & 0x40) !== 0;
  const startOfFrame = (b0 & 0x08) !== 0;
  return !interPicturePredicted && startOfFrame;
}

/**
 * Rewrites sequence numbers and timestamps of one downstream stream. Each
 * source (layer) has its own numbering; on a switch the new source is mapped
 * so the output continues one past the last packet sent.
 */
export class SequenceRewriter {
  private source: string | undefined;
  private seqOffset = 0;
  private tsOffset = 0;
  private lastSeq: number | undefined;
  private lastTs: number | undefined;
  private lastSentAt = 0;
  private highestInSeq = 0;
  private firstInSeq = 0;

  constructor(private readonly clockRate: number) {}

  get currentSource(): string | undefined {
    return this.source;
  }

  /**
   * A packet of the current source that is not forwarded (padding used for
   * bandwidth probing): later packets move down one, so the subscriber sees
   * no gap it would ask to have retransmitted. Only in-order packets can be
   * taken out; anything else is forwarded as it is.
   */
  skip(source: string, seq: number): boolean {
    if (source !== this.source || this.lastSeq === undefined) return false;
    if (((seq - this.highestInSeq) & 0xffff) !== 1) return false;
    if (((seq + this.seqOffset - this.lastSeq) & 0xffff) !== 1) return false;
    this.highestInSeq = seq;
    this.seqOffset = (this.seqOffset - 1) & 0xffff;
    return true;
  }

  /** Maps a packet of `source`; a new source starts a new mapping that continues the output. */
  map(source: string, seq: number, ts: number, now: number): { seq: number; ts: number } | undefined {
    if (source !== this.source) {
      if (this.lastSeq === undefined || this.lastTs === undefined) {
        this.seqOffset = 0;
        this.tsOffset = 0;
      } else {
        const elapsedTicks = Math.max(1, Math.round(((now - this.lastSentAt) * this.clockRate) / 1000));
        this.seqOffset = (this.lastSeq + 1 - seq) & 0xffff;
        this.tsOffset = (this.lastTs + elapsedTicks - ts) >>> 0;
      }
      this.source = source;
      this.highestInSeq = seq;
      this.firstInSeq = seq;
    } else {
      // Packets from before the switch point would land on numbers the old
      // source already used downstream.
      if (((seq - this.firstInSeq) & 0xffff) >= 0x8000) return undefined;
      if (((seq - this.highestInSeq) & 0xffff) < 0x8000) this.highestInSeq = seq;
      // The switch point trails the stream so the window never wraps onto itself.
      if (((this.highestInSeq - this.firstInSeq) & 0xffff) > 0x4000) this.firstInSeq = (this.highestInSeq - 0x4000) & 0xffff;
    }
    const outSeq = (seq + this.seqOffset) & 0xffff;
    const outTs = (ts + this.tsOffset) >>> 0;
    const forward = this.lastSeq === undefined || ((outSeq - this.lastSeq) & 0xffff) < 0x8000;
    if (forward) {
      this.lastSeq = outSeq;
      this.lastTs = outTs;
      this.lastSentAt = now;
    }
    return { seq: outSeq, ts: outTs };
  }
}

/** Extensions the sending stack writes itself; never copied from the source. */
const OWN_EXTENSIONS = new Set([
  "urn:ietf:params:rtp-hdrext:sdes:mid",
  "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
  "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
  "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
  "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
]);

/**
 * Builds the packet a subscriber gets: payload untouched, header new, with
 * extensions renumbered from the publisher's ids to the subscriber's.
 */
export function rewritePacket(src: RtpPacket, seq: number, ts: number, inIds: Readonly<Record<number, string>>, outIdByUri: ReadonlyMap<string, number>): RtpPacket {
  const extensions = [];
  for (const ext of src.header.extensions) {
    const uri = inIds[ext.id];
    if (!uri || OWN_EXTENSIONS.has(uri)) continue;
    const id = outIdByUri.get(uri);
    if (id !== undefined) extensions.push({ id, payload: ext.payload });
  }
  const header = new RtpHeader({
    marker: src.header.marker,
    payloadType: src.header.payloadType,
    sequenceNumber: seq,
    timestamp: ts,
    ssrc: src.header.ssrc,
    csrc: [...src.header.csrc],
    csrcLength: src.header.csrcLength,
    extension: extensions.length > 0,
    extensions,
  });
  return new RtpPacket(header, src.payload);
}
