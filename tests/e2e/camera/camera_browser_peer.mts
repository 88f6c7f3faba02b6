// A LiveKit browser participant for the camera check: the SDK in Chromium
// joins the room at `url` with `token` (argv), subscribes to every video
// track, and reports on its standard output, one JSON object a line:
// "connected"; "subscribed" and "unsubscribed" with the track's name and sid;
// every 250 ms "video" for each subscribed video track, with its name, the
// element's videoWidth and videoHeight, the element's frame count and the
// decoder's (the receiver's framesDecoded, null before its first report). Runs
// where the media server's namespace is (Chromium gathers no loopback
// candidates); ends when its standard input closes.
import { openPeer } from "../../support/e2e/browser_peer.mts";

const { url, token, page, say } = await openPeer("camera_browser_peer.mts");
await page.evaluate(
  async ([u, t]) => {
    const w = window as any;
    await w.peer.join(u, t);
    // The page's room is a script-level binding, visible to evaluated code.
    const r = (0, eval)("room");
    const LK = w.LivekitClient;
    const videos = new Map<string, { el: HTMLVideoElement; track: any }>();
    const show = (track: any, pub: any) => {
      if (track?.kind !== "video" || videos.has(pub.trackName)) return;
      const el = track.attach() as HTMLVideoElement;
      el.muted = true;
      el.autoplay = true;
      document.body.appendChild(el);
      videos.set(pub.trackName, { el, track });
      w.report({ event: "subscribed", name: pub.trackName, sid: pub.trackSid });
    };
    r.on(LK.RoomEvent.TrackSubscribed, (track: any, pub: any) => show(track, pub));
    // Tracks subscribed while the connection was still being set up.
    for (const p of r.remoteParticipants.values()) for (const pub of p.videoTrackPublications.values()) show(pub.track, pub);
    r.on(LK.RoomEvent.TrackUnsubscribed, (track: any, pub: any) => {
      if (track.kind !== "video") return;
      videos.get(pub.trackName)?.el.remove();
      videos.delete(pub.trackName);
      w.report({ event: "unsubscribed", name: pub.trackName, sid: pub.trackSid });
    });
    // The decoder's own count (the receiver's statistics) beside the element's.
    const decodedOf = async (track: any): Promise<number | null> => {
      let decoded: number | null = null;
      const report = await track.getRTCStatsReport?.().catch(() => undefined);
      report?.forEach((e: any) => {
        if (e.type === "inbound-rtp" && e.kind === "video" && typeof e.framesDecoded === "number") decoded = Math.max(decoded ?? 0, e.framesDecoded);
      });
      return decoded;
    };
    setInterval(async () => {
      for (const [name, { el, track }] of videos) {
        const decoded = await decodedOf(track);
        w.report({ event: "video", name, width: el.videoWidth, height: el.videoHeight, frames: el.getVideoPlaybackQuality().totalVideoFrames, decoded });
      }
    }, 250);
  },
  [url, token] as const,
);
say({ event: "connected" });
