// Peer-connection set-up shared by the publisher and subscriber sides.
import { guardRtcp } from "./rtcp.ts";
import {
  RTCPeerConnection,
  RTCRtpCodecParameters,
  isDtls,
  RTCRtpHeaderExtensionParameters,
  RTP_EXTENSION_URI,
  rtpHeaderExtensionsParser,
  useNACK,
  usePLI,
  useFIR,
  useREMB,
  useTWCC,
  type RtpPacket,
} from "werift";

const videoFeedback = () => [useNACK(), usePLI(), useFIR(), useREMB(), useTWCC()];

const h264 = (payloadType: number, profileLevelId: string) =>
  new RTCRtpCodecParameters({
    mimeType: "video/H264",
    clockRate: 90000,
    payloadType,
    rtcpFeedback: videoFeedback(),
    parameters: `level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=${profileLevelId}`,
  });

const rtx = (payloadType: number, apt: number) => new RTCRtpCodecParameters({ mimeType: "video/rtx", clockRate: 90000, payloadType, parameters: `apt=${apt}` });

/** The media codecs a subscriber can be given, as a LiveKit server offers them (H.264 in Baseline, Main and High). */
export function videoCodecs(): RTCRtpCodecParameters[] {
  return [
    new RTCRtpCodecParameters({ mimeType: "video/VP8", clockRate: 90000, payloadType: 96, rtcpFeedback: videoFeedback() }),
    h264(102, "42e01f"),
    new RTCRtpCodecParameters({
      mimeType: "video/VP9",
      clockRate: 90000,
      payloadType: 98,
      rtcpFeedback: videoFeedback(),
      parameters: "profile-id=0",
    }),
    h264(104, "4d001f"),
    h264(106, "64001f"),
  ];
}

export function audioCodecs(): RTCRtpCodecParameters[] {
  return [
    new RTCRtpCodecParameters({
      mimeType: "audio/opus",
      clockRate: 48000,
      channels: 2,
      payloadType: 111,
      rtcpFeedback: [useTWCC()],
      parameters: "minptime=10;useinbandfec=1",
    }),
  ];
}

/** Codecs that carry another's packets (retransmission, redundancy), never a track's own. */
export function isWrapperCodec(mimeType: string): boolean {
  return /\/(rtx|red|ulpfec|flexfec-03)$/i.test(mimeType);
}

/** What publishers may send: the media codecs plus RTX for video and RED for audio. */
function publishCodecs(): { video: RTCRtpCodecParameters[]; audio: RTCRtpCodecParameters[] } {
  const video = videoCodecs().flatMap((c) => [c, rtx(c.payloadType + 1, c.payloadType)]);
  const audio = [new RTCRtpCodecParameters({ mimeType: "audio/red", clockRate: 48000, channels: 2, payloadType: 63, parameters: "111/111" }), ...audioCodecs()];
  return { video, audio };
}

const ext = (id: number, uri: string) => new RTCRtpHeaderExtensionParameters({ id, uri });

export interface PeerOptions {
  /** Address the ICE agent gathers on; loopback must be named to be used. */
  host: string;
  /**
   * The server's own STUN responder (see ice.ts). Not optional, so that every
   * caller passes the server's: without one werift asks its public default on
   * every gathering.
   */
  stun: { address: string; port: number } | undefined;
  /** Hears of each RTCP packet the connection was about to send that a client could not parse; it is not sent. */
  onMalformedRtcp?: (problems: string[]) => void;
}

/** Early packets handed over again, so that the counts below see each arrival once. */
const replayed = new WeakSet<Buffer>();

/**
 * werift starts DTLS only once its own ICE check on the pair has succeeded and
 * drops DTLS packets that come before; a peer whose ICE finished first (as a
 * browser's and libwebrtc's often do) then waits out its retransmission timer
 * for the lost ClientHello: about 50 ms in Chromium, a whole second in the
 * libwebrtc our engine links. The early packets are kept and handed to the
 * DTLS transport as soon as it listens.
 */
