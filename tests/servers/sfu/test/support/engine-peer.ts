// A C++ peer program driven over its standard streams (one JSON object a
// line each way), and a poll for a condition in a browser page: what the
// tests that put our engine beside the browser SDK share.
import readline from "node:readline";
import type { ChildProcessWithoutNullStreams } from "node:child_process";
import { until as poll } from "./until.ts";

const verbose = !!process.env.SFU_E2E_VERBOSE;

export type PeerLine = { event: string; [k: string]: unknown };

export class EnginePeer {
  lines: PeerLine[] = [];
  private waiters: Array<() => void> = [];
  constructor(readonly proc: ChildProcessWithoutNullStreams) {
    // A peer that has already closed its end must not fail the teardown's quit.
    proc.stdin.on("error", () => undefined);
    readline.createInterface({ input: proc.stdout }).on("line", (l) => {
      try {
        this.lines.push(JSON.parse(l));
      } catch {
        return;
      }
      for (const w of this.waiters.splice(0)) w();
    });
    proc.stderr.on("data", (d) => {
      if (verbose) process.stderr.write(`[engine] ${d}`);
    });
  }
  async next(what: string, ok: (l: PeerLine) => boolean, ms = 15000): Promise<PeerLine> {
    const deadline = Date.now() + ms;
    for (;;) {
      const i = this.lines.findIndex(ok);
      if (i >= 0) return this.lines.splice(i, 1)[0];
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`engine peer: timed out waiting for ${what}; saw ${JSON.stringify(this.lines)}`);
      await new Promise<void>((r) => {
        const t = setTimeout(r, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }
  send(cmd: unknown) {
    this.proc.stdin.write(JSON.stringify(cmd) + "\n");
  }
}

// The peers' suites ask twice as often as the browser's.
export const until = <T>(what: string, probe: () => Promise<T>, ok: (v: T) => boolean, ms = 15000): Promise<T> => poll(what, probe, ok, ms, 100);
