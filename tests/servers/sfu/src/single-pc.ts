// A participant joined at /rtc/v1: one peer connection carries both directions.
// The client is always the offerer. Its offers bring receive-only sections;
// the server sends a subscribed track on a free one of its kind, answering it
// send-only and naming the track in the answer's `mid_to_track_id`. When no
// section is free (or a section must change), it asks the client for an offer
// with a MediaSectionsRequirement (counts of sections to add, 0 and 0 for an
// offer only).
import zlib from "node:zlib";
import {
  DisconnectReason,
  JoinRequest,
  ParticipantInfo_State,
  MediaSectionsRequirement,
  SessionDescription,
  SignalRequest,
  SignalTarget,
  SubscriptionError,
  SubscriptionPermissionUpdate,
  SubscriptionResponse,
  TrackSubscribed,
  WrappedJoinRequest,
  WrappedJoinRequest_Compression,
} from "@livekit/protocol";
import { RTP_EXTENSION_URI, type RTCPeerConnection, type RTCRtpCodecParameters, type RTCRtpTransceiver } from "werift";
import type { Claims } from "./auth.ts";
import { createPeer, keepOfferedTransceivers, routeRidlessStreamsByMid } from "./peer.ts";
import {
  DownTrack,
  Participant,
  filterSdp,
  midTrackIds,
  preferCodecs,
  rejectedAsOffered,
  wellFormedSsrcs,
  sendingMids,
  stallableData,
  type PublishedTrack,
  type Room,
  type ServerContext,
} from "./room.ts";
import { TwccResponder } from "./twcc.ts";

/** What the `join_request` query value of /rtc/v1 says, or why it cannot be read. */
export function readJoinRequest(value: string | null): JoinRequest {
  if (!value) throw new Error("join_request is missing");
  const wrapped = WrappedJoinRequest.fromBinary(Buffer.from(value, "base64"));
  let bytes = Buffer.from(wrapped.joinRequest);
  if (wrapped.compression === WrappedJoinRequest_Compression.GZIP) bytes = zlib.gunzipSync(bytes, { maxOutputLength: 1 << 22 });
  else if (wrapped.compression !== WrappedJoinRequest_Compression.NONE) throw new Error(`unknown compression ${wrapped.compression}`);
  return JoinRequest.fromBinary(bytes);
}

/** The kind and the offerer's direction of each media section of an SDP, by mid. */
export function sectionsOf(sdp: string): Map<string, { kind: string; direction: string; port: number }> {
  const out = new Map<string, { kind: string; direction: string; port: number }>();
  for (const section of sdp.split(/\r?\n(?=m=)/).slice(1)) {
    const lines = section.split(/\r?\n/);
    const m = /^m=(\w+) (\d+)/.exec(lines[0]);
    const mid = lines
      .find((l) => l.startsWith("a=mid:"))
      ?.slice(6)
      .trim();
    if (!m || mid === undefined) continue;
    const direction = lines.find((l) => /^a=(sendrecv|sendonly|recvonly|inactive)$/.test(l))?.slice(2) ?? "sendrecv";
    out.set(mid, { kind: m[1], direction, port: Number(m[2]) });
  }
  return out;
}

const profileOf = (fmtp: string | undefined) => /profile-level-id=([0-9a-f]{2})/i.exec(fmtp ?? "")?.[1]?.toLowerCase();

/**
 * The offered codecs a section sends a track with: the track's own codec (H.264 in the
 * publisher's profile, packetization mode 1 first) and its RTX, with the offerer's payload types.
 */
export function codecsForTrack(offered: RTCRtpCodecParameters[], t: Pick<PublishedTrack, "mimeType" | "codecParameters">): RTCRtpCodecParameters[] {
  const mime = t.mimeType.toLowerCase();
  let same = offered.filter((c) => c.mimeType.toLowerCase() === mime);
  if (mime === "video/h264") {
    const profile = profileOf(t.codecParameters);
    const inProfile = same.filter((c) => profileOf(c.parameters) === profile);
    if (inProfile.length > 0) same = inProfile;
    same.sort((a, b) => Number(/packetization-mode=1/.test(b.parameters ?? "")) - Number(/packetization-mode=1/.test(a.parameters ?? "")));
  }
  const main = same[0];
  if (!main) return [];
  const rtx = offered.find((c) => c.name.toLowerCase() === "rtx" && new RegExp(`(^|;)\\s*apt=${main.payloadType}(;|$)`).test(c.parameters ?? ""));
  return rtx ? [main, rtx] : [main];
}