function keepEarlyDtls(pc: RTCPeerConnection, seen: WeakSet<object>): void {
  for (const dtls of pc.dtlsTransports) {
    if (seen.has(dtls)) continue;
    seen.add(dtls);
    const connection = dtls.iceTransport.connection;
    const early: Buffer[] = [];
    const keep = connection.onData.subscribe((buf) => {
      if (dtls.state === "new" && isDtls(buf) && early.length < 32) early.push(buf);
    });
    const watch = dtls.onStateChange.subscribe((state) => {
      if (state === "new") return;
      keep.unSubscribe();
      watch.unSubscribe();
      // The transport's DTLS endpoint subscribes right after this state change, in the same turn.
      if (state === "connecting")
        setImmediate(() =>
          early.splice(0).forEach((buf) => {
            replayed.add(buf);
            connection.onData.execute(buf);
          }),
        );
    });
  }
}

const clientHellos = new WeakMap<RTCPeerConnection, { count: number }>();

/** DTLS ClientHello records that reached this connection: two for a handshake with a cookie, more when the client had to resend. */
export function clientHellosReceived(pc: RTCPeerConnection): number {
  return clientHellos.get(pc)?.count ?? 0;
}

// A DTLS handshake record (content type 22) holding a ClientHello (handshake type 1).
const isClientHello = (buf: Buffer) => buf.length > 13 && buf[0] === 22 && buf[13] === 1;
// The handshake's message_seq (0 for the first ClientHello, 1 for the one that
// carries the cookie) and the fragment's offset: a browser's hello can come in
// two records.
const helloSeq = (buf: Buffer) => (buf.length >= 19 ? buf.readUInt16BE(17) : 0);
const fragmentOffset = (buf: Buffer) => (buf.length >= 22 ? buf.readUIntBE(19, 3) : 0);

/**
 * Counts the ClientHellos reaching the connection under `dtls`, and hands
 * each to werift once. werift treats every copy as a new hello: another copy of the first
 * makes a new random and key pair for the ServerHello to come, and another
 * copy of the cookie-bearing one sends the server's flight again with new
 * keys. A browser that resends while a loaded server is slow to answer (its
 * timer starts at 50 ms) then holds a ServerHello whose keys the server no
 * longer has, and the connection stays in DTLS until the client gives up
 * ("could not establish pc connection"). So the first hello passes until the
 * cookie-bearing one came (werift never resends its HelloVerifyRequest, and
 * until then a copy changes nothing sent), and every later copy is dropped:
 * werift resends its own server flight if the client's next one does not come.
 */
function oneCopyOfEachHello(dtls: RTCPeerConnection["dtlsTransports"][number], hellos: { count: number }): void {
  const connection = dtls.iceTransport.connection;
  const deliver = connection.onData.execute;
  let newest = -1; // the highest message_seq handed over
  const handed = new Set<string>(); // message_seq and offset of each fragment handed over
  connection.onData.execute = (buf: Buffer) => {
    if (Buffer.isBuffer(buf) && isClientHello(buf)) {
      if (!replayed.has(buf)) hellos.count++;
      // Before DTLS listens, a hello only goes to keepEarlyDtls, which hands it over again later.
      if (dtls.state !== "new") {
        const seq = helloSeq(buf);
        const fragment = `${seq}/${fragmentOffset(buf)}`;
        if (seq < newest || (seq > 0 && handed.has(fragment))) return;
        newest = seq;
        handed.add(fragment);
      }
    }
    deliver(buf);
  };
}

/**
 * A video publisher paces out a key frame at several times its rate: at
 * 11 Mbit/s about 3,000 packets a second for a third of a second. The
 * kernel's default receive queue (about 200 KB, under 200 such packets)
 * overflows whenever the event loop is a few tens of milliseconds late,
 * and every packet lost there costs a retransmission or a key frame. Each
 * UDP socket of the connection gets queues of 4 MiB, as far as the kernel
 * allows (net.core.rmem_max and wmem_max cap them).
 */
