// A LiveKit browser participant for the share check: the SDK in Chromium
// joins the room at `url` with `token` (argv), subscribes to every video
// track, and reports on its standard output, one JSON object a line:
// "connected", then every 250 ms "video" for each subscribed video track,
// with the track's name, the element's videoWidth and videoHeight, and the
// frames it has decoded so far. Runs where the media server's namespace is
// (Chromium gathers no loopback candidates); ends when its standard input
// closes.
import { openPeer } from "../../support/e2e/browser_peer.mts";

const { url, token, page, say } = await openPeer("share_browser_peer.mts");
await page.evaluate(
  async ([u, t]) => {
    const w = window as any;
    await w.peer.join(u, t);
    // The page's room is a script-level binding, visible to evaluated code.
    const r = (0, eval)("room");
    const LK = w.LivekitClient;
    const videos = new Map<string, HTMLVideoElement>();
    const show = (track: any, pub: any) => {
      if (track?.kind !== "video" || videos.has(pub.trackName)) return;
      const el = track.attach() as HTMLVideoElement;
      el.muted = true;
      el.autoplay = true;
      document.body.appendChild(el);
      videos.set(pub.trackName, el);
    };
    r.on(LK.RoomEvent.TrackSubscribed, (track: any, pub: any) => show(track, pub));
    // Tracks subscribed while the connection was still being set up.
    for (const p of r.remoteParticipants.values()) for (const pub of p.videoTrackPublications.values()) show(pub.track, pub);
    r.on(LK.RoomEvent.TrackUnsubscribed, (track: any, pub: any) => {
      if (track.kind === "video") videos.delete(pub.trackName);
    });
    setInterval(() => {
      for (const [name, el] of videos) {
        w.report({ event: "video", name, width: el.videoWidth, height: el.videoHeight, frames: el.getVideoPlaybackQuality().totalVideoFrames });
      }
    }, 250);
  },
  [url, token] as const,
);
say({ event: "connected" });