export class SinglePcParticipant extends Participant {
  /** Subscribed tracks waiting for a free section of their kind. */
  private readonly waiting: PublishedTrack[] = [];
  /** mid → the track sent on it. */
  private readonly sectionTrack = new Map<string, DownTrack>();
  /**
   * Sections that carried a track now gone. They send nothing from then on and
   * are never given to another track: the client's receiver of a section is
   * fixed, and a track sent on one it already has would never be announced.
   */
  private readonly retired = new Set<string>();
  /** Sections asked for and not yet offered, by kind. */
  private readonly asked = { audio: 0, video: 0 };
  private askQueued = false;
  private offers: Promise<void> = Promise.resolve();

  constructor(
    room: Room,
    identity: string,
    claims: Claims,
    autoSubscribe: boolean,
    ctx: ServerContext,
    clientProtocol: number,
    private readonly initialOffer: SessionDescription | undefined,
  ) {
    super(room, identity, claims, autoSubscribe, ctx, clientProtocol);
  }

  /**
   * The client's own ids, without the dependency descriptor: it describes the publisher's
   * whole layer set, and a receiver that gets it from one forwarded layer with rewritten
   * sequence numbers assembles no frame.
   */
  override forwardedExtensions(): Record<number, string> {
    const map = { ...(this.publisher?.extIdUriMap ?? {}) };
    for (const [id, uri] of Object.entries(map)) if (uri === RTP_EXTENSION_URI.dependencyDescriptor) delete map[Number(id)];
    return map;
  }

  override async start(link: Parameters<Participant["start"]>[0]): Promise<void> {
    this.link = link;
    this.state = ParticipantInfo_State.JOINED;
    this.version++;
    const join = this.joinResponse();
    // Nothing is primary: there is one connection.
    join.subscriberPrimary = false;
    this.send({ case: "join", value: join });
    this.room.broadcastUpdate([this], this);
    this.watchPings();
    this.setUpPeers();
    if (this.initialOffer) await this.onPublisherOffer(this.initialOffer);
    if (this.autoSubscribe) for (const t of this.room.allTracks()) if (t.owner !== this) this.subscribeTo(t);
  }

  protected override setUpPeers(): void {
    const pc = createPeer(this.peerOptions());
    this.publisher = pc;
    routeRidlessStreamsByMid(pc, () => !!this.ctx.faultsFor(this.identity).answerDropRidExtension);
    this.twcc = new TwccResponder(pc);
    pc.onIceCandidate.subscribe((c) => this.trickle(c, SignalTarget.PUBLISHER));
    pc.connectionStateChange.subscribe((s) => {
      if (s === "connected" && this.state === ParticipantInfo_State.JOINED) {
        this.state = ParticipantInfo_State.ACTIVE;
        this.changed();
      }
      if (s === "failed" && !this.link?.open) this.close(DisconnectReason.CONNECTION_TIMEOUT, false);
    });
    pc.onTrack.subscribe((track) => this.onPublisherTrack(track));
    pc.onDataChannel.subscribe((ch) => {
      stallableData(pc, () => !!this.ctx.faultsFor(this.identity).stallData);
      // The client's channels carry data both ways: what others send comes back on them.
      if (ch.label === "_reliable") {
        this.subChannels.reliable = ch;
        this.sendBacklogWhenOpen(ch);
      }
      if (ch.label === "_lossy") this.subChannels.lossy = ch;
      ch.onMessage.subscribe((data) => {
        if (typeof data === "string") return;
        if (ch.label === "_data_track") this.onDataTrackPacket(Buffer.from(data));
        else this.onData(Buffer.from(data), ch.label);
      });
    });
  }

  /** The server's own channels, such as "_data_track", go on the one connection. */
  protected override receivingPeer(): RTCPeerConnection | undefined {
    return this.publisher;
  }

  override async handle(req: SignalRequest): Promise<void> {
    const m = req.message;
    // Every candidate is for the one connection, whichever side it names.
    if (m.case === "trickle") m.value.target = SignalTarget.PUBLISHER;
    // There is no server offer to answer.
    if (m.case === "answer") return;
    return super.handle(req);
  }

  /** Offers are answered one at a time, in order. */
  protected override onPublisherOffer(sd: SessionDescription): Promise<void> {
    const next = this.offers.then(() => this.answerOffer(sd));
    this.offers = next.catch(() => undefined);
    return next;
  }

