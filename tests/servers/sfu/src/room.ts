// Rooms, participants and their tracks: the signalling state machine and the
// forwarding graph between publisher and subscriber peer connections.
import {
  DataPacket,
  DataTrackInfo,
  DataTrackSubscriberHandles,
  DataTrackSubscriberHandles_PublishedDataTrack,
  PublishDataTrackRequest,
  PublishDataTrackResponse,
  UnpublishDataTrackRequest,
  UnpublishDataTrackResponse,
  UpdateDataSubscription,
  DataPacket_Kind,
  DisconnectReason,
  JoinResponse,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantPermission,
  ParticipantUpdate,
  ReconnectResponse,
  RequestResponse,
  RequestResponse_Reason,
  ReconnectReason,
  SyncState,
  Room as RoomInfo,
  ServerInfo,
  SessionDescription,
  SignalRequest,
  SignalResponse,
  SignalTarget,
  SubscriptionPermission,
  SubscriptionPermissionUpdate,
  SubscriptionResponse,
  SubscriptionError,
  ClientConfiguration,
  ICEServer,
  ClientConfigSetting,
  TrackInfo,
  TrackPublishedResponse,
  TrackSubscribed,
  TrackType,
  TrackSource,
  TrackUnpublishedResponse,
  MuteTrackRequest,
  ConnectionQualityInfo,
  ConnectionQualityUpdate,
  SpeakerInfo,
  SpeakersChanged,
  StreamState,
  StreamStateInfo,
  StreamStateUpdate,
  RoomUpdate,
  VideoLayer,
  VideoQuality,
  AddTrackRequest,
  UpdateTrackSettings,
  SubscribedCodec,
  SubscribedQuality,
  SubscribedQualityUpdate,
} from "@livekit/protocol";
import type { RTCPeerConnection, RTCDataChannel, RTCRtpTransceiver, MediaStreamTrack, RtpPacket } from "werift";
import {
  GenericNack,
  PictureLossIndication,
  RTCRtpCodecParameters,
  RtcpPayloadSpecificFeedback,
  RtcpTransportLayerFeedback,
  RtpPacket as RtpPacketClass,
  RTP_EXTENSION_URI,
} from "werift";
import { NackGenerator, SeenWindow, SendHistory, SeqUnwrapper } from "./repair.ts";
import { AudioLevelMeter, LossMeter, audioLevelDbov, gradeQuality } from "./activity.ts";
import type { Claims } from "./auth.ts";
import { grantOr } from "./auth.ts";
import { newId } from "./ids.ts";
import { holdPathAcrossRestarts, iceState, restartIceForOffer, runRestartedIce } from "./ice-restart.ts";
import { createPeer, routeRidlessStreamsByMid, clientHellosReceived, videoCodecs, audioCodecs, isWrapperCodec, keepOfferedTransceivers, type PeerOptions } from "./peer.ts";
import { SequenceRewriter, isKeyframeStart, rewritePacket } from "./rtp.ts";
import type { Logger } from "./log.ts";
import { TwccResponder } from "./twcc.ts";

export const SERVER_VERSION = "1.9.0";
export const PROTOCOL_VERSION = 16;
/** How long a participant whose signalling dropped may still resume. */
export const RESUME_WINDOW_MS = 20_000;
/** Data tracks one participant may publish at a time, and the longest name in bytes. */
export const MAX_DATA_TRACKS = 16;
export const MAX_DATA_TRACK_NAME_BYTES = 256;
/** A data-track packet: version 1, flags, then the track handle (16 bits, big-endian) at byte 2. */
const DATA_TRACK_VERSION = 1;
const DATA_TRACK_HEADER_BYTES = 8;
/** Speakers and stream states are looked at every tick; quality every few. */
const TICK_MS = 500;
const QUALITY_EVERY_TICKS = 4;
const STREAM_PAUSED_AFTER_MS = 2000;

/** Faults a test can switch on for one identity (or "*" for everyone). */
export interface Faults {
  refuseAnswers?: boolean;
  answerDelayMs?: number;
  ignoreAddTrack?: boolean;
  /** The publisher's answers carry this SDP instead of the server's own, for hostile-input tests. */
  answerSdp?: string;
  /** Joins at /rtc/v1 are refused with 404, as by a server without the single-connection mode. */
  refuseSinglePc?: boolean;
  /** With `answerSdp`: only this many answers carry it, later ones are the server's own again. */
  answerSdpCount?: number;
  /** The JoinResponse sets `fast_publish` (read when the participant joins). */
  fastPublish?: boolean;
  /** This publisher's RTP reaches subscribers as sent: sequence numbers, timestamps and header extensions unchanged (only SSRC and payload type are the subscriber's). */
  forwardUntouched?: boolean;
  /** Told at join to use relayed candidates only (needs the server's TURN). */
  forceRelay?: boolean;
  /** The server's answers to this publisher accept only the first this many simulcast layers of each video section. */
  answerSimulcastLayers?: number;
  /** The server's answers to this publisher leave out the rid header extension (`sdes:rtp-stream-id`) of each video section that `answerSimulcastLayers` cut to one layer, so the publisher's engine refuses the offer's simulcast outright. */
  answerDropRidExtension?: boolean;
  /** Lines added to every audio section of the server's own answers to this participant, for hostile-input tests (such as an `a=maxptime` not above the section's minptime). */
  answerAudioLines?: string;
  /** This participant's reliable data is dropped on arrival, neither relayed nor counted as received, so a resume sends it again. */
  dropReliable?: boolean;
  /** Its joins and resumes are refused with this HTTP status (401 or 403), as for credentials the server no longer takes. */
  refuseJoins?: number;
  /** Its joins and resumes are answered with Leave (DISCONNECT, PARTICIPANT_REMOVED) instead of a join or reconnect response. */
  leaveOnJoin?: boolean;
  /** Its next this many joins are taken (the WebSocket opens) and never answered, so each runs into the client's own limit; the socket closes after 30 s. */
  silentJoins?: number;
  /** This participant's data associations go silent both ways (SCTP neither read nor sent, so nothing is acknowledged) while its media and signalling go on: a dead data path behind a live connection. */
  stallData?: boolean;
}

export interface SignalLink {
  send(msg: SignalResponse): void;
  close(code?: number): void;
  readonly open: boolean;
}

export interface ServerContext {
  host: string;
  log: Logger;
  /** The server's STUN responder, which its peer connections query instead of a public one. */
  stun?: { address: string; port: number };
  /** ICE servers handed to a participant (TURN with its own credentials under `--turn`). */
  iceServersFor(p: Participant): ICEServer[];
  /** Whether a participant is told to use relayed candidates only. */
  forceRelayFor(p: Participant): boolean;
  /** Seconds between the client's pings, and without one before it is dropped, as the JoinResponse gives them. */
  pingInterval: number;
  pingTimeout: number;
  faultsFor(identity: string): Faults;
  /** The `answerSdp` fault for one answer, counting it against `answerSdpCount`; undefined when none applies. */
  takeAnswerSdp(identity: string): string | undefined;
  /** The server's own answer to a participant with the `answerAudioLines` fault applied. */
  withAnswerFaults(identity: string, sdp: string): string;
  /** Counters for the benchmark and tests. */
  stats: { forwardedPackets: number; forwardedBytes: number; relayedData: number; droppedRtcp: number };
}

const RID_QUALITY: Record<string, VideoQuality> = { q: VideoQuality.LOW, h: VideoQuality.MEDIUM, f: VideoQuality.HIGH, "": VideoQuality.HIGH };

interface Layer {
  rid: string;
  quality: VideoQuality;
  ssrc: number;
  lastPacketAt: number;
  track: MediaStreamTrack;
  /** Duplicates (a retransmission that came twice, padding made of old packets) stop here. */
  seen: SeenWindow;
  seq: SeqUnwrapper;
  /** The gaps asked for again (video only). */
  nack: NackGenerator | undefined;
}

/** One track a participant publishes, with the layers its browser sends. */
export class PublishedTrack {
  readonly layers = new Map<string, Layer>();
  readonly downTracks = new Set<DownTrack>();
  transceiver: RTCRtpTransceiver | undefined;
  mimeType = "";
  clockRate = 90000;
  /** The publisher's fmtp line, so that a subscriber is offered the same H.264 profile. */
  codecParameters: string | undefined;
  /** The publisher hears once, when the first subscriber starts receiving. */
  subscribedAnnounced = false;
  readonly levels = new AudioLevelMeter();
  readonly lossMeters = new Map<string, LossMeter>();
  private levelExtId: number | undefined;
  private levelExtReadAt = 0;
  private readonly lastPliAt = new Map<string, number>();

  constructor(
    readonly owner: Participant,
    readonly info: TrackInfo,
    readonly cid: string,
  ) {}

  get sid(): string {
    return this.info.sid;
  }
  get kind(): "audio" | "video" {
    return this.info.type === TrackType.AUDIO ? "audio" : "video";
  }

  private readonly seenTracks = new Set<MediaStreamTrack>();

  /** What the publisher was last told of the layers anyone receives ("" before the first report). */
  private subscribedReported = "";

  /**
   * Dynacast: tells the publisher which layers of a video track anyone still
   * receives, when that changed: every layer up to the best one that a
   * subscriber not paused asks for (none without such a subscriber).
   */
  reportSubscribedQualities(): void {
    // As a LiveKit server, only once the track's media has come: before, the
    // publisher may not yet hold the publication the report names.
    if (this.kind !== "video" || this.owner.isClosed || this.layers.size === 0) return;
    let best = -1;
    for (const d of this.downTracks) if (!d.disabled && d.quality !== VideoQuality.OFF) best = Math.max(best, d.quality);
    const qualities = [VideoQuality.LOW, VideoQuality.MEDIUM, VideoQuality.HIGH].map((quality) => new SubscribedQuality({ quality, enabled: quality <= best }));
    const key = qualities.map((q) => (q.enabled ? "1" : "0")).join("");
    if (key === this.subscribedReported) return;
    this.subscribedReported = key;
    const codec = this.mimeType.split("/")[1]?.toLowerCase() ?? "";
    this.owner.log(`track ${this.sid} subscribed layers ${key}`);
    this.owner.send({
      case: "subscribedQualityUpdate",
      value: new SubscribedQualityUpdate({
        trackSid: this.sid,
        subscribedQualities: qualities,
        subscribedCodecs: codec ? [new SubscribedCodec({ codec, qualities })] : [],
      }),
    });
  }

  /** Takes on every layer the transceiver receives; repeated calls add only new ones. */
  addLayers(transceiver: RTCRtpTransceiver): void {
    const tracks = transceiver.receiver.tracks.length > 0 ? transceiver.receiver.tracks : [transceiver.receiver.track];
    for (const t of tracks) if (!this.seenTracks.has(t)) this.addLayer(t, transceiver);
  }

