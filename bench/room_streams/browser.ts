// The data benchmark of two C++ rooms beside two LiveKit browser
// participants (livekit-client in Chromium), through one test media server
// in one run: a 10 MB byte stream, 1,000 small reliable packets, and the
// one-way latency of lossy packets (one every 10 ms) idle and while the
// stream runs. The C++ side is tavix_room_streams_bench --url ... --json,
// one process a round; its rounds and the browser's alternate.
// Runs inside the private network namespace of the media server's runner
// (Chromium gathers no loopback candidates there):
//   TAVIX_ROOM_STREAMS_BENCH=build/release/bench/room_streams/tavix_room_streams_bench \
//     tests/servers/sfu/test/e2e/run-in-netns.sh --test-timeout=900000 "$PWD/bench/room_streams/browser.ts"
// with TAVIX_BENCH_RUNS (3) and TAVIX_BENCH_MEGABYTES (10). Prints figures;
// not a test.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { spawn, type ChildProcess } from "node:child_process";
import { fileURLToPath } from "node:url";
import { mintToken } from "../../tests/servers/sfu/src/auth.ts";
import { NODE_FLAGS } from "../../tests/servers/sfu/src/node-flags.ts";
import { launchChromium, servePages } from "../../tests/servers/sfu/test/e2e/harness.ts";

const here = path.dirname(fileURLToPath(import.meta.url));
const sfuDir = path.resolve(here, "../../tests/servers/sfu");

const host = process.env.SFU_E2E_HOST;
const cppBench = process.env.TAVIX_ROOM_STREAMS_BENCH;
const runs = Number(process.env.TAVIX_BENCH_RUNS ?? 3);
const megabytes = Number(process.env.TAVIX_BENCH_MEGABYTES ?? 10);
// The key the C++ side mints its tokens with (the engine tests' server key).
const KEY = "devkey";
const SECRET = "devsecret-for-the-engine-tests";

let server: ChildProcess | undefined;
let pages: { close(): void } | undefined;
let browser: Awaited<ReturnType<typeof launchChromium>> | undefined;
const procs: ChildProcess[] = [];

after(async () => {
  for (const p of procs) if (p.exitCode === null) p.kill("SIGKILL");
  await browser?.close();
  if (server?.exitCode === null) server.kill("SIGKILL");
  pages?.close();
});

interface Figures {
  stream_mb_s: number[];
  packets_ms: number[];
  packets_handed_ms: number[];
  idle_latency_ms: number[];
  streaming_latency_ms: number[];
}
const noFigures = (): Figures => ({ stream_mb_s: [], packets_ms: [], packets_handed_ms: [], idle_latency_ms: [], streaming_latency_ms: [] });

const pct = (values: number[], p: number) => {
  if (values.length === 0) return NaN;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
};
const f = (x: number, w = 8, d = 2) => (Number.isNaN(x) ? "-".padStart(w) : x.toFixed(d).padStart(w));

