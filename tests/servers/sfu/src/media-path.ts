// Two mends to werift's media path, put in once for the process.
//
// Its RTP header reader, without its string conversions. Every RTP packet
// the server forwards has its header read twice (by the SRTP layer and by
// the RTP layer), and werift read the first two bytes' bit fields by
// turning each byte into a string of binary digits and back (`getBit`):
// 3.5 us a header against 0.4 here, about a twentieth of the one JavaScript
// thread's time with four 1080p shares (some 4,400 packets a second), the
// thread that every packet and every feedback waits for. The fields, the
// extensions and the packets refused are werift's.
//
// Its sender's clock. werift's `ntpTime` splits the decimal text of the
// seconds at the point and takes the digits after it as the fraction
// (".5" becomes 5 / 2^32 s), so the sender's NTP time moved in whole
// seconds: every sender report paired its RTP timestamp with a time up to a
// second off, and the abs-send-time extension (a part of that time) stood
// still for a second and then jumped. `sendRtp` is werift's but for that
// clock, which is read only there.
import {
  ExtensionProfiles,
  RTCRtpSender,
  RTP_EXTENSION_URI,
  RtpHeader,
  RtpPacket,
  serializeAbsSendTime,
  serializeRepairedRtpStreamId,
  serializeSdesMid,
  serializeSdesRTPStreamID,
  serializeTransportWideCC,
  uint16Add,
  uint32Add,
} from "werift";

interface Extension {
  id: number;
  payload: Buffer;
}

/** `RtpHeader.deSerialize` as werift has it, with the bit fields read by shifts and masks. */
export function readRtpHeader(raw: Buffer): RtpHeader {
  // werift throws a RangeError reading the SSRC of a shorter packet.
  if (raw.length < 12) throw new RangeError(`an RTP header needs 12 bytes, got ${raw.length}`);
  const h = new RtpHeader();
  const b0 = raw[0];
  h.version = b0 >> 6;
  h.padding = (b0 & 0x20) !== 0;
  h.extension = (b0 & 0x10) !== 0;
  h.csrcLength = b0 & 0x0f;
  const b1 = raw[1];
  h.marker = (b1 & 0x80) !== 0;
  h.payloadType = b1 & 0x7f;
  h.sequenceNumber = raw.readUInt16BE(2);
  h.timestamp = raw.readUInt32BE(4);
  h.ssrc = raw.readUInt32BE(8);
  const csrc: number[] = [];
  for (let i = 0; i < h.csrcLength; i++) csrc.push(raw.readUInt32BE(12 + i * 4));
  h.csrc = csrc;
  let at = 12 + h.csrcLength * 4;
  if (h.extension) {
    // Any 16 bits: a profile of neither kind is kept whole, as werift keeps it.
    const profile = raw.readUInt16BE(at);
    h.extensionProfile = profile as RtpHeader["extensionProfile"];
    at += 2;
    const extensionLength = raw.readUInt16BE(at) * 4;
    h.extensionLength = extensionLength;
    at += 2;
    const extensions: Extension[] = [];
    const end = at + extensionLength;
    if (profile === ExtensionProfiles.OneByte) {
      while (at < end) {
        if (raw[at] === 0) {
          at++;
          continue;
        }
        const id = raw[at] >> 4;
        // werift's length: the low nibble plus one, or one past the end of the packet.
        const len = (raw[at] & (raw[at] ^ 240)) + 1;
        at++;
        if (id === 15) break;
        extensions.push({ id, payload: raw.subarray(at, at + len) });
        at += len;
      }
    } else if (profile === ExtensionProfiles.TwoByte) {
      while (at < end) {
        if (raw[at] === 0) {
          at++;
          continue;
        }
        const id = raw[at];
        at++;
        const len = raw[at];
        at++;
        extensions.push({ id, payload: raw.subarray(at, at + len) });
        at += len;
      }
    } else {
      const payload = raw.subarray(at, at + extensionLength);
      extensions.push({ id: 0, payload });
      at += payload.length;
    }
    h.extensions = extensions;
  }
  h.payloadOffset = at;
  if (h.padding) h.paddingSize = raw[raw.length - 1];
  return h;
}

const NTP_EPOCH_MS = Date.UTC(1900, 0, 1);

/** Now as a 64-bit NTP timestamp: seconds since 1900 (modulo 2^32, the era's wrap in 2036) over a binary fraction of a second. */
export function ntpNow(): bigint {
  const ms = performance.timeOrigin + performance.now() - NTP_EPOCH_MS;
  const seconds = Math.floor(ms / 1000);
  const fraction = Math.min(0xffffffff, Math.floor(((ms - seconds * 1000) / 1000) * 2 ** 32));
  return ((BigInt(seconds) & 0xffffffffn) << 32n) | BigInt(fraction);
}

