// Join time of the LiveKit browser SDK through the test media server: from
// room.connect() to its promise resolving (signal, both peer connections up),
// for N Chromium participants joining one after another. A plain program that
// prints figures; run it through run.sh with --join.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";

const sfuDir = process.cwd();
const requireSfu = createRequire(path.join(sfuDir, "package.json"));
const { chromium } = requireSfu("playwright-core") as typeof import("playwright-core");
const { mintToken } = (await import(path.join(sfuDir, "src/auth.ts"))) as { mintToken: (k: string, s: string, o: object) => Promise<string> };

const arg = (name: string, fallback: string) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
};
const host = arg("--host", "10.99.1.1");
const runs = Number(arg("--runs", "6"));
const KEY = "benchkey";
const SECRET = "bench-secret-long-enough-for-hs256-signing";

const server = spawn(process.execPath, ["--import", "tsx", "src/main.ts", "--host", host, "--port", "0", "--keys", `${KEY}:${SECRET}`], { cwd: sfuDir, stdio: ["ignore", "pipe", "inherit"] });
const url = await new Promise<string>((resolve, reject) => {
  let buf = "";
  server.stdout!.on("data", (d) => {
    buf += d;
    const u = /LISTENING (\S+)/.exec(buf);
    if (u) resolve(u[1]);
  });
  server.once("exit", (code) => reject(new Error(`server exited with ${code}`)));
});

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
try {
  const times: number[] = [];
  for (let i = 0; i < runs; i++) {
    const p = await (await browser.newContext()).newPage();
    await p.goto(pageUrl);
    const token = await mintToken(KEY, SECRET, { identity: `joiner-${i}`, video: { room: "bench-join", roomJoin: true } });
    const ms = await p.evaluate(async ([u, t]) => {
      const t0 = performance.now();
      await (window as any).peer.join(u, t);
      return performance.now() - t0;
    }, [url, token] as const);
    times.push(ms);
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(`browser SDK join through the test server, n=${runs}: ${times.map((t) => t.toFixed(0)).join(", ")} ms`);
  console.log(`  median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms, min ${sorted[0].toFixed(0)} ms, max ${sorted[sorted.length - 1].toFixed(0)} ms`);
} finally {
  await browser.close();
  server.kill("SIGTERM");
  pages.close();
}
