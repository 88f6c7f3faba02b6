// A LiveKit browser participant for the meeting check: the SDK in Chromium
// joins the room at `url` with `token` (argv) and reports on its standard
// output, one JSON object a line: "connected"; "metadata" for each remote
// participant as it arrives and whenever its metadata changes; "subscribed"
// when a participant's audio track is; and every 250 ms "audio" for each
// remote participant with a subscribed audio track, with a Goertzel reading of
// its last 8192 samples (the 440 Hz power, the strongest of four other
// frequencies, and the RMS level). Runs where the media server's
// namespace is (Chromium gathers no loopback candidates); ends when its
// standard input closes.
import { openPeer } from "../support/e2e/browser_peer.mts";

const { url, token, page, say } = await openPeer("meeting_browser_peer.mts");
await page.evaluate(
  async ([u, t]) => {
    const w = window as any;
    await w.peer.join(u, t);
    // The page's room is a script-level binding, visible to evaluated code.
    const r = (0, eval)("room");
    const LK = w.LivekitClient;
    const meta = (p: any) => w.report({ event: "metadata", identity: p.identity, metadata: p.metadata ?? "" });
    for (const p of r.remoteParticipants.values()) meta(p);
    r.on(LK.RoomEvent.ParticipantConnected, meta);
    r.on(LK.RoomEvent.ParticipantMetadataChanged, (_old: string, p: any) => meta(p));
    const ac = new AudioContext();
    await ac.resume();
    const ears = new Map<string, AnalyserNode>();
    const listen = (track: any, p: any) => {
      if (track?.kind !== "audio" || ears.has(p.identity)) return;
      // Chromium decodes remote audio only for a track that plays somewhere.
      document.body.appendChild(track.attach());
      const analyser = ac.createAnalyser();
      analyser.fftSize = 8192;
      ac.createMediaStreamSource(new MediaStream([track.mediaStreamTrack])).connect(analyser);
      ears.set(p.identity, analyser);
      w.report({ event: "subscribed", identity: p.identity });
    };
    r.on(LK.RoomEvent.TrackSubscribed, (track: any, _pub: any, p: any) => listen(track, p));
    // Tracks subscribed while the connection was still being set up.
    for (const p of r.remoteParticipants.values()) for (const pub of p.audioTrackPublications.values()) listen(pub.track, p);
    r.on(LK.RoomEvent.TrackUnsubscribed, (track: any, _pub: any, p: any) => {
      if (track.kind === "audio") ears.delete(p.identity);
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
      for (const [identity, analyser] of ears) {
        analyser.getFloatTimeDomainData(block);
        let sum = 0;
        for (const v of block) sum += v * v;
        const others = [308, 616, 1000, 3000].map((f) => goertzel(block, ac.sampleRate, f));
        w.report({ event: "audio", identity, p440: goertzel(block, ac.sampleRate, 440), other: Math.max(...others), rms: Math.sqrt(sum / block.length) });
      }
    }, 250);
  },
  [url, token] as const,
);
say({ event: "connected" });