  private addLayer(track: MediaStreamTrack, transceiver: RTCRtpTransceiver): void {
    this.seenTracks.add(track);
    const rid = track.rid ?? "";
    this.transceiver = transceiver;
    // The track's own codec, not RED or RTX that may wrap it (werift unwraps those on receipt).
    // The codec the AddTrack asked for leads the answer, so the publisher sends
    // it; werift's own guess (the track's codec) is the section's first codec.
    const asked = transceiver.codecs.find((c) => c.mimeType.toLowerCase() === this.info.mimeType.toLowerCase());
    const codec = [asked, track.codec, ...transceiver.codecs].find((c) => c && !isWrapperCodec(c.mimeType));
    if (codec) {
      this.mimeType = codec.mimeType;
      this.clockRate = codec.clockRate;
      this.codecParameters = codec.parameters;
      this.info.mimeType = codec.mimeType.toLowerCase();
    }
    const video = transceiver.kind === "video";
    const layer: Layer = {
      rid,
      quality: RID_QUALITY[rid] ?? VideoQuality.HIGH,
      ssrc: track.ssrc ?? 0,
      lastPacketAt: 0,
      track,
      seen: new SeenWindow(),
      seq: new SeqUnwrapper(),
      nack: video ? new NackGenerator() : undefined,
    };
    this.layers.set(rid, layer);
    if (video) takeOverNacks(transceiver);
    this.owner.log(`track ${this.sid} layer "${rid}" ${this.mimeType}`);
    const loss = new LossMeter(this.clockRate);
    this.lossMeters.set(rid, loss);
    track.onReceiveRtp.subscribe((rtp: RtpPacket) => {
      if (!layer.seen.accept(layer.seq.unwrap(rtp.header.sequenceNumber))) return;
      layer.ssrc = rtp.header.ssrc;
      layer.lastPacketAt = Date.now();
      if (layer.nack) {
        layer.nack.received(rtp.header.sequenceNumber, layer.lastPacketAt);
        if (layer.nack.pending > 0) this.askForGaps();
      }
      loss.observe(rtp.header.sequenceNumber, rtp.header.timestamp, layer.lastPacketAt);
      if (this.kind === "audio") this.observeLevel(rtp, layer.lastPacketAt);
      if (!this.mimeType && track.codec && !isWrapperCodec(track.codec.mimeType)) this.mimeType = track.codec.mimeType;
      for (const down of this.downTracks) down.onPacket(layer, rtp);
    });
  }

  private observeLevel(rtp: RtpPacket, now: number): void {
    if (now - this.levelExtReadAt > 1000) {
      this.levelExtReadAt = now;
      const map = this.owner.publisher?.extIdUriMap ?? {};
      const found = Object.entries(map).find(([, uri]) => uri === RTP_EXTENSION_URI.audioLevelIndication);
      this.levelExtId = found ? Number(found[0]) : undefined;
    }
    if (this.levelExtId === undefined) return;
    const ext = rtp.header.extensions.find((e) => e.id === this.levelExtId);
    const dbov = ext ? audioLevelDbov(ext.payload) : undefined;
    if (dbov !== undefined) this.levels.observe(dbov);
  }

  private nackTimer: NodeJS.Timeout | undefined;

  /** While any layer has gaps, asks the publisher for them every 10 ms as they fall due. */
  private askForGaps(): void {
    if (this.nackTimer) return;
    this.nackTimer = setInterval(() => {
      const receiver = this.transceiver?.receiver;
      const now = Date.now();
      let pending = 0;
      for (const layer of this.layers.values()) {
        if (!layer.nack) continue;
        const lost = layer.nack.due(now);
        pending += layer.nack.pending;
        if (lost.length === 0 || !receiver || !layer.ssrc) continue;
        const nack = new GenericNack({ senderSsrc: receiver.rtcpSsrc, mediaSourceSsrc: layer.ssrc, lost });
        void receiver.dtlsTransport?.sendRtcp([new RtcpTransportLayerFeedback({ feedback: nack })]).catch(() => undefined);
      }
      if (pending === 0 || this.owner.isClosed) {
        clearInterval(this.nackTimer);
        this.nackTimer = undefined;
      }
    }, 10);
    this.nackTimer.unref();
  }

  /** Asks the publisher for a keyframe on a layer (all when none is named), at most every 300 ms per layer. */
  requestKeyframe(rid?: string): void {
    if (this.kind !== "video" || !this.transceiver) return;
    const now = Date.now();
    const targets = rid !== undefined && this.layers.has(rid) ? [this.layers.get(rid)!] : [...this.layers.values()];
    for (const layer of targets) {
      if (!layer.ssrc) continue;
      if (now - (this.lastPliAt.get(layer.rid) ?? 0) < 300) continue;
      this.lastPliAt.set(layer.rid, now);
      const receiver = this.transceiver.receiver;
      void receiver.dtlsTransport
        ?.sendRtcp([
          new RtcpPayloadSpecificFeedback({
            feedback: new PictureLossIndication({ senderSsrc: receiver.rtcpSsrc, mediaSsrc: layer.ssrc }),
          }),
        ])
        .catch(() => undefined);
    }
  }

  /** The layer a subscriber asking for `quality` gets: the best one not above it that is flowing. */
  pickLayer(quality: VideoQuality): Layer | undefined {
    const now = Date.now();
    // Only layers that are flowing: a browser pauses its upper layers while its bandwidth is low.
    const pool = [...this.layers.values()].filter((l) => l.lastPacketAt > 0 && now - l.lastPacketAt < 2000);
    if (pool.length === 0) return undefined;
    pool.sort((a, b) => a.quality - b.quality);
    let best: Layer | undefined;
    for (const l of pool) if (l.quality <= quality) best = l;
    return best ?? pool[0];
  }
}

/** werift's own gap requests stop on a receiver whose layers ask through a NackGenerator. */
function takeOverNacks(transceiver: RTCRtpTransceiver): void {
  const nack = (transceiver.receiver as unknown as { nack?: { addPacket: (p: RtpPacket) => void } }).nack;
  if (nack) nack.addPacket = () => undefined;
}

/** One published track as one subscriber receives it. */
export class DownTrack {
  disabled = false;
  quality: VideoQuality = VideoQuality.HIGH;
  private current: Layer | undefined;
  private target: Layer | undefined;
  private needKeyframe: boolean;
  private readonly rewriter: SequenceRewriter;
  private lastPick = 0;
  private untouched = false;
  lastForwardAt = 0;
  streamState = StreamState.ACTIVE;
  private faultsReadAt = 0;
  private outIdByUri = new Map<string, number>();
  private inIds: Record<number, string> = {};
  /** What was sent, for the subscriber's NACKs. */
  private readonly history = new SendHistory<RtpPacket>();
  bound = false;

  constructor(
    readonly track: PublishedTrack,
    readonly subscriber: Participant,
    readonly transceiver: RTCRtpTransceiver,
    private readonly ctx: ServerContext,
  ) {
    this.rewriter = new SequenceRewriter(track.clockRate);
    this.needKeyframe = track.kind === "video";
    transceiver.sender.onPictureLossIndication.subscribe(() => this.track.requestKeyframe(this.current?.rid));
    // The subscriber's NACKs are answered here, from a history longer than werift's.
    const sender = transceiver.sender as unknown as { handleRtcpPacket: (p: unknown) => void; nackCount: number };
    const handle = sender.handleRtcpPacket.bind(sender);
    sender.handleRtcpPacket = (pkt) => {
      const fb = pkt as RtcpTransportLayerFeedback;
      if (fb.type === RtcpTransportLayerFeedback.type && fb.feedback?.count === GenericNack.count) {
        sender.nackCount++;
        this.resend((fb.feedback as GenericNack).lost);
        return;
      }
      handle(pkt);
    };
    transceiver.sender.onRtcp.subscribe((pkt) => {
      // Full intra requests arrive as payload-specific feedback too.
      if (pkt.type === RtcpPayloadSpecificFeedback.type && (pkt as RtcpPayloadSpecificFeedback).feedback.count === 4) {
        this.track.requestKeyframe(this.current?.rid);
      }
    });
  }

  /** Called once the subscriber's answer has set up the sending side. */
  bind(): void {
    this.bound = true;
    this.refreshExtensionMaps();
    this.track.requestKeyframe();
  }

  refreshExtensionMaps(): void {
    this.inIds = this.track.owner.publisher?.extIdUriMap ?? {};
    const out = new Map<string, number>();
    for (const [id, uri] of Object.entries(this.subscriber.forwardedExtensions())) out.set(uri, Number(id));
    this.outIdByUri = out;
  }

  setQuality(q: VideoQuality): void {
    if (q === this.quality) return;
    this.quality = q;
    this.lastPick = 0;
  }

  /** After a pause in the source (unmute), the subscriber resumes at a keyframe. */
  restartAtKeyframe(): void {
    if (this.track.kind !== "video") return;
    this.needKeyframe = true;
    this.current = undefined;
    this.lastPick = 0;
  }

  setDisabled(disabled: boolean): void {
    if (disabled === this.disabled) return;
    this.disabled = disabled;
    if (!disabled && this.track.kind === "video") {
      this.needKeyframe = true;
      this.track.requestKeyframe(this.current?.rid);
    }
  }

  private sending = false;

  onPacket(layer: Layer, rtp: RtpPacket): void {
    if (!this.bound || this.disabled || this.track.info.muted) return;
    // Until the subscriber's DTLS is up, packets would be dropped by the sender;
    // the stream must then start at a keyframe sent after that point.
    if (!this.sending) {
      if (this.transceiver.sender.dtlsTransport?.state !== "connected") return;
      this.sending = true;
      if (this.track.kind === "video") {
        this.needKeyframe = true;
        this.current = undefined;
        this.lastPick = 0;
      }
    }
    const now = Date.now();
    if (now - this.faultsReadAt > 500) {
      this.faultsReadAt = now;
      this.untouched = !!this.ctx.faultsFor(this.track.owner.identity).forwardUntouched;
    }
    if (this.track.kind === "video" && now - this.lastPick > 500) {
      this.lastPick = now;
      const want = this.track.pickLayer(this.quality);
      if (want && want === this.current) this.target = undefined;
      else if (want) this.target = want;
      // Until the new layer's keyframe shows up, keep asking for it.
      if (this.target) this.track.requestKeyframe(this.target.rid);
    }
    if (this.target && layer === this.target) {
      if (isKeyframeStart(this.track.mimeType, rtp.payload)) {
        this.ctx.log.debug(`${this.subscriber.identity} gets ${this.track.sid} layer "${layer.rid}" from a keyframe`);
        this.current = this.target;
        this.target = undefined;
        this.needKeyframe = false;
      } else if (this.needKeyframe) {
        this.track.requestKeyframe(layer.rid);
      }
    } else if (this.needKeyframe && layer === this.current && this.track.kind === "video") {
      // Resumed on the layer it had (enabled again, or the publisher's layer
      // back on after dynacast): the layer's next keyframe starts it again.
      // The request made when it was enabled may have found the layer off.
      if (isKeyframeStart(this.track.mimeType, rtp.payload)) this.needKeyframe = false;
      else this.track.requestKeyframe(layer.rid);
    }
    if (this.track.kind === "audio") this.current = layer;
    if (layer !== this.current || this.needKeyframe) return;
    this.lastForwardAt = now;
    if (this.untouched) {
      this.ctx.stats.forwardedPackets++;
      this.ctx.stats.forwardedBytes += rtp.payload.length;
      // A copy: the sender stamps its own SSRC and payload type into the header it is given.
      this.send(RtpPacketClass.deSerialize(rtp.serialize()));
      return;
    }
    const source = layer.rid + ":" + layer.ssrc;
    // Padding-only probes are the publisher's link's business; they are taken out of the numbering.
    if (rtp.payload.length === 0 && this.rewriter.skip(source, rtp.header.sequenceNumber)) return;
    const mapped = this.rewriter.map(source, rtp.header.sequenceNumber, rtp.header.timestamp, now);
    if (!mapped) return;
    const out = rewritePacket(rtp, mapped.seq, mapped.ts, this.inIds, this.outIdByUri);
    this.ctx.stats.forwardedPackets++;
    this.ctx.stats.forwardedBytes += rtp.payload.length;
    this.send(out);
  }

