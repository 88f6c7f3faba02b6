import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { ClientConfigSetting } from "@livekit/protocol";
import { startServer, type RunningServer } from "../../src/server.ts";
import { startTurn, turnCredentials } from "../../src/ice.ts";
import { silentLogger } from "../../src/log.ts";
import { API_KEY, API_SECRET, admin, join } from "../support/client.ts";
import { allocate } from "../support/turn-probe.ts";

describe("TURN beside the server", () => {
  let server: RunningServer;
  before(async () => {
    server = await startServer({ port: 0, host: "127.0.0.1", keys: new Map([[API_KEY, API_SECRET]]), log: silentLogger, admin: true, turn: true });
  });
  after(async () => {
    await server?.close();
  });

  test("the join hands out coturn with credentials of the participant's own, which coturn takes until they expire", async () => {
    const { client, join: j } = await join(server, "alice");
    const { client: other, join: jo } = await join(server, "bob");
    const turn = server.turn!;
    assert.deepEqual(
      j.iceServers.map((s) => s.urls),
      [[`turn:127.0.0.1:${turn.port}?transport=udp`, `turn:127.0.0.1:${turn.port}?transport=tcp`]],
    );
    const [mine] = j.iceServers;
    const [theirs] = jo.iceServers;
    assert.notEqual(mine.username, theirs.username);
    assert.notEqual(mine.credential, theirs.credential);
    // The user name carries the expiry (about a day ahead) and the participant's sid.
    const [expiry, label] = mine.username.split(":");
    assert.equal(label, j.participant!.sid);
    assert.ok(Math.abs(Number(expiry) - (Date.now() / 1000 + 24 * 3600)) < 60, mine.username);

    const cases: Array<[string, string, string, boolean | number]> = [
      ["as handed out", mine.username, mine.credential, true],
      ["another participant's", theirs.username, theirs.credential, true],
      ["password of another user name", theirs.username, mine.credential, 401],
      ["signed with another secret", ...(Object.values(turnCredentials("not-the-run-secret", label, 600)) as [string, string]), 401],
      ["expiry moved later", `${Number(expiry) + 3600}:${label}`, mine.credential, 401],
    ];
    for (const [what, username, password, want] of cases) {
      const got = await allocate("127.0.0.1", turn.port, username, password);
      if (want === true) assert.ok(got.ok && got.relayed.startsWith("127.0.0.1:"), `${what}: ${JSON.stringify(got)}`);
      else assert.deepEqual(got, { ok: false, code: want }, what);
    }
    client.close();
    other.close();
  });

  test("credentials made by the run's secret but past their expiry are refused", async () => {
    const stale = await startTurn({ host: "127.0.0.1", log: silentLogger, ttlSeconds: -60 });
    try {
      const [s] = stale.iceServersFor("PA_late");
      assert.deepEqual(await allocate("127.0.0.1", stale.port, s.username, s.credential), { ok: false, code: 401 });
    } finally {
      await stale.close();
    }
  });

  test("relayed candidates only: asked per identity, or for everyone with the flag", async () => {
    assert.equal((await admin(server, "faults", { identity: "relayed", forceRelay: true })).status, 200);
    const { client, join: forced } = await join(server, "relayed");
    const { client: plain, join: direct } = await join(server, "direct");
    assert.equal(forced.clientConfiguration?.forceRelay, ClientConfigSetting.ENABLED);
    assert.notEqual(direct.clientConfiguration?.forceRelay, ClientConfigSetting.ENABLED);
    client.close();
    plain.close();
    await admin(server, "faults", { identity: "relayed" });

    const everyone = await startServer({ port: 0, host: "127.0.0.1", keys: new Map([[API_KEY, API_SECRET]]), log: silentLogger, turn: true, forceRelay: true });
    try {
      const { client: c, join: j } = await join(everyone, "anyone");
      assert.equal(j.clientConfiguration?.forceRelay, ClientConfigSetting.ENABLED);
      assert.equal(j.iceServers.length, 1);
      c.close();
    } finally {
      await everyone.close();
    }
  });
});

test("without TURN there is nothing to relay through: no ICE servers, and forcing relay is refused", async () => {
  const server = await startServer({ port: 0, host: "127.0.0.1", keys: new Map([[API_KEY, API_SECRET]]), log: silentLogger, admin: true });
  try {
    const { client, join: j } = await join(server, "alice");
    assert.deepEqual(j.iceServers, []);
    client.close();
    const refused = await admin(server, "faults", { identity: "alice", forceRelay: true });
    assert.equal(refused.status, 400);
    assert.match(refused.body.error, /TURN/);
  } finally {
    await server.close();
  }
  await assert.rejects(startServer({ port: 0, host: "127.0.0.1", keys: new Map([[API_KEY, API_SECRET]]), log: silentLogger, forceRelay: true }), /TURN/);
});

test("a missing coturn is reported at once, naming what could not be started", async () => {
  const started = Date.now();
  await assert.rejects(startTurn({ host: "127.0.0.1", log: silentLogger, binary: "/nonexistent/turnserver" }), /cannot start coturn \(\/nonexistent\/turnserver\): not found/);
  assert.ok(Date.now() - started < 3000, "no waiting for an answer that cannot come");
});