const kSocketBuffer = 4 * 1024 * 1024;
const enlarged = new WeakSet<object>();
function enlargeSocketBuffers(pc: RTCPeerConnection): void {
  for (const dtls of pc.dtlsTransports) {
    const connection = dtls.iceTransport.connection as unknown as { protocols?: Array<{ transport?: { socket?: import("node:dgram").Socket } }> };
    for (const protocol of connection.protocols ?? []) {
      const socket = protocol.transport?.socket;
      if (!socket || enlarged.has(socket)) continue;
      try {
        socket.setRecvBufferSize(kSocketBuffer);
        socket.setSendBufferSize(kSocketBuffer);
        enlarged.add(socket);
      } catch {
        // not bound yet: the next state change tries again
      }
    }
  }
}

export function createPeer(opts: PeerOptions): RTCPeerConnection {
  const pc = newPeer(opts);
  const seen = new WeakSet<object>();
  const hellos = { count: 0 };
  clientHellos.set(pc, hellos);
  // Gathering starts once a description made the transports, before any check can succeed.
  pc.iceGatheringStateChange.subscribe(() => {
    for (const dtls of pc.dtlsTransports) {
      if (seen.has(dtls)) continue;
      oneCopyOfEachHello(dtls, hellos);
      guardRtcp(dtls as never, (problems) => opts.onMalformedRtcp?.(problems));
    }
    keepEarlyDtls(pc, seen);
    enlargeSocketBuffers(pc);
  });
  mendSctp(pc);
  pc.iceConnectionStateChange.subscribe(() => enlargeSocketBuffers(pc));
  return pc;
}

function newPeer(opts: PeerOptions): RTCPeerConnection {
  const wildcard = opts.host === "0.0.0.0" || opts.host === "::";
  const loopback = opts.host.startsWith("127.") || opts.host === "::1" || opts.host === "localhost";
  return new RTCPeerConnection({
    bundlePolicy: "max-bundle",
    codecs: publishCodecs(),
    headerExtensions: {
      video: [
        ext(1, RTP_EXTENSION_URI.sdesMid),
        ext(2, RTP_EXTENSION_URI.sdesRTPStreamID),
        ext(3, RTP_EXTENSION_URI.repairedRtpStreamId),
        ext(4, RTP_EXTENSION_URI.transportWideCC),
        ext(5, RTP_EXTENSION_URI.absSendTime),
        ext(6, RTP_EXTENSION_URI.videoOrientation),
        ext(7, RTP_EXTENSION_URI.dependencyDescriptor),
      ],
      audio: [ext(1, RTP_EXTENSION_URI.sdesMid), ext(4, RTP_EXTENSION_URI.transportWideCC), ext(5, RTP_EXTENSION_URI.absSendTime), ext(8, RTP_EXTENSION_URI.audioLevelIndication)],
    },
    iceUseIpv6: false,
    // Without a STUN server of ours, werift asks a public one on every gathering,
    // and each offer and answer waits for it (offline: about 5 s).
    iceServers: opts.stun ? [{ urls: `stun:${opts.stun.address}:${opts.stun.port}` }] : [],
    ...(wildcard
      ? {}
      : loopback
        ? {
            iceAdditionalHostAddresses: [opts.host === "localhost" ? "127.0.0.1" : opts.host],
            iceInterfaceAddresses: { udp4: opts.host === "localhost" ? "127.0.0.1" : opts.host },
          }
        : { iceInterfaceAddresses: { udp4: opts.host } }),
  });
}

/**
 * Keeps every transceiver whose section the offer still lists. werift gives a
 * section new to it the place of a transceiver it answered inactive, mid and
 * all, even when the offer still lists that transceiver's section: a
 * publisher that removed a track (its section inactive) and then adds one (a
 * new section) would have its next offer fail with "Transceiver with mid=…
 * not found", and nothing it publishes from then on would arrive.
 */
/**
 * While `active()`, routes a media stream that comes without a rid on an
 * SSRC not yet known to the first layer of the section its mid names. werift
 * demuxes an offered simulcast by rid alone and drops such a stream, yet a
 * publisher whose answer lost the rid extension sends its first layer so,
 * as any sender without simulcast does. Install before anything else that
 * wraps the router, so that those see the packet too.
 */