  private send(packet: RtpPacket): void {
    // The sender writes its SSRC, payload type and numbering into the header
    // before its first wait, so the packet is kept as it went out.
    void this.transceiver.sender.sendRtp(packet).catch(() => undefined);
    this.history.sent(packet.header.sequenceNumber, packet, Date.now());
  }

  private resend(lost: number[]): void {
    const sender = this.transceiver.sender as unknown as { retransmittedPacketsSent: number; retransmittedBytesSent: number };
    const dtls = this.transceiver.sender.dtlsTransport;
    if (!dtls || dtls.state !== "connected") return;
    for (const p of this.history.resend(lost, Date.now())) {
      sender.retransmittedPacketsSent++;
      sender.retransmittedBytesSent += p.payload.length;
      void dtls.sendRtp(p.payload, p.header).catch(() => undefined);
    }
  }
}

const stallable = new WeakSet<object>();

/**
 * Lets the `stallData` fault silence the data association of `pc`: the SCTP
 * packets its DTLS transport brings are dropped before the association reads
 * them, and the association's own are not sent, while RTP and RTCP on the
 * same transport go on. Called once the association carries a channel (its
 * transport is then the one it keeps).
 */
export function stallableData(pc: RTCPeerConnection, stalled: () => boolean): void {
  const dtls = pc.sctpTransport?.dtlsTransport as unknown as { dataReceiver: (data: Buffer) => void; sendData: (data: Buffer) => Promise<void> } | undefined;
  if (!dtls || stallable.has(dtls)) return;
  stallable.add(dtls);
  let receive = dtls.dataReceiver;
  Object.defineProperty(dtls, "dataReceiver", {
    configurable: true,
    get: () => (data: Buffer) => {
      if (!stalled()) receive(data);
    },
    set: (f: (data: Buffer) => void) => {
      receive = f;
    },
  });
  const send = dtls.sendData.bind(dtls);
  dtls.sendData = async (data: Buffer) => {
    if (!stalled()) await send(data);
  };
}

function candidateAllowed(host: string, candidate: string): boolean {
  if (host === "0.0.0.0" || host === "::") return true;
  const want = host === "localhost" ? "127.0.0.1" : host;
  const parts = candidate
    .replace(/^a=/, "")
    .replace(/^candidate:/, "")
    .split(" ");
  // Server-reflexive candidates from our own STUN responder repeat the host candidate.
  return parts[4] === want && parts[7] !== "srflx";
}

export function filterSdp(host: string, sdp: string): string {
  return sdp
    .split("\r\n")
    .filter((line) => !line.startsWith("a=candidate:") || candidateAllowed(host, line))
    .join("\r\n");
}

/**
 * `sdp` with its SSRC lines well formed: one track per media section. A section
 * that sends nothing (recvonly, inactive or rejected) carries no SSRC lines, and
 * in a sending section every SSRC names the section's own `a=msid`. werift
 * writes its sender's SSRCs (the media's and its RTX's) with a cname only in
 * every section; libwebrtc reads each SSRC without an msid as a track of its
 * own and refuses the description: "Media section has more than one track
 * specified with a=ssrc lines".
 */
export function wellFormedSsrcs(sdp: string): string {
  const [head, ...sections] = sdp.split(/\r\n(?=m=)/);
  const out = sections.map((section) => {
    const lines = section.split("\r\n");
    if (!lines.some((l) => l.startsWith("a=ssrc:") || l.startsWith("a=ssrc-group:"))) return section;
    const rejected = /^m=\S+ 0 /.test(lines[0]);
    const silent = rejected || lines.some((l) => l === "a=recvonly" || l === "a=inactive");
    const msid = lines
      .find((l) => l.startsWith("a=msid:"))
      ?.slice(7)
      .trim();
    if (silent) return lines.filter((l) => !l.startsWith("a=ssrc:") && !l.startsWith("a=ssrc-group:")).join("\r\n");
    if (!msid) return section;
    const kept: string[] = [];
    const ssrcs: string[] = [];
    for (const l of lines) {
      const m = /^a=ssrc:(\d+) (\w+)/.exec(l);
      if (m && m[2] === "msid") continue;
      if (m && !ssrcs.includes(m[1])) ssrcs.push(m[1]);
      kept.push(l);
    }
    // Each SSRC's msid right after its own last line, as libwebrtc writes them.
    for (const ssrc of ssrcs) {
      const last = kept.reduce((at, l, k) => (l.startsWith(`a=ssrc:${ssrc} `) ? k : at), -1);
      kept.splice(last + 1, 0, `a=ssrc:${ssrc} msid:${msid}`);
    }
    return kept.join("\r\n");
  });
  return [head, ...out].join("\r\n");
}

/**
 * The answer with each section rejected exactly where the offer rejected it
 * (port 0, as a stopped transceiver is offered), and rejected sections out of
 * the BUNDLE group. werift answers a rejected section as if it were live and
 * rejects one the publisher merely made inactive (a track it removed), though
 * that section stays negotiated for reuse. libwebrtc refuses either answer, and
 * once the BUNDLE group's first section is rejected the rest of the group goes
 * with it, so the publisher's next offer after removing a track would fail and
 * nothing could be published again on that connection.
 */
export function rejectedAsOffered(offer: string, answer: string): string {
  const midOf = (section: string) =>
    section
      .split(/\r?\n/)
      .find((l) => l.startsWith("a=mid:"))
      ?.slice(6)
      .trim();
  const offeredPort = new Map<string, number>();
  for (const section of offer.split(/\r?\n(?=m=)/).slice(1)) {
    const mid = midOf(section);
    const port = /^m=\S+ (\d+) /.exec(section)?.[1];
    if (mid !== undefined && port !== undefined) offeredPort.set(mid, Number(port));
  }
  const rejected = new Set([...offeredPort].filter(([, port]) => port === 0).map(([mid]) => mid));
  const parts = answer.split(/\r\n(?=m=)/);
  let changed = false;
  const sections = parts.slice(1).map((section) => {
    const mid = midOf(section);
    if (mid === undefined || !offeredPort.has(mid)) return section;
    const answeredPort = Number(/^m=\S+ (\d+) /.exec(section)?.[1] ?? "9");
    if (rejected.has(mid) && answeredPort !== 0) {
      changed = true;
      return section.replace(/^(m=\S+) \d+ /, "$1 0 ");
    }
    // An inactive section the offer kept, with a codec in common: answered inactive, not rejected.
    if (!rejected.has(mid) && answeredPort === 0 && /\r\na=inactive(\r\n|$)/.test(section) && /\r\na=rtpmap:/.test(section)) {
      changed = true;
      return section.replace(/^(m=\S+) 0 /, "$1 9 ");
    }
    return section;
  });
  if (!changed && rejected.size === 0) return answer;
  const head = parts[0]
    .split("\r\n")
    .map((line) =>
      line.startsWith("a=group:BUNDLE")
        ? line
            .split(" ")
            .filter((w, k) => k === 0 || !rejected.has(w))
            .join(" ")
        : line,
    )
    .join("\r\n");
  return [head, ...sections].join("\r\n");
}

/** The mids of the media sections an offer still sends on (not rejected, not inactive or recvonly). */
export function sendingMids(sdp: string): Set<string> {
  const out = new Set<string>();
  for (const section of sdp.split(/\r?\n(?=m=)/).slice(1)) {
    const lines = section.split(/\r?\n/);
    if (!/^m=(audio|video) [1-9]/.test(lines[0])) continue;
    if (lines.some((l) => l === "a=inactive" || l === "a=recvonly")) continue;
    const mid = lines.find((l) => l.startsWith("a=mid:"));
    if (mid) out.add(mid.slice(6).trim());
  }
  return out;
}

/**
 * The answer with each listed section's formats led by the codec its track was
 * published as, and that codec's RTX: a browser sends with the answer's first
 * codec, and the LiveKit browser SDK asks for its codec only in the AddTrack.
 */
export function preferCodecs(sdp: string, mimeByMid: Map<string, string>): string {
  return sdp
    .split(/\r\n(?=m=)/)
    .map((section, i) => {
      if (i === 0) return section;
      const lines = section.split("\r\n");
      const mid = lines
        .find((l) => l.startsWith("a=mid:"))
        ?.slice(6)
        .trim();
      const want = mid === undefined ? undefined : mimeByMid.get(mid)?.split("/")[1]?.toLowerCase();
      if (!want) return section;
      const name = new Map<string, string>();
      const apt = new Map<string, string>();
      for (const l of lines) {
        const rtpmap = /^a=rtpmap:(\d+) ([^/]+)/.exec(l);
        if (rtpmap) name.set(rtpmap[1], rtpmap[2].toLowerCase());
        const fmtp = /^a=fmtp:(\d+) .*\bapt=(\d+)/.exec(l);
        if (fmtp) apt.set(fmtp[1], fmtp[2]);
      }
      const m = lines[0].split(" ");
      const formats = m.slice(3);
      const lead = formats.filter((pt) => name.get(pt) === want || name.get(apt.get(pt) ?? "") === want);
      if (lead.length === 0) return section;
      lines[0] = [...m.slice(0, 3), ...lead, ...formats.filter((pt) => !lead.includes(pt))].join(" ");
      return lines.join("\r\n");
    })
    .join("\r\n");
}

/** mid → msid track id of each m-section of an offer. */
export function midTrackIds(sdp: string): Map<string, string> {
  const out = new Map<string, string>();
  let mid: string | undefined;
  let trackId: string | undefined;
  const flush = () => {
    if (mid !== undefined && trackId !== undefined) out.set(mid, trackId);
  };
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith("m=")) {
      flush();
      mid = undefined;
      trackId = undefined;
    } else if (line.startsWith("a=mid:")) mid = line.slice(6).trim();
    else if (line.startsWith("a=msid:")) trackId = line.slice(7).trim().split(" ")[1];
  }
  flush();
  return out;
}

export class Participant {
  readonly sid = newId("PA_");
  state = ParticipantInfo_State.JOINING;
  version = 0;
  readonly joinedAt = Date.now();
  readonly tracks = new Map<string, PublishedTrack>();
  private readonly pendingTracks = new Map<string, TrackInfo>();
  readonly downTracks = new Map<string, DownTrack>();
  publisher: RTCPeerConnection | undefined;
  subscriber: RTCPeerConnection | undefined;
  protected twcc: TwccResponder | undefined;
  protected subChannels: { reliable?: RTCDataChannel; lossy?: RTCDataChannel } = {};
  /** Candidate types the client trickled per connection, so a test sees a relay-only client gather nothing else. */
  readonly trickledTypes = { publisher: new Set<string>(), subscriber: new Set<string>() };

