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
import readline from "node:readline";
import { openPeer } from "../../support/e2e/browser_peer.mts";

const { url, token, page, say, stop } = await openPeer("browser_sharer_peer.mts", { endWithStdin: false, report: false });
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