export function routeRidlessStreamsByMid(pc: RTCPeerConnection, active: () => boolean): void {
  type Receiver = {
    trackByRID: Record<string, unknown>;
    trackBySSRC: Record<number, unknown>;
    handleRtpByRid: (p: RtpPacket, rid: string, ext: Record<string, unknown>) => void;
  };
  const router = (pc as unknown as { router: { routeRtp: (p: RtpPacket) => void; ssrcTable: Record<number, unknown> } }).router;
  const route = router.routeRtp;
  router.routeRtp = (p: RtpPacket) => {
    if (!router.ssrcTable[p.header.ssrc] && active()) {
      const ext = rtpHeaderExtensionsParser(p.header.extensions, pc.extIdUriMap) as Record<string, unknown>;
      const mid = ext[RTP_EXTENSION_URI.sdesMid];
      const rid = ext[RTP_EXTENSION_URI.sdesRTPStreamID] ?? ext[RTP_EXTENSION_URI.repairedRtpStreamId];
      if (rid === undefined && typeof mid === "string") {
        const transceiver = pc.getTransceivers().find((t) => t.mid === mid);
        const receiver = transceiver?.receiver as unknown as Receiver | undefined;
        const rids = receiver ? Object.keys(receiver.trackByRID) : [];
        // A resend stream has a layer of its own to go with: never the media one.
        const codec = transceiver?.codecs.find((c) => c.payloadType === p.header.payloadType);
        const media = !!codec && !codec.mimeType.toLowerCase().endsWith("/rtx");
        if (receiver && media && rids.length > 0 && !receiver.trackBySSRC[p.header.ssrc]) {
          // From here on werift finds the layer by this SSRC by itself.
          receiver.handleRtpByRid(p, rids[0], ext);
          return;
        }
      }
    }
    route(p);
  };
}

export function keepOfferedTransceivers(pc: RTCPeerConnection, offer: string): void {
  const mids = new Set(
    offer
      .split(/\r?\n/)
      .filter((l) => l.startsWith("a=mid:"))
      .map((l) => l.slice(6).trim()),
  );
  for (const t of pc.getTransceivers()) {
    if (t.mid !== null && t.mid !== undefined && mids.has(t.mid)) (t as unknown as { usedForSender: boolean }).usedForSender = true;
  }
}

// Serial-number order of 16- and 32-bit sequence numbers (RFC 1982), as SCTP compares them.
const seqGt = (a: number, b: number, half: number) => (a < b && b - a > half) || (a > b && a - b < half);
const tsnGt = (a: number, b: number) => seqGt(a, b, 2147483648);
const ssnGt = (a: number, b: number) => seqGt(a, b, 32768);
const UNORDERED = 4;
// The payload protocol of the data channels' own open handshake.
const DCEP = 50;

interface SctpChunk {
  tsn: number;
  streamSeqNum: number;
  flags: number;
  userData: Buffer;
}
interface InboundStream {
  reassembly: SctpChunk[];
  streamSequenceNumber: number;
  popMessages(): Iterable<[number, number, Buffer]>;
}
interface Association {
  sackNeeded: boolean;
  sackImmediate: boolean;
  lastReceivedTsn: number;
  advertisedRwnd: number;
  sackMisOrdered: Set<number>;
  sackDuplicates: number[];
  inboundStreams: Record<string, InboundStream>;
  getInboundStream(id: number): InboundStream;
  receive(streamId: number, ppid: number, data: Buffer): void;
  handleData(data: Buffer): Promise<void>;
}

/**
 * werift's handling of a FORWARD TSN (the sender gave up on lossy chunks) drops every chunk it holds up to the TSN it
 * reached by also counting the chunks received after the skipped ones, in every stream: the first fragments of a
 * reliable message that arrived behind an abandoned lossy one go with them, and that stream never delivers again (a
 * byte stream interleaved with pointer packets stalled for good). Only what the sender abandoned goes here: unordered
 * chunks up to its cumulative TSN and the ordered ones of the streams it names, up to their sequence numbers.
 */