  get clientHellos(): { publisher: number; subscriber: number } {
    return {
      publisher: this.publisher ? clientHellosReceived(this.publisher) : 0,
      subscriber: this.subscriber ? clientHellosReceived(this.subscriber) : 0,
    };
  }
  /** The subscriber's "_data_track" channel, opened with the first data-track packet for it. */
  private dataTrackChannel: RTCDataChannel | undefined;
  private readonly dataTrackBacklog: Buffer[] = [];
  /** Published data tracks by publisher handle. */
  readonly dataTracks = new Map<number, DataTrackInfo>();
  /** Others' data tracks this participant subscribed to, by the handle it was given for each. */
  private readonly dataSubs = new Map<number, { publisher: Participant; trackSid: string }>();
  private nextDataSubHandle = 1;
  private subOffering = false;
  /** The subscriber offer out now restarted ICE. */
  private subIceRestart = false;
  private subPending = false;
  private subPendingRestart = false;
  protected pendingBind: DownTrack[] = [];
  protected midToCid = new Map<string, string>();
  protected closed = false;
  private disconnectTimer: NodeJS.Timeout | undefined;
  private lastReliableSeq = 0;
  private offerId = 0;
  private lastOfferSdp = "";
  private offerOutstandingAtResume = false;
  private lastPingAt = Date.now();
  private pingWatch: NodeJS.Timeout | undefined;
  /** Tracks this participant asked for while their publisher denied it; resumed once allowed. */
  readonly wantedWhileDenied = new Set<string>();
  disconnectReason = DisconnectReason.UNKNOWN_REASON;
  name: string;
  metadata: string;
  attributes: Record<string, string>;
  subscriptionPermission: SubscriptionPermission | undefined;
  link: SignalLink | undefined;

  constructor(
    readonly room: Room,
    readonly identity: string,
    public claims: Claims,
    readonly autoSubscribe: boolean,
    protected readonly ctx: ServerContext,
    readonly clientProtocol: number,
  ) {
    this.name = claims.name;
    this.metadata = claims.metadata;
    this.attributes = { ...claims.attributes };
  }

  get canPublish(): boolean {
    return grantOr(this.claims.video.canPublish);
  }
  get canSubscribe(): boolean {
    return grantOr(this.claims.video.canSubscribe);
  }
  get canPublishData(): boolean {
    return grantOr(this.claims.video.canPublishData);
  }
  get canUpdateMetadata(): boolean {
    return grantOr(this.claims.video.canUpdateOwnMetadata, false);
  }
  /** Header extensions (id → URI) of the connection this participant's subscriptions are sent on. */
  forwardedExtensions(): Record<number, string> {
    return this.subscriber?.extIdUriMap ?? {};
  }
  log(msg: string): void {
    this.ctx.log.debug(`${this.identity}: ${msg}`);
  }
  get isClosed(): boolean {
    return this.closed;
  }

