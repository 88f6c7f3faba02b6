// A WebRTC test participant in Node: the signalling client plus werift peer
// connections for both directions, on loopback only.
import { DataPacket, SessionDescription, SignalTarget, TrickleRequest, AddTrackRequest, TrackType, type TrackInfo } from "@livekit/protocol";
import { MediaStreamTrack, RTCPeerConnection, type RTCDataChannel, type RTCRtpTransceiver, type RtpPacket } from "werift";
import { audioCodecs, createPeer, type PeerOptions } from "../../src/peer.ts";
import { runRestartedIce } from "../../src/ice-restart.ts";
import type { RunningServer } from "../../src/server.ts";
import { SignalClient, join } from "./client.ts";

const onLoopback = (candidate: string) => candidate.split(" ")[4] === "127.0.0.1";

export class RtcClient {
  readonly publisher: RTCPeerConnection;
  readonly subscriber: RTCPeerConnection;
  readonly data: DataPacket[] = [];
  readonly remoteTracks: MediaStreamTrack[] = [];
  /** Every RTP packet received on the subscriber side, from the first one on. */
  readonly received: RtpPacket[] = [];
  /** The data channels the server opened on the subscriber connection. */
  readonly serverChannels: RTCDataChannel[] = [];
  reliable!: RTCDataChannel;
  lossy!: RTCDataChannel;
  private running = true;
  private pinger?: NodeJS.Timeout;
  /** Whether our candidates are trickled to the server; without, it learns them from our checks alone. */
  trickling = true;

  private constructor(
    public signal: SignalClient,
    readonly sid: string,
    readonly identity: string,
    private readonly token: string,
    stun: PeerOptions["stun"],
  ) {
    // The server's STUN responder answers our gathering too, at once and on loopback.
    this.publisher = createPeer({ host: "127.0.0.1", stun });
    this.subscriber = createPeer({ host: "127.0.0.1", stun });
  }

  static async join(server: RunningServer, identity: string, room: string, autoSubscribe = true): Promise<RtcClient> {
    const j = await join(server, identity, { room, autoSubscribe });
    const c = new RtcClient(j.client, j.join.participant!.sid, identity, j.token, server.ctx.stun);
    c.wire(j.join.pingInterval);
    return c;
  }

  /** Joins a server running in another process at `url`, with a token made for it. */
  static async joinUrl(url: string, token: string, identity: string): Promise<RtcClient> {
    const signal = await SignalClient.connect(url, { access_token: token, auto_subscribe: "0", protocol: "16", sdk: "cpp" });
    const j = await signal.next("join");
    const c = new RtcClient(signal, j.participant!.sid, identity, token, undefined);
    c.wire(j.pingInterval);
    return c;
  }

  private wire(pingInterval: number): void {
    // Pings at the interval the join asked for, on whichever signalling connection is current, as every client
    // does: the server drops a participant it has not heard a ping from within the ping timeout (15 s), and a
    // test that outlasts it on a loaded machine would find its peer gone, its channels and tracks with it.
    this.pinger = setInterval(
      () => {
        if (!this.signal.closed && this.signal.ws.readyState === this.signal.ws.OPEN) this.signal.send({ case: "ping", value: BigInt(Date.now()) });
      },
      Math.max(pingInterval, 1) * 1000,
    );
    this.pinger.unref();
    for (const [pc, target] of [
      [this.publisher, SignalTarget.PUBLISHER],
      [this.subscriber, SignalTarget.SUBSCRIBER],
    ] as const) {
      pc.onIceCandidate.subscribe((cand) => {
        if (!cand || !this.trickling) return;
        const init = cand.toJSON();
        if (!onLoopback(init.candidate ?? "")) return;
        this.signal.send({ case: "trickle", value: new TrickleRequest({ candidateInit: JSON.stringify(init), target }) });
      });
    }
    this.subscriber.onDataChannel.subscribe((ch) => {
      this.serverChannels.push(ch);
      ch.onMessage.subscribe((m) => {
        if (typeof m !== "string") this.data.push(DataPacket.fromBinary(new Uint8Array(m)));
      });
    });
    this.subscriber.onTrack.subscribe((t) => {
      this.remoteTracks.push(t);
      t.onReceiveRtp.subscribe((p) => this.received.push(p));
    });
    this.reliable = this.publisher.createDataChannel("_reliable", { ordered: true });
    this.lossy = this.publisher.createDataChannel("_lossy", { ordered: false, maxRetransmits: 0 });
    void this.pump();
  }

  /** Resumes on a new signalling connection (the peer connections stay), saying why as a client does. */
  async resume(server: RunningServer, reason: number): Promise<void> {
    this.signal.close();
    this.signal = await SignalClient.connect(server.url, { access_token: this.token, reconnect: "1", sid: this.sid, reconnect_reason: String(reason), protocol: "16" });
    await this.signal.next("reconnect");
    void this.pump();
  }

