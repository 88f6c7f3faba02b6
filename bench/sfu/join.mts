// Join time of the LiveKit browser SDK through the test media server: from
// room.connect() to its promise resolving (signal, both peer connections up),
// for N Chromium participants joining one after another, in three ways:
//   default  the SDK as shipped: it asks for /rtc/v1 first and, where the server
//            has no single-connection signalling, falls back to /rtc
//   two-pc   singlePeerConnection off: straight to /rtc, the fallback's cost
//   relay    the default, through coturn with relayed candidates only (--turn --force-relay)
//   engine   our C++ engine's peer program (TAVIX_ENGINE_PEER) instead of the browser:
//            from its start to its "joined" line, so process start-up is included
// Each browser line also gives when the signal connection was up. A plain
// program that prints figures; run it through run.sh with --join.
import { spawn, type ChildProcess } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

const sfuDir = process.cwd();
const requireSfu = createRequire(path.join(sfuDir, "package.json"));
const { chromium } = requireSfu("playwright-core") as typeof import("playwright-core");
const { mintToken } = (await import(path.join(sfuDir, "src/auth.ts"))) as { mintToken: (k: string, s: string, o: object) => Promise<string> };
const { NODE_FLAGS } = (await import(path.join(sfuDir, "src/node-flags.ts"))) as { NODE_FLAGS: string[] };

const arg = (name: string, fallback: string) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
};
const host = arg("--host", "10.99.1.1");
const runs = Number(arg("--runs", "6"));
const enginePeer = process.env.TAVIX_ENGINE_PEER;
const modes = arg("--modes", `default,two-pc,relay${enginePeer ? ",engine" : ""}`).split(",");
const KEY = "benchkey";
const SECRET = "bench-secret-long-enough-for-hs256-signing";

async function startSfu(extra: string[]): Promise<{ url: string; proc: ChildProcess }> {
  const proc = spawn(process.execPath, [...NODE_FLAGS, "--import", "tsx", "src/main.ts", "--host", host, "--port", "0", "--keys", `${KEY}:${SECRET}`, ...extra], {
    cwd: sfuDir,
    stdio: ["ignore", "pipe", "ignore"],
  });
  const url = await new Promise<string>((resolve, reject) => {
    let buf = "";
    proc.stdout!.on("data", (d) => {
      buf += d;
      const u = /LISTENING (\S+)/.exec(buf);
      // With --turn the TURN line follows the LISTENING one.
      if (u && (!extra.includes("--turn") || /TURN /.test(buf))) resolve(u[1]);
    });
    proc.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
  });
  return { url, proc };
}

/** Starts the engine's peer program and resolves with the milliseconds to its "joined" line; it stays in the room until the bench ends. */
const engines: ChildProcess[] = [];
async function engineJoin(binary: string, url: string, token: string): Promise<number> {
  const t0 = performance.now();
  const proc = spawn(binary, [url, token], { stdio: ["pipe", "pipe", "ignore"] });
  engines.push(proc);
  return new Promise<number>((resolve, reject) => {
    let buf = "";
    proc.stdout!.on("data", (d) => {
      buf += d;
      if (/"event":"joined"/.test(buf)) resolve(performance.now() - t0);
      else if (/"event":"failed"/.test(buf)) reject(new Error(`the engine did not join: ${buf}`));
    });
    proc.once("exit", (code) => reject(new Error(`the engine peer exited with ${code}: ${buf}`)));
  });
}

const page = fs.readFileSync(path.join(sfuDir, "test/e2e/page.html"));
const umd = fs.readFileSync(path.join(sfuDir, "node_modules/livekit-client/dist/livekit-client.umd.js"));
const pages = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": req.url === "/livekit-client.umd.js" ? "text/javascript" : "text/html" });
  res.end(req.url === "/livekit-client.umd.js" ? umd : page);
});
await new Promise<void>((r) => pages.listen(0, "127.0.0.1", () => r()));
const pageUrl = `http://127.0.0.1:${(pages.address() as { port: number }).port}/`;

const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args });
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  // One join first, unmeasured, so that the browser's and the server's start-up costs stay out of the figures.
  for (const mode of modes) {
    if (mode === "engine") {
      if (!enginePeer) throw new Error("the engine mode needs TAVIX_ENGINE_PEER (build tavix_rtc_engine_peer)");
      const sfu = await startSfu([]);
      const totals: number[] = [];
      try {
        for (let i = -1; i < runs; i++) {
          const token = await mintToken(KEY, SECRET, { identity: `engine-${i}`, video: { room: "bench-join-engine", roomJoin: true } });
          totals.push(await engineJoin(enginePeer, sfu.url, token));
          if (i < 0) totals.pop();
        }
      } finally {
        sfu.proc.kill("SIGTERM");
      }
      console.log(`${mode.padEnd(8)} n=${runs}: joined ${totals.map((t) => t.toFixed(0)).join(", ")} ms (median ${median(totals).toFixed(0)}), process start included`);
      continue;
    }
    const sfu = await startSfu(mode === "relay" ? ["--turn", "--force-relay"] : []);
    const roomOptions = mode === "two-pc" ? { singlePeerConnection: false } : {};
    const totals: number[] = [];
    const signals: number[] = [];
    try {
      for (let i = -1; i < runs; i++) {
        const p = await (await browser.newContext()).newPage();
        await p.goto(pageUrl);
        const token = await mintToken(KEY, SECRET, { identity: `${mode}-${i}`, video: { room: `bench-join-${mode}`, roomJoin: true } });
        const r = await p.evaluate(
          async ([u, t, o]) => {
            const t0 = performance.now();
            await (window as any).peer.join(u, t, o);
            return { total: performance.now() - t0, signal: (window as any).peer.state.times.signalConnected as number };
          },
          [sfu.url, token, roomOptions] as const,
        );
        if (i < 0) continue;
        totals.push(r.total);
        signals.push(r.signal);
      }
    } finally {
      sfu.proc.kill("SIGTERM");
    }
    console.log(
      `${mode.padEnd(8)} n=${runs}: connected ${totals.map((t) => t.toFixed(0)).join(", ")} ms (median ${median(totals).toFixed(0)}); ` +
        `signal up at median ${median(signals).toFixed(0)} ms`,
    );
  }
} finally {
  for (const e of engines) e.kill("SIGKILL");
  await browser.close();
  pages.close();
}
