// The answer fault that accepts fewer simulcast layers than offered: each
// video section keeps its first layers with their rid lines; audio and
// sections without simulcast pass as they are. Asked to, a section cut to
// one layer also loses its rid header extension.
import { test } from "node:test";
import assert from "node:assert/strict";
import { keepSimulcastLayers } from "../../src/room.ts";

const head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0";
const ridExt = "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
const video = (simulcast: string, rids: string[], ext = ridExt) =>
  ["m=video 9 UDP/TLS/RTP/SAVPF 96", "a=mid:1", ...(ext ? [ext] : []), ...rids.map((r) => `a=rid:${r} recv`), simulcast, "a=rtpmap:96 VP8/90000"].join("\r\n");
const audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=simulcast:recv x;y\r\na=rid:x recv";

test("only the first layers of each video section are answered", () => {
  const cases: Array<{ name: string; section: string; n: number; dropExt?: boolean; want: string }> = [
    { name: "three to one", section: video("a=simulcast:recv f;h;q", ["f", "h", "q"]), n: 1, want: video("a=simulcast:recv f", ["f"]) },
    { name: "three to two", section: video("a=simulcast:recv f;h;q", ["f", "h", "q"]), n: 2, want: video("a=simulcast:recv f;h", ["f", "h"]) },
    { name: "alternatives and paused layers", section: video("a=simulcast:recv f;h,~x;q", ["f", "h", "x", "q"]), n: 1, want: video("a=simulcast:recv f", ["f"]) },
    { name: "more than there are", section: video("a=simulcast:recv f;h", ["f", "h"]), n: 5, want: video("a=simulcast:recv f;h", ["f", "h"]) },
    { name: "no simulcast", section: video("a=sendrecv", []), n: 1, want: video("a=sendrecv", []) },
    { name: "one layer without the rid extension", section: video("a=simulcast:recv f;h;q", ["f", "h", "q"]), n: 1, dropExt: true, want: video("a=simulcast:recv f", ["f"], "") },
    {
      name: "the extension with a direction",
      section: video("a=simulcast:recv f;h", ["f", "h"], "a=extmap:4/recvonly urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"),
      n: 1,
      dropExt: true,
      want: video("a=simulcast:recv f", ["f"], ""),
    },
    { name: "two layers keep the extension", section: video("a=simulcast:recv f;h;q", ["f", "h", "q"]), n: 2, dropExt: true, want: video("a=simulcast:recv f;h", ["f", "h"]) },
  ];
  for (const c of cases) {
    const sdp = [head, audio, c.section].join("\r\n") + "\r\n";
    assert.equal(keepSimulcastLayers(sdp, c.n, c.dropExt), [head, audio, c.want].join("\r\n") + "\r\n", c.name);
  }
});
