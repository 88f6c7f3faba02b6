// LiveKit's server API for backends: the RoomService over Twirp
// (`POST /twirp/livekit.RoomService/<Method>`, JSON or protobuf bodies),
// authorised by an access token carrying the admin grants.
import type http from "node:http";
import {
  CreateRoomRequest,
  DataPacket,
  DataPacket_Kind,
  DeleteRoomRequest,
  DeleteRoomResponse,
  DisconnectReason,
  ListParticipantsRequest,
  ListParticipantsResponse,
  ListRoomsRequest,
  ListRoomsResponse,
  MuteRoomTrackRequest,
  MuteRoomTrackResponse,
  RemoveParticipantResponse,
  RoomParticipantIdentity,
  SendDataRequest,
  SendDataResponse,
  UpdateParticipantRequest,
  UpdateRoomMetadataRequest,
  UserPacket,
} from "@livekit/protocol";
import { AuthError, verifyToken, type Claims, type KeyTable } from "./auth.ts";
import type { Room } from "./room.ts";

export const TWIRP_PREFIX = "/twirp/livekit.RoomService/";

class TwirpError extends Error {
  constructor(
    readonly code: string,
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

const notFound = (what: string) => new TwirpError("not_found", 404, `${what} not found`);

interface Message {
  toBinary(): Uint8Array;
  toJson(options?: { useProtoFieldName?: boolean; emitDefaultValues?: boolean }): unknown;
}
interface MessageType<T> {
  fromBinary(b: Uint8Array): T;
  fromJsonString(s: string, options?: { ignoreUnknownFields?: boolean }): T;
}

export interface RoomServiceHost {
  rooms: Map<string, Room>;
  /** The room, made when it does not exist yet. */
  roomFor(name: string): Room;
}

type Grant = "roomCreate" | "roomList" | "roomAdmin";

function needGrant(claims: Claims, grant: Grant, room?: string): void {
  const video = claims.video as Record<string, unknown>;
  if (video[grant] !== true) throw new TwirpError("permission_denied", 403, `permissions denied: ${grant} missing`);
  if (grant === "roomAdmin" && room !== undefined && video.room !== room) throw new TwirpError("permission_denied", 403, "permissions denied: token is for another room");
}

async function readBody(req: http.IncomingMessage): Promise<Buffer> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const c of req) {
    size += (c as Buffer).length;
    if (size > 1024 * 1024) throw new TwirpError("invalid_argument", 400, "body too large");
    chunks.push(c as Buffer);
  }
  return Buffer.concat(chunks);
}

export async function handleRoomService(req: http.IncomingMessage, res: http.ServerResponse, method: string, keys: KeyTable, host: RoomServiceHost): Promise<void> {
  const contentType = (req.headers["content-type"] ?? "").split(";")[0].trim().toLowerCase();
  const binary = contentType === "application/protobuf";
  const fail = (e: TwirpError) => {
    res.writeHead(e.status, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ code: e.code, msg: e.message }));
  };
  try {
    if (req.method !== "POST") throw new TwirpError("bad_route", 404, `unsupported method ${req.method} (only POST is allowed)`);
    if (!binary && contentType !== "application/json") throw new TwirpError("bad_route", 404, `unexpected Content-Type: "${contentType}"`);
    let claims: Claims;
    try {
      claims = await verifyToken((req.headers.authorization ?? "").replace(/^Bearer /, "") || null, keys);
    } catch (e) {
      throw new TwirpError("unauthenticated", 401, e instanceof AuthError ? e.message : "invalid token");
    }
    const body = await readBody(req);
    const parse = <T>(type: MessageType<T>): T => {
      try {
        return binary ? type.fromBinary(new Uint8Array(body)) : type.fromJsonString(body.length > 0 ? body.toString("utf8") : "{}", { ignoreUnknownFields: true });
      } catch (e) {
        throw new TwirpError("malformed", 400, `the request could not be decoded: ${(e as Error).message}`);
      }
    };
    const out = await call(method, parse, claims, host);
    res.writeHead(200, { "Content-Type": binary ? "application/protobuf" : "application/json" });
    res.end(binary ? Buffer.from(out.toBinary()) : JSON.stringify(out.toJson({ useProtoFieldName: true, emitDefaultValues: true })));
  } catch (e) {
    fail(e instanceof TwirpError ? e : new TwirpError("internal", 500, (e as Error).message));
  }
}

