// A publisher for the engine's hostile-input tests, run as its own process
// beside the media server:
//
//   node --import tsx test/support/raw-publisher.ts <ws url> <token> <profile-level-id> <stream file>
//
// It joins with the token, publishes one H.264 video track under the given
// profile, and sends the access units of the file as RTP at 30 a second,
// over and over, exactly as written: nothing checks that they are what the
// profile says. The file holds Annex-B access units, each after its length
// (4 bytes, big-endian). "PUBLISHED <track sid>" on standard output says the
// track is out; the program ends when its standard input closes.
import { readFileSync } from "node:fs";
import { AddTrackRequest, SimulcastCodec, TrackType } from "@livekit/protocol";
import { MediaStreamTrack, RTCRtpCodecParameters, RtpHeader, RtpPacket, useNACK, usePLI } from "werift";
import { RtcClient } from "./rtc-client.ts";

const [url, token, profile, file] = process.argv.slice(2);
if (!url || !token || !profile || !file) {
  process.stderr.write("usage: raw-publisher.ts <ws url> <token> <profile-level-id> <stream file>\n");
  process.exit(2);
}

function accessUnits(bytes: Buffer): Buffer[] {
  const out: Buffer[] = [];
  for (let i = 0; i + 4 <= bytes.length;) {
    const n = bytes.readUInt32BE(i);
    if (i + 4 + n > bytes.length) throw new Error(`access unit at ${i} runs past the end of the file`);
    out.push(bytes.subarray(i + 4, i + 4 + n));
    i += 4 + n;
  }
  return out;
}

/** The NAL units of an Annex-B access unit, without their start codes. */
function nalUnits(au: Buffer): Buffer[] {
  const starts: Array<[number, number]> = [];
  for (let i = 0; i + 3 <= au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1) {
      starts.push([i, i + 3]);
      i += 2;
    }
  }
  return starts.map(([, from], k) => {
    let to = k + 1 < starts.length ? starts[k + 1][0] : au.length;
    while (to > from && au[to - 1] === 0) to--; // the next start code's leading zero
    return au.subarray(from, to);
  });
}

/** RTP payloads for one NAL unit: itself when it fits, else FU-A fragments. */
function payloads(nal: Buffer, max = 1100): Buffer[] {
  if (nal.length <= max) return [nal];
  const out: Buffer[] = [];
  const indicator = (nal[0] & 0xe0) | 28;
  const type = nal[0] & 0x1f;
  for (let at = 1; at < nal.length; at += max) {
    const end = Math.min(at + max, nal.length);
    const header = (at === 1 ? 0x80 : 0) | (end === nal.length ? 0x40 : 0) | type;
    out.push(Buffer.concat([Buffer.from([indicator, header]), nal.subarray(at, end)]));
  }
  return out;
}

const units = accessUnits(readFileSync(file));
const client = await RtcClient.joinUrl(url, token, "raw-publisher");
const track = new MediaStreamTrack({ kind: "video", id: "raw-h264" });
const transceiver = client.publisher.addTransceiver(track, { direction: "sendonly" });
transceiver.codecs = [
  new RTCRtpCodecParameters({
    mimeType: "video/H264",
    clockRate: 90000,
    payloadType: 106,
    rtcpFeedback: [useNACK(), usePLI()],
    parameters: `level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=${profile}`,
  }),
];
client.signal.send({
  case: "addTrack",
  value: new AddTrackRequest({
    cid: "raw-h264",
    name: "raw",
    type: TrackType.VIDEO,
    width: 64,
    height: 64,
    simulcastCodecs: [new SimulcastCodec({ codec: "h264", cid: "raw-h264" })],
  }),
});
const published = await client.signal.next("trackPublished");
await client.negotiatePublisher();
process.stdout.write(`PUBLISHED ${published.track!.sid}\n`);

let seq = 0;
let frame = 0;
const timer = setInterval(() => {
  const au = units[frame % units.length];
  const ts = (frame * 3000) >>> 0;
  frame++;
  const parts = nalUnits(au).flatMap((n) => payloads(n));
  parts.forEach((payload, k) => {
    const header = new RtpHeader({ payloadType: 106, sequenceNumber: seq++ & 0xffff, timestamp: ts, marker: k === parts.length - 1 });
    track.writeRtp(new RtpPacket(header, payload));
  });
}, 33);

process.stdin.resume();
process.stdin.on("end", () => {
  clearInterval(timer);
  void client.close().finally(() => process.exit(0));
});