function receiveForwardTsn(this: Association, chunk: { cumulativeTsn: number; streams: [number, number][] }): void {
  this.sackNeeded = true;
  this.sackImmediate = true;
  const skipTo = chunk.cumulativeTsn;
  if (this.lastReceivedTsn === skipTo || tsnGt(this.lastReceivedTsn, skipTo)) return;
  this.lastReceivedTsn = skipTo;
  const pending = [...this.sackMisOrdered].filter((t) => tsnGt(t, skipTo)).sort((a, b) => (tsnGt(a, b) ? 1 : -1));
  for (const tsn of pending) {
    if (tsn !== (this.lastReceivedTsn + 1) % 4294967296) break;
    this.lastReceivedTsn = tsn;
  }
  const obsolete = (t: number) => tsnGt(t, this.lastReceivedTsn);
  this.sackMisOrdered = new Set([...this.sackMisOrdered].filter(obsolete));
  this.sackDuplicates = this.sackDuplicates.filter(obsolete);
  const named = new Map(chunk.streams);
  for (const [id, stream] of Object.entries(this.inboundStreams)) {
    const ssn = named.get(Number(id));
    stream.reassembly = stream.reassembly.filter((c) => {
      const skipped = !tsnGt(c.tsn, skipTo) && ((c.flags & UNORDERED) !== 0 || (ssn !== undefined && !ssnGt(c.streamSeqNum, ssn)));
      if (skipped) this.advertisedRwnd += c.userData.length;
      return !skipped;
    });
  }
  for (const [streamId, streamSeqNum] of chunk.streams) {
    const inbound = this.getInboundStream(streamId);
    const next = (streamSeqNum + 1) & 65535;
    if (ssnGt(next, inbound.streamSequenceNumber)) inbound.streamSequenceNumber = next;
    for (const message of inbound.popMessages()) {
      this.advertisedRwnd += message[2].length;
      this.receive(...message);
    }
  }
}

/**
 * werift orders the TSNs it holds out of order by their decimal text, so across a change of digit count (999999999 to
 * 1000000000) or the wrap to 0 the next TSN sorts after later ones: the cumulative TSN stops there for good, every
 * SACK after repeats it, and the sender's data behind it is never taken. Ordered by serial number here.
 */
export function markReceived(this: Pick<Association, "lastReceivedTsn" | "sackMisOrdered" | "sackDuplicates">, tsn: number): boolean {
  if (!tsnGt(tsn, this.lastReceivedTsn) || this.sackMisOrdered.has(tsn)) {
    this.sackDuplicates.push(tsn);
    return true;
  }
  this.sackMisOrdered.add(tsn);
  for (const next of [...this.sackMisOrdered].sort((a, b) => (tsnGt(a, b) ? 1 : -1))) {
    if (next !== (this.lastReceivedTsn + 1) % 4294967296) break;
    this.lastReceivedTsn = next;
  }
  const obsolete = (t: number) => tsnGt(t, this.lastReceivedTsn);
  this.sackDuplicates = this.sackDuplicates.filter(obsolete);
  this.sackMisOrdered = new Set([...this.sackMisOrdered].filter(obsolete));
  return false;
}

/**
 * werift's reassembly also wants the fragments of a message on consecutive TSNs and looks at the chunks before the
 * message it just delivered only when the next chunk of that stream arrives. Our engine's SCTP stack interleaves a
 * lossy chunk between the fragments of a reliable message, and a message's chunks can come before those of the one
 * ahead of it in the stream: both left the stream stalled. Here a TSN missing between two fragments is no hole when
 * the association has received (or been told to skip) everything up to it, and every delivery looks again from the
 * start.
 */