  info(): ParticipantInfo {
    return new ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      metadata: this.metadata,
      attributes: { ...this.attributes },
      state: this.state,
      tracks: [...this.tracks.values()].map((t) => t.info.clone()),
      dataTracks: [...this.dataTracks.values()].map((t) => t.clone()),
      joinedAt: BigInt(Math.floor(this.joinedAt / 1000)),
      joinedAtMs: BigInt(this.joinedAt),
      version: this.version,
      isPublisher: this.tracks.size > 0,
      disconnectReason: this.disconnectReason,
      permission: new ParticipantPermission({
        canSubscribe: this.canSubscribe,
        canPublish: this.canPublish,
        canPublishData: this.canPublishData,
        canUpdateMetadata: this.canUpdateMetadata,
        hidden: !!this.claims.video.hidden,
      }),
    });
  }

  send(msg: SignalResponse["message"]): void {
    if (this.link?.open) this.link.send(new SignalResponse({ message: msg }));
  }

  /** Version bump plus broadcast; every visible change goes through here. */
  changed(): void {
    this.version++;
    this.room.broadcastUpdate([this]);
  }

  // ---- join, resume, leave ------------------------------------------------

  async start(link: SignalLink): Promise<void> {
    this.link = link;
    this.state = ParticipantInfo_State.JOINED;
    this.version++;
    this.send({ case: "join", value: this.joinResponse() });
    this.room.broadcastUpdate([this], this);
    this.watchPings();
    this.setUpPeers();
    // The subscriber connection is offered straight away, carrying the data channels.
    await this.negotiateSubscriber();
    if (this.autoSubscribe) for (const t of this.room.allTracks()) if (t.owner !== this) this.subscribeTo(t);
  }

  protected joinResponse(): JoinResponse {
    const others = this.room.visibleParticipants().filter((p) => p !== this);
    return new JoinResponse({
      room: this.room.info(),
      participant: this.info(),
      otherParticipants: others.map((p) => p.info()),
      serverVersion: SERVER_VERSION,
      iceServers: this.ctx.iceServersFor(this),
      // A LiveKit server makes the subscriber connection primary for any client new
      // enough to take it that may subscribe; auto_subscribe has no say in it.
      subscriberPrimary: this.clientProtocol >= 3 && this.canSubscribe,
      fastPublish: !!this.ctx.faultsFor(this.identity).fastPublish,
      pingInterval: this.ctx.pingInterval,
      pingTimeout: this.ctx.pingTimeout,
      clientConfiguration: this.clientConfiguration(),
      serverInfo: new ServerInfo({ version: SERVER_VERSION, protocol: PROTOCOL_VERSION, nodeId: "ND_tavix_test" }),
    });
  }

  private clientConfiguration(): ClientConfiguration {
    return new ClientConfiguration({
      resumeConnection: ClientConfigSetting.ENABLED,
      ...(this.ctx.forceRelayFor(this) ? { forceRelay: ClientConfigSetting.ENABLED } : {}),
    });
  }

  /** How this participant's peer connections are made. */
  protected peerOptions(): PeerOptions {
    const { host, stun } = this.ctx;
    return {
      host,
      stun,
      onMalformedRtcp: (problems) => {
        // A fault of the server's own: loud at first, then every 100th.
        const n = ++this.ctx.stats.droppedRtcp;
        if (n <= 10 || n % 100 === 0) this.ctx.log.info(`${this.identity}: dropped malformed RTCP (${n} so far): ${problems.join("; ")}`);
      },
    };
  }

  protected setUpPeers(): void {
    const pub = createPeer(this.peerOptions());
    const sub = createPeer(this.peerOptions());
    this.publisher = pub;
    this.subscriber = sub;
    routeRidlessStreamsByMid(pub, () => !!this.ctx.faultsFor(this.identity).answerDropRidExtension);
    this.twcc = new TwccResponder(pub);
    const twcc = this.twcc;
    const tick = setInterval(() => {
      if (this.closed) clearInterval(tick);
      else if (twcc.counters.rtp > 0) this.ctx.log.debug(`${this.identity} twcc ${JSON.stringify(twcc.counters)} ext ${JSON.stringify(pub.extIdUriMap)}`);
    }, 5000);
    tick.unref();
    pub.onIceCandidate.subscribe((c) => this.trickle(c, SignalTarget.PUBLISHER));
    sub.onIceCandidate.subscribe((c) => this.trickle(c, SignalTarget.SUBSCRIBER));
    const active = (s: string) => {
      if (s === "connected" && this.state === ParticipantInfo_State.JOINED) {
        this.state = ParticipantInfo_State.ACTIVE;
        this.changed();
      }
      if (s === "failed" && !this.link?.open) this.close(DisconnectReason.CONNECTION_TIMEOUT, false);
    };
    pub.connectionStateChange.subscribe(active);
    sub.connectionStateChange.subscribe(active);
    pub.onTrack.subscribe((track) => this.onPublisherTrack(track));
    const stalled = () => !!this.ctx.faultsFor(this.identity).stallData;
    pub.onDataChannel.subscribe((ch) => {
      stallableData(pub, stalled);
      ch.onMessage.subscribe((data) => {
        if (typeof data === "string") return;
        if (ch.label === "_data_track") this.onDataTrackPacket(Buffer.from(data));
        else this.onData(Buffer.from(data), ch.label);
      });
    });
    this.subChannels.reliable = sub.createDataChannel("_reliable", { ordered: true });
    this.subChannels.lossy = sub.createDataChannel("_lossy", { ordered: false, maxRetransmits: 0 });
    this.subChannels.reliable.stateChanged.subscribe((state) => {
      if (state === "open") stallableData(sub, stalled);
    });
  }

  protected trickle(c: { toJSON(): unknown; candidate?: string } | undefined, target: SignalTarget): void {
    if (!c) return;
    const init = c.toJSON() as { candidate: string };
    if (!candidateAllowed(this.ctx.host, init.candidate)) return;
    this.send({ case: "trickle", value: { candidateInit: JSON.stringify(init), target, final: false } as never });
  }

  /** A client that stops pinging over an open signal connection is dropped after the timeout it was given. */
  protected watchPings(): void {
    this.lastPingAt = Date.now();
    this.pingWatch = setInterval(
      () => {
        if (this.closed || !this.link?.open) return;
        if (Date.now() - this.lastPingAt > this.ctx.pingTimeout * 1000) this.close(DisconnectReason.CONNECTION_TIMEOUT, true);
      },
      Math.min(1000, this.ctx.pingTimeout * 250),
    );
    this.pingWatch.unref();
  }

  /**
   * Resume on a new signalling connection: the peer connections live on. A client
   * whose subscriber connection failed or that switches candidates gets an
   * ICE-restart offer; its SyncState then settles the rest.
   */
  resume(link: SignalLink, reason = ReconnectReason.RR_UNKNOWN): void {
    this.lastPingAt = Date.now();
    if (this.disconnectTimer) clearTimeout(this.disconnectTimer);
    this.disconnectTimer = undefined;
    const old = this.link;
    this.link = link;
    if (old && old !== link) old.close(1000);
    this.send({
      case: "reconnect",
      value: new ReconnectResponse({
        iceServers: this.ctx.iceServersFor(this),
        clientConfiguration: this.clientConfiguration(),
        serverInfo: new ServerInfo({ version: SERVER_VERSION, protocol: PROTOCOL_VERSION }),
        lastMessageSeq: this.lastReliableSeq,
      }),
    });
    // Whatever changed while the signal was down is sent again in full.
    const others = this.room.visibleParticipants().filter((p) => p !== this);
    if (others.length > 0) this.send({ case: "update", value: new ParticipantUpdate({ participants: others.map((p) => p.info()) }) });
    this.offerOutstandingAtResume = this.subOffering;
    const restart = reason === ReconnectReason.RR_SUBSCRIBER_FAILED || reason === ReconnectReason.RR_SWITCH_CANDIDATE;
    if (this.subscriber && (restart || this.subscriber.connectionState !== "connected")) void this.negotiateSubscriber(true);
  }

  /** The signalling connection went away without a leave. */
  signalLost(link: SignalLink): void {
    if (this.link !== link || this.closed) return;
    this.link = undefined;
    this.disconnectTimer = setTimeout(() => this.close(DisconnectReason.SIGNAL_CLOSE, false), RESUME_WINDOW_MS);
    this.disconnectTimer.unref();
  }

  sendLeave(action: LeaveRequest_Action, reason: DisconnectReason): void {
    this.send({
      case: "leave",
      value: new LeaveRequest({ action, reason, canReconnect: action !== LeaveRequest_Action.DISCONNECT }),
    });
  }

  close(reason: DisconnectReason, notify: boolean): void {
    if (this.closed) return;
    this.closed = true;
    this.disconnectReason = reason;
    if (this.disconnectTimer) clearTimeout(this.disconnectTimer);
    if (this.pingWatch) clearInterval(this.pingWatch);
    if (notify) this.sendLeave(LeaveRequest_Action.DISCONNECT, reason);
    this.link?.close(1000);
    this.link = undefined;
    this.state = ParticipantInfo_State.DISCONNECTED;
    this.version++;
    for (const t of this.tracks.values()) this.room.unpublish(t);
    for (const d of this.downTracks.values()) d.track.downTracks.delete(d);
    this.downTracks.clear();
    this.twcc?.stop();
    void this.publisher?.close().catch(() => undefined);
    void this.subscriber?.close().catch(() => undefined);
    this.room.remove(this);
    this.ctx.log.info(`participant ${this.identity} (${this.sid}) left room ${this.room.name}: ${DisconnectReason[reason]}`);
  }

  // ---- requests -----------------------------------------------------------

  async handle(req: SignalRequest): Promise<void> {
    const m = req.message;
    switch (m.case) {
      case "offer":
        return this.onPublisherOffer(m.value);
      case "answer":
        return this.onSubscriberAnswer(m.value);
      case "trickle": {
        const pc = m.value.target === SignalTarget.SUBSCRIBER ? this.subscriber : this.publisher;
        if (!pc || !m.value.candidateInit) return;
        try {
          const init = JSON.parse(m.value.candidateInit);
          if (init && typeof init.candidate === "string" && init.candidate !== "") {
            const type = / typ ([a-z]+)/.exec(init.candidate)?.[1];
            if (type) this.trickledTypes[m.value.target === SignalTarget.SUBSCRIBER ? "subscriber" : "publisher"].add(type);
            await pc.addIceCandidate(init);
          }
        } catch (e) {
          this.ctx.log.debug(`bad trickle from ${this.identity}: ${(e as Error).message}`);
        }
        return;
      }
      case "addTrack":
        return this.onAddTrack(m.value);
      case "mute": {
        const t = this.tracks.get(m.value.sid);
        if (t) this.setMuted(t, m.value.muted);
        return;
      }
      case "subscription": {
        const sids = [...m.value.trackSids, ...m.value.participantTracks.flatMap((p) => p.trackSids)];
        for (const sid of sids) {
          const t = this.room.findTrack(sid);
          if (!t) {
            this.send({ case: "subscriptionResponse", value: new SubscriptionResponse({ trackSid: sid, err: SubscriptionError.SE_TRACK_NOTFOUND }) });
            continue;
          }
          if (m.value.subscribe) this.subscribeTo(t);
          else this.unsubscribeFrom(t);
        }
        return;
      }
      case "trackSetting":
        return this.onTrackSettings(m.value);
      case "leave":
        this.close(DisconnectReason.CLIENT_INITIATED, false);
        return;
      case "updateLayers":
        return;
      case "subscriptionPermission":
        this.subscriptionPermission = m.value;
        this.room.applyPermissions(this);
        return;
      case "syncState":
        return this.onSyncState(m.value);
      case "ping":
        this.lastPingAt = Date.now();
        this.send({ case: "pong", value: BigInt(Date.now()) });
        return;
      case "pingReq":
        this.lastPingAt = Date.now();
        this.send({ case: "pongResp", value: { lastPingTimestamp: m.value.timestamp, timestamp: BigInt(Date.now()) } as never });
        return;
      case "updateMetadata":
        return this.onUpdateMetadata(m.value);
      case "publishDataTrackRequest":
        return this.onPublishDataTrack(m.value);
      case "unpublishDataTrackRequest":
        return this.onUnpublishDataTrack(m.value);
      case "updateDataSubscription":
        return this.onUpdateDataSubscription(m.value);
      case "updateVideoTrack": {
        const t = this.tracks.get(m.value.trackSid);
        if (t) {
          t.info.width = m.value.width;
          t.info.height = m.value.height;
          this.changed();
        }
        return;
      }
      case "updateAudioTrack": {
        const t = this.tracks.get(m.value.trackSid);
        if (t) {
          t.info.audioFeatures = [...m.value.features];
          this.changed();
        }
        return;
      }
      default:
        return;
    }
  }

  // ---- data tracks ----------------------------------------------------------

  /** A publish is refused with a RequestResponse naming it; an accepted one is announced in the participant's info. */
  private onPublishDataTrack(req: PublishDataTrackRequest): void {
    const refuse = (reason: RequestResponse_Reason, message: string) =>
      this.send({ case: "requestResponse", value: new RequestResponse({ reason, message, request: { case: "publishDataTrack", value: req } }) });
    if (!this.canPublishData) return refuse(RequestResponse_Reason.NOT_ALLOWED, "does not have permission to publish data");
    if (req.pubHandle < 1 || req.pubHandle > 65535) return refuse(RequestResponse_Reason.INVALID_HANDLE, `handle ${req.pubHandle} is out of range`);
    if (this.dataTracks.has(req.pubHandle)) return refuse(RequestResponse_Reason.DUPLICATE_HANDLE, `handle ${req.pubHandle} is in use`);
    if (req.name === "" || Buffer.byteLength(req.name) > MAX_DATA_TRACK_NAME_BYTES)
      return refuse(RequestResponse_Reason.INVALID_NAME, `a data track name has 1 to ${MAX_DATA_TRACK_NAME_BYTES} bytes`);
    if ([...this.dataTracks.values()].some((t) => t.name === req.name)) return refuse(RequestResponse_Reason.DUPLICATE_NAME, `"${req.name}" is already published`);
    if (this.dataTracks.size >= MAX_DATA_TRACKS) return refuse(RequestResponse_Reason.LIMIT_EXCEEDED, `at most ${MAX_DATA_TRACKS} data tracks`);
    const info = new DataTrackInfo({ pubHandle: req.pubHandle, sid: newId("DTR_"), name: req.name, encryption: req.encryption });
    this.dataTracks.set(info.pubHandle, info);
    this.log(`publishes data track ${info.sid} (${info.name}) as handle ${info.pubHandle}`);
    this.send({ case: "publishDataTrackResponse", value: new PublishDataTrackResponse({ info }) });
    this.changed();
  }

  private onUnpublishDataTrack(req: UnpublishDataTrackRequest): void {
    const info = this.dataTracks.get(req.pubHandle);
    if (!info) {
      this.send({
        case: "requestResponse",
        value: new RequestResponse({
          reason: RequestResponse_Reason.NOT_FOUND,
          message: `no data track with handle ${req.pubHandle}`,
          request: { case: "unpublishDataTrack", value: req },
        }),
      });
      return;
    }
    this.dataTracks.delete(req.pubHandle);
    this.send({ case: "unpublishDataTrackResponse", value: new UnpublishDataTrackResponse({ info }) });
    for (const p of this.room.participants.values()) if (p !== this) p.dropDataSubscriptions((s) => s.trackSid === info.sid);
    this.changed();
  }

  private onUpdateDataSubscription(u: UpdateDataSubscription): void {
    let changed = false;
    for (const x of u.updates) {
      const held = [...this.dataSubs.entries()].find(([, s]) => s.trackSid === x.trackSid);
      if (!x.subscribe) {
        if (held) {
          this.dataSubs.delete(held[0]);
          changed = true;
        }
        continue;
      }
      if (held || !this.canSubscribe) continue;
      const publisher = this.room.dataTrackPublisher(x.trackSid);
      if (!publisher || publisher === this) continue;
      let handle = this.nextDataSubHandle;
      while (this.dataSubs.has(handle)) handle = handle >= 65535 ? 1 : handle + 1;
      this.nextDataSubHandle = handle >= 65535 ? 1 : handle + 1;
      this.dataSubs.set(handle, { publisher, trackSid: x.trackSid });
      changed = true;
    }
    if (changed) this.sendDataSubHandles();
  }

  /** The whole table of this participant's subscriber handles. */
  private sendDataSubHandles(): void {
    const subHandles: Record<number, DataTrackSubscriberHandles_PublishedDataTrack> = {};
    for (const [handle, s] of this.dataSubs)
      subHandles[handle] = new DataTrackSubscriberHandles_PublishedDataTrack({ publisherIdentity: s.publisher.identity, publisherSid: s.publisher.sid, trackSid: s.trackSid });
    this.send({ case: "dataTrackSubscriberHandles", value: new DataTrackSubscriberHandles({ subHandles }) });
  }

  /** Ends the subscriptions `which` picks (their track went, or its publisher left). */
  dropDataSubscriptions(which: (s: { publisher: Participant; trackSid: string }) => boolean): void {
    let changed = false;
    for (const [handle, s] of this.dataSubs)
      if (which(s)) {
        this.dataSubs.delete(handle);
        changed = true;
      }
    if (changed && !this.closed) this.sendDataSubHandles();
  }

  /** The subscriber handle this participant reads the track under, if it subscribed. */
  dataSubHandle(trackSid: string): number | undefined {
    for (const [handle, s] of this.dataSubs) if (s.trackSid === trackSid) return handle;
    return undefined;
  }

  private onAddTrack(req: AddTrackRequest): void {
    const faults = this.ctx.faultsFor(this.identity);
    if (faults.ignoreAddTrack) return;
    if (!this.canPublish) {
      this.send({
        case: "requestResponse",
        value: new RequestResponse({ reason: RequestResponse_Reason.NOT_ALLOWED, message: "does not have permission to publish", request: { case: "addTrack", value: req } }),
      });
      return;
    }
    const sources = this.claims.video.canPublishSources;
    if (sources && sources.length > 0) {
      const name = TrackSource[req.source]?.toLowerCase() ?? "";
      if (!sources.map((s) => s.toLowerCase()).includes(name)) {
        this.send({
          case: "requestResponse",
          value: new RequestResponse({ reason: RequestResponse_Reason.NOT_ALLOWED, message: `may not publish ${name}`, request: { case: "addTrack", value: req } }),
        });
        return;
      }
    }
    const existing = this.pendingTracks.get(req.cid) ?? [...this.tracks.values()].find((t) => t.cid === req.cid)?.info;
    const info =
      existing ??
      new TrackInfo({
        sid: newId("TR_"),
        type: req.type,
        name: req.name,
        muted: req.muted,
        width: req.width,
        height: req.height,
        simulcast: req.layers.length > 1 || req.simulcastCodecs.some((c) => c.layers.length > 1),
        disableDtx: req.disableDtx,
        source: req.source,
        layers: req.layers.map((l) => new VideoLayer({ quality: l.quality, width: l.width, height: l.height, bitrate: l.bitrate })),
        mimeType: req.simulcastCodecs[0]?.codec ? `${req.type === TrackType.AUDIO ? "audio" : "video"}/${req.simulcastCodecs[0].codec}` : "",
        stereo: req.stereo,
        disableRed: req.disableRed,
        encryption: req.encryption,
        stream: req.stream,
        audioFeatures: [...req.audioFeatures],
        packetTrailerFeatures: [...req.packetTrailerFeatures],
        version: { unixMicro: BigInt(Date.now()) * 1000n, ticks: 0 } as never,
      });
    if (!existing) this.pendingTracks.set(req.cid, info);
    this.send({ case: "trackPublished", value: new TrackPublishedResponse({ cid: req.cid, track: info.clone() }) });
  }

  /** For each section the client publishes on, the codec its AddTrack asked for, which the answer leads with. */
  protected publishedCodecsByMid(): Map<string, string> {
    const mimeByMid = new Map<string, string>();
    for (const [mid, cid] of this.midToCid) {
      const info = this.pendingTracks.get(cid) ?? [...this.tracks.values()].find((t) => t.cid === cid)?.info;
      // Audio is sent with RED unless the AddTrack turned it off, as on a LiveKit server.
      const lead = info?.type === TrackType.AUDIO ? (info.disableRed ? "" : "audio/red") : info?.mimeType;
      if (lead) mimeByMid.set(mid, lead);
    }
    return mimeByMid;
  }

  protected async onPublisherOffer(sd: SessionDescription): Promise<void> {
    const faults = this.ctx.faultsFor(this.identity);
    if (faults.refuseAnswers) return;
    if (faults.answerDelayMs) await new Promise((r) => setTimeout(r, faults.answerDelayMs));
    const pc = this.publisher;
    if (!pc || this.closed) return;
    for (const [mid, trackId] of midTrackIds(sd.sdp)) this.midToCid.set(mid, trackId);
    for (const [mid, trackId] of Object.entries(sd.midToTrackId ?? {})) this.midToCid.set(mid, trackId);
    const mimeByMid = this.publishedCodecsByMid();
    keepOfferedTransceivers(pc, sd.sdp);
    const restarted = this.restartIce(pc, sd.sdp);
    await pc.setRemoteDescription({ type: "offer", sdp: sd.sdp });
    // A section the offer dropped, rejected or stopped sending on takes its track with it.
    const sending = sendingMids(sd.sdp);
    for (const t of [...this.tracks.values()]) if (t.info.mid && !sending.has(t.info.mid)) this.unpublishTrack(t);
    this.twcc?.disableBuiltIn();
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    const local = pc.localDescription;
    if (!local || this.closed) return;
    const sdp =
      this.ctx.takeAnswerSdp(this.identity) ??
      this.ctx.withAnswerFaults(this.identity, rejectedAsOffered(sd.sdp, wellFormedSsrcs(preferCodecs(filterSdp(this.ctx.host, local.sdp), mimeByMid))));
    this.send({ case: "answer", value: new SessionDescription({ type: "answer", sdp, id: sd.id }) });
    this.checkRestartedIce(pc, "publisher", restarted);
    for (const d of this.room.downTracksOf(this)) d.refreshExtensionMaps();
  }

  /** Restarts the connection's ICE when an offer brings new client credentials; see `restartIceForOffer`. */
  protected restartIce(pc: RTCPeerConnection, offerSdp: string): boolean {
    const before = iceState(pc);
    const restarted = restartIceForOffer(pc, offerSdp);
    if (restarted) this.log(`ICE restart asked: was ${JSON.stringify(before)}`);
    return restarted;
  }

  /** Runs the checks of a restarted ICE generation once both sides have its credentials; see `runRestartedIce`. */
  protected checkRestartedIce(pc: RTCPeerConnection, which: string, restarted: boolean): void {
    if (restarted) this.log(`${which} ICE restarted: ${JSON.stringify(iceState(pc))}`);
    runRestartedIce(pc, (e) => {
      if (!this.closed) this.ctx.log.info(`${this.identity}: ${which} ICE checks after a restart failed: ${e.message}`);
    });
    if (restarted) void this.logWhenNominated(pc, which);
  }

  private async logWhenNominated(pc: RTCPeerConnection, which: string): Promise<void> {
    for (let i = 0; i < 100 && !this.closed; i++) {
      const s = iceState(pc);
      if (s?.nominated) return this.log(`${which} ICE nominated again: ${JSON.stringify(s)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    if (!this.closed) this.ctx.log.info(`${this.identity}: ${which} ICE nominated no pair within 10 s of a restart: ${JSON.stringify(iceState(pc))}`);
  }

  protected onPublisherTrack(track: MediaStreamTrack): void {
    const pc = this.publisher;
    if (!pc) return;
    const transceiver = pc.getTransceivers().find((t) => t.receiver.tracks.includes(track));
    if (!transceiver) return;
    const mid = transceiver.mid ?? "";
    const cid = this.midToCid.get(mid) ?? track.id ?? "";
    let published = [...this.tracks.values()].find((t) => t.cid === cid || t.transceiver === transceiver);
    if (!published) {
      let info = this.pendingTracks.get(cid);
      let key = cid;
      if (!info) {
        // An SDK that keeps its own track ids: the oldest pending track of the same kind.
        const type = track.kind === "audio" ? TrackType.AUDIO : TrackType.VIDEO;
        const found = [...this.pendingTracks.entries()].find(([, i]) => i.type === type);
        if (!found) {
          this.ctx.log.debug(`track on mid ${mid} from ${this.identity} matches no AddTrack`);
          return;
        }
        [key, info] = found;
      }
      this.pendingTracks.delete(key);
      info.mid = mid;
      published = new PublishedTrack(this, info, key);
      published.addLayers(transceiver);
      this.tracks.set(info.sid, published);
      this.changed();
      this.room.published(published);
    } else {
      published.addLayers(transceiver);
    }
  }

  /** Takes a track out of the room: subscribers lose it, everyone sees it gone, the publisher is told. */
  unpublishTrack(t: PublishedTrack): void {
    if (this.tracks.get(t.sid) !== t) return;
    this.tracks.delete(t.sid);
    this.room.unpublish(t);
    for (const p of this.room.participants.values()) p.wantedWhileDenied.delete(t.sid);
    this.changed();
    this.send({ case: "trackUnpublished", value: new TrackUnpublishedResponse({ trackSid: t.sid }) });
  }

  /** An admin's change of metadata, name, attributes or permissions; everyone (itself too) sees the new version. */
  adminUpdate(u: { metadata: string; name: string; attributes: Record<string, string>; permission?: ParticipantPermission }): void {
    if (u.metadata) this.metadata = u.metadata;
    if (u.name) this.name = u.name;
    for (const [k, v] of Object.entries(u.attributes ?? {})) {
      if (v === "") delete this.attributes[k];
      else this.attributes[k] = v;
    }
    if (u.permission) {
      const perm = u.permission;
      this.claims = {
        ...this.claims,
        video: {
          ...this.claims.video,
          canPublish: perm.canPublish,
          canSubscribe: perm.canSubscribe,
          canPublishData: perm.canPublishData,
          canUpdateOwnMetadata: perm.canUpdateMetadata,
        },
      };
      if (!perm.canPublish) for (const t of [...this.tracks.values()]) this.unpublishTrack(t);
      if (!perm.canSubscribe) for (const d of [...this.downTracks.values()]) this.unsubscribeFrom(d.track);
    }
    this.changed();
  }

  /** Mute or unmute by the server (an admin): the publisher is asked as a LiveKit server asks it. */
  serverMute(t: PublishedTrack, muted: boolean): void {
    this.send({ case: "mute", value: new MuteTrackRequest({ sid: t.sid, muted }) });
    this.setMuted(t, muted);
  }

  private setMuted(t: PublishedTrack, muted: boolean): void {
    if (t.info.muted === muted) return;
    t.info.muted = muted;
    if (!muted) {
      for (const d of t.downTracks) d.restartAtKeyframe();
      t.requestKeyframe();
    }
    this.changed();
  }

  private onTrackSettings(s: UpdateTrackSettings): void {
    for (const sid of s.trackSids) {
      const d = this.downTracks.get(sid);
      if (!d) continue;
      d.setDisabled(s.disabled);
      let q = s.quality;
      if (s.width > 0 || s.height > 0) q = qualityForSize(d.track.info, s.width, s.height);
      d.setQuality(q);
    }
  }

  private onUpdateMetadata(req: { metadata: string; name: string; attributes: { [k: string]: string }; requestId: number }): void {
    if (!this.canUpdateMetadata) {
      this.send({
        case: "requestResponse",
        value: new RequestResponse({
          requestId: req.requestId,
          reason: RequestResponse_Reason.NOT_ALLOWED,
          message: "does not have permission to update own metadata",
          request: { case: "updateMetadata", value: req as never },
        }),
      });
      return;
    }
    this.metadata = req.metadata;
    if (req.name) this.name = req.name;
    for (const [k, v] of Object.entries(req.attributes ?? {})) {
      if (v === "") delete this.attributes[k];
      else this.attributes[k] = v;
    }
    this.version++;
    this.room.broadcastUpdate([this], undefined);
    this.send({
      case: "requestResponse",
      value: new RequestResponse({ requestId: req.requestId, reason: RequestResponse_Reason.OK, request: { case: "updateMetadata", value: req as never } }),
    });
  }

  /** What a resuming client says it has: the descriptions it holds, its subscriptions, and the last reliable data it got from each sender. */
  private async onSyncState(s: SyncState): Promise<void> {
    // With two connections the client reports the subscriber offer it holds and its answer to it.
    // Only an offer outstanding when the signal dropped is in question; later ones went out on this signal.
    if (this.offerOutstandingAtResume && this.subOffering) {
      this.offerOutstandingAtResume = false;
      if (s.offer?.sdp === this.lastOfferSdp && s.answer) {
        // Our latest offer was answered, but the answer went down with the old signal.
        await this.onSubscriberAnswer(s.answer);
      } else {
        // Our latest offer never arrived: offer again.
        const restart = this.subPendingRestart;
        this.subOffering = false;
        this.subPending = false;
        this.subPendingRestart = false;
        await this.negotiateSubscriber(restart);
      }
    }
    for (const state of s.datachannelReceiveStates) this.replayReliable(state.publisherSid, state.lastSeq);
    if (s.subscription) {
      for (const sid of s.subscription.trackSids) {
        const t = this.room.findTrack(sid);
        if (!t) continue;
        if (s.subscription.subscribe) this.subscribeTo(t);
        else this.unsubscribeFrom(t);
      }
    }
    for (const sid of s.trackSidsDisabled ?? []) this.downTracks.get(sid)?.setDisabled(true);
  }

  // ---- data ---------------------------------------------------------------

  protected onData(buf: Buffer, label: string): void {
    if (!this.canPublishData) return;
    let pkt: DataPacket;
    try {
      pkt = DataPacket.fromBinary(buf);
    } catch {
      return;
    }
    // Who sent it is the server's word, never the client's.
    pkt.participantIdentity = this.identity;
    pkt.participantSid = this.sid;
    const destinations = new Set(pkt.destinationIdentities);
    if (pkt.value.case === "user") {
      pkt.value.value.participantIdentity = this.identity;
      pkt.value.value.participantSid = this.sid;
      for (const d of pkt.value.value.destinationIdentities) destinations.add(d);
    }
    const reliable = label === "_reliable" || (label !== "_lossy" && pkt.kind === DataPacket_Kind.RELIABLE);
    if (reliable && this.ctx.faultsFor(this.identity).dropReliable) return;
    if (reliable && pkt.sequence > this.lastReliableSeq) this.lastReliableSeq = pkt.sequence;
    const out = Buffer.from(pkt.toBinary());
    for (const p of this.room.participants.values()) {
      if (p === this || p.closed) continue;
      if (destinations.size > 0 && !destinations.has(p.identity)) continue;
      p.deliverData(out, reliable, { sid: this.sid, seq: pkt.sequence });
    }
  }

  /**
   * A data-track packet of one of this participant's tracks goes to each subscriber of the track, its handle
   * rewritten to the one that subscriber was given; anything else is dropped.
   */
  protected onDataTrackPacket(buf: Buffer): void {
    if (!this.canPublishData || buf.length < DATA_TRACK_HEADER_BYTES || buf[0] !== DATA_TRACK_VERSION) return;
    const info = this.dataTracks.get(buf.readUInt16BE(2));
    if (!info) return;
    for (const p of this.room.participants.values()) {
      if (p === this || p.closed) continue;
      const handle = p.dataSubHandle(info.sid);
      if (handle === undefined) continue;
      const out = Buffer.from(buf);
      out.writeUInt16BE(handle, 2);
      p.deliverDataTrack(out);
    }
  }

  /** The connection that carries the server's channels to this participant. */
  protected receivingPeer(): RTCPeerConnection | undefined {
    return this.subscriber;
  }

  deliverDataTrack(buf: Buffer): void {
    const pc = this.receivingPeer();
    if (!pc) return;
    if (!this.dataTrackChannel) {
      const ch = pc.createDataChannel("_data_track", { ordered: false, maxRetransmits: 0 });
      this.dataTrackChannel = ch;
      ch.stateChanged.subscribe((st) => {
        if (st !== "open") return;
        for (const b of this.dataTrackBacklog.splice(0)) ch.send(b);
      });
    }
    const ch = this.dataTrackChannel;
    if (ch.readyState === "connecting") {
      if (this.dataTrackBacklog.length < 100) this.dataTrackBacklog.push(buf);
      return;
    }
    if (ch.readyState !== "open") return;
    try {
      ch.send(buf);
    } catch {
      // Lost like on a real link.
    }
  }

  /**
   * Fault injection: the server opens a data channel of its own on one of the participant's connections and,
   * once it is open, sends one user packet on it from "sfu-admin".
   */
  openChannel(label: string, connection: "publisher" | "subscriber", payload: string | undefined): Promise<void> {
    const pc = connection === "publisher" ? this.publisher : this.subscriber;
    if (!pc) return Promise.reject(new Error(`no ${connection} connection`));
    const ch = pc.createDataChannel(label, { ordered: true });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the ${label} channel on the ${connection} connection did not open`)), 5000);
      const done = () => {
        clearTimeout(timer);
        if (payload !== undefined) {
          const pkt = new DataPacket({
            participantIdentity: "sfu-admin",
            participantSid: "PA_sfuadmin",
            kind: DataPacket_Kind.RELIABLE,
            value: { case: "user", value: { payload: Buffer.from(payload), topic: "admin" } as never },
          });
          ch.send(Buffer.from(pkt.toBinary()));
        }
        resolve();
      };
      if (ch.readyState === "open") done();
      else ch.stateChanged.subscribe((st) => st === "open" && done());
    });
  }

  private readonly reliableBacklog: Buffer[] = [];
  /** The channel whose opening sends the reliable backlog, watched once. */
  private backlogChannel?: RTCDataChannel;
  /** Reliable packets for this subscriber waiting for the one werift is sending to go (see pumpReliable). */
  private readonly reliableOut: Buffer[] = [];
  private reliablePumped?: RTCDataChannel;
  /** Recent reliable packets sent to this participant, for a resume to replay what it missed. */
  private readonly reliableSent: Array<{ from: string; seq: number; buf: Buffer; at: number }> = [];

  private replayReliable(publisherSid: string, lastSeq: number): void {
    const missed = this.reliableSent.filter((r) => r.from === publisherSid && r.seq > lastSeq);
    if (missed.length > 0) this.log(`replays ${missed.length} reliable packets from ${publisherSid} after ${lastSeq}`);
    for (const r of missed) this.deliverData(r.buf, true, undefined);
  }

  /** `from` names the sender of a sequenced reliable packet, which is then kept for a resume's replay. */
  deliverData(buf: Buffer, reliable: boolean, from?: { sid: string; seq: number }): void {
    if (reliable && from && from.seq > 0) {
      const now = Date.now();
      this.reliableSent.push({ from: from.sid, seq: from.seq, buf, at: now });
      while (this.reliableSent.length > 0 && (this.reliableSent.length > 1024 || now - this.reliableSent[0].at > RESUME_WINDOW_MS)) this.reliableSent.shift();
    }
    const ch = reliable ? this.subChannels.reliable : this.subChannels.lossy;
    if (reliable && (!ch || ch.readyState === "connecting")) {
      // Reliable means reliable from the moment the subscriber joined: held until its channel is there and open (a
      // single-connection client's own channel can reach the server after the client's join is done).
      if (this.reliableBacklog.length < 1000) this.reliableBacklog.push(buf);
      if (ch) this.sendBacklogWhenOpen(ch);
      return;
    }
    if (!ch || ch.readyState !== "open") return;
    if (reliable) {
      this.reliableOut.push(buf);
      this.pumpReliable(ch);
      return;
    }
    this.sendData(ch, buf);
  }

  /** The reliable packets held for this participant go, in order, once `ch` is open (at once when it is). */
  protected sendBacklogWhenOpen(ch: RTCDataChannel): void {
    const flush = () => {
      for (const b of this.reliableBacklog.splice(0)) this.deliverData(b, true);
    };
    if (ch.readyState === "open") return flush();
    if (this.backlogChannel === ch) return;
    this.backlogChannel = ch;
    ch.stateChanged.subscribe((st) => st === "open" && flush());
  }

  private sendData(ch: RTCDataChannel, buf: Buffer): void {
    try {
      ch.send(buf);
      this.ctx.stats.relayedData++;
    } catch {
      // The channel closed under us; the packet is lost like on a real link.
    }
  }

  /**
   * werift sends the messages of all of a connection's channels from one queue, in order, so a lossy packet (a
   * pointer) handed over behind a backlog of reliable ones (a byte stream) would wait for all of them. Reliable
   * packets are therefore handed over one at a time, each once the one before has gone; the rest wait here, in
   * order, and a lossy packet waits behind one at most, as behind a server that schedules its channels fairly.
   */
  private pumpReliable(ch: RTCDataChannel): void {
    if (this.reliablePumped !== ch) {
      this.reliablePumped = ch;
      ch.bufferedAmountLowThreshold = 0;
      ch.bufferedAmountLow.subscribe(() => this.pumpReliable(ch));
    }
    while (this.reliableOut.length > 0 && ch.readyState === "open" && ch.bufferedAmount === 0) this.sendData(ch, this.reliableOut.shift()!);
  }

  // ---- subscriptions --------------------------------------------------------

  subscribeTo(t: PublishedTrack): void {
    if (this.closed || !this.canSubscribe || this.downTracks.has(t.sid) || !this.subscriber) return;
    if (!this.room.mayReceive(t, this)) {
      this.wantedWhileDenied.add(t.sid);
      this.send({ case: "subscriptionPermissionUpdate", value: new SubscriptionPermissionUpdate({ participantSid: t.owner.sid, trackSid: t.sid, allowed: false }) });
      return;
    }
    const codec = subscriberCodec(t);
    if (!codec) {
      this.send({ case: "subscriptionResponse", value: new SubscriptionResponse({ trackSid: t.sid, err: SubscriptionError.SE_CODEC_UNSUPPORTED }) });
      return;
    }
    const transceiver = this.subscriber.addTransceiver(t.kind, { direction: "sendonly" });
    transceiver.codecs = [codec];
    (transceiver.sender as { trackId: string }).trackId = t.sid;
    transceiver.sender.streamId = `${t.owner.sid}|${t.sid}`;
    const d = new DownTrack(t, this, transceiver, this.ctx);
    this.downTracks.set(t.sid, d);
    t.downTracks.add(d);
    this.pendingBind.push(d);
    void this.negotiateSubscriber();
  }

  /** Stops forwarding a track; the subscriber learns it from the renegotiation (and, when unpublished, from the ParticipantUpdate). */
  unsubscribeFrom(t: PublishedTrack): void {
    this.wantedWhileDenied.delete(t.sid);
    const d = this.downTracks.get(t.sid);
    if (!d) return;
    this.downTracks.delete(t.sid);
    t.downTracks.delete(d);
    if (this.closed || !this.subscriber) return;
    try {
      this.subscriber.removeTrack(d.transceiver.sender);
    } catch {
      // already gone with a closed connection
    }
    // werift leaves a sender without a track sending; the section must go inactive
    // for the subscriber's track to end.
    d.transceiver.setDirection("inactive");
    void this.negotiateSubscriber();
  }

  async negotiateSubscriber(iceRestart = false): Promise<void> {
    const pc = this.subscriber;
    if (!pc || this.closed) return;
    if (this.subOffering) {
      this.subPending = true;
      this.subPendingRestart ||= iceRestart;
      return;
    }
    this.subOffering = true;
    try {
      if (iceRestart) holdPathAcrossRestarts(pc);
      const offer = await pc.createOffer({ iceRestart });
      this.subIceRestart = iceRestart;
      await pc.setLocalDescription(offer);
      const local = pc.localDescription;
      if (!local || this.closed) return;
      this.lastOfferSdp = wellFormedSsrcs(filterSdp(this.ctx.host, local.sdp));
      this.send({ case: "offer", value: new SessionDescription({ type: "offer", sdp: this.lastOfferSdp, id: ++this.offerId }) });
    } catch (e) {
      this.subOffering = false;
      if (!this.closed) this.ctx.log.info(`subscriber offer for ${this.identity} failed: ${(e as Error).message}`);
    }
  }

  private async onSubscriberAnswer(sd: SessionDescription): Promise<void> {
    const pc = this.subscriber;
    if (!pc || !this.subOffering) return;
    try {
      await pc.setRemoteDescription({ type: "answer", sdp: sd.sdp });
      // Our own ICE-restart offer made the new generation; its checks run once the client's answer is in.
      this.checkRestartedIce(pc, "subscriber", this.subIceRestart);
      this.subIceRestart = false;
    } catch (e) {
      this.ctx.log.info(`subscriber answer from ${this.identity} refused: ${(e as Error).message}`);
    }
    this.subOffering = false;
    const bind = this.pendingBind;
    this.pendingBind = [];
    for (const d of this.downTracks.values()) d.refreshExtensionMaps();
    for (const d of bind) {
      if (this.downTracks.get(d.track.sid) !== d) continue;
      d.bind();
      if (!d.track.subscribedAnnounced) {
        d.track.subscribedAnnounced = true;
        d.track.owner.send({ case: "trackSubscribed", value: new TrackSubscribed({ trackSid: d.track.sid }) });
      }
    }
    if (this.subPending) {
      const restart = this.subPendingRestart;
      this.subPending = false;
      this.subPendingRestart = false;
      await this.negotiateSubscriber(restart);
    }
  }
}