// The sender's fields `sendRtp` works with, private in werift's types.
interface SenderFields {
  dtlsTransport: { state: string; transportSequenceNumber: number; sendRtp(payload: Buffer, header: RtpHeader): Promise<number> };
  codec?: { payloadType: number };
  ssrc: number;
  timestampOffset: number;
  seqOffset: number;
  timestamp: number;
  sequenceNumber: number;
  headerExtensions: Array<{ id: number; uri: string }>;
  mid?: string;
  rtpStreamId?: string;
  repairedRtpStreamId?: string;
  ntpTimestamp: bigint;
  rtpTimestamp: number;
  octetCount: number;
  headerBytesSent: number;
  packetCount: number;
  rtpCache: RtpPacket[];
  redRedundantPayloadType?: number;
  redEncoder: { push(block: { block: Buffer; timestamp: number; blockPT: number }): void; build(): { serialize(): Buffer } };
  runRtcp(): Promise<void>;
  senderBWE: { rtpPacketSent(info: { wideSeq: number; size: number; sendingAtMs: number; sentAtMs: number }): void };
}

const RTP_HISTORY_SIZE = 128;

/** werift's `RTCRtpSender.sendRtp` with `ntpNow` for its clock. */
async function sendRtp(this: SenderFields, raw: Buffer | RtpPacket): Promise<void> {
  if (this.dtlsTransport.state !== "connected" || !this.codec) return;
  const rtp = Buffer.isBuffer(raw) ? RtpPacket.deSerialize(raw) : raw;
  const { header, payload } = rtp;
  header.ssrc = this.ssrc;
  header.payloadType = this.codec.payloadType;
  header.timestamp = uint32Add(header.timestamp, this.timestampOffset);
  header.sequenceNumber = uint16Add(header.sequenceNumber, this.seqOffset);
  this.timestamp = header.timestamp;
  this.sequenceNumber = header.sequenceNumber;
  const ntpTimestamp = ntpNow();
  const original = header.extensions as Extension[];
  const extensions: Extension[] = [];
  for (const { id, uri } of this.headerExtensions) {
    let value: Buffer | undefined;
    switch (uri) {
      case RTP_EXTENSION_URI.sdesMid:
        if (this.mid) value = serializeSdesMid(this.mid);
        break;
      case RTP_EXTENSION_URI.sdesRTPStreamID:
        if (this.rtpStreamId) value = serializeSdesRTPStreamID(this.rtpStreamId);
        break;
      case RTP_EXTENSION_URI.repairedRtpStreamId:
        if (this.repairedRtpStreamId) value = serializeRepairedRtpStreamId(this.repairedRtpStreamId);
        break;
      case RTP_EXTENSION_URI.transportWideCC:
        this.dtlsTransport.transportSequenceNumber = uint16Add(this.dtlsTransport.transportSequenceNumber, 1);
        value = serializeTransportWideCC(this.dtlsTransport.transportSequenceNumber);
        break;
      case RTP_EXTENSION_URI.absSendTime:
        value = serializeAbsSendTime(ntpTimestamp);
        break;
    }
    if (value) extensions.push({ id, payload: value });
  }
  // An extension the packet brings keeps its own value, as in werift.
  for (const ext of original) {
    const same = extensions.find((e) => e.id === ext.id);
    if (same) same.payload = ext.payload;
    else extensions.push(ext);
  }
  extensions.sort((a, b) => a.id - b.id);
  header.extensions = extensions;
  this.ntpTimestamp = ntpTimestamp;
  this.rtpTimestamp = header.timestamp;
  this.octetCount += payload.length;
  this.headerBytesSent += header.serializeSize;
  this.packetCount = uint32Add(this.packetCount, 1);
  this.rtpCache[header.sequenceNumber % RTP_HISTORY_SIZE] = rtp;
  let rtpPayload = payload;
  if (this.redRedundantPayloadType) {
    this.redEncoder.push({ block: rtpPayload, timestamp: header.timestamp, blockPT: this.redRedundantPayloadType });
    rtpPayload = this.redEncoder.build().serialize();
  }
  const size = await this.dtlsTransport.sendRtp(rtpPayload, header);
  void this.runRtcp();
  const now = Date.now();
  this.senderBWE.rtpPacketSent({ wideSeq: this.dtlsTransport.transportSequenceNumber, size, sendingAtMs: now, sentAtMs: now });
}

let installed = false;

/** Puts the reader and the sender's clock in werift's place, once for the process. */
export function mendMediaPath(): void {
  if (installed) return;
  installed = true;
  (RtpHeader as unknown as { deSerialize(raw: Buffer): RtpHeader }).deSerialize = readRtpHeader;
  (RTCRtpSender.prototype as unknown as { sendRtp: typeof sendRtp }).sendRtp = sendRtp;
}