  private async answerOffer(sd: SessionDescription): Promise<void> {
    const faults = this.ctx.faultsFor(this.identity);
    if (faults.refuseAnswers) return;
    if (faults.answerDelayMs) await new Promise((r) => setTimeout(r, faults.answerDelayMs));
    const pc = this.publisher;
    if (!pc || this.closed) return;
    for (const [mid, trackId] of Object.entries(sd.midToTrackId ?? {})) this.midToCid.set(mid, trackId);
    for (const [mid, trackId] of midTrackIds(sd.sdp)) this.midToCid.set(mid, trackId);
    const mimeByMid = this.publishedCodecsByMid();
    this.asked.audio = 0;
    this.asked.video = 0;
    keepOfferedTransceivers(pc, sd.sdp);
    const restarted = this.restartIce(pc, sd.sdp);
    await pc.setRemoteDescription({ type: "offer", sdp: sd.sdp });
    const sending = sendingMids(sd.sdp);
    for (const t of [...this.tracks.values()]) if (t.info.mid && !sending.has(t.info.mid)) this.unpublishTrack(t);
    this.twcc?.disableBuiltIn();

    const sections = sectionsOf(sd.sdp);
    const byMid = new Map(pc.getTransceivers().map((tr) => [tr.mid ?? "", tr] as const));
    // A renegotiation gives each section the offer's codecs again: the sending ones keep the track's.
    for (const [mid, d] of this.sectionTrack) {
      const tr = byMid.get(mid);
      if (tr) this.sendOn(tr, d.track);
    }
    const free = [...sections.entries()]
      .filter(([mid, s]) => s.direction === "recvonly" && s.port !== 0 && !this.sectionTrack.has(mid) && !this.retired.has(mid) && byMid.has(mid))
      .map(([mid, s]) => ({ mid, kind: s.kind, tr: byMid.get(mid)! }));
    const bound: DownTrack[] = [];
    for (const t of this.waiting.splice(0)) {
      if (this.closed || this.downTracks.has(t.sid) || t.owner.tracks.get(t.sid) !== t) continue;
      const slot = free.findIndex((f) => f.kind === t.kind);
      if (slot < 0) {
        this.waiting.push(t);
        continue;
      }
      const { mid, tr } = free.splice(slot, 1)[0];
      if (!this.sendOn(tr, t)) {
        this.send({ case: "subscriptionResponse", value: new SubscriptionResponse({ trackSid: t.sid, err: SubscriptionError.SE_CODEC_UNSUPPORTED }) });
        continue;
      }
      const d = new DownTrack(t, this, tr, this.ctx);
      this.downTracks.set(t.sid, d);
      t.downTracks.add(d);
      this.sectionTrack.set(mid, d);
      bound.push(d);
    }
    // Free sections stay open, sending nothing, so that later tracks can use them.
    for (const f of free) this.sendNothingOn(f.tr);
    const retired = [...this.retired].filter((mid) => byMid.has(mid) && !this.sectionTrack.has(mid));
    for (const mid of retired) this.sendNothingOn(byMid.get(mid)!);

    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    const local = pc.localDescription;
    if (!local || this.closed) return;
    this.log(
      `answers with ${[...this.sectionTrack].map(([m, d]) => `${m}=${d.track.sid}:${d.transceiver.codecs.map((c) => c.mimeType + "/" + c.payloadType).join(",")}`).join(" ")}; free ${free.map((f) => f.mid).join(",")}`,
    );
    const midToTrackId: Record<string, string> = {};
    for (const [mid, d] of this.sectionTrack) midToTrackId[mid] = d.track.sid;
    const idle = new Set([...free.map((f) => f.mid), ...retired]);
    const sdp =
      this.ctx.takeAnswerSdp(this.identity) ??
      this.ctx.withAnswerFaults(this.identity, rejectedAsOffered(sd.sdp, wellFormedSsrcs(withoutSsrcs(preferCodecs(filterSdp(this.ctx.host, local.sdp), mimeByMid), idle))));
    this.send({ case: "answer", value: new SessionDescription({ type: "answer", sdp, id: sd.id, midToTrackId }) });
    this.checkRestartedIce(pc, "publisher", restarted);
    for (const d of this.room.downTracksOf(this)) d.refreshExtensionMaps();
    for (const d of this.sectionTrack.values()) d.refreshExtensionMaps();
    for (const d of bound) {
      if (this.downTracks.get(d.track.sid) !== d) continue;
      d.bind();
      if (!d.track.subscribedAnnounced) {
        d.track.subscribedAnnounced = true;
        d.track.owner.send({ case: "trackSubscribed", value: new TrackSubscribed({ trackSid: d.track.sid }) });
      }
    }
    if (this.waiting.length > 0) this.askForSections();
  }

