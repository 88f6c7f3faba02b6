// The RoomService a backend calls over Twirp, and the Leave reasons a server
// gives when it ends a participant's session.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { DisconnectReason, ListParticipantsRequest, ListParticipantsResponse, LeaveRequest_Action, ParticipantInfo_State } from "@livekit/protocol";
import { API_KEY, API_SECRET, SignalClient, join, roomService, testServer, token } from "../support/client.ts";
import { startServer, type RunningServer } from "../../src/server.ts";
import { silentLogger } from "../../src/log.ts";
import { RtcClient } from "../support/rtc-client.ts";
import { startBackend } from "../../../backend/src/server.ts";
import { mediaRoomName } from "../../../backend/src/ids.ts";

let server: RunningServer;
before(async () => {
  server = await testServer();
});
after(async () => {
  await server.close();
});

const admin = (room: string) => ({ roomAdmin: true, room });

describe("RoomService over Twirp", () => {
  test("each method needs its grant, and errors are Twirp errors", async () => {
    await join(server, "occupant", { room: "guarded" });
    const cases: Array<[string, string, unknown, Record<string, unknown>, number, string?]> = [
      ["no admin grant", "ListParticipants", { room: "guarded" }, { roomJoin: true, room: "guarded" }, 403, "permission_denied"],
      ["admin of another room", "ListParticipants", { room: "guarded" }, admin("elsewhere"), 403, "permission_denied"],
      ["create without roomCreate", "CreateRoom", { name: "x" }, admin("x"), 403, "permission_denied"],
      ["list without roomList", "ListRooms", {}, admin("guarded"), 403, "permission_denied"],
      ["unknown method", "Frobnicate", {}, admin("guarded"), 404, "bad_route"],
      ["unknown participant", "RemoveParticipant", { room: "guarded", identity: "ghost" }, admin("guarded"), 404, "not_found"],
      ["allowed", "ListParticipants", { room: "guarded" }, admin("guarded"), 200],
    ];
    for (const [name, method, body, grants, status, code] of cases) {
      const r = await roomService(server, method, body, grants);
      assert.equal(r.status, status, name);
      if (code) assert.equal(r.body.code, code, name);
    }
    const unsigned = await fetch(`http://127.0.0.1:${server.port}/twirp/livekit.RoomService/ListRooms`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    });
    assert.equal(unsigned.status, 401);
    assert.equal((await unsigned.json()).code, "unauthenticated");
  });

  test("rooms and participants are listed in JSON and protobuf; a room nobody is in lists nobody", async () => {
    const a = await join(server, "lister-a", { room: "listed", token: { name: "Lister A" } });
    await join(server, "lister-b", { room: "listed" });
    const json = await roomService(server, "ListParticipants", { room: "listed" }, admin("listed"));
    assert.equal(json.status, 200);
    assert.deepEqual(json.body.participants.map((p: any) => [p.identity, p.name]).sort(), [
      ["lister-a", "Lister A"],
      ["lister-b", ""],
    ]);
    assert.equal(json.body.participants.find((p: any) => p.identity === "lister-a").sid, a.join.participant!.sid);
    const bin = await roomService(server, "ListParticipants", null, admin("listed"), new ListParticipantsRequest({ room: "listed" }).toBinary());
    assert.equal(bin.status, 200);
    assert.deepEqual(
      ListParticipantsResponse.fromBinary(bin.raw)
        .participants.map((p) => p.identity)
        .sort(),
      ["lister-a", "lister-b"],
    );
    const empty = await roomService(server, "ListParticipants", { room: "nobody-here" }, admin("nobody-here"));
    assert.deepEqual([empty.status, empty.body.participants], [200, []]);

    const created = await roomService(server, "CreateRoom", { name: "made", metadata: "m0" }, { roomCreate: true });
    assert.deepEqual([created.status, created.body.name, created.body.metadata], [200, "made", "m0"]);
    const rooms = await roomService(server, "ListRooms", { names: ["made", "listed"] }, { roomList: true });
    assert.deepEqual(rooms.body.rooms.map((r: any) => [r.name, r.num_participants]).sort(), [
      ["listed", 2],
      ["made", 0],
    ]);
    const joined = await join(server, "late", { room: "made" });
    assert.equal(joined.join.room!.metadata, "m0", "a joiner sees the room's metadata");
  });

  test("room metadata and participant updates reach everyone in the room", async () => {
    const a = await join(server, "upd-a", { room: "updates" });
    const b = await join(server, "upd-b", { room: "updates" });
    assert.equal((await roomService(server, "UpdateRoomMetadata", { room: "updates", metadata: '{"topic":1}' }, admin("updates"))).status, 200);
    for (const c of [a.client, b.client]) assert.equal((await c.next("roomUpdate")).room!.metadata, '{"topic":1}');

    const r = await roomService(server, "UpdateParticipant", { room: "updates", identity: "upd-b", metadata: "mb", name: "Bee", attributes: { k: "v" } }, admin("updates"));
    assert.deepEqual([r.status, r.body.metadata, r.body.name], [200, "mb", "Bee"]);
    for (const c of [a.client, b.client]) {
      const u = await c.next("update", (u) => u.participants.some((p) => p.identity === "upd-b" && p.metadata === "mb"));
      assert.deepEqual(u.participants.find((p) => p.identity === "upd-b")!.attributes, { k: "v" });
    }
    b.client.close();
    a.client.close();
  });
});