const profileOf = (fmtp: string | undefined) => /profile-level-id=([0-9a-f]{2})/i.exec(fmtp ?? "")?.[1]?.toLowerCase();

/** The codec a subscriber is offered for a track: the publisher's own, H.264 in the publisher's profile. */
export function subscriberCodec(t: { kind: "audio" | "video"; mimeType: string; codecParameters?: string }): RTCRtpCodecParameters | undefined {
  const same = (t.kind === "audio" ? audioCodecs() : videoCodecs()).filter((c) => c.mimeType.toLowerCase() === t.mimeType.toLowerCase());
  if (same.length === 0) return undefined;
  if (t.mimeType.toLowerCase() !== "video/h264") return same[0];
  const profile = profileOf(t.codecParameters);
  const base = same.find((c) => profileOf(c.parameters) === profile) ?? same[0];
  return new RTCRtpCodecParameters({ ...base, parameters: t.codecParameters ?? base.parameters });
}

export function qualityForSize(info: TrackInfo, width: number, height: number): VideoQuality {
  const layers = [...info.layers].sort((a, b) => a.quality - b.quality);
  if (layers.length === 0) return VideoQuality.HIGH;
  for (const l of layers) if (l.width >= width && l.height >= height) return l.quality;
  return layers[layers.length - 1].quality;
}

