// What the server measures of a publisher's media to report back to the room:
// audio levels (the RFC 6464 header extension) for active speakers, and loss
// and jitter for connection quality.
import { ConnectionQuality } from "@livekit/protocol";

/** dBov at or below which (louder) a packet counts as speech, as LiveKit's default. */
export const ACTIVE_LEVEL_DBOV = 35;
/** Share of a window's packets that must be speech for the speaker to be active. */
export const ACTIVE_SHARE = 0.4;

/** The level byte of an RFC 6464 extension: V flag in the top bit, then 0..127 dBov (0 is loudest). */
export function audioLevelDbov(payload: Buffer): number | undefined {
  return payload.length >= 1 ? payload[0] & 0x7f : undefined;
}

/** Audio levels of one track over one observation window. */
export class AudioLevelMeter {
  private packets = 0;
  private active = 0;
  private linearSum = 0;

  observe(dbov: number): void {
    this.packets++;
    if (dbov <= ACTIVE_LEVEL_DBOV) {
      this.active++;
      this.linearSum += Math.pow(10, -dbov / 20);
    }
  }

  /** The window's speaking level (0..1), or 0 when not speaking; starts a new window. */
  take(): number {
    const level = this.packets > 0 && this.active / this.packets >= ACTIVE_SHARE ? this.linearSum / this.active : 0;
    this.packets = 0;
    this.active = 0;
    this.linearSum = 0;
    return level;
  }
}

/** Loss (from sequence numbers) and interarrival jitter (RFC 3550) of one stream over a window. */
export class LossMeter {
  private received = 0;
  private first: number | undefined;
  private highest = 0;
  private jitter = 0;
  private lastTransit: number | undefined;

  constructor(private readonly clockRate: number) {}

  observe(seq: number, rtpTimestamp: number, arrivalMs: number): void {
    this.received++;
    if (this.first === undefined) {
      this.first = seq;
      this.highest = seq;
    } else {
      // Extend across the 16-bit wrap relative to the highest seen.
      const delta = (seq - (this.highest & 0xffff) + 0x10000) & 0xffff;
      if (delta < 0x8000) this.highest += delta;
    }
    const transit = (arrivalMs * this.clockRate) / 1000 - rtpTimestamp;
    if (this.lastTransit !== undefined) {
      let d = Math.abs(transit - this.lastTransit);
      // A timestamp wrap or a new source is no jitter.
      if (d > this.clockRate * 10) d = 0;
      this.jitter += (d - this.jitter) / 16;
    }
    this.lastTransit = transit;
  }

  /** Loss share and jitter in ms for the window; starts a new one. Undefined without packets. */
  take(): { loss: number; jitterMs: number } | undefined {
    if (this.first === undefined || this.received === 0) return undefined;
    const expected = this.highest - this.first + 1;
    const loss = expected > 0 ? Math.max(0, (expected - this.received) / expected) : 0;
    const out = { loss, jitterMs: (this.jitter * 1000) / this.clockRate };
    this.received = 0;
    this.first = undefined;
    return out;
  }
}

/** A quality grade and a 1..5 score from a window's worst loss and jitter. */
export function gradeQuality(stats: Array<{ loss: number; jitterMs: number }>): { quality: ConnectionQuality; score: number } {
  if (stats.length === 0) return { quality: ConnectionQuality.EXCELLENT, score: 5 };
  const loss = Math.max(...stats.map((s) => s.loss));
  const jitter = Math.max(...stats.map((s) => s.jitterMs));
  if (loss >= 0.1 || jitter >= 100) return { quality: ConnectionQuality.POOR, score: Math.max(1, 2.5 - loss * 5) };
  if (loss >= 0.02 || jitter >= 30) return { quality: ConnectionQuality.GOOD, score: 3.5 };
  return { quality: ConnectionQuality.EXCELLENT, score: 5 - loss * 25 };
}