test("the backend stand-in counts who is in the media room and writes its registrations there", async () => {
  const backend = await startBackend({ media: { url: server.url, apiKey: API_KEY, apiSecret: API_SECRET } });
  try {
    const cred = "room-8535e993a1b76ed8a9ee59b265f53dfc";
    const room = mediaRoomName(cred);
    const post = async (path: string, body: unknown) =>
      (await fetch(`${backend.url}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).json();
    // Registered before anyone is in: the room is made with the metadata.
    await post("/api/rooms", { name: "Eng", room: cred, open: true });
    const a = await join(server, "ann", { room, token: { name: "Ann" } });
    assert.equal(a.join.room!.metadata, '{"displayName":"Eng","open":true}');
    await join(server, "ben", { room });
    const status = await post("/api/rooms/status", { rooms: [{ room: cred }] });
    assert.equal(status.rooms[0].occupancy, 2);
    assert.deepEqual(status.rooms[0].participants.map((p: any) => p.name).sort(), ["Ann", "ben"]);
    // Registered again while in use: the live room hears of it.
    await post("/api/rooms", { name: "Eng 2", room: cred, open: false });
    assert.equal((await a.client.next("roomUpdate")).room!.metadata, '{"displayName":"Eng 2","open":false}');
  } finally {
    await backend.close();
  }
});

describe("a session ended by the server", () => {
  test("removal and room deletion: a Leave with the reason, and the others see it in disconnect_reason", async () => {
    const cases: Array<[string, string, (room: string) => [string, unknown], DisconnectReason]> = [
      ["removed", "RemoveParticipant", (room) => [room, { room, identity: "gone" }], DisconnectReason.PARTICIPANT_REMOVED],
      ["room deleted", "DeleteRoom", (room) => [room, { room }], DisconnectReason.ROOM_DELETED],
    ];
    for (const [name, method, body, reason] of cases) {
      const room = `ended-${method}`;
      const gone = await join(server, "gone", { room });
      const stays = await join(server, "stays", { room });
      const [r, b] = body(room);
      assert.equal((await roomService(server, method, b, { roomAdmin: true, roomCreate: true, room: r })).status, 200, name);
      const leave = await gone.client.next("leave");
      assert.deepEqual([leave.reason, leave.action, leave.canReconnect], [reason, LeaveRequest_Action.DISCONNECT, false], name);
      if (reason === DisconnectReason.ROOM_DELETED) {
        assert.equal((await stays.client.next("leave")).reason, reason, name);
      } else {
        const u = await stays.client.next("update", (u) => u.participants.some((p) => p.identity === "gone" && p.state === ParticipantInfo_State.DISCONNECTED));
        assert.equal(u.participants[0].disconnectReason, reason, name);
        stays.client.close();
      }
    }
  });

  test("a client that stops pinging is dropped after its timeout; shutdown says so", async () => {
    const short = await startServer({ port: 0, host: "127.0.0.1", keys: new Map([[API_KEY, API_SECRET]]), log: silentLogger, pingInterval: 1, pingTimeout: 2 });
    try {
      const connect = async (identity: string) => {
        const c = await SignalClient.connect(short.url, { access_token: await token(identity, "pings"), protocol: "16" });
        const j = await c.next("join");
        assert.deepEqual([j.pingInterval, j.pingTimeout], [1, 2]);
        return c;
      };
      const silent = await connect("silent");
      const pinger = await connect("pinger");
      const pings = setInterval(() => pinger.send({ case: "ping", value: BigInt(Date.now()) }), 500);
      try {
        const t0 = Date.now();
        const leave = await silent.next("leave", () => true, 5000);
        assert.equal(leave.reason, DisconnectReason.CONNECTION_TIMEOUT);
        assert.ok(Date.now() - t0 >= 1500, "not before the timeout");
        const u = await pinger.next("update", (u) => u.participants.some((p) => p.identity === "silent" && p.state === ParticipantInfo_State.DISCONNECTED));
        assert.equal(u.participants[0].disconnectReason, DisconnectReason.CONNECTION_TIMEOUT);
        assert.ok(!pinger.closed, "a client that pings stays");
      } finally {
        clearInterval(pings);
      }
      await short.close();
      assert.equal((await pinger.next("leave")).reason, DisconnectReason.SERVER_SHUTDOWN);
    } finally {
      await short.close();
    }
  });

  // Every longer test builds on this participant; dropped halfway, its data and media would seem to stall.
  test("the tests' participant pings as a client does and outlasts the timeout", async () => {
    const short = await startServer({ port: 0, host: "127.0.0.1", keys: new Map([[API_KEY, API_SECRET]]), log: silentLogger, pingInterval: 1, pingTimeout: 2 });
    const c = await RtcClient.join(short, "rtc-pinger", "pings");
    try {
      assert.ok(await c.signal.none("leave", 3500), "still in the room past the timeout");
      assert.ok(!c.signal.closed);
    } finally {
      await c.close();
      await short.close();
    }
  });
});
