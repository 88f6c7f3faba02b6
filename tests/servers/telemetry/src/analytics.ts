// Usage-analytics stand-in: accepts one JSON event per POST /i/v0/e/, records
// arrival order and the gap since the previous request, answers with the
// scripted status or delay, and stores the bodies it took (answered 2xx) in
// arrival order. /__control/received lists every request with its body.
//
// Arguments: --lifetime-ms <ms>, --until-killed, --record <file>.
import { decodeBody, startStandIn } from "./common.ts";

const state = startStandIn({
  isService: (path) => path === "/i/v0/e/",
  handle: (req, raw, rec) => {
    const body = JSON.parse(decodeBody(req, raw).toString("utf8"));
    state.store({ seq: rec.seq, contentType: req.headers["content-type"] ?? null, body });
    return { status: 200, body: JSON.stringify({ status: "Ok" }) };
  },
});
