// Transport-wide congestion control feedback for a publisher connection.
// Browsers estimate their send bandwidth from it; without good feedback they
// stay near their start rate. Arrival times are quantised to the 250 µs grid
// of the feedback format before deltas are taken, so no error accumulates and
// each feedback's first delta is exact against its 64 ms reference time.
import { RTP_EXTENSION_URI, type RTCPeerConnection, type RtpPacket } from "werift";
import { serializeTransportFeedback, type TwccFeedback, type TwccStatus } from "./rtcp.ts";

export interface TwccPacket {
  seq: number; // unwrapped
  arrivalUs: number;
}

/**
 * Builds one feedback from `packets` (unwrapped, sorted, unique), starting at
 * `base` (at most the first packet's number; the numbers before the first
 * packet are reported lost).
 */
export function buildFeedback(packets: TwccPacket[], fbCount: number, senderSsrc: number, mediaSsrc: number, base = packets[0].seq): TwccFeedback {
  const last = packets[packets.length - 1].seq;
  const refTime = Math.floor(packets[0].arrivalUs / 64000);
  // Each delta is taken from the arrival the receiver will reconstruct, so a
  // clamped large delta does not shift every later one.
  let prevUnits = refTime * 256;
  const statuses: TwccStatus[] = [];
  let i = 0;
  for (let s = base; s <= last; s++) {
    if (packets[i]?.seq !== s) {
      statuses.push({ received: false, delta: 0 });
      continue;
    }
    const units = Math.floor(packets[i].arrivalUs / 250);
    const d = Math.max(-32768, Math.min(32767, units - prevUnits));
    prevUnits += d;
    statuses.push({ received: true, delta: d });
    i++;
  }
  return { senderSsrc, mediaSsrc, baseSeq: base & 0xffff, referenceTime: refTime & 0xffffff, fbCount: fbCount & 0xff, statuses };
}

/** Feeds on every RTP packet a connection receives and sends feedback every 50 ms. */
export class TwccResponder {
  private pending: TwccPacket[] = [];
  private highest: number | undefined;
  private nextBase: number | undefined;
  private fbCount = 0;
  private mediaSsrc = 0;
  private readonly senderSsrc = (Math.random() * 0xffffffff) >>> 0;
  private readonly timer: NodeJS.Timeout;
  private readonly t0 = process.hrtime.bigint();

  constructor(private readonly pc: RTCPeerConnection) {
    const router = (pc as unknown as { router: { routeRtp: (p: RtpPacket) => void } }).router;
    const route = router.routeRtp;
    router.routeRtp = (p: RtpPacket) => {
      this.record(p);
      route(p);
    };
    this.timer = setInterval(() => this.flush(), 50);
    this.timer.unref();
  }

  /** werift's own feedback generator must not run beside this one. */
  disableBuiltIn(): void {
    for (const t of this.pc.getTransceivers()) {
      const r = t.receiver as unknown as { receiverTWCC?: { twccRunning: boolean }; setupTWCC: () => void };
      if (r.receiverTWCC) r.receiverTWCC.twccRunning = false;
      r.receiverTWCC = undefined;
      r.setupTWCC = () => undefined;
    }
  }

  readonly counters = { rtp: 0, withSeq: 0, feedbacks: 0 };

  private record(p: RtpPacket): void {
    this.counters.rtp++;
    let id: number | undefined;
    for (const [k, uri] of Object.entries(this.pc.extIdUriMap)) if (uri === RTP_EXTENSION_URI.transportWideCC) id = Number(k);
    const ext = id === undefined ? undefined : p.header.extensions.find((e) => e.id === id);
    if (!ext || ext.payload.length < 2) return;
    const raw = ext.payload.readUInt16BE(0);
    let seq: number;
    if (this.highest === undefined) seq = raw;
    else {
      const diff = ((raw - (this.highest & 0xffff) + 0x8000) & 0xffff) - 0x8000;
      seq = this.highest + diff;
    }
    if (this.highest === undefined || seq > this.highest) this.highest = seq;
    if (this.nextBase !== undefined && seq < this.nextBase) return; // already reported
    this.mediaSsrc = p.header.ssrc;
    this.counters.withSeq++;
    this.pending.push({ seq, arrivalUs: Number((process.hrtime.bigint() - this.t0) / 1000n) });
  }

  private flush(): void {
    if (this.pending.length === 0) return;
    const sorted = this.pending.sort((a, b) => a.seq - b.seq).filter((p, i, all) => i === 0 || all[i - 1].seq !== p.seq);
    this.pending = [];
    // A feedback covers at most 0xffff statuses; a long gap starts afresh.
    const top = sorted[sorted.length - 1].seq;
    const first = sorted.findIndex((p) => p.seq > top - 0x4000);
    const packets = sorted.slice(Math.max(0, first));
    // Each feedback starts where the last one ended, so that packets lost
    // between two feedbacks are reported lost as a receiver's engine reports
    // them: a sender learns of a loss only from a feedback that names it,
    // and a loss that fell between two feedbacks was never named.
    const base = this.nextBase !== undefined && this.nextBase > top - 0x4000 ? this.nextBase : packets[0].seq;
    this.nextBase = top + 1;
    const feedback = buildFeedback(packets, this.fbCount++, this.senderSsrc, this.mediaSsrc, base);
    const dtls = this.pc.dtlsTransports[0];
    if (!dtls || dtls.state !== "connected") return;
    this.counters.feedbacks++;
    const wire = serializeTransportFeedback(feedback);
    void dtls.sendRtcp([{ serialize: () => wire } as never]).catch(() => undefined);
  }

  stop(): void {
    clearInterval(this.timer);
  }
}
