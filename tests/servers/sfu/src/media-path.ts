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
// still for a second and then jumped. The clock is read only in the
// sender's `sendRtp`, whose two uses of it `withClock` puts right.
import { ExtensionProfiles, RTCRtpSender, RTP_EXTENSION_URI, RtpHeader, RtpPacket, serializeAbsSendTime } from "werift";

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

// What the mend reads of a sender, private in werift's types.
interface SenderClock {
  dtlsTransport: { state: string };
  codec?: unknown;
  headerExtensions: Array<{ id: number; uri: string }>;
  ntpTimestamp: bigint;
}

type SendRtp = (this: SenderClock, rtp: Buffer | RtpPacket) => Promise<void>;

/**
 * werift's `RTCRtpSender.sendRtp` with `ntpNow` for its clock. werift keeps an
 * extension the packet brings over the one it writes on the same id, and sets
 * the time for its reports before its first wait: so the packet is given the
 * abs-send-time of now (unless it brings one of its own, which werift would keep),
 * and the report's time is set again once werift has set its own.
 */
function withClock(theirs: SendRtp): SendRtp {
  return function (this: SenderClock, raw: Buffer | RtpPacket) {
    // Where werift sends nothing, nothing of the sender changes.
    if (this.dtlsTransport.state !== "connected" || !this.codec) return theirs.call(this, raw);
    const rtp = Buffer.isBuffer(raw) ? RtpPacket.deSerialize(raw) : raw;
    const ntp = ntpNow();
    const id = this.headerExtensions.find((e) => e.uri === RTP_EXTENSION_URI.absSendTime)?.id;
    if (id !== undefined && !rtp.header.extensions.some((e) => e.id === id)) {
      rtp.header.extensions = [...rtp.header.extensions, { id, payload: serializeAbsSendTime(ntp) }];
    }
    const sent = theirs.call(this, rtp);
    this.ntpTimestamp = ntp;
    return sent;
  };
}

let installed = false;

/** Puts the reader and the sender's clock in werift's place, once for the process. */
export function mendMediaPath(): void {
  if (installed) return;
  installed = true;
  (RtpHeader as unknown as { deSerialize(raw: Buffer): RtpHeader }).deSerialize = readRtpHeader;
  const sender = RTCRtpSender.prototype as unknown as { sendRtp: SendRtp };
  sender.sendRtp = withClock(sender.sendRtp);
}