  /** Sets a section up to send `t`: send-only, the track's codec in the offerer's numbering, its stream named. */
  private sendOn(tr: RTCRtpTransceiver, t: PublishedTrack): boolean {
    const codecs = codecsForTrack(tr.codecs, t);
    if (codecs.length === 0) return false;
    tr.codecs = codecs;
    tr.setDirection("sendonly");
    const sender = tr.sender as unknown as {
      trackId: string;
      streamId: string | undefined;
      cname?: string;
      ssrc: number;
      redRedundantPayloadType?: number;
      rtxPayloadType?: number;
      prepareSend(p: unknown): void;
    };
    sender.trackId = t.sid;
    sender.streamId = `${t.owner.sid}|${t.sid}`;
    // werift's sender remembers RED and RTX from any earlier set-up and never forgets
    // them: applying the offer gave it the section's whole list (RED among it), and it
    // would then wrap every forwarded Opus payload in RED under Opus's payload type,
    // which the receiver cannot decode. The section sends the plain codec, so both go.
    sender.redRedundantPayloadType = undefined;
    sender.rtxPayloadType = undefined;
    sender.prepareSend({
      codecs,
      muxId: tr.mid,
      headerExtensions: tr.headerExtensions,
      rtcp: { cname: sender.cname, ssrc: sender.ssrc, mux: true },
    });
    return true;
  }

  /** Answered send-only without a stream: an inactive section would be rejected and lost for reuse. */
  private sendNothingOn(tr: RTCRtpTransceiver): void {
    tr.setDirection("sendonly");
    (tr.sender as unknown as { streamId: string | undefined }).streamId = undefined;
  }

  override subscribeTo(t: PublishedTrack): void {
    if (this.closed || !this.canSubscribe || this.downTracks.has(t.sid) || !this.publisher) return;
    if (this.waiting.includes(t)) return;
    if (!this.room.mayReceive(t, this)) {
      this.wantedWhileDenied.add(t.sid);
      this.send({ case: "subscriptionPermissionUpdate", value: new SubscriptionPermissionUpdate({ participantSid: t.owner.sid, trackSid: t.sid, allowed: false }) });
      return;
    }
    this.waiting.push(t);
    this.askForSections();
  }

  override unsubscribeFrom(t: PublishedTrack): void {
    this.wantedWhileDenied.delete(t.sid);
    const w = this.waiting.indexOf(t);
    if (w >= 0) this.waiting.splice(w, 1);
    const d = this.downTracks.get(t.sid);
    if (!d) return;
    this.downTracks.delete(t.sid);
    t.downTracks.delete(d);
    if (this.closed) return;
    // The section is retired; the next answer sends nothing on it.
    for (const [mid, bound] of this.sectionTrack)
      if (bound === d) {
        this.sectionTrack.delete(mid);
        this.retired.add(mid);
      }
    this.sendNothingOn(d.transceiver);
    this.askForSections();
  }

  override async negotiateSubscriber(): Promise<void> {
    this.askForSections();
  }

  /**
   * Asks the client for an offer, adding the sections the waiting tracks need beyond the
   * free ones and those already asked for. Requests made in one turn go out as one.
   */
  private askForSections(): void {
    if (this.askQueued || this.closed) return;
    this.askQueued = true;
    setImmediate(() => {
      this.askQueued = false;
      if (this.closed) return;
      const sections = sectionsOf(this.publisher?.remoteDescription?.sdp ?? "");
      const freeOf = (kind: string) =>
        [...sections.entries()].filter(([mid, s]) => s.kind === kind && s.direction === "recvonly" && s.port !== 0 && !this.sectionTrack.has(mid) && !this.retired.has(mid)).length;
      const need = (kind: "audio" | "video") => Math.max(0, this.waiting.filter((t) => t.kind === kind).length - freeOf(kind) - this.asked[kind]);
      const numAudios = need("audio");
      const numVideos = need("video");
      this.asked.audio += numAudios;
      this.asked.video += numVideos;
      this.log(`asks for an offer adding ${numAudios} audio and ${numVideos} video sections`);
      this.send({ case: "mediaSectionsRequirement", value: new MediaSectionsRequirement({ numAudios, numVideos }) });
    });
  }
}

/**
 * The answer without SSRC lines in the sections that send nothing: SSRCs without a track
 * (no msid) read as one track each, which a Unified Plan peer refuses.
 */
export function withoutSsrcs(sdp: string, mids: ReadonlySet<string>): string {
  if (mids.size === 0) return sdp;
  const [head, ...sections] = sdp.split(/\r\n(?=m=)/);
  const out = sections.map((section) => {
    const mid = /\r\na=mid:([^\r]*)/.exec(section)?.[1];
    if (mid === undefined || !mids.has(mid)) return section;
    return section
      .split("\r\n")
      .filter((l) => !l.startsWith("a=ssrc:") && !l.startsWith("a=ssrc-group:"))
      .join("\r\n");
  });
  return [head, ...out].join("\r\n");
}
