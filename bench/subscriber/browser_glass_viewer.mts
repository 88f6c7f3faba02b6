// The LiveKit browser SDK's side of the live glass-to-glass benchmark, as
// the viewer: Chromium, shown on the X display TAVIX_GLASS_DISPLAY (kiosk,
// at the screen's top-left corner), joins the room at `url` with `token`
// (argv), subscribes to every video and shows each in a <video> of its
// picture's own size, two to a row (the page, browser_glass_viewer.html).
// Commands on standard input, one JSON object a line:
//   {"do": "show", "count": N}
//     waits until N videos play, then reports "showing" with each one's
//     rectangle in screen pixels;
//   {"do": "stats"}
//     reports "stats": the playing videos' frames decoded and dropped so
//     far and the seconds their frames spent in the jitter buffer, with the
//     count of frames it emitted;
//   {"do": "forget"}
//     drops the videos of tracks that are gone; reports "forgotten".
// Reports "connected" first, and "error" with a message; every report
// carries its command's "id". Chromium starts with the WebRTC field trials
// TAVIX_GLASS_FIELD_TRIALS names, when it names any. Ends when its input
// closes. Runs where the media server's namespace is.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openPeer, runCommands } from "../../tests/support/e2e/browser_peer.mts";
import { fieldTrials } from "./browser_glass_trials.mts";

const display = process.env.TAVIX_GLASS_DISPLAY;
if (!display) {
  process.stderr.write("usage: TAVIX_GLASS_DISPLAY=:N browser_glass_viewer.mts URL TOKEN\n");
  process.exit(2);
}
const peer = await openPeer("browser_glass_viewer.mts", {
  endWithStdin: false,
  report: false,
  page: path.join(path.dirname(fileURLToPath(import.meta.url)), "browser_glass_viewer.html"),
  chromium: {
    headless: false,
    env: { ...process.env, DISPLAY: display },
    disableFeatures: ["Translate"],
    args: [
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--kiosk",
      // No bar about the flags above the page: it would move the page down.
      "--test-type",
      "--window-position=0,0",
      "--window-size=3840,2400",
      ...fieldTrials(),
    ],
  },
  // The window's own size, not an emulated viewport.
  context: { viewport: null },
});
const { page } = peer;
await page.evaluate(([u, t]) => (window as any).glass.join(u, t), [peer.url, peer.token] as const);
peer.say({ event: "connected" });

runCommands(peer, async (c) => {
  if (c.do === "show") {
    const deadline = Date.now() + 60000;
    let rects = null;
    while (!rects && Date.now() < deadline) {
      rects = await page.evaluate((n) => (window as any).glass.layout(n), c.count);
      if (!rects) await new Promise((r) => setTimeout(r, 200));
    }
    if (!rects) throw new Error(`fewer than ${c.count} videos played within 60 s`);
    return { event: "showing", rects };
  }
  if (c.do === "stats") return { event: "stats", ...(await page.evaluate(() => (window as any).glass.stats())) };
  if (c.do === "forget") {
    await page.evaluate(() => (window as any).glass.forget());
    return { event: "forgotten" };
  }
  throw new Error(`unknown command ${c.do}`);
});
