// Crash-report stand-in: accepts envelopes at POST /api/<project>/envelope/,
// checks the public key against its DSN (X-Sentry-Auth header or the
// sentry_key query parameter), takes gzip bodies, and stores each event item
// it parses for the test to read back from /__control/stored.
//
// Arguments: --project <id> (42), --key <public key>, --lifetime-ms <ms>,
// --until-killed (ignore stdin and the lifetime), --record <file>.
import { argValue, decodeBody, startStandIn } from "./common.ts";

const project = argValue("--project", "42");
const key = argValue("--key", "0123456789abcdef0123456789abcdef");

function authKey(header: string | undefined, query: URLSearchParams): string | null {
  const fromQuery = query.get("sentry_key");
  if (fromQuery) return fromQuery;
  if (!header) return null;
  const m = /sentry_key=([^,\s]+)/.exec(header);
  return m ? m[1] : null;
}

// An envelope: header line, then items (item header line, payload). An item
// with a length has exactly that many bytes of payload, then a newline.
function parseEnvelope(buf: Buffer): { header: unknown; items: { header: Record<string, unknown>; payload: Buffer }[] } {
  let pos = 0;
  const line = (): Buffer => {
    const nl = buf.indexOf(0x0a, pos);
    const end = nl < 0 ? buf.length : nl;
    const out = buf.subarray(pos, end);
    pos = nl < 0 ? buf.length : nl + 1;
    return out;
  };
  const header = JSON.parse(line().toString("utf8"));
  const items: { header: Record<string, unknown>; payload: Buffer }[] = [];
  while (pos < buf.length) {
    const h = line();
    if (h.length === 0) continue;
    const itemHeader = JSON.parse(h.toString("utf8")) as Record<string, unknown>;
    let payload: Buffer;
    if (typeof itemHeader.length === "number") {
      payload = buf.subarray(pos, pos + itemHeader.length);
      if (payload.length !== itemHeader.length) throw new Error("item shorter than its length");
      pos += itemHeader.length;
      if (pos < buf.length && buf[pos] === 0x0a) pos++;
    } else {
      payload = line();
    }
    items.push({ header: itemHeader, payload });
  }
  return { header, items };
}

const state = startStandIn({
  isService: (path) => /^\/api\/[^/]+\/envelope\/$/.test(path),
  handle: (req, raw, rec) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    if (url.pathname !== `/api/${project}/envelope/`) return { status: 404, body: "unknown project" };
    if (authKey(req.headers["x-sentry-auth"]?.toString(), url.searchParams) !== key) return { status: 401, body: JSON.stringify({ detail: "invalid sentry_key" }) };
    const envelope = parseEnvelope(decodeBody(req, raw));
    for (const item of envelope.items) {
      if (item.header.type !== "event") continue;
      state.store({
        seq: rec.seq,
        gzip: rec.gzip,
        envelopeHeader: envelope.header,
        itemHeader: item.header,
        event: JSON.parse(item.payload.toString("utf8")),
      });
    }
    const id = (envelope.header as { event_id?: string }).event_id ?? "";
    return { status: 200, body: JSON.stringify({ id }) };
  },
});
