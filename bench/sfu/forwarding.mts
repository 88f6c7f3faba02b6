// Measures what forwarding one 1080p30 track to N browser subscribers costs
// the server process: CPU seconds (user+system, from /proc) and RTP packets
// forwarded per second over a fixed window. A plain program that prints
// figures; run it through run.sh.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";
import { setTimeout as sleep } from "node:timers/promises";

// Resolve the test server's own packages (this file lives outside its tree).
const sfuDir = process.cwd();
const requireSfu = createRequire(path.join(sfuDir, "package.json"));
const { chromium } = requireSfu("playwright-core") as typeof import("playwright-core");
const { mintToken } = (await import(path.join(sfuDir, "src/auth.ts"))) as { mintToken: (k: string, s: string, o: object) => Promise<string> };
const { NODE_FLAGS } = (await import(path.join(sfuDir, "src/node-flags.ts"))) as { NODE_FLAGS: string[] };

function arg(name: string, fallback: string): string {
  const i = process.argv.indexOf(name);
  return i >= 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}
const host = arg("--host", "10.99.1.1");
const seconds = Number(arg("--seconds", "30"));
const subscribers = Number(arg("--subscribers", "4"));
const KEY = "benchkey";
const SECRET = "bench-secret-long-enough-for-hs256-signing";

const clockTicks = 100; // USER_HZ on Linux
function cpuSeconds(pid: number): number {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / clockTicks; // utime + stime
}

// The server as its own process, so its CPU time is its own.
const server = spawn(process.execPath, [...NODE_FLAGS, "--import", "tsx", "src/main.ts", ...(process.env.SFU_BENCH_VERBOSE ? ["--verbose"] : []), "--host", host, "--port", "0", "--keys", `${KEY}:${SECRET}`, "--admin"], {
  cwd: sfuDir,
  stdio: ["ignore", "pipe", "inherit"],
});
let url = "";
let adminToken = "";
await new Promise<void>((resolve, reject) => {
  let buf = "";
  server.stdout!.on("data", (d) => {
    buf += d;
    const u = /LISTENING (\S+)/.exec(buf);
    const t = /ADMIN_TOKEN (\S+)/.exec(buf);
    if (u && t) {
      url = u[1];
      adminToken = t[1];
      resolve();
    }
  });
  server.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
});
const port = new URL(url.replace("ws:", "http:")).port;
async function serverStats(): Promise<{ forwardedPackets: number; forwardedBytes: number }> {
  const res = await fetch(`http://${host}:${port}/admin/state`, { headers: { Authorization: `Bearer ${adminToken}` } });
  return ((await res.json()) as { stats: { forwardedPackets: number; forwardedBytes: number } }).stats;
}

const page = fs.readFileSync(path.join(sfuDir, "test/e2e/page.html"));
const umd = fs.readFileSync(path.join(sfuDir, "node_modules/livekit-client/dist/livekit-client.umd.js"));
const pages = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": req.url === "/livekit-client.umd.js" ? "text/javascript" : "text/html" });
  res.end(req.url === "/livekit-client.umd.js" ? umd : page);
});
await new Promise<void>((r) => pages.listen(0, "127.0.0.1", () => r()));
const pageUrl = `http://127.0.0.1:${(pages.address() as { port: number }).port}/`;

const args = [
  "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--autoplay-policy=no-user-gesture-required",
  "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
];
if (process.getuid?.() === 0) args.push("--no-sandbox");
// One browser process each, so an encoder or decoder does not starve the others.
const browsers = await Promise.all(Array.from({ length: subscribers + 1 }, () => chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args })));

async function peer(i: number, identity: string) {
  const p = await (await browsers[i].newContext()).newPage();
  await p.goto(pageUrl);
  const token = await mintToken(KEY, SECRET, { identity, video: { room: "bench", roomJoin: true } });
  await p.evaluate(([u, t]) => (window as any).peer.join(u, t), [url, token] as const);
  return p;
}

try {
  const publisher = await peer(0, "publisher");
  const subs = [];
  for (let i = 0; i < subscribers; i++) subs.push(await peer(i + 1, `subscriber-${i + 1}`));
  await publisher.evaluate(() => (window as any).peer.publishCanvas({ width: 1920, height: 1080, simulcast: true, maxBitrate: 4_000_000 }));
  // Warm up: let bandwidth estimation ramp and every subscriber reach the top layer.
  const warmDeadline = Date.now() + 25_000;
  while (Date.now() < warmDeadline) {
    const sizes = await Promise.all(subs.map((s) => s.evaluate(() => (window as any).peer.videoStats())));
    if (sizes.every((s: any) => s.inbound && s.inbound.frameWidth === 1920)) break;
    await sleep(500);
  }
  await sleep(3000);

  const statsOf = () => Promise.all(subs.map((s) => s.evaluate(() => (window as any).peer.videoStats())));
  const cpu0 = cpuSeconds(server.pid!);
  const fwd0 = await serverStats();
  const in0: any[] = await statsOf();
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const cpu1 = cpuSeconds(server.pid!);
  const fwd1 = await serverStats();
  const in1: any[] = await statsOf();
  const elapsed = (Date.now() - t0) / 1000;
  const pub: any[] = await publisher.evaluate(() => (window as any).peer.publisherStats());

  const cpu = cpu1 - cpu0;
  const packets = fwd1.forwardedPackets - fwd0.forwardedPackets;
  const bytes = fwd1.forwardedBytes - fwd0.forwardedBytes;
  console.log(`sfu forwarding: 1 publisher (1920x1080 canvas, 30 fps, VP8 simulcast) -> ${subscribers} subscribers, ${elapsed.toFixed(1)} s window`);
  for (const l of pub.filter((x) => x.rid !== undefined)) console.log(`  publisher layer ${l.rid}: ${l.width}x${l.height} at ${l.fps ?? 0} fps, target ${((l.targetBitrate ?? 0) / 1e6).toFixed(2)} Mbit/s, limited by ${l.limitation}`);
  const bwe = pub.find((x) => x.availableOutgoingBitrate !== undefined);
  if (bwe) console.log(`  publisher's bandwidth estimate: ${(bwe.availableOutgoingBitrate / 1e6).toFixed(2)} Mbit/s`);
  console.log(`  server CPU:          ${cpu.toFixed(2)} s (${((100 * cpu) / elapsed).toFixed(1)}% of one core)`);
  console.log(`  forwarded packets:   ${(packets / elapsed).toFixed(0)} /s (${packets} total)`);
  console.log(`  forwarded payload:   ${((bytes * 8) / elapsed / 1e6).toFixed(2)} Mbit/s`);
  console.log(`  CPU per 1000 packets: ${((1000 * cpu * 1000) / Math.max(1, packets)).toFixed(2)} ms`);
  in1.forEach((s, i) => {
    const a = in0[i].inbound ?? {};
    const b = s.inbound ?? {};
    const fps = ((b.framesDecoded ?? 0) - (a.framesDecoded ?? 0)) / elapsed;
    const mbps = (((b.bytesReceived ?? 0) - (a.bytesReceived ?? 0)) * 8) / elapsed / 1e6;
    console.log(`  subscriber ${i + 1}: ${b.frameWidth}x${b.frameHeight}, ${fps.toFixed(1)} fps decoded, ${mbps.toFixed(2)} Mbit/s, lost ${(b.packetsLost ?? 0) - (a.packetsLost ?? 0)}`);
  });
} finally {
  await Promise.allSettled(browsers.map((b) => b.close()));
  server.kill("SIGTERM");
  pages.close();
}
