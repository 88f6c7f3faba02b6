// The server's descriptions carry one track per media section: libwebrtc
// refuses a section whose SSRCs read as more than one track ("Media section
// has more than one track specified with a=ssrc lines"), which is what werift's
// answers to a publisher's audio + simulcast video offer were.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createPeer } from "../../src/peer.ts";
import { wellFormedSsrcs } from "../../src/room.ts";

const fp = "a=fingerprint:sha-256 " + Array.from({ length: 32 }, () => "AB").join(":");
const common = ["c=IN IP4 0.0.0.0", "a=ice-ufrag:abcd", "a=ice-pwd:abcdefghijklmnopqrstuvwx", fp, "a=setup:actpass", "a=rtcp-mux"];
/** A publisher's offer as libwebrtc writes it: audio, and video in three simulcast layers with RTX. */
const publisherOffer = [
  "v=0",
  "o=- 1 2 IN IP4 127.0.0.1",
  "s=-",
  "t=0 0",
  "a=group:BUNDLE 0 1",
  "a=extmap-allow-mixed",
  "a=msid-semantic: WMS s1",
  "m=audio 9 UDP/TLS/RTP/SAVPF 111",
  ...common,
  "a=mid:0",
  "a=sendonly",
  "a=msid:s1 TR_A",
  "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
  "a=rtpmap:111 opus/48000/2",
  "a=fmtp:111 minptime=10;useinbandfec=1",
  "a=ssrc:1111 cname:c1",
  "a=ssrc:1111 msid:s1 TR_A",
  "m=video 9 UDP/TLS/RTP/SAVPF 96 97",
  ...common,
  "a=mid:1",
  "a=sendonly",
  "a=msid:s1 TR_V",
  "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
  "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
  "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
  "a=rtpmap:96 VP8/90000",
  "a=rtcp-fb:96 nack",
  "a=rtcp-fb:96 nack pli",
  "a=rtpmap:97 rtx/90000",
  "a=fmtp:97 apt=96",
  "a=rid:q send",
  "a=rid:h send",
  "a=rid:f send",
  "a=simulcast:send q;h;f",
  "",
].join("\r\n");

/** Each media section's tracks as libwebrtc counts them: SSRCs grouped by their msid, an SSRC without one a track of its own. */
function tracksPerSection(sdp: string): number[] {
  return sdp
    .split(/\r\n(?=m=)/)
    .slice(1)
    .map((section) => {
      const lines = section.split("\r\n");
      const sectionMsid = lines.find((l) => l.startsWith("a=msid:"))?.slice(7);
      const msidOf = new Map<string, string | undefined>();
      for (const l of lines) {
        const m = /^a=ssrc:(\d+) (\w+):?(.*)$/.exec(l);
        if (!m) continue;
        if (!msidOf.has(m[1])) msidOf.set(m[1], undefined);
        if (m[2] === "msid") msidOf.set(m[1], m[3]);
      }
      const tracks = new Set([...msidOf].map(([ssrc, msid]) => ((msid ?? sectionMsid) ? (msid ?? sectionMsid)! : `lone ${ssrc}`)));
      return tracks.size;
    });
}

test("the answer to audio and simulcast video has at most one track per section", async () => {
  const pc = createPeer({ host: "127.0.0.1" } as never);
  try {
    await pc.setRemoteDescription({ type: "offer", sdp: publisherOffer });
    await pc.setLocalDescription(await pc.createAnswer());
    const raw = pc.localDescription!.sdp;
    // The fixture shows the fault: werift's own answer has a video section of two lone SSRCs.
    assert.ok(
      tracksPerSection(raw).some((n) => n > 1),
      "werift's answer no longer carries the lone SSRCs: the fixture is stale",
    );
    const answer = wellFormedSsrcs(raw);
    assert.deepEqual(tracksPerSection(answer), [0, 0], "a recvonly answer section carries no SSRC lines");
    assert.ok(!/a=ssrc-group:/.test(answer));
    assert.match(answer, /a=simulcast:recv q;h;f/);
  } finally {
    await pc.close();
  }
});

test("SSRC lines follow each section's msid and direction", () => {
  const head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0";
  const section = (dir: string, extra: string[], port = 9) => [`m=video ${port} UDP/TLS/RTP/SAVPF 96`, "a=mid:0", dir, ...extra, "a=rtpmap:96 VP8/90000"];
  const pair = ["a=ssrc-group:FID 1 2", "a=ssrc:1 cname:c", "a=ssrc:2 cname:c"];
  const cases: Array<{ name: string; section: string[]; want: string[] }> = [
    { name: "recvonly loses its SSRCs", section: section("a=recvonly", pair), want: section("a=recvonly", []) },
    { name: "inactive loses its SSRCs", section: section("a=inactive", pair), want: section("a=inactive", []) },
    { name: "rejected loses its SSRCs", section: section("a=sendonly", pair, 0), want: section("a=sendonly", [], 0) },
    {
      name: "sendonly SSRCs take the section's msid",
      section: section("a=sendonly", ["a=msid:s t", ...pair]),
      want: section("a=sendonly", ["a=msid:s t", "a=ssrc-group:FID 1 2", "a=ssrc:1 cname:c", "a=ssrc:1 msid:s t", "a=ssrc:2 cname:c", "a=ssrc:2 msid:s t"]),
    },
    {
      name: "a stale SSRC msid is replaced by the section's",
      section: section("a=sendrecv", ["a=msid:s t", "a=ssrc:1 cname:c", "a=ssrc:1 msid:old x"]),
      want: section("a=sendrecv", ["a=msid:s t", "a=ssrc:1 cname:c", "a=ssrc:1 msid:s t"]),
    },
    { name: "sending without an msid is left alone", section: section("a=sendonly", pair), want: section("a=sendonly", pair) },
  ];
  for (const c of cases) {
    const sdp = [head, ...c.section].join("\r\n") + "\r\n";
    const want = [head, ...c.want].join("\r\n") + "\r\n";
    assert.equal(wellFormedSsrcs(sdp), want, c.name);
  }
});
