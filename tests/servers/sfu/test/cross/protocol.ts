// The TypeScript half of the protocol cross-test, driven by the C++ test:
//   decode TYPE   reads one encoded message on stdin, prints it as proto3 JSON
//   fixtures DIR  writes messages built here as DIR/NAME.TYPE.bin plus .json
import fs from "node:fs";
import path from "node:path";
import * as lk from "@livekit/protocol";

type MessageType = { typeName: string; fromBinary(b: Uint8Array): { toJson(): unknown } };

function typeByName(name: string): MessageType {
  const t = (lk as unknown as Record<string, MessageType>)[name];
  if (!t || typeof t.fromBinary !== "function") throw new Error(`unknown message type ${name}`);
  return t;
}

function fixtures(): Array<[string, { toBinary(): Uint8Array; toJson(): unknown; getType(): { typeName: string } }]> {
  const participant = new lk.ParticipantInfo({
    sid: "PA_fixture0001",
    identity: "zoë@example",
    name: "Zoë",
    metadata: '{"seat":3}',
    state: lk.ParticipantInfo_State.ACTIVE,
    joinedAt: 1700000000n,
    joinedAtMs: 1700000000123n,
    version: 4294967295,
    attributes: { role: "host", ключ: "значение" },
    tracks: [
      new lk.TrackInfo({
        sid: "TR_fixture0001",
        type: lk.TrackType.VIDEO,
        source: lk.TrackSource.SCREEN_SHARE,
        name: "screen",
        muted: true,
        width: 1920,
        height: 1080,
        simulcast: true,
        mimeType: "video/vp8",
        layers: [
          new lk.VideoLayer({ quality: lk.VideoQuality.LOW, width: 480, height: 270, bitrate: 150000, ssrc: 3000000000 }),
          new lk.VideoLayer({ quality: lk.VideoQuality.HIGH, width: 1920, height: 1080, bitrate: 3000000 }),
        ],
      }),
    ],
    permission: new lk.ParticipantPermission({
      canPublish: true,
      canSubscribe: true,
      canPublishData: false,
      canPublishSources: [lk.TrackSource.CAMERA, lk.TrackSource.SCREEN_SHARE],
    }),
  });
  return [
    [
      "join",
      new lk.SignalResponse({
        message: {
          case: "join",
          value: new lk.JoinResponse({
            room: new lk.Room({ sid: "RM_x", name: "weekly", creationTime: 1700000000n, numParticipants: 2 }),
            participant,
            otherParticipants: [new lk.ParticipantInfo({ sid: "PA_other", identity: "other" })],
            iceServers: [new lk.ICEServer({ urls: ["stun:10.0.0.1:3478", "turn:10.0.0.1:3478"], username: "u", credential: "p" })],
            subscriberPrimary: true,
            pingInterval: 5,
            pingTimeout: 15,
            serverInfo: new lk.ServerInfo({ version: "1.9.0", protocol: 16, edition: lk.ServerInfo_Edition.Standard }),
            sifTrailer: new Uint8Array([0, 1, 2, 255]),
          }),
        },
      }),
    ],
    [
      "trickle",
      new lk.SignalRequest({
        message: {
          case: "trickle",
          value: new lk.TrickleRequest({ candidateInit: '{"candidate":"candidate:1 1 udp 1 10.0.0.2 5000 typ host"}', target: lk.SignalTarget.SUBSCRIBER, final: true }),
        },
      }),
    ],
    ["pong", new lk.SignalResponse({ message: { case: "pongResp", value: new lk.Pong({ lastPingTimestamp: -5n, timestamp: 9007199254740993n }) } })],
    [
      "user-data",
      new lk.DataPacket({
        kind: lk.DataPacket_Kind.RELIABLE,
        participantIdentity: "alice",
        destinationIdentities: ["bob", "carol"],
        sequence: 42,
        participantSid: "PA_a",
        value: { case: "user", value: new lk.UserPacket({ payload: new Uint8Array([0, 0, 7, 128]), topic: "chat", id: "msg-1", startTime: 0n }) },
      }),
    ],
    [
      "rpc",
      new lk.DataPacket({
        kind: lk.DataPacket_Kind.RELIABLE,
        value: { case: "rpcRequest", value: new lk.RpcRequest({ id: "r1", method: "greet", payload: "{}", responseTimeoutMs: 10000, version: 1 }) },
      }),
    ],
    [
      "metadata",
      new lk.SignalRequest({
        message: { case: "updateMetadata", value: new lk.UpdateParticipantMetadata({ metadata: "m", name: "n", attributes: { a: "", b: "2" }, requestId: 9 }) },
      }),
    ],
  ];
}

const [cmd, arg] = process.argv.slice(2);
if (cmd === "decode") {
  const input = fs.readFileSync(0);
  const msg = typeByName(arg).fromBinary(new Uint8Array(input));
  process.stdout.write(JSON.stringify(msg.toJson()) + "\n");
} else if (cmd === "fixtures") {
  fs.mkdirSync(arg, { recursive: true });
  for (const [name, msg] of fixtures()) {
    const type = msg.getType().typeName.replace(/^livekit\./, "");
    fs.writeFileSync(path.join(arg, `${name}.${type}.bin`), msg.toBinary());
    fs.writeFileSync(path.join(arg, `${name}.${type}.json`), JSON.stringify(msg.toJson()));
  }
} else {
  process.stderr.write("usage: protocol.ts decode TYPE | fixtures DIR\n");
  process.exit(2);
}