// The server runs as a process of its own, as the C++ tests start it: in
// this test runner's process it shared an event loop with the runner and
// Playwright, and relayed both kinds of client at a fraction of its rate.
async function startOwnServer(): Promise<string> {
  server = spawn(process.execPath, [...NODE_FLAGS, "--import", "tsx", "src/main.ts", "--port", "0", "--host", host!, "--keys", `${KEY}:${SECRET}`], {
    cwd: sfuDir,
    stdio: ["ignore", "pipe", "ignore"],
  });
  let out = "";
  return new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the media server did not start")), 30000);
    server!.stdout!.on("data", (d) => {
      out += d;
      const m = /^LISTENING (\S+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    server!.on("exit", (code) => reject(new Error(`the media server exited (${code})`)));
  });
}

/** One round of the C++ rooms: the program and the receiving room it starts, a process each. */
async function cppRound(url: string): Promise<Figures> {
  const proc = spawn(cppBench!, ["--url", url, "--json", "--runs", "1", "--megabytes", String(megabytes)], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  procs.push(proc);
  let out = "";
  proc.stdout!.on("data", (d) => (out += d));
  const code = await new Promise<number>((r) => proc.on("exit", (c) => r(c ?? 1)));
  const line = out.split("\n").find((l) => l.startsWith("FIGURES "));
  assert.ok(code === 0 && line, `the C++ side failed (exit ${code})`);
  return JSON.parse(line!.slice(8)) as Figures;
}

type Tab = Awaited<ReturnType<Awaited<ReturnType<typeof launchChromium>>["newPage"]>>;
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Two browser participants in one room, and their idle lossy latency. */
async function joinBrowsers(url: string): Promise<{ alice: Tab; bob: Tab; figures: Figures }> {
  pages = await servePages(path.join(here, "browser_page.html"));
  browser = await launchChromium();
  const context = await browser.newContext();
  const pageUrl = pages.url;
  const [alice, bob] = [await context.newPage(), await context.newPage()];
  for (const tab of [alice, bob]) await tab.goto(pageUrl);
  const token = (identity: string) => mintToken(KEY, SECRET, { identity, name: identity, video: { room: "streams-web", roomJoin: true } });
  await alice.evaluate(([u, t]) => (window as any).bench.join(u, t), [url, await token("web-alice")] as const);
  await bob.evaluate(([u, t]) => (window as any).bench.join(u, t), [url, await token("web-bob")] as const);
  for (let i = 0; i < 100 && (await alice.evaluate(() => (window as any).bench.remotes())) === 0; i++) await pause(100);

  const figures = noFigures();
  await alice.evaluate(() => (window as any).bench.startProbes());
  await pause(3000);
  await alice.evaluate(() => (window as any).bench.stopProbes());
  await pause(100);
  figures.idle_latency_ms = await bob.evaluate(() => (window as any).bench.takeLatencies());
  return { alice, bob, figures };
}

/** One round of the browser participants: the byte stream with lossy probes beside it, then the packets. */
async function browserRound(alice: Tab, bob: Tab, i: number, out: Figures): Promise<void> {
  const size = megabytes * 1000 * 1000;
  await alice.evaluate(() => (window as any).bench.startProbes());
  const name = `stream-${i}`;
  const [start, arrived] = await Promise.all([
    alice.evaluate(([n, s]) => (window as any).bench.sendStream(n, s), [name, size] as const),
    bob.evaluate(([n]) => (window as any).bench.streamArrived(n, 120000), [name] as const),
  ]);
  await alice.evaluate(() => (window as any).bench.stopProbes());
  if (arrived.size === size) out.stream_mb_s.push(size / 1e6 / ((arrived.at - start) / 1000));
  await pause(100);
  out.streaming_latency_ms.push(...(await bob.evaluate(() => (window as any).bench.takeLatencies())));
  const topic = `packets-${i}`;
  const [{ start: sent, handed }, last] = await Promise.all([
    alice.evaluate(([t]) => (window as any).bench.sendPackets(t, 1000), [topic] as const),
    bob.evaluate(([t]) => (window as any).bench.packetsArrived(t, 1000, 60000), [topic] as const),
  ]);
  out.packets_ms.push(last - sent);
  out.packets_handed_ms.push(handed);
}

test("data between two rooms: C++ beside the browser SDK", { skip: !host || !cppBench ? "run through run-in-netns.sh with TAVIX_ROOM_STREAMS_BENCH" : false }, async () => {
  const url = await startOwnServer();
  // The rounds alternate, ours then the browser's, so that both see the
  // same machine: on a shared one its load moves within a run.
  const { alice, bob, figures: web } = await joinBrowsers(url);
  const cpp = noFigures();
  const paired: string[] = [];
  for (let i = 0; i < runs; i++) {
    const ours = await cppRound(url);
    for (const key of Object.keys(cpp) as Array<keyof Figures>) cpp[key].push(...ours[key]);
    await browserRound(alice, bob, i, web);
    paired.push(`${f(cpp.stream_mb_s.at(-1) ?? NaN, 0)}/${f(web.stream_mb_s.at(-1) ?? NaN, 0)} MB/s, ` +
      `${f(1e6 / (cpp.packets_ms.at(-1) ?? NaN), 0, 0)}/${f(1e6 / (web.packets_ms.at(-1) ?? NaN), 0, 0)} packets/s`);
  }
  for (const tab of [alice, bob]) await tab.evaluate(() => (window as any).bench.leave());
  const line = (what: string, c: string, w: string) => process.stderr.write(`  ${what.padEnd(42)} ${c.padStart(22)} ${w.padStart(22)}\n`);
  process.stderr.write(`data between two participants through the test media server (${megabytes} MB stream, ${runs} runs)\n`);
  line("", "C++ rooms", "browser SDK");
  line(`byte stream, MB/s (p50, min)`, `${f(pct(cpp.stream_mb_s, 0.5))} ${f(Math.min(...cpp.stream_mb_s))}`, `${f(pct(web.stream_mb_s, 0.5))} ${f(Math.min(...web.stream_mb_s))}`);
  const rate = (ms: number[]) => ms.map((m) => 1000 / (m / 1000));
  line(`1,000 reliable packets, /s (p50)`, f(pct(rate(cpp.packets_ms), 0.5), 10, 0), f(pct(rate(web.packets_ms), 0.5), 10, 0));
  line(`  handed over by the sender, /s (p50)`, f(pct(rate(cpp.packets_handed_ms), 0.5), 10, 0), f(pct(rate(web.packets_handed_ms), 0.5), 10, 0));
  line(`lossy latency idle, ms (p50, p99)`, `${f(pct(cpp.idle_latency_ms, 0.5))} ${f(pct(cpp.idle_latency_ms, 0.99))}`, `${f(pct(web.idle_latency_ms, 0.5))} ${f(pct(web.idle_latency_ms, 0.99))}`);
  line(
    `lossy latency streaming, ms (p50, p99)`,
    `${f(pct(cpp.streaming_latency_ms, 0.5))} ${f(pct(cpp.streaming_latency_ms, 0.99))}`,
    `${f(pct(web.streaming_latency_ms, 0.5))} ${f(pct(web.streaming_latency_ms, 0.99))}`,
  );
  line(
    `streaming p99 over idle p99`,
    f(pct(cpp.streaming_latency_ms, 0.99) / pct(cpp.idle_latency_ms, 0.99), 8, 1),
    f(pct(web.streaming_latency_ms, 0.99) / pct(web.idle_latency_ms, 0.99), 8, 1),
  );
  paired.forEach((p, i) => process.stderr.write(`  round ${i + 1}, ours/the browser's: ${p}\n`));
  assert.ok(cpp.stream_mb_s.length > 0 && web.stream_mb_s.length > 0, "a stream did not complete");
});
