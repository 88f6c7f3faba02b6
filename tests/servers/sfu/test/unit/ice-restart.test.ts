// ICE restarts on a live connection: the client's offer with new credentials
// on the publisher, and the server's own on the subscriber after a resume.
// Each is answered with new credentials and the connection carries media and
// data again on a pair of the new generation, both ways.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { DataPacket, DataPacket_Kind, ReconnectReason, UserPacket } from "@livekit/protocol";
import { RtpHeader, RtpPacket, type MediaStreamTrack, type RTCPeerConnection } from "werift";
import { iceCredentials, iceState, runRestartedIce } from "../../src/ice-restart.ts";
import type { RunningServer } from "../../src/server.ts";
import { testServer } from "../support/client.ts";
import { RtcClient, eventually } from "../support/rtc-client.ts";

let server: RunningServer;
const clients: RtcClient[] = [];
const feeders: NodeJS.Timeout[] = [];
before(async () => {
  server = await testServer();
});
after(async () => {
  for (const f of feeders) clearInterval(f);
  await Promise.all(clients.map((c) => c.close()));
  await server.close();
});

function feed(track: MediaStreamTrack): void {
  let n = 0;
  feeders.push(
    setInterval(() => {
      track.writeRtp(
        new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: n & 0xffff, timestamp: n * 3000, marker: true }), Buffer.from([0x10, n % 30 ? 1 : 0, n++ & 0xff])),
      );
    }, 10),
  );
}

/** The server's side of a participant's connection. */
function serverPeer(identity: string, which: "publisher" | "subscriber"): RTCPeerConnection {
  for (const room of server.rooms.values()) for (const p of room.participants.values()) if (p.identity === identity && !p.isClosed && p[which]) return p[which]!;
  throw new Error(`no ${which} for ${identity}`);
}

/** Reliable user packets from `from` to everyone, numbered from `first`; what bob received of them, by number. */
function sendData(from: RtcClient, first: number, count: number, size: number): void {
  for (let i = first; i < first + count; i++) {
    const payload = Buffer.alloc(size, i & 0xff);
    payload.writeUInt32BE(i, 0);
    from.reliable.send(Buffer.from(new DataPacket({ kind: DataPacket_Kind.RELIABLE, value: { case: "user", value: new UserPacket({ payload }) } }).toBinary()));
  }
}
const numbers = (c: RtcClient) => c.data.filter((d) => d.value.case === "user").map((d) => Buffer.from((d.value.value as UserPacket).payload).readUInt32BE(0));

test("an ICE restart is answered with new credentials and media and data flow on the new generation", async () => {
  const alice = await RtcClient.join(server, "ir-alice", "ice-restart");
  const bob = await RtcClient.join(server, "ir-bob", "ice-restart");
  clients.push(alice, bob);
  const { track } = await alice.publishVideo("cam");
  feed(track);
  await alice.waitOpen(alice.reliable);
  await eventually("bob's data channels", () => (bob.serverChannels.length === 2 && bob.serverChannels.every((c) => c.readyState === "open")) || undefined, 15000);
  await eventually("bob receives the camera", () => bob.received.length > 10 || undefined);
  let sent = 0;

  /** Media and reliable data from alice reach bob, and enough data that it needs the server's acknowledgments to alice. */
  async function flows(what: string): Promise<void> {
    const media = bob.received.length;
    await eventually(`${what}: bob's media goes on`, () => bob.received.length > media + 20 || undefined);
    // About 300 KB: far past what an SCTP sender puts in flight unacknowledged.
    sendData(alice, sent, 300, 1000);
    sent += 300;
    await eventually(`${what}: all of alice's data at bob`, () => numbers(bob).length === sent || undefined, 15000);
    assert.deepEqual(numbers(bob), [...Array(sent).keys()], `${what}: in order, none lost`);
  }
  await flows("before any restart");

  // The second restart is offered with a section made inactive (a track removed): werift takes new credentials in
  // such an offer for a renomination and would answer with its old ones.
  let answered = iceCredentials(serverPeer("ir-alice", "publisher").localDescription!.sdp);
  const cases: Array<{ name: string; before?: () => Promise<void> }> = [
    { name: "publisher restart" },
    // Candidates that reached the server before it took the offer went with the old generation: what it knows of
    // the new one then comes from the client's checks alone, which werift would hold back unanswered by a check.
    { name: "publisher restart learning the client's candidates from its checks", before: async () => void (alice.trickling = false) },
    {
      name: "publisher restart with an inactive section",
      before: async () => {
        alice.trickling = true;
        const spare = alice.publisher.addTransceiver("video", { direction: "sendonly" });
        await alice.negotiatePublisher();
        spare.setDirection("inactive");
        await alice.negotiatePublisher();
        assert.match(alice.publisher.localDescription!.sdp, /a=inactive/);
        answered = iceCredentials(serverPeer("ir-alice", "publisher").localDescription!.sdp);
      },
    },
  ];
  let id = 10;
  for (const c of cases) {
    await c.before?.();
    const generation = iceState(serverPeer("ir-alice", "publisher"))!.generation;
    const answer = iceCredentials(await alice.restartPublisherIce(++id));
    assert.notEqual(answer.ufrag, answered.ufrag, `${c.name}: a new ufrag in the answer`);
    assert.notEqual(answer.pwd, answered.pwd, `${c.name}: a new password in the answer`);
    answered = answer;
    const s = await eventually(`${c.name}: the server nominates a pair of the new generation`, () => {
      const st = iceState(serverPeer("ir-alice", "publisher"));
      return st?.nominated && st.generation > generation ? st : undefined;
    });
    assert.equal(s.local, answer.ufrag, `${c.name}: the server checks with the credentials it answered`);
    await flows(c.name);
  }

  // While the new generation is still being checked, what the server sends goes on the pair it had, as the
  // client's old path is still there: nothing the client sent meanwhile goes unacknowledged.
  const got: Buffer[] = [];
  const probe = Buffer.from([0xff, 0x70, 0x61, 0x74, 0x68]);
  (alice.publisher.dtlsTransports[0].iceTransport.connection.onData as { subscribe(f: (b: Buffer) => void): void }).subscribe((b) => {
    if (b.equals(probe)) got.push(b);
  });
  alice.trickling = false;
  await alice.restartPublisherIce(++id, { check: false });
  const restarting = serverPeer("ir-alice", "publisher");
  assert.equal(iceState(restarting)?.nominated, false, "no pair of the new generation before the client checks");
  await restarting.dtlsTransports[0].iceTransport.connection.send(probe);
  await eventually("the server's packet sent during the restart at the client", () => got.length === 1 || undefined, 3000);
  runRestartedIce(alice.publisher);
  await flows("publisher restart checked late");

  // The server's own restart of bob's subscriber, as a resume after a failed subscriber asks.
  const before = iceCredentials(bob.subscriber.remoteDescription!.sdp);
  const generation = iceState(serverPeer("ir-bob", "subscriber"))!.generation;
  await bob.resume(server, ReconnectReason.RR_SUBSCRIBER_FAILED);
  await eventually("the server's ICE-restart offer", () => iceCredentials(bob.subscriber.remoteDescription!.sdp).ufrag !== before.ufrag || undefined);
  await eventually("the server nominates a subscriber pair of the new generation", () => {
    const st = iceState(serverPeer("ir-bob", "subscriber"));
    return (st?.nominated && st.generation > generation) || undefined;
  });
  await flows("subscriber restart");
});