async function call(method: string, parse: <T>(type: MessageType<T>) => T, claims: Claims, host: RoomServiceHost): Promise<Message> {
  const roomOf = (name: string) => {
    const room = host.rooms.get(name);
    if (!room) throw notFound(`room ${name}`);
    return room;
  };
  const participantOf = (r: { room: string; identity: string }) => {
    needGrant(claims, "roomAdmin", r.room);
    const p = host.rooms.get(r.room)?.byIdentity(r.identity);
    if (!p) throw notFound(`participant ${r.identity}`);
    return p;
  };
  switch (method) {
    case "CreateRoom": {
      const r = parse(CreateRoomRequest);
      needGrant(claims, "roomCreate");
      if (!r.name) throw new TwirpError("invalid_argument", 400, "room name is required");
      const existed = host.rooms.has(r.name);
      const room = host.roomFor(r.name);
      if (!existed && r.metadata) room.metadata = r.metadata;
      return room.info();
    }
    case "DeleteRoom": {
      const r = parse(DeleteRoomRequest);
      needGrant(claims, "roomCreate");
      const room = roomOf(r.room);
      for (const p of [...room.participants.values()]) p.close(DisconnectReason.ROOM_DELETED, true);
      if (host.rooms.get(r.room) === room) host.rooms.delete(r.room);
      return new DeleteRoomResponse();
    }
    case "ListRooms": {
      const r = parse(ListRoomsRequest);
      needGrant(claims, "roomList");
      const rooms = [...host.rooms.values()].filter((room) => r.names.length === 0 || r.names.includes(room.name));
      return new ListRoomsResponse({ rooms: rooms.map((room) => room.info()) });
    }
    case "UpdateRoomMetadata": {
      const r = parse(UpdateRoomMetadataRequest);
      needGrant(claims, "roomAdmin", r.room);
      const room = roomOf(r.room);
      room.setMetadata(r.metadata);
      return room.info();
    }
    case "ListParticipants": {
      const r = parse(ListParticipantsRequest);
      needGrant(claims, "roomAdmin", r.room);
      // A room nobody is in lists nobody, as on a LiveKit server.
      const participants = [...(host.rooms.get(r.room)?.participants.values() ?? [])].filter((p) => !p.isClosed);
      return new ListParticipantsResponse({ participants: participants.map((p) => p.info()) });
    }
    case "GetParticipant":
      return participantOf(parse(RoomParticipantIdentity)).info();
    case "RemoveParticipant": {
      participantOf(parse(RoomParticipantIdentity)).close(DisconnectReason.PARTICIPANT_REMOVED, true);
      return new RemoveParticipantResponse();
    }
    case "MutePublishedTrack": {
      const r = parse(MuteRoomTrackRequest);
      const p = participantOf(r);
      const t = p.tracks.get(r.trackSid);
      if (!t) throw notFound(`track ${r.trackSid}`);
      p.serverMute(t, r.muted);
      return new MuteRoomTrackResponse({ track: t.info.clone() });
    }
    case "UpdateParticipant": {
      const r = parse(UpdateParticipantRequest);
      const p = participantOf(r);
      p.adminUpdate({ metadata: r.metadata, name: r.name, attributes: r.attributes, permission: r.permission });
      return p.info();
    }
    case "SendData": {
      const r = parse(SendDataRequest);
      needGrant(claims, "roomAdmin", r.room);
      const room = roomOf(r.room);
      const reliable = r.kind === DataPacket_Kind.RELIABLE;
      const pkt = new DataPacket({
        kind: r.kind,
        destinationIdentities: r.destinationIdentities,
        value: {
          case: "user",
          value: new UserPacket({ payload: r.data, topic: r.topic, destinationSids: r.destinationSids, destinationIdentities: r.destinationIdentities, nonce: r.nonce }),
        },
      });
      const buf = Buffer.from(pkt.toBinary());
      const toSids = new Set(r.destinationSids);
      const toIdentities = new Set(r.destinationIdentities);
      for (const p of room.participants.values()) {
        if (p.isClosed) continue;
        if ((toSids.size > 0 || toIdentities.size > 0) && !toSids.has(p.sid) && !toIdentities.has(p.identity)) continue;
        p.deliverData(buf, reliable);
      }
      return new SendDataResponse();
    }
    default:
      throw new TwirpError("bad_route", 404, `no handler for path "${TWIRP_PREFIX}${method}"`);
  }
}