function* popMessages(this: InboundStream & { receivedUpTo?: () => number }): Iterable<[number, number, Buffer]> {
  // A reliable message's fragments are never skipped by the sender, so a TSN missing between two of them that the
  // association has is another stream's.
  const otherStreams = (tsn: number) => {
    const upTo = this.receivedUpTo?.();
    return upTo !== undefined && !tsnGt(tsn, upTo);
  };
  let pos = 0;
  let start: number | undefined;
  let ordered = true;
  let previous = 0;
  while (pos < this.reassembly.length) {
    const chunk = this.reassembly[pos];
    if (start === undefined) {
      ordered = (chunk.flags & UNORDERED) === 0;
      // Not where a message the stream may deliver now begins: look further on.
      if ((chunk.flags & 2) === 0 || (ordered && chunk.streamSeqNum !== this.streamSequenceNumber)) {
        pos++;
        continue;
      }
      start = pos;
    } else if (chunk.tsn !== (previous + 1) % 4294967296 && !(ordered && otherStreams(chunk.tsn))) {
      // A fragment still missing: an ordered stream waits for it; an unordered message is tried from here.
      if (ordered) break;
      start = undefined;
      continue;
    }
    previous = chunk.tsn;
    if ((chunk.flags & 1) === 0) {
      pos++;
      continue;
    }
    const parts = this.reassembly.slice(start, pos + 1);
    this.reassembly = [...this.reassembly.slice(0, start), ...this.reassembly.slice(pos + 1)];
    if (ordered) this.streamSequenceNumber = (this.streamSequenceNumber + 1) & 65535;
    const { streamId, protocol } = chunk as unknown as { streamId: number; protocol: number };
    yield [streamId, protocol, Buffer.concat(parts.map((c) => c.userData))];
    pos = 0;
    start = undefined;
  }
}

/** A lossy message whole in one DATA chunk of a packet. */
export interface LossyMessage {
  tsn: number;
  stream: number;
  ppid: number;
  data: Buffer;
}

/**
 * What the scheduler below needs of an SCTP packet: the lossy (unordered) messages that are whole in one of its DATA
 * chunks, and whether it carries a SACK and no DATA at all.
 */
export function readPacket(packet: Buffer): { lossy: LossyMessage[]; answerOnly: boolean } {
  const lossy: LossyMessage[] = [];
  let sack = false;
  let data = false;
  for (let at = 12; at + 4 <= packet.length;) {
    const type = packet[at];
    const flags = packet[at + 1];
    const length = packet.readUInt16BE(at + 2);
    if (length < 4 || at + length > packet.length) break;
    if (type === 0) {
      data = true;
      // Unordered, first and last fragment: the whole message.
      if ((flags & 7) === 7 && length >= 16) {
        const ppid = packet.readUInt32BE(at + 12);
        if (ppid !== DCEP) lossy.push({ tsn: packet.readUInt32BE(at + 4), stream: packet.readUInt16BE(at + 8), ppid, data: packet.subarray(at + 16, at + length) });
      }
    } else if (type === 3) sack = true;
    at += (length + 3) & ~3;
  }
  return { lossy, answerOnly: sack && !data };
}

/**
 * Hands `handle` the packets of every association in the process one per turn of the event loop, and `deliver` the
 * lossy messages among them as soon as they are read. One JavaScript thread decrypts and handles all of them, and
 * while a byte stream runs its sender keeps a window of packets in the socket ahead of anything else it sends: handled
 * as they came, a lossy packet (a pointer) waited for all of them and for what each set off (the acknowledgement, the
 * forwarding to every subscriber), 10 ms at the median and 25 ms at p99 on a loaded machine where it takes 0.1 ms
 * alone. The loop reads the sockets between two turns, so a lossy message behind a backlog waits for one packet's
 * handling at most. Its packet itself still waits its turn: handled ahead of the ones before it, its TSN would be
 * acknowledged past a hole on every SACK until they were, and the sender took the hole for a loss and sent them again.
 * A packet with nothing but a SACK goes ahead of the waiting ones, as it frees the congestion window that forwarded
 * packets, lossy ones too, wait for; the rest keep the order they came in.
 */