export class Room {
  readonly sid = newId("RM_");
  readonly createdAt = Date.now();
  readonly participants = new Map<string, Participant>();
  metadata = "";

  constructor(
    readonly name: string,
    private readonly onEmpty: (room: Room) => void,
  ) {}

  info(): RoomInfo {
    return new RoomInfo({
      sid: this.sid,
      name: this.name,
      creationTime: BigInt(Math.floor(this.createdAt / 1000)),
      creationTimeMs: BigInt(this.createdAt),
      numParticipants: this.visibleParticipants().length,
      numPublishers: this.visibleParticipants().filter((p) => p.tracks.size > 0).length,
      metadata: this.metadata,
      emptyTimeout: 300,
      departureTimeout: 20,
    });
  }

  setMetadata(metadata: string): void {
    this.metadata = metadata;
    const update = new RoomUpdate({ room: this.info() });
    for (const p of this.participants.values()) if (!p.isClosed) p.send({ case: "roomUpdate", value: update });
  }

  visibleParticipants(): Participant[] {
    return [...this.participants.values()].filter((p) => !p.claims.video.hidden && !p.isClosed);
  }

  byIdentity(identity: string): Participant | undefined {
    return [...this.participants.values()].find((p) => p.identity === identity && !p.isClosed);
  }

