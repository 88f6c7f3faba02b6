// A LiveKit browser participant that shares windows the way a tavix sharer
// does: the SDK in Chromium joins the room at `url` with `token` (argv) and
// takes commands on its standard input, one JSON object a line:
//   {"do": "share", "id": N, "metadata": TEXT, "colours": [[r, g, b] x 4]}
//     sets the participant's metadata to TEXT, then publishes an 800 x 600
//     canvas as the track "tavix-window-N": four flat quadrants in the given
//     colours (top left, top right, bottom left, bottom right) and a moving
//     white bar along the bottom, at 30 fps;
//   {"do": "unshare", "id": N, "metadata": TEXT}
//     unpublishes that track, then sets the metadata to TEXT.
// It reports on its standard output, one JSON object a line: "connected",
// then "shared" or "unshared" with the id once each command is done, or
// "error" with a message. Runs where the media server's namespace is
// (Chromium gathers no loopback candidates); ends when its input closes.
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const sfuDir = process.env.TAVIX_SFU_DIR ?? path.resolve(here, "../servers/sfu");
const { launchChromium, servePages } = (await import(path.join(sfuDir, "test/e2e/harness.ts"))) as typeof import("../servers/sfu/test/e2e/harness.ts");

const [url, token] = process.argv.slice(2);
if (!url || !token) {
  process.stderr.write("usage: browser_sharer_peer.mts URL TOKEN\n");
  process.exit(2);
}

const say = (line: Record<string, unknown>) => process.stdout.write(JSON.stringify(line) + "\n");

const pages = await servePages();
const browser = await launchChromium();
let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await browser.close().catch(() => undefined);
  pages.close();
  process.exit(0);
};

const context = await browser.newContext();
// tsx names the functions it compiles with a helper the page lacks.
await context.addInitScript("window.__name = (f) => f;");
const page: Page = await context.newPage();
page.on("console", (m) => {
  if (process.env.TAVIX_BROWSER_PEER_VERBOSE) process.stderr.write(`[browser] ${m.text()}\n`);
});
await page.goto(pages.url);
await page.evaluate(async ([u, t]) => (window as any).peer.join(u, t), [url, token] as const);
say({ event: "connected" });

type Command = { do: string; id: number; metadata: string; colours?: number[][] };

async function share(c: Command) {
  await page.evaluate(
    async ({ id, metadata, colours }) => {
      const w = window as any;
      const LK = w.LivekitClient;
      // The page's room is a script-level binding, visible to evaluated code.
      const room = (0, eval)("room");
      await room.localParticipant.setMetadata(metadata);
      const canvas = document.createElement("canvas");
      canvas.width = 800;
      canvas.height = 600;
      document.body.appendChild(canvas);
      const g = canvas.getContext("2d")!;
      const rgb = (c: number[]) => `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
      let n = 0;
      const draw = () => {
        g.fillStyle = rgb(colours[0]);
        g.fillRect(0, 0, 400, 300);
        g.fillStyle = rgb(colours[1]);
        g.fillRect(400, 0, 400, 300);
        g.fillStyle = rgb(colours[2]);
        g.fillRect(0, 300, 400, 300);
        g.fillStyle = rgb(colours[3]);
        g.fillRect(400, 300, 400, 300);
        g.fillStyle = "#fff";
        g.fillRect(((n++ * 20) % 800) | 0, 580, 20, 20);
      };
      draw();
      const timer = setInterval(draw, 33);
      const track = canvas.captureStream(30).getVideoTracks()[0];
      const pub = await room.localParticipant.publishTrack(track, {
        name: `tavix-window-${id}`,
        source: LK.Track.Source.ScreenShare,
        simulcast: false,
        videoCodec: "vp8",
      });
      w.shares ??= new Map();
      w.shares.set(id, { pub, timer, canvas });
    },
    { id: c.id, metadata: c.metadata, colours: c.colours ?? [] },
  );
}

async function unshare(c: Command) {
  await page.evaluate(
    async ({ id, metadata }) => {
      const w = window as any;
      const room = (0, eval)("room");
      const s = w.shares?.get(id);
      if (!s) throw new Error(`window ${id} is not shared`);
      await room.localParticipant.unpublishTrack(s.pub.track, true);
      clearInterval(s.timer);
      s.canvas.remove();
      w.shares.delete(id);
      await room.localParticipant.setMetadata(metadata);
    },
    { id: c.id, metadata: c.metadata },
  );
}

// One command at a time, in the order they came.
let queue = Promise.resolve();
const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (text) => {
  queue = queue.then(async () => {
    let c: Command;
    try {
      c = JSON.parse(text);
    } catch {
      say({ event: "error", message: `not JSON: ${text}` });
      return;
    }
    try {
      if (c.do === "share") await share(c);
      else if (c.do === "unshare") await unshare(c);
      else throw new Error(`unknown command ${c.do}`);
      say({ event: c.do === "share" ? "shared" : "unshared", id: c.id });
    } catch (e) {
      say({ event: "error", message: String(e) });
    }
  });
});
lines.on("close", () => void queue.then(stop));