  /** Answers the server's subscriber offers and applies trickled candidates. */
  private async pump(): Promise<void> {
    const signal = this.signal;
    while (this.running && !signal.closed && signal === this.signal) {
      const i = this.signal.received.findIndex((r) => r.message.case === "offer" || r.message.case === "trickle");
      if (i < 0) {
        await new Promise((r) => setTimeout(r, 20));
        continue;
      }
      const msg = this.signal.received.splice(i, 1)[0].message;
      try {
        if (msg.case === "offer") {
          await this.subscriber.setRemoteDescription({ type: "offer", sdp: msg.value.sdp });
          const answer = await this.subscriber.createAnswer();
          await this.subscriber.setLocalDescription(answer);
          // werift would leave a restarted generation unchecked, as it would on the server.
          runRestartedIce(this.subscriber);
          this.signal.send({ case: "answer", value: new SessionDescription({ type: "answer", sdp: this.subscriber.localDescription!.sdp, id: msg.value.id }) });
        } else if (msg.case === "trickle") {
          const pc = msg.value.target === SignalTarget.PUBLISHER ? this.publisher : this.subscriber;
          await pc.addIceCandidate(JSON.parse(msg.value.candidateInit));
        }
      } catch {
        // A closing connection; the test sees the effect.
      }
    }
  }

  /** Offers the publisher connection (with whatever was added) and applies the answer. */
  async negotiatePublisher(): Promise<void> {
    const offer = await this.publisher.createOffer();
    await this.publisher.setLocalDescription(offer);
    this.signal.send({ case: "offer", value: new SessionDescription({ type: "offer", sdp: this.publisher.localDescription!.sdp, id: 1 }) });
    const answer = await this.signal.next("answer", () => true, 10000);
    await this.publisher.setRemoteDescription({ type: "answer", sdp: answer.sdp });
  }

  /** Offers the publisher connection with new ICE credentials, as a client mending its connection does; returns the answer. */
  async restartPublisherIce(id: number, { check = true } = {}): Promise<string> {
    const offer = await this.publisher.createOffer({ iceRestart: true });
    await this.publisher.setLocalDescription(offer);
    let sdp = this.publisher.localDescription!.sdp;
    // A client that trickles sends its offer before its candidates, as libwebrtc's createOffer has none.
    if (!this.trickling) sdp = sdp.replace(/^a=(candidate|end-of-candidates).*\r?\n/gm, "");
    this.signal.send({ case: "offer", value: new SessionDescription({ type: "offer", sdp, id }) });
    const answer = await this.signal.next("answer", (a) => a.id === id, 10000);
    await this.publisher.setRemoteDescription({ type: "answer", sdp: answer.sdp });
    if (check) runRestartedIce(this.publisher);
    return answer.sdp;
  }

  /** Publishes a video track fed by the test; returns its server track info. */
  async publishVideo(cid: string): Promise<{ info: TrackInfo; track: MediaStreamTrack; transceiver: RTCRtpTransceiver }> {
    const track = new MediaStreamTrack({ kind: "video", id: cid });
    const transceiver = this.publisher.addTransceiver(track, { direction: "sendonly" });
    this.signal.send({ case: "addTrack", value: new AddTrackRequest({ cid, name: "fake", type: TrackType.VIDEO, width: 64, height: 64 }) });
    const published = await this.signal.next("trackPublished");
    await this.negotiatePublisher();
    return { info: published.track!, track, transceiver };
  }

  /** Publishes an Opus track fed by the test; returns its server track info. */
  async publishAudio(cid: string): Promise<{ info: TrackInfo; track: MediaStreamTrack; transceiver: RTCRtpTransceiver }> {
    const track = new MediaStreamTrack({ kind: "audio", id: cid });
    const transceiver = this.publisher.addTransceiver(track, { direction: "sendonly" });
    // Plain Opus: the test writes Opus packets, which a RED sender would mislabel.
    transceiver.codecs = audioCodecs();
    this.signal.send({ case: "addTrack", value: new AddTrackRequest({ cid, name: "mic", type: TrackType.AUDIO }) });
    const published = await this.signal.next("trackPublished");
    await this.negotiatePublisher();
    return { info: published.track!, track, transceiver };
  }

  async waitOpen(ch: RTCDataChannel): Promise<void> {
    for (let i = 0; i < 250 && ch.readyState !== "open"; i++) await new Promise((r) => setTimeout(r, 20));
    if (ch.readyState !== "open") throw new Error(`${this.identity}: ${ch.label} never opened`);
  }

  async close(): Promise<void> {
    this.running = false;
    clearInterval(this.pinger);
    this.signal.close();
    await Promise.allSettled([this.publisher.close(), this.subscriber.close()]);
  }
}

export async function eventually<T>(what: string, probe: () => T | undefined, ms = 8000): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = probe();
    if (v !== undefined && v !== false) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
