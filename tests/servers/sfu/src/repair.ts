// Loss repair around the forwarding path, as a media server does it:
//   - a publisher's stream is checked for duplicates before it is forwarded
//     (a retransmission that comes twice, or padding made of old packets, is
//     a packet the subscriber already has: its SRTP replay check refuses it);
//   - gaps in a publisher's stream are asked for again (NACK) on a schedule
//     of our own, with sequence numbers unwrapped across 65535;
//   - a subscriber's NACKs are answered from the last packets sent to it,
//     each packet at most once per short interval.
// werift's own NACK sender and answerer are switched off where these run:
// the sender asked every 5 ms and lost track of gaps across a wrap, the
// answerer kept 128 packets (about 0.1 s of a 1080p share) and resent a
// packet for every NACK that named it.

/** Unwraps 16-bit sequence numbers against the highest one seen so far. */
export class SeqUnwrapper {
  private highest: number | undefined;

  /** The extended number of `seq`: the one nearest the highest so far. */
  unwrap(seq: number): number {
    if (this.highest === undefined) {
      this.highest = seq;
      return seq;
    }
    const diff = ((seq - (this.highest & 0xffff) + 0x8000) & 0xffff) - 0x8000;
    const ext = this.highest + diff;
    if (ext > this.highest) this.highest = ext;
    return ext;
  }

  get top(): number | undefined {
    return this.highest;
  }
}

/** Which of a stream's last `size` extended sequence numbers have come. */
export class SeenWindow {
  private readonly slots: Float64Array;
  private highest = -Infinity;

  constructor(private readonly size = 4096) {
    this.slots = new Float64Array(size).fill(-1);
  }

  /** True the first time `ext` comes; false for a duplicate, or a number older than the window. */
  accept(ext: number): boolean {
    if (ext <= this.highest - this.size) return false;
    const slot = ext % this.size;
    if (this.slots[slot] === ext) return false;
    this.slots[slot] = ext;
    if (ext > this.highest) this.highest = ext;
    return true;
  }
}

export interface NackTiming {
  /** Before the first request for a gap: a packet merely reordered comes within it. */
  firstAfterMs: number;
  /** Between two requests for one packet. */
  retryMs: number;
  /** Requests for one packet before it is given up. */
  maxTries: number;
  /** A gap older than this is given up whatever its tries. */
  maxAgeMs: number;
  /** Gaps kept at once; beyond it the oldest go (a key frame will be needed anyway). */
  maxMissing: number;
}

export const DEFAULT_NACK_TIMING: NackTiming = { firstAfterMs: 5, retryMs: 40, maxTries: 10, maxAgeMs: 1000, maxMissing: 1000 };

interface Missing {
  since: number;
  next: number;
  tries: number;
}

/**
 * Asks for the packets missing from one incoming stream. Feed it every
 * packet of the stream (`received`, original sequence numbers, retransmissions
 * included) and call `due` on a timer: it answers the 16-bit numbers to ask
 * for now, and forgets a gap once its packet came, it was asked for
 * `maxTries` times, or it grew older than `maxAgeMs`.
 */
export class NackGenerator {
  private readonly seq = new SeqUnwrapper();
  private readonly missing = new Map<number, Missing>();

  constructor(private readonly timing: NackTiming = DEFAULT_NACK_TIMING) {}

  received(seq: number, now: number): void {
    const before = this.seq.top;
    const ext = this.seq.unwrap(seq);
    if (this.missing.delete(ext)) return;
    if (before === undefined || ext <= before + 1) return;
    // A jump far ahead is a new start (a restarted sender), not a gap to fill.
    if (ext - before > this.timing.maxMissing) {
      this.missing.clear();
      return;
    }
    for (let s = before + 1; s < ext; s++) this.missing.set(s, { since: now, next: now + this.timing.firstAfterMs, tries: 0 });
    while (this.missing.size > this.timing.maxMissing) this.missing.delete(this.missing.keys().next().value as number);
  }

  due(now: number): number[] {
    const out: number[] = [];
    for (const [ext, m] of this.missing) {
      if (m.tries >= this.timing.maxTries || now - m.since > this.timing.maxAgeMs) {
        this.missing.delete(ext);
        continue;
      }
      if (now < m.next) continue;
      m.tries++;
      m.next = now + this.timing.retryMs;
      out.push(ext & 0xffff);
    }
    return out;
  }

  get pending(): number {
    return this.missing.size;
  }
}

/**
 * The last packets sent on one outgoing stream, by their 16-bit sequence
 * number, for answering NACKs. A packet goes out again at most once per
 * `minResendMs`, counted from its first sending too: a subscriber repeats its
 * NACK until the packet comes, a NACK sent while the packet was on its way
 * (a late repair forwarded a moment ago) is not a loss, and a second copy of
 * one SRTP index is a replay the subscriber refuses.
 */
export class SendHistory<P> {
  private readonly packets: Array<{ seq: number; packet: P; resentAt: number } | undefined>;

  constructor(
    private readonly size = 4096,
    private readonly minResendMs = 30,
  ) {
    this.packets = new Array(size);
  }

  sent(seq: number, packet: P, now: number): void {
    this.packets[seq % this.size] = { seq, packet, resentAt: now };
  }

  /** The packets to send again for a NACK naming `seqs`, each one only if it is still kept and not resent too lately. */
  resend(seqs: Iterable<number>, now: number): P[] {
    const out: P[] = [];
    for (const seq of seqs) {
      const e = this.packets[seq % this.size];
      if (!e || e.seq !== seq || now - e.resentAt < this.minResendMs) continue;
      e.resentAt = now;
      out.push(e.packet);
    }
    return out;
  }
}
