// A LiveKit browser participant for the share-audio check: the SDK in
// Chromium joins the room at `url` with `token` (argv) and reports on its
// standard output, one JSON object a line: "connected"; "subscribed" and
// "unsubscribed" for each remote audio track by its name; "unpublished" when a
// remote audio track's publication goes; and every 250 ms "audio" for each
// subscribed audio track, with Goertzel powers of its last 8192 samples at
// 440 Hz, 1000 Hz and three unrelated frequencies (their strongest), and the
// RMS level. Runs where the media server's namespace is (Chromium gathers no
// loopback candidates); ends when its standard input closes.
import { openPeer } from "../../support/e2e/browser_peer.mts";

const { url, token, page, say } = await openPeer("share_audio_browser_peer.mts");
await page.evaluate(
  async ([u, t]) => {
    const w = window as any;
    await w.peer.join(u, t);
    // The page's room is a script-level binding, visible to evaluated code.
    const r = (0, eval)("room");
    const LK = w.LivekitClient;
    const ac = new AudioContext();
    await ac.resume();
    const ears = new Map<string, AnalyserNode>();
    const listen = (track: any, pub: any, p: any) => {
      if (track?.kind !== "audio" || ears.has(pub.trackName)) return;
      // Chromium decodes remote audio only for a track that plays somewhere.
      document.body.appendChild(track.attach());
      const analyser = ac.createAnalyser();
      analyser.fftSize = 8192;
      ac.createMediaStreamSource(new MediaStream([track.mediaStreamTrack])).connect(analyser);
      ears.set(pub.trackName, analyser);
      w.report({ event: "subscribed", track: pub.trackName, identity: p.identity, source: pub.source });
    };
    r.on(LK.RoomEvent.TrackSubscribed, (track: any, pub: any, p: any) => listen(track, pub, p));
    // Tracks subscribed while the connection was still being set up.
    for (const p of r.remoteParticipants.values())
      for (const pub of p.audioTrackPublications.values()) listen(pub.track, pub, p);
    r.on(LK.RoomEvent.TrackUnsubscribed, (track: any, pub: any) => {
      if (track.kind !== "audio") return;
      ears.delete(pub.trackName);
      w.report({ event: "unsubscribed", track: pub.trackName });
    });
    r.on(LK.RoomEvent.TrackUnpublished, (pub: any) => {
      if (pub.kind === "audio") w.report({ event: "unpublished", track: pub.trackName });
    });
    const goertzel = (x: Float32Array, rate: number, f: number) => {
      const c = 2 * Math.cos((2 * Math.PI * f) / rate);
      let s1 = 0;
      let s2 = 0;
      for (const v of x) {
        const s = v + c * s1 - s2;
        s2 = s1;
        s1 = s;
      }
      return s1 * s1 + s2 * s2 - c * s1 * s2;
    };
    const block = new Float32Array(8192);
    setInterval(() => {
      for (const [name, analyser] of ears) {
        analyser.getFloatTimeDomainData(block);
        let sum = 0;
        for (const v of block) sum += v * v;
        const others = [308, 1500, 3000].map((f) => goertzel(block, ac.sampleRate, f));
        w.report({
          event: "audio",
          track: name,
          p440: goertzel(block, ac.sampleRate, 440),
          p1000: goertzel(block, ac.sampleRate, 1000),
          other: Math.max(...others),
          rms: Math.sqrt(sum / block.length),
        });
      }
    }, 250);
  },
  [url, token] as const,
);
say({ event: "connected" });