  add(p: Participant): void {
    this.participants.set(p.sid, p);
    if (!this.ticker) {
      this.ticker = setInterval(() => this.tick(), TICK_MS);
      this.ticker.unref();
    }
  }

  remove(p: Participant): void {
    if (!this.participants.delete(p.sid)) return;
    for (const other of this.participants.values()) other.dropDataSubscriptions((s) => s.publisher === p);
    this.broadcastUpdate([p], p);
    if (this.participants.size === 0) {
      clearInterval(this.ticker);
      this.ticker = undefined;
      this.onEmpty(this);
    }
  }

  private ticker: NodeJS.Timeout | undefined;
  private ticks = 0;
  private speakers = new Map<string, number>();

  private live(): Participant[] {
    return [...this.participants.values()].filter((p) => !p.isClosed);
  }

  private tick(): void {
    this.ticks++;
    this.updateSpeakers();
    this.updateStreamStates();
    for (const p of this.live()) for (const t of p.tracks.values()) t.reportSubscribedQualities();
    if (this.ticks % QUALITY_EVERY_TICKS === 0) this.updateQuality();
  }

  /** Speakers from the audio level extension: who started, changed level or stopped. */
  private updateSpeakers(): void {
    const now = new Map<string, number>();
    for (const p of this.live()) {
      let level = 0;
      for (const t of p.tracks.values()) {
        if (t.kind !== "audio") continue;
        const l = t.levels.take();
        if (!t.info.muted) level = Math.max(level, l);
      }
      if (level > 0) now.set(p.sid, level);
    }
    const changed: SpeakerInfo[] = [];
    for (const [sid, level] of now) {
      const before = this.speakers.get(sid);
      if (before === undefined || Math.abs(before - level) > 0.05) changed.push(new SpeakerInfo({ sid, level, active: true }));
    }
    for (const sid of this.speakers.keys()) if (!now.has(sid)) changed.push(new SpeakerInfo({ sid, level: 0, active: false }));
    // Only what was reported is the baseline, so small drifts add up to a report.
    for (const c of changed) {
      if (c.active) this.speakers.set(c.sid, c.level);
      else this.speakers.delete(c.sid);
    }
    if (changed.length === 0) return;
    changed.sort((a, b) => b.level - a.level);
    const msg = new SpeakersChanged({ speakers: changed });
    for (const p of this.live()) p.send({ case: "speakersChanged", value: msg });
  }

  /** Each participant's quality from the loss and jitter of what it publishes. */
  private updateQuality(): void {
    const participants = this.live().filter((p) => !p.claims.video.hidden);
    if (participants.length === 0) return;
    const updates = participants.map((p) => {
      const stats = [...p.tracks.values()].flatMap((t) => [...t.lossMeters.values()].map((m) => m.take()).filter((x) => x !== undefined));
      const { quality, score } = gradeQuality(stats);
      return new ConnectionQualityInfo({ participantSid: p.sid, quality, score });
    });
    const msg = new ConnectionQualityUpdate({ updates });
    for (const p of this.live()) p.send({ case: "connectionQuality", value: msg });
  }

  /** A subscribed video track whose forwarding stopped (no layer flowing) is paused, and active again when it resumes. */
  private updateStreamStates(): void {
    const now = Date.now();
    for (const p of this.live()) {
      const states: StreamStateInfo[] = [];
      for (const d of p.downTracks.values()) {
        if (d.track.kind !== "video" || d.lastForwardAt === 0 || d.disabled || d.track.info.muted) continue;
        const state = now - d.lastForwardAt > STREAM_PAUSED_AFTER_MS ? StreamState.PAUSED : StreamState.ACTIVE;
        if (state === d.streamState) continue;
        d.streamState = state;
        states.push(new StreamStateInfo({ participantSid: d.track.owner.sid, trackSid: d.track.sid, state }));
      }
      if (states.length > 0) p.send({ case: "streamStateUpdate", value: new StreamStateUpdate({ streamStates: states }) });
    }
  }

  /** Sends the participants' current info to everyone else in the room (or to all when `except` is undefined). */
  broadcastUpdate(changed: Participant[], except?: Participant): void {
    const infos = changed.filter((p) => !p.claims.video.hidden).map((p) => p.info());
    if (infos.length === 0) return;
    for (const p of this.participants.values()) {
      if (p === except || p.isClosed) continue;
      const own = changed.includes(p);
      p.send({ case: "update", value: new ParticipantUpdate({ participants: own ? [p.info()] : infos }) });
    }
  }

  allTracks(): PublishedTrack[] {
    return [...this.participants.values()].flatMap((p) => [...p.tracks.values()]);
  }

  /** The participant that publishes the data track with this sid. */
  dataTrackPublisher(sid: string): Participant | undefined {
    for (const p of this.participants.values()) {
      if (p.isClosed) continue;
      for (const t of p.dataTracks.values()) if (t.sid === sid) return p;
    }
    return undefined;
  }

  findTrack(sid: string): PublishedTrack | undefined {
    for (const p of this.participants.values()) {
      const t = p.tracks.get(sid);
      if (t) return t;
    }
    return undefined;
  }

  downTracksOf(publisher: Participant): DownTrack[] {
    return [...publisher.tracks.values()].flatMap((t) => [...t.downTracks]);
  }

  published(t: PublishedTrack): void {
    for (const p of this.participants.values()) if (p !== t.owner && p.autoSubscribe) p.subscribeTo(t);
  }

  unpublish(t: PublishedTrack): void {
    for (const d of [...t.downTracks]) d.subscriber.unsubscribeFrom(t);
  }

  mayReceive(t: PublishedTrack, subscriber: Participant): boolean {
    const perm = t.owner.subscriptionPermission;
    if (!perm || perm.allParticipants) return true;
    return perm.trackPermissions.some(
      (tp) => (tp.participantSid === subscriber.sid || tp.participantIdentity === subscriber.identity) && (tp.allTracks || tp.trackSids.includes(t.sid)),
    );
  }

  /**
   * After a publisher changed who may subscribe: those no longer allowed are dropped and
   * told; those allowed again are told and get back what they wanted meanwhile.
   */
  applyPermissions(publisher: Participant): void {
    const update = (p: Participant, t: PublishedTrack, allowed: boolean) =>
      p.send({ case: "subscriptionPermissionUpdate", value: new SubscriptionPermissionUpdate({ participantSid: publisher.sid, trackSid: t.sid, allowed }) });
    for (const t of publisher.tracks.values()) {
      for (const d of [...t.downTracks]) {
        if (this.mayReceive(t, d.subscriber)) continue;
        d.subscriber.unsubscribeFrom(t);
        d.subscriber.wantedWhileDenied.add(t.sid);
        update(d.subscriber, t, false);
      }
      for (const p of this.participants.values()) {
        if (p === publisher || p.isClosed || p.downTracks.has(t.sid) || !this.mayReceive(t, p)) continue;
        const wanted = p.wantedWhileDenied.delete(t.sid);
        if (wanted) update(p, t, true);
        if (wanted || p.autoSubscribe) p.subscribeTo(t);
      }
    }
  }
}

/** `sdp` with `lines` (CRLF-separated) added at the end of each audio section. */
export function addToAudioSections(sdp: string, lines: string): string {
  const extra = lines.split(/\r?\n/).filter((l) => l.length > 0);
  if (extra.length === 0) return sdp;
  const [head, ...sections] = sdp.split(/\r\n(?=m=)/);
  const out = sections.map((section) => {
    if (!section.startsWith("m=audio ")) return section;
    const body = section.replace(/(\r\n)+$/, "");
    return `${body}\r\n${extra.join("\r\n")}${section.endsWith("\r\n") ? "\r\n" : ""}`;
  });
  return [head, ...out].join("\r\n");
}

/**
 * Keeps only the first `n` layers of every video section's `a=simulcast`
 * line, with their `a=rid` lines; the answer then accepts fewer layers than
 * the publisher offered. With `dropRidExtension`, a section cut to one layer
 * also loses its `sdes:rtp-stream-id` extmap line: an answer that keeps a
 * rid but not the extension it is sent in.
 */
export function keepSimulcastLayers(sdp: string, n: number, dropRidExtension = false): string {
  const [head, ...sections] = sdp.split(/\r\n(?=m=)/);
  const out = sections.map((section) => {
    if (!section.startsWith("m=video ")) return section;
    const lines = section.split("\r\n");
    const simulcast = lines.findIndex((l) => l.startsWith("a=simulcast:"));
    if (simulcast < 0) return section;
    const m = /^a=simulcast:(send|recv) (\S+)(.*)$/.exec(lines[simulcast]);
    if (!m) return section;
    const rids = m[2].split(";");
    const kept = rids.slice(0, n);
    const dropped = new Set(
      rids
        .slice(n)
        .flatMap((r) => r.split(","))
        .map((r) => r.replace(/^~/, "")),
    );
    lines[simulcast] = `a=simulcast:${m[1]} ${kept.join(";")}${m[3]}`;
    const dropExtension = dropRidExtension && kept.length === 1;
    return lines
      .filter((l) => !(l.startsWith("a=rid:") && dropped.has(l.slice(6).split(" ")[0])))
      .filter((l) => !(dropExtension && /^a=extmap:\d+(\/\S+)? urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id$/.test(l)))
      .join("\r\n");
  });
  return [head, ...out].join("\r\n");
}
