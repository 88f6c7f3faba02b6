// The LiveKit browser SDK's side of the live glass-to-glass benchmark, as
// the sharer: Chromium (headless) joins the room at `url` with `token`
// (argv) and publishes canvases that paint what tavix_bench_barcode_window
// paints (bench/support/barcode.hpp): the wall-clock time of each paint as
// a barcode of 48 bars across the top 64 rows, over one grey (flat) or a
// field of 8 x 8 noise blocks shifted 16 pixels a frame (changing), at
// 30 fps (the page, browser_glass_publisher.html). Commands on standard
// input, one JSON object a line:
//   {"do": "publish", "count": N, "width": W, "height": H, "content": "flat"|"changing", "maxBitrate": BPS,
//    "codec": "vp8"|"h264"}
//   {"do": "stats"}
//     reports "stats": the frames the shares' encoders made so far, the
//     bytes sent, their targets, implementations and quality limits;
//   {"do": "unpublish"}
// Reports on standard output: "connected", then "published", "stats" or
// "unpublished", or "error" with a message, each with the command's "id".
// Chromium starts with the WebRTC field trials TAVIX_GLASS_FIELD_TRIALS
// names, when it names any (--force-fieldtrials). Ends when its input
// closes. Runs where the media server's namespace is (Chromium gathers no
// loopback candidates).
import path from "node:path";
import { fileURLToPath } from "node:url";
import { openPeer, runCommands } from "../../tests/support/e2e/browser_peer.mts";
import { fieldTrials } from "./browser_glass_trials.mts";

const peer = await openPeer("browser_glass_publisher.mts", {
  endWithStdin: false,
  report: false,
  page: path.join(path.dirname(fileURLToPath(import.meta.url)), "browser_glass_publisher.html"),
  // Its paints keep their 30 fps however Chromium ranks the page.
  chromium: { args: ["--disable-background-timer-throttling", "--disable-renderer-backgrounding", ...fieldTrials()] },
});
const { page } = peer;
await page.evaluate(([u, t]) => (window as any).glass.join(u, t), [peer.url, peer.token] as const);
peer.say({ event: "connected" });

runCommands(peer, async (c) => {
  if (c.do === "publish") {
    await page.evaluate(([n, w, h, changing, bitrate, codec]) => (window as any).glass.publish(n, w, h, changing, bitrate, codec), [
      c.count,
      c.width,
      c.height,
      c.content === "changing",
      c.maxBitrate,
      c.codec ?? "vp8",
    ] as const);
    return { event: "published", count: c.count };
  }
  if (c.do === "stats") return { event: "stats", ...(await page.evaluate(() => (window as any).glass.stats())) };
  if (c.do === "unpublish") {
    await page.evaluate(() => (window as any).glass.unpublish());
    return { event: "unpublished" };
  }
  throw new Error(`unknown command ${c.do}`);
});