export function takeInTurns<A>(
  handle: (assoc: A, packet: Buffer) => void,
  deliver: (assoc: A, message: LossyMessage) => void,
): { take(assoc: A, packet: Buffer): void; handled(): Promise<void> } {
  const first: Array<[A, Buffer]> = [];
  // A function stands for a wait on the packets ahead of it.
  const inTurn: Array<[A, Buffer] | (() => void)> = [];
  let booked = false;
  const book = () => {
    if (booked) return;
    booked = true;
    setImmediate(takeOne);
  };
  const takeOne = () => {
    booked = false;
    const next = first.shift() ?? inTurn.shift();
    if (!next) return;
    // Booked before this one runs, so that a handler that throws holds up no other packet.
    if (first.length > 0 || inTurn.length > 0) book();
    // A wait's turn is its own: what it waited for goes on before the packets behind it.
    if (typeof next === "function") next();
    else handle(next[0], next[1]);
  };
  return {
    take(assoc, packet) {
      const { lossy, answerOnly } = readPacket(packet);
      for (const m of lossy) deliver(assoc, m);
      (answerOnly ? first : inTurn).push([assoc, packet]);
      book();
    },
    handled() {
      if (first.length === 0 && inTurn.length === 0) return Promise.resolve();
      return new Promise<void>((resolve) => {
        inTurn.push(resolve);
        book();
      });
    },
  };
}

interface Sender {
  isStopped: boolean;
  fastRecoveryExit?: number;
  flightSize: number;
  cwnd: number;
  readonly peerRwnd: number;
  outboundQueue: SctpChunk[];
  sentQueue: SentChunk[];
}

/**
 * werift sends four chunks a turn and the next four when the next SACK comes, whatever room the congestion window
 * has. The server hands a subscriber's reliable packets over one message at a time, so a lossy chunk queued behind a
 * byte stream's 15 kB message waited behind its last nine fragments for two or three of the subscriber's SACKs (4 ms
 * at the median, 14-19 ms at p99) with the window far from full. While an unordered chunk waits, the turn goes on
 * within the congestion and receiver windows until it is out; nothing is sent that the windows would not allow.
 */
function sendLossyWithinWindow(transmitOnce: (this: Sender) => Promise<void>): (this: Sender) => Promise<void> {
  return async function (this: Sender) {
    await transmitOnce.call(this);
    while (!this.isStopped && this.fastRecoveryExit === undefined && this.flightSize < this.cwnd && this.peerRwnd > 0) {
      if (!this.outboundQueue.some((c) => (c.flags & UNORDERED) !== 0)) return;
      const waiting = this.outboundQueue.length;
      await transmitOnce.call(this);
      // The receiver's window holds the next chunk back.
      if (this.outboundQueue.length >= waiting) return;
    }
  };
}

/** A chunk the association sent, as its sent queue holds it until the peer has it. */
interface SentChunk {
  bookSize: number;
  acked?: boolean;
  retransmit?: boolean;
  abandoned?: boolean;
}

/** What is in flight: the bytes of the sent chunks that the peer has not acknowledged, not due again and not given up. */
export function bytesInFlight(sentQueue: readonly SentChunk[]): number {
  let bytes = 0;
  for (const c of sentQueue) if (!c.acked && !c.retransmit && !c.abandoned) bytes += c.bookSize;
  return bytes;
}

/**
 * werift keeps its flight size as a running sum, and the sum leaks: a retransmission timeout marks every chunk of
 * the sent queue to go again, those the peer already reported in a gap too, and when the cumulative acknowledgement
 * then covers such a chunk it is not taken off the sum, since it counts as acknowledged already. After a link that
 * was down for five seconds the sum was measured at 0.6 to 1.5 kB over an empty sent queue; where it reached the
 * window the timeout had shrunk (1539 bytes over a window of 1358), the next message stayed queued, nothing was in
 * flight to bring a SACK or to run the timer, and the association sent nothing more: every reliable packet for that
 * subscriber, chat among them, waited behind it for good. Each turn therefore starts from what is in flight,
 * counted from the sent queue.
 */
function countFlightFirst(transmitOnce: (this: Sender) => Promise<void>): (this: Sender) => Promise<void> {
  return function (this: Sender) {
    this.flightSize = bytesInFlight(this.sentQueue);
    return transmitOnce.call(this);
  };
}

