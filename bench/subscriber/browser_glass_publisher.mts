// The LiveKit browser SDK's side of the live glass-to-glass benchmark, as
// the sharer: Chromium (headless) joins the room at `url` with `token`
// (argv) and publishes canvases that paint what tavix_bench_barcode_window
// paints (bench/support/barcode.hpp): the wall-clock time of each paint as
// a barcode of 48 bars across the top 64 rows, over one grey (flat) or a
// field of 8 x 8 noise blocks shifted 16 pixels a frame (changing), at
// 30 fps. Commands on standard input, one JSON object a line:
//   {"do": "publish", "count": N, "width": W, "height": H, "content": "flat"|"changing", "maxBitrate": BPS,
//    "codec": "vp8"|"h264"}
//   {"do": "unpublish"}
// Reports on standard output: "connected", then "published" or
// "unpublished", or "error" with a message, each with the command's "id". Ends when its input closes.
// Runs where the media server's namespace is (Chromium gathers no loopback
// candidates).
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import { createRequire } from "node:module";

// playwright-core lives with the media server's packages (the working
// directory, TAVIX_SFU_DIR).
const { chromium } = createRequire(path.resolve("package.json"))("playwright-core") as typeof import("playwright-core");

const [url, token] = process.argv.slice(2);
if (!url || !token) {
  process.stderr.write("usage: browser_glass_publisher.mts URL TOKEN\n");
  process.exit(2);
}
const say = (line: Record<string, unknown>) => process.stdout.write(JSON.stringify(line) + "\n");
const note = (what: string) => {
  if (process.env.TAVIX_BROWSER_PEER_VERBOSE) process.stderr.write(`[${path.basename(process.argv[1])}] ${what}\n`);
};

const page_html = `<!doctype html><html><head><meta charset="utf-8"><title>glass publisher</title></head>
<body style="margin:0;background:#000"><script src="/livekit-client.umd.js"></script><script>
const LK = window.LivekitClient;
let room;
const shares = [];
function paintLoop(canvas, changing) {
  const w = canvas.width, h = canvas.height;
  const g = canvas.getContext("2d", { alpha: false });
  g.fillStyle = "rgb(128,128,128)";
  g.fillRect(0, 0, w, h);
  const noise = document.createElement("canvas");
  noise.width = Math.ceil(w / 8) * 2;
  noise.height = Math.ceil(h / 8);
  const ng = noise.getContext("2d");
  const img = ng.createImageData(noise.width, noise.height);
  let seed = 7;
  for (let i = 0; i < img.data.length; i += 4) {
    seed = (seed * 48271) % 2147483647;
    const v = seed & 255;
    img.data[i] = v;
    img.data[i + 1] = (v * 7) & 255;
    img.data[i + 2] = 255 - v;
    img.data[i + 3] = 255;
  }
  ng.putImageData(img, 0, 0);
  let n = 0;
  let next = performance.now();
  const paint = () => {
    if (canvas.stopped) return;
    if (changing) {
      g.imageSmoothingEnabled = false;
      g.drawImage(noise, -((n * 16) % w), 0, w * 2, h);
    }
    n++;
    const ms = Date.now() % 16777216;
    for (let bar = 0; bar < 48; bar++) {
      const bit = bar < 24 ? (ms >> bar) & 1 : (~ms >> (bar - 24)) & 1;
      const v = bit ? 250 : 10;
      g.fillStyle = "rgb(" + v + "," + v + "," + v + ")";
      const x0 = Math.floor((bar * w) / 48), x1 = Math.floor(((bar + 1) * w) / 48);
      g.fillRect(x0, 0, x1 - x0, 64);
    }
    next += 1000 / 30;
    const now = performance.now();
    if (now - next > 1000 / 30) next = now;
    setTimeout(paint, Math.max(0, next - now));
  };
  paint();
}
window.glass = {
  async join(u, t) {
    room = new LK.Room({ adaptiveStream: false, dynacast: false });
    await room.connect(u, t, { autoSubscribe: false });
  },
  async publish(count, width, height, changing, maxBitrate, codec) {
    for (let i = 0; i < count; i++) {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      document.body.appendChild(canvas);
      paintLoop(canvas, changing);
      const track = canvas.captureStream(30).getVideoTracks()[0];
      track.contentHint = "detail";
      const pub = await room.localParticipant.publishTrack(track, {
        name: "glass-" + i,
        source: LK.Track.Source.ScreenShare,
        simulcast: false,
        videoCodec: codec,
        videoEncoding: { maxBitrate, maxFramerate: 30 },
        degradationPreference: "maintain-resolution",
      });
      shares.push({ canvas, pub });
    }
  },
  async unpublish() {
    for (const s of shares.splice(0)) {
      s.canvas.stopped = true;
      await room.localParticipant.unpublishTrack(s.pub.track, true);
      s.canvas.remove();
    }
  },
};
</script></body></html>`;

const umd = fs.readFileSync(path.resolve("node_modules/livekit-client/dist/livekit-client.umd.js"));
const server = http.createServer((req, res) => {
  const js = req.url === "/livekit-client.umd.js";
  res.writeHead(200, { "Content-Type": js ? "text/javascript" : "text/html" });
  res.end(js ? umd : page_html);
});
await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
note("pages served; launching Chromium");
const args = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--disable-background-timer-throttling",
  "--disable-renderer-backgrounding",
];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", headless: true, args });
const page = await browser.newPage();
page.on("console", (m) => {
  if (process.env.TAVIX_BROWSER_PEER_VERBOSE) process.stderr.write(`[publisher] ${m.text()}\n`);
});
note("Chromium up");
await page.goto(`http://127.0.0.1:${(server.address() as { port: number }).port}/`);
await page.evaluate(([u, t]) => (window as any).glass.join(u, t), [url, token] as const);
note("joined");
say({ event: "connected" });

let queue = Promise.resolve();
const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (text) => {
  queue = queue.then(async () => {
    try {
      const c = JSON.parse(text);
      if (c.do === "publish") {
        await page.evaluate(
          ([n, w, h, changing, bitrate, codec]) => (window as any).glass.publish(n, w, h, changing, bitrate, codec),
          [c.count, c.width, c.height, c.content === "changing", c.maxBitrate, c.codec ?? "vp8"] as const,
        );
        say({ event: "published", count: c.count, id: c.id });
      } else if (c.do === "unpublish") {
        await page.evaluate(() => (window as any).glass.unpublish());
        say({ event: "unpublished", id: c.id });
      } else {
        throw new Error(`unknown command ${c.do}`);
      }
    } catch (e) {
      say({ event: "error", message: String(e), id: JSON.parse(text).id });
    }
  });
});
lines.on("close", () =>
  void queue.then(async () => {
    await browser.close().catch(() => undefined);
    server.close();
    process.exit(0);
  }),
);
