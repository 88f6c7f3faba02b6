import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { jwtVerify } from "jose";
import { canonicalCredential, credentialForCode, directoryId, fnv1a128Hex, mediaRoomName, normalizeAccessCode } from "../src/ids.ts";
import { startBackend, type Backend } from "../src/server.ts";

const media = { url: "ws://127.0.0.1:7880", apiKey: "APItest", apiSecret: "test-secret-that-is-long-enough-for-hs256" };
// The same vectors as the native tests: both sides must agree byte for byte.
const CODE = "abc-defg-hjk";
const CRED = "room-8535e993a1b76ed8a9ee59b265f53dfc";
const DIR_ID = "room_a1472984af3daa60b0066eeb23cc0d8f";

let backend: Backend;

async function post(path: string, body: unknown, contentType = "application/json") {
  const res = await fetch(`${backend.url}${path}`, {
    method: "POST",
    headers: { "Content-Type": contentType },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

async function claims(token: string) {
  const { payload, protectedHeader } = await jwtVerify(token, new TextEncoder().encode(media.apiSecret), { algorithms: ["HS256"] });
  return { payload: payload as Record<string, any>, protectedHeader };
}

before(async () => {
  backend = await startBackend({ media, control: true });
});
after(async () => backend.close());
beforeEach(() => {
  backend.requests.length = 0;
});

describe("identifiers", () => {
  it("matches the shared vectors", () => {
    assert.equal(fnv1a128Hex(""), "6c62272e07bb014262b821756295c58d");
    assert.equal(fnv1a128Hex("a"), "d228cb696f1a8caf78912b704e4a8964");
    assert.equal(credentialForCode(" ABCDEFGHJK "), CRED);
    assert.equal(directoryId(mediaRoomName(CRED)), DIR_ID);
    assert.equal(normalizeAccessCode("abcde fghjk"), null);
    assert.equal(canonicalCredential(` ${CRED.toUpperCase()} `), CRED);
  });
});

describe("/api/token", () => {
  it("issues a participant token for the media room", async () => {
    const r = await post("/api/token", {
      room: CRED,
      identity: "web-1",
      displayName: "Ann",
      accessCode: CODE,
      canPublish: true,
      canSubscribe: true,
      canPublishData: true,
      hidden: false,
    });
    assert.equal(r.status, 200);
    const body = JSON.parse(r.text);
    assert.deepEqual(Object.keys(body), ["url", "room", "token", "displayName"]);
    assert.equal(body.url, media.url);
    assert.equal(body.room, `tavix-room-${CRED}`);
    const { payload, protectedHeader } = await claims(body.token);
    assert.equal(protectedHeader.alg, "HS256");
    assert.equal(payload.iss, media.apiKey);
    assert.equal(payload.sub, "web-1");
    assert.equal(payload.name, "Ann");
    assert.deepEqual(payload.video, { room: body.room, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true, canUpdateOwnMetadata: true, hidden: false });
    assert.ok((payload.exp as number) > Date.now() / 1000);
  });

  it("refuses what is not a token request for this room", async () => {
    const cases: [unknown, number][] = [
      [{ room: "tavix-room-x", identity: "a" }, 400],
      [{ room: CRED, identity: "  " }, 400],
      [{ room: CRED, identity: "a", accessCode: "zzz-zzzz-zzz" }, 403],
      [{ room: CRED, identity: "a", canPublish: "yes" }, 400],
      ["[1]", 400],
      ["not json", 400],
    ];
    for (const [body, status] of cases) assert.equal((await post("/api/token", body)).status, status, JSON.stringify(body));
    assert.equal((await post("/api/token", { room: CRED, identity: "a" }, "text/plain")).status, 415);
  });

  it("refuses an identity removed from the room", async () => {
    backend.removeIdentity(CRED, "web-gone");
    assert.equal((await post("/api/token", { room: CRED, identity: "web-gone", displayName: "x", accessCode: CODE })).status, 403);
    assert.equal((await post("/api/token", { room: CRED, identity: "web-kept" })).status, 200);
  });
});

describe("/api/gallery-token", () => {
  it("issues a hidden subscribe-only token", async () => {
    const r = await post("/api/gallery-token", { room: CRED, baseIdentity: "web-1", displayName: "web-1-gallery" });
    assert.equal(r.status, 200);
    const body = JSON.parse(r.text);
    assert.equal(body.displayName, "web-1-gallery");
    const { payload } = await claims(body.token);
    assert.equal(payload.sub, "web-1-gallery");
    assert.deepEqual(payload.video, {
      room: `tavix-room-${CRED}`,
      roomJoin: true,
      canPublish: false,
      canSubscribe: true,
      canPublishData: false,
      canUpdateOwnMetadata: false,
      hidden: true,
    });
  });
});

describe("/api/ai-token", () => {
  it("gives a bearer a token for the room and refuses a caller without one", async () => {
    const request = (authorization?: string, body: unknown = { identity: "ann", room: CODE }) =>
      fetch(`${backend.url}/api/ai-token`, {
        method: "POST",
        headers: { "Content-Type": "application/json", ...(authorization ? { Authorization: authorization } : {}) },
        body: JSON.stringify(body),
      });
    const ok = await request(`Bearer ${CRED}`);
    assert.equal(ok.status, 200);
    const first = ((await ok.json()) as { token: string }).token;
    assert.match(first, /^ai-[0-9a-f]{24}$/);
    const again = ((await (await request(`Bearer ${CRED}`)).json()) as { token: string }).token;
    assert.notEqual(again, first);
    assert.equal((await request()).status, 401);
    assert.equal((await request("Bearer ")).status, 401);
    assert.equal((await request(`Bearer ${CRED}`, { identity: "ann" })).status, 400);
  });
});

describe("room directory", () => {
  it("keeps registrations as the media room's metadata text", async () => {
    const r = await post("/api/rooms", { name: " Eng meeting ", room: CRED, open: false });
    assert.equal(r.status, 200);
    assert.equal(JSON.parse(r.text).metadata, '{"displayName":"Eng meeting","open":false}');
    assert.equal((await fetch(`${backend.url}/api/rooms`)).status, 410);
    assert.equal((await post("/api/rooms", { name: "x", room: CRED })).status, 400);
  });

  it("reports occupancy, naming participants only for open rooms or the code's holder", async () => {
    const open = credentialForCode("qrs-tuvw-xyz")!;
    await post("/api/rooms", { name: "Open", room: open, open: true });
    await post("/api/rooms", { name: "Closed", room: CRED, open: false });
    backend.setOccupancy(
      open,
      Array.from({ length: 40 }, (_, i) => `p${i}`),
    );
    backend.setOccupancy(CRED, ["ann"]);
    const r = await post("/api/rooms/status", { rooms: [{ room: open }, { room: CRED }, { room: CRED, accessCode: CODE }, { room: "junk" }] });
    assert.equal(r.status, 200);
    const views = JSON.parse(r.text).rooms;
    assert.equal(views.length, 3);
    assert.deepEqual(Object.keys(views[0]), ["id", "name", "occupancy", "open", "participants"]);
    assert.equal(views[0].occupancy, 40);
    assert.equal(views[0].participants.length, 32);
    assert.deepEqual(views[1], { id: DIR_ID, name: "Closed", occupancy: 1, open: false });
    assert.deepEqual(views[2].participants, [{ name: "ann" }]);
    const tooMany = Array.from({ length: 65 }, () => ({ room: CRED }));
    assert.equal((await post("/api/rooms/status", { rooms: tooMany })).status, 400);
  });
});

describe("scripting", () => {
  it("replays scripted replies in order, then answers normally", async () => {
    backend.script("/api/token", { status: 503, body: "busy", contentType: "text/plain", times: 2 }, { trailing: "garbage" });
    const body = { room: CRED, identity: "s" };
    assert.deepEqual(await post("/api/token", body), { status: 503, text: "busy" });
    assert.equal((await post("/api/token", body)).status, 503);
    const third = await post("/api/token", body);
    assert.equal(third.status, 200);
    assert.ok(third.text.endsWith("}garbage"));
    assert.equal((await post("/api/token", body)).status, 200);
    assert.equal(backend.requests.length, 4);
    assert.equal(backend.requests[0].body, JSON.stringify(body));
    assert.equal(backend.requests[0].headers["content-type"], "application/json");
  });

  it("drops connections, delays and sends raw bodies", async () => {
    backend.script("/api/rooms/status", { drop: true }, { delayMs: 200, body: '{"rooms":[],"rooms":[]}' });
    await assert.rejects(post("/api/rooms/status", { rooms: [] }));
    const start = Date.now();
    const r = await post("/api/rooms/status", { rooms: [] });
    assert.ok(Date.now() - start >= 190);
    assert.equal(r.text, '{"rooms":[],"rooms":[]}');
  });

  it("offers the control API over HTTP", async () => {
    const s = await post("/__control/script", { path: "/api/rooms", responses: [{ status: 409 }] });
    assert.equal(s.status, 200);
    assert.equal((await post("/api/rooms", { name: "a", room: CRED, open: true })).status, 409);
    const seen = JSON.parse(await (await fetch(`${backend.url}/__control/requests`)).text());
    assert.equal(seen.length, 1);
    assert.equal(seen[0].path, "/api/rooms");
  });

  it("keeps the control API closed unless asked for", async () => {
    const plain = await startBackend({ media });
    try {
      const res = await fetch(`${plain.url}/__control/requests`);
      assert.equal(res.status, 404);
    } finally {
      await plain.close();
    }
  });
});
