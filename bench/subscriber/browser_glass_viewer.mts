// The LiveKit browser SDK's side of the live glass-to-glass benchmark, as
// the viewer: Chromium, shown on the X display TAVIX_GLASS_DISPLAY (kiosk,
// at the screen's top-left corner), joins the room at `url` with `token`
// (argv), subscribes to every video and shows each in a <video> of its
// picture's own size, two to a row. Commands on standard input, one JSON
// object a line:
//   {"do": "show", "count": N}
//     waits until N videos play, then reports "showing" with each one's
//     rectangle in screen pixels;
//   {"do": "forget"}
//     drops the videos of tracks that are gone; reports "forgotten".
// Reports "connected" first, and "error" with a message; every report
// carries its command's "id". Ends when its
// input closes. Runs where the media server's namespace is.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";
import { createRequire } from "node:module";

// playwright-core lives with the media server's packages (the working
// directory, TAVIX_SFU_DIR).
const { chromium } = createRequire(path.resolve("package.json"))("playwright-core") as typeof import("playwright-core");

const [url, token] = process.argv.slice(2);
const display = process.env.TAVIX_GLASS_DISPLAY;
if (!url || !token || !display) {
  process.stderr.write("usage: TAVIX_GLASS_DISPLAY=:N browser_glass_viewer.mts URL TOKEN\n");
  process.exit(2);
}
const say = (line: Record<string, unknown>) => process.stdout.write(JSON.stringify(line) + "\n");
const note = (what: string) => {
  if (process.env.TAVIX_BROWSER_PEER_VERBOSE) process.stderr.write(`[${path.basename(process.argv[1])}] ${what}\n`);
};

const page_html = `<!doctype html><html><head><meta charset="utf-8"><title>glass viewer</title>
<style>html,body{margin:0;background:#000;overflow:hidden}video{position:fixed;display:block;object-fit:fill}</style></head>
<body><script src="/livekit-client.umd.js"></script><script>
const LK = window.LivekitClient;
let room;
const videos = [];
window.glass = {
  async join(u, t) {
    room = new LK.Room({ adaptiveStream: false, dynacast: false });
    room.on(LK.RoomEvent.TrackSubscribed, (track) => {
      if (track.kind !== "video") return;
      const el = track.attach();
      el.muted = true;
      el.autoplay = true;
      el.playsInline = true;
      document.body.appendChild(el);
      videos.push({ el, track });
    });
    await room.connect(u, t, { autoSubscribe: true });
  },
  // The playing videos laid out two to a row at their own size, or null
  // while fewer than n play.
  layout(n) {
    const live = videos.filter((v) => v.track.mediaStreamTrack.readyState === "live" && v.el.videoWidth > 0 && v.el.currentTime > 0);
    if (live.length < n) return null;
    const rects = [];
    live.slice(0, n).forEach((v, i) => {
      const w = v.el.videoWidth, h = v.el.videoHeight;
      const x = (i % 2) * w, y = Math.floor(i / 2) * h;
      Object.assign(v.el.style, { left: x + "px", top: y + "px", width: w + "px", height: h + "px" });
      rects.push({ x: window.screenX + x, y: window.screenY + y, width: w, height: h });
    });
    return rects;
  },
  forget() {
    for (let i = videos.length - 1; i >= 0; i--) {
      if (videos[i].track.mediaStreamTrack.readyState !== "live" || !videos[i].el.isConnected) {
        videos[i].el.remove();
        videos.splice(i, 1);
      }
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
  "--disable-features=WebRtcHideLocalIpsWithMdns,Translate",
  "--autoplay-policy=no-user-gesture-required",
  "--disable-background-timer-throttling",
  "--disable-renderer-backgrounding",
  "--kiosk",
  // No bar about the flags above the page: it would move the page down.
  "--test-type",
  "--window-position=0,0",
  "--window-size=3840,2400",
];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: false,
  args,
  env: { ...process.env, DISPLAY: display },
});
const context = await browser.newContext({ viewport: null });
const page = await context.newPage();
page.on("console", (m) => {
  if (process.env.TAVIX_BROWSER_PEER_VERBOSE) process.stderr.write(`[viewer] ${m.text()}\n`);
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
      if (c.do === "show") {
        const deadline = Date.now() + 60000;
        let rects = null;
        while (!rects && Date.now() < deadline) {
          rects = await page.evaluate((n) => (window as any).glass.layout(n), c.count);
          if (!rects) await new Promise((r) => setTimeout(r, 200));
        }
        if (!rects) throw new Error(`fewer than ${c.count} videos played within 60 s`);
        say({ event: "showing", rects, id: c.id });
      } else if (c.do === "forget") {
        await page.evaluate(() => (window as any).glass.forget());
        say({ event: "forgotten", id: c.id });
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