const mended = new WeakSet<object>();
let inTurns: { handled(): Promise<void> } | undefined;

/**
 * Resolves once every SCTP packet read so far has been handled. A request from outside (signalling, the room
 * service, the admin API) waits for it, so that it takes effect after the data its sender sent before it, as it did
 * when packets were handled as they were read: a leave after the last chat message, a fault switched off after the
 * packets it was to drop.
 */
export function packetsHandled(): Promise<void> {
  return inTurns?.handled() ?? Promise.resolve();
}
const sctpOf = (pc: RTCPeerConnection) => (pc as unknown as { sctpTransport?: { sctp?: Association } }).sctpTransport?.sctp;

/** Installs the SCTP handling above on the class of `sctp` (a werift association), once. */
export function mendAssociation(sctp: object): void {
  const proto = Object.getPrototypeOf(sctp) as {
    receiveForwardTsnChunk?: unknown;
    markReceived?: unknown;
    handleData(this: Association, data: Buffer): Promise<void>;
    receiveDataChunk(this: Association, chunk: SctpChunk): void;
    transmitOnce(this: Sender): Promise<void>;
  };
  if (mended.has(proto)) return;
  mended.add(proto);
  proto.receiveForwardTsnChunk = receiveForwardTsn;
  proto.markReceived = markReceived;
  // The lossy messages handed over ahead of their packets' turn, by TSN, until that turn.
  const early = new WeakMap<Association, Map<number, Buffer>>();
  const handleData = proto.handleData;
  const turns = takeInTurns<Association>(
    (assoc, packet) => void handleData.call(assoc, packet),
    (assoc, m) => {
      // Only on a channel whose opening was handled, and once.
      if (assoc.inboundStreams[m.stream] === undefined || !tsnGt(m.tsn, assoc.lastReceivedTsn) || assoc.sackMisOrdered.has(m.tsn)) return;
      let handed = early.get(assoc);
      if (!handed) early.set(assoc, (handed = new Map()));
      if (handed.has(m.tsn)) return;
      handed.set(m.tsn, m.data);
      assoc.receive(m.stream, m.ppid, m.data);
    },
  );
  inTurns = turns;
  proto.handleData = function (this: Association, data: Buffer) {
    turns.take(this, data);
    return Promise.resolve();
  };
  const receiveDataChunk = proto.receiveDataChunk;
  proto.receiveDataChunk = function (this: Association, chunk: SctpChunk) {
    const handed = early.get(this);
    const data = handed?.get(chunk.tsn);
    if (!handed || data === undefined) return receiveDataChunk.call(this, chunk);
    handed.delete(chunk.tsn);
    // Counted and acknowledged in its turn, as any other, but not delivered again.
    const own = Object.hasOwn(this, "receive");
    const receive = this.receive;
    let skipped = false;
    this.receive = (stream, ppid, message) => {
      if (!skipped && message.equals(data)) skipped = true;
      else receive.call(this, stream, ppid, message);
    };
    try {
      return receiveDataChunk.call(this, chunk);
    } finally {
      if (own) this.receive = receive;
      else delete (this as Partial<Association>).receive;
    }
  };
  proto.transmitOnce = countFlightFirst(sendLossyWithinWindow(proto.transmitOnce));
  const assoc = proto as unknown as { getInboundStream(this: Association, id: number): InboundStream };
  const inbound = assoc.getInboundStream;
  assoc.getInboundStream = function (this: Association, id: number) {
    const stream = inbound.call(this, id) as InboundStream & { receivedUpTo?: () => number };
    if (!stream.receivedUpTo) {
      stream.receivedUpTo = () => this.lastReceivedTsn;
      Object.getPrototypeOf(stream).popMessages = popMessages;
    }
    return stream;
  };
}

/** Installs the SCTP handling above as soon as `pc` has an association. */
export function mendSctp(pc: RTCPeerConnection): void {
  const mend = () => {
    const sctp = sctpOf(pc);
    if (sctp) mendAssociation(sctp);
  };
  pc.onDataChannel.subscribe(() => mend());
  pc.connectionStateChange.subscribe(() => mend());
}
