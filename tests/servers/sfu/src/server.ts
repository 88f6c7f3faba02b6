// HTTP and WebSocket front of the media server: `/rtc` and `/rtc/v1` signalling, the SDK's
// validate probes, and (only with the test flag) the fault-injection admin API.
import http from "node:http";
import type { Duplex } from "node:stream";
import { timingSafeEqual } from "node:crypto";
import { WebSocketServer, WebSocket } from "ws";
import { DisconnectReason, LeaveRequest_Action, SessionDescription, SignalRequest, SignalResponse } from "@livekit/protocol";
import { AuthError, checkJoinGrant, mintToken, verifyToken, type Claims, type KeyTable } from "./auth.ts";
import { randomToken } from "./ids.ts";
import type { Logger } from "./log.ts";
import { Participant, Room, addToAudioSections, keepSimulcastLayers, type Faults, type ServerContext, type SignalLink } from "./room.ts";
import { SinglePcParticipant, readJoinRequest } from "./single-pc.ts";
import { TWIRP_PREFIX, handleRoomService } from "./twirp.ts";
import { startStunResponder, startTurn, type TurnServer } from "./ice.ts";
import { packetsHandled } from "./peer.ts";
import { mendMediaPath } from "./media-path.ts";

export interface ServerOptions {
  port: number;
  host: string;
  keys: KeyTable;
  log: Logger;
  /** Enables /admin/* guarded by `adminToken`. */
  admin?: boolean;
  adminToken?: string;
  /** Seconds between pings and before a silent client is dropped (5 and 15 unless a test wants them short). */
  pingInterval?: number;
  pingTimeout?: number;
  /** Starts coturn beside the server and hands out its address with credentials per participant. */
  turn?: boolean;
  /** Tells every participant to use relayed candidates only (needs `turn`). */
  forceRelay?: boolean;
}

export interface RunningServer {
  readonly port: number;
  readonly url: string;
  /** The coturn started with `turn`. */
  readonly turn: TurnServer | undefined;
  readonly adminToken: string | undefined;
  readonly ctx: ServerContext;
  readonly rooms: Map<string, Room>;
  close(): Promise<void>;
}

const CORS = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*" };

function refuseUpgrade(socket: Duplex, status: number, text: string): void {
  const reason = http.STATUS_CODES[status] ?? "Error";
  const body = Buffer.from(text);
  socket.end(
    `HTTP/1.1 ${status} ${reason}\r\nContent-Type: text/plain\r\nContent-Length: ${body.length}\r\n` + `Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n${text}`,
  );
}

class WsLink implements SignalLink {
  constructor(private readonly ws: WebSocket) {}
  get open(): boolean {
    return this.ws.readyState === WebSocket.OPEN;
  }
  send(msg: SignalResponse): void {
    if (this.open) this.ws.send(msg.toBinary());
  }
  close(code = 1000): void {
    if (this.ws.readyState === WebSocket.OPEN || this.ws.readyState === WebSocket.CONNECTING) this.ws.close(code);
  }
  terminate(): void {
    this.ws.terminate();
  }
}

/** The join settings of /rtc: query parameters. */
function v0Join(url: URL) {
  return {
    singlePc: false,
    reconnect: url.searchParams.get("reconnect") === "1",
    sid: url.searchParams.get("sid") ?? "",
    reconnectReason: Number(url.searchParams.get("reconnect_reason") ?? "0") || 0,
    autoSubscribe: url.searchParams.get("auto_subscribe") !== "0",
    clientProtocol: Number(url.searchParams.get("protocol") ?? "0") || 0,
    offer: undefined as SessionDescription | undefined,
  };
}

/** The join settings of /rtc/v1: one JoinRequest, the publisher's first offer in it. */
function v1Join(url: URL): ReturnType<typeof v0Join> {
  const jr = readJoinRequest(url.searchParams.get("join_request"));
  return {
    singlePc: true,
    reconnect: jr.reconnect,
    sid: jr.participantSid,
    reconnectReason: jr.reconnectReason,
    autoSubscribe: jr.connectionSettings?.autoSubscribe ?? true,
    clientProtocol: jr.clientInfo?.protocol ?? 0,
    offer: jr.publisherOffer?.sdp ? jr.publisherOffer : undefined,
  };
}

export async function startServer(opts: ServerOptions): Promise<RunningServer> {
  mendMediaPath();
  const rooms = new Map<string, Room>();
  const faults = new Map<string, Faults>();
  const links = new Map<Participant, WsLink>();
  const adminToken = opts.admin ? (opts.adminToken ?? randomToken()) : undefined;
  if (opts.forceRelay && !opts.turn) throw new Error("forcing relayed candidates needs the server's TURN (turn: true, --turn)");
  const stun = await startStunResponder(opts.host);
  let turn: TurnServer | undefined;
  try {
    turn = opts.turn ? await startTurn({ host: opts.host, log: opts.log }) : undefined;
  } catch (e) {
    await stun.close();
    throw e;
  }
  const ctx: ServerContext = {
    host: opts.host,
    log: opts.log,
    stun,
    // Credentials are per participant sid, so coturn's log tells who relayed.
    iceServersFor: (p) => turn?.iceServersFor(p.sid) ?? [],
    forceRelayFor: (p) => !!turn && (opts.forceRelay || !!ctx.faultsFor(p.identity).forceRelay),
    faultsFor: (identity) => ({ ...(faults.get("*") ?? {}), ...(faults.get(identity) ?? {}) }),
    takeAnswerSdp: (identity) => {
      const f = faults.get(identity)?.answerSdp !== undefined ? faults.get(identity) : faults.get("*");
      if (f?.answerSdp === undefined) return undefined;
      if (f.answerSdpCount !== undefined) {
        if (f.answerSdpCount <= 0) return undefined;
        f.answerSdpCount--;
      }
      return f.answerSdp;
    },
    withAnswerFaults: (identity, sdp) => {
      const f = ctx.faultsFor(identity);
      if (f.answerAudioLines) sdp = addToAudioSections(sdp, f.answerAudioLines);
      if (f.answerSimulcastLayers !== undefined) sdp = keepSimulcastLayers(sdp, f.answerSimulcastLayers, !!f.answerDropRidExtension);
      return sdp;
    },
    pingInterval: opts.pingInterval ?? 5,
    pingTimeout: opts.pingTimeout ?? 15,
    stats: { forwardedPackets: 0, forwardedBytes: 0, relayedData: 0, droppedRtcp: 0 },
  };

  const roomFor = (name: string) => {
    let room = rooms.get(name);
    if (!room) {
      room = new Room(name, (r) => {
        if (rooms.get(r.name) === r) rooms.delete(r.name);
      });
      rooms.set(name, room);
    }
    return room;
  };

  const findParticipant = (identity: string, roomName?: string): Participant | undefined => {
    for (const room of rooms.values()) {
      if (roomName && room.name !== roomName) continue;
      const p = room.byIdentity(identity);
      if (p) return p;
    }
    return undefined;
  };

  const authorize = async (url: URL): Promise<Claims> => {
    const claims = await verifyToken(url.searchParams.get("access_token"), opts.keys);
    checkJoinGrant(claims);
    return claims;
  };

  const wss = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024 });

  const httpServer = http.createServer((req, res) => {
    void handleHttp(req, res).catch((e) => {
      opts.log.info(`http error: ${(e as Error).message}`);
      if (!res.headersSent) res.writeHead(500, CORS);
      res.end();
    });
  });

  async function handleHttp(req: http.IncomingMessage, res: http.ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", "http://localhost");
    if (req.method === "OPTIONS") {
      res.writeHead(204, { ...CORS, "Access-Control-Allow-Methods": "GET, POST, OPTIONS" });
      res.end();
      return;
    }
    if (url.pathname === "/rtc/validate" || url.pathname === "/rtc/v1/validate") {
      try {
        const claims = await authorize(url);
        if (url.pathname === "/rtc/v1/validate" && ctx.faultsFor(claims.identity).refuseSinglePc) {
          // As a server without the path says it: the SDK then falls back to /rtc.
          res.writeHead(404, { ...CORS, "Content-Type": "text/plain" });
          res.end("not found");
          return;
        }
        res.writeHead(200, { ...CORS, "Content-Type": "text/plain" });
        res.end("success");
      } catch (e) {
        const status = e instanceof AuthError ? e.status : 400;
        res.writeHead(status, { ...CORS, "Content-Type": "text/plain" });
        res.end((e as Error).message);
      }
      return;
    }
    if (url.pathname === "/" || url.pathname === "/healthz") {
      res.writeHead(200, { ...CORS, "Content-Type": "text/plain" });
      res.end("OK");
      return;
    }
    if (url.pathname.startsWith(TWIRP_PREFIX)) {
      await packetsHandled();
      await handleRoomService(req, res, url.pathname.slice(TWIRP_PREFIX.length), opts.keys, { rooms, roomFor });
      return;
    }
    if (url.pathname.startsWith("/admin/") && adminToken) {
      await handleAdmin(req, res, url);
      return;
    }
    res.writeHead(404, CORS);
    res.end();
  }

  async function readJson(req: http.IncomingMessage): Promise<Record<string, unknown>> {
    const chunks: Buffer[] = [];
    let size = 0;
    for await (const c of req) {
      size += (c as Buffer).length;
      if (size > 64 * 1024) throw new Error("body too large");
      chunks.push(c as Buffer);
    }
    if (size === 0) return {};
    const v = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    return typeof v === "object" && v !== null ? v : {};
  }

  function adminAuthorized(req: http.IncomingMessage): boolean {
    const given = Buffer.from((req.headers.authorization ?? "").replace(/^Bearer /, ""));
    const want = Buffer.from(adminToken ?? "");
    return want.length > 0 && given.length === want.length && timingSafeEqual(given, want);
  }

  async function handleAdmin(req: http.IncomingMessage, res: http.ServerResponse, url: URL): Promise<void> {
    const reply = (status: number, body: unknown) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (!adminAuthorized(req)) return reply(401, { error: "bad admin token" });
    const action = url.pathname.slice("/admin/".length);
    await packetsHandled();
    if (req.method === "GET" && action === "state") {
      return reply(200, {
        stats: ctx.stats,
        rooms: [...rooms.values()].map((r) => ({
          name: r.name,
          sid: r.sid,
          participants: [...r.participants.values()].map((p) => ({
            sid: p.sid,
            identity: p.identity,
            state: p.state,
            connected: !!p.link?.open,
            singlePc: p instanceof SinglePcParticipant,
            tracks: [...p.tracks.values()].map((t) => ({
              sid: t.sid,
              kind: t.kind,
              layers: [...t.layers.keys()],
              // The layers whose packets came within the last 2 s, by the rid they came under.
              flowing: [...t.layers.values()].filter((l) => l.lastPacketAt > 0 && Date.now() - l.lastPacketAt < 2000).map((l) => l.rid),
              muted: t.info.muted,
              mimeType: t.mimeType,
            })),
            subscriptions: [...p.downTracks.keys()],
            trickled: { publisher: [...p.trickledTypes.publisher].sort(), subscriber: [...p.trickledTypes.subscriber].sort() },
            clientHellos: p.clientHellos,
          })),
        })),
      });
    }
    if (req.method !== "POST") return reply(405, { error: "POST wanted" });
    const body = await readJson(req);
    const identity = typeof body.identity === "string" ? body.identity : "";
    const room = typeof body.room === "string" ? body.room : undefined;
    if (action === "faults") {
      const key = identity || "*";
      const f: Faults = {};
      if (typeof body.refuseAnswers === "boolean") f.refuseAnswers = body.refuseAnswers;
      if (typeof body.answerDelayMs === "number") f.answerDelayMs = Math.max(0, Math.min(60_000, body.answerDelayMs));
      if (typeof body.ignoreAddTrack === "boolean") f.ignoreAddTrack = body.ignoreAddTrack;
      if (typeof body.answerSdp === "string") f.answerSdp = body.answerSdp;
      if (typeof body.answerSdpCount === "number") f.answerSdpCount = Math.max(0, Math.floor(body.answerSdpCount));
      if (typeof body.fastPublish === "boolean") f.fastPublish = body.fastPublish;
      if (typeof body.forwardUntouched === "boolean") f.forwardUntouched = body.forwardUntouched;
      if (typeof body.refuseSinglePc === "boolean") f.refuseSinglePc = body.refuseSinglePc;
      if (typeof body.dropReliable === "boolean") f.dropReliable = body.dropReliable;
      if (typeof body.stallData === "boolean") f.stallData = body.stallData;
      if (body.refuseJoins === 401 || body.refuseJoins === 403) f.refuseJoins = body.refuseJoins;
      if (typeof body.leaveOnJoin === "boolean") f.leaveOnJoin = body.leaveOnJoin;
      if (typeof body.silentJoins === "number") f.silentJoins = Math.max(0, Math.floor(body.silentJoins));
      if (typeof body.answerAudioLines === "string") f.answerAudioLines = body.answerAudioLines;
      if (typeof body.answerSimulcastLayers === "number") f.answerSimulcastLayers = Math.max(1, Math.floor(body.answerSimulcastLayers));
      if (typeof body.answerDropRidExtension === "boolean") f.answerDropRidExtension = body.answerDropRidExtension;
      if (typeof body.forceRelay === "boolean") {
        if (body.forceRelay && !turn) return reply(400, { error: "forceRelay needs the server started with TURN (--turn)" });
        f.forceRelay = body.forceRelay;
      }
      faults.set(key, f);
      return reply(200, { ok: true, faults: f });
    }
    if (action === "restart") {
      const downMs = typeof body.downMs === "number" ? Math.max(0, Math.min(30_000, body.downMs)) : 500;
      reply(200, { ok: true });
      await restart(downMs);
      return;
    }
    const p = findParticipant(identity, room);
    if (!p) return reply(404, { error: "no such participant" });
    switch (action) {
      case "drop-signal": {
        links.get(p)?.terminate();
        return reply(200, { ok: true, sid: p.sid });
      }
      case "leave": {
        const names: Record<string, LeaveRequest_Action> = {
          disconnect: LeaveRequest_Action.DISCONNECT,
          resume: LeaveRequest_Action.RESUME,
          reconnect: LeaveRequest_Action.RECONNECT,
        };
        const a = names[String(body.action ?? "disconnect")];
        if (a === undefined) return reply(400, { error: "action is disconnect, resume or reconnect" });
        // The reason a disconnect names, by the protocol's name (such as
        // CONNECTION_TIMEOUT, which a client takes for a lost connection).
        let reason = DisconnectReason.PARTICIPANT_REMOVED;
        if (body.reason !== undefined) {
          const named = (DisconnectReason as unknown as Record<string, unknown>)[String(body.reason)];
          if (typeof named !== "number") return reply(400, { error: `unknown disconnect reason ${String(body.reason)}` });
          reason = named;
        }
        if (a === LeaveRequest_Action.DISCONNECT) p.close(reason, true);
        else p.sendLeave(a, DisconnectReason.UNKNOWN_REASON);
        return reply(200, { ok: true });
      }
      case "send-offer": {
        // An offer the participant did not ask for, such as one to a client
        // whose one connection the server never offers on.
        const sdp = typeof body.sdp === "string" ? body.sdp : "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
        const id = typeof body.id === "number" ? Math.floor(body.id) : 0;
        p.send({ case: "offer", value: new SessionDescription({ type: "offer", sdp, id }) });
        return reply(200, { ok: true });
      }
      case "refresh-token": {
        const secret = opts.keys.get(p.claims.apiKey)!;
        const token = await mintToken(p.claims.apiKey, secret, {
          identity: p.identity,
          name: p.name,
          metadata: p.metadata,
          video: p.claims.video,
          ttlSeconds: 600,
        });
        p.send({ case: "refreshToken", value: token });
        return reply(200, { ok: true });
      }
      case "open-channel": {
        const connection = body.connection === "publisher" ? "publisher" : "subscriber";
        const label = typeof body.label === "string" ? body.label : "_reliable";
        const payload = typeof body.payload === "string" ? body.payload : undefined;
        try {
          await p.openChannel(label, connection, payload);
        } catch (e) {
          return reply(409, { error: (e as Error).message });
        }
        return reply(200, { ok: true });
      }
      default:
        return reply(404, { error: `unknown admin action ${action}` });
    }
  }

  httpServer.on("upgrade", (req, socket, head) => {
    void handleUpgrade(req, socket, head).catch((e) => {
      opts.log.info(`upgrade failed: ${(e as Error).message}`);
      refuseUpgrade(socket, 500, "internal error");
    });
  });

  async function handleUpgrade(req: http.IncomingMessage, socket: Duplex, head: Buffer): Promise<void> {
    const url = new URL(req.url ?? "/", "http://localhost");
    if (url.pathname !== "/rtc" && url.pathname !== "/rtc/v1") return refuseUpgrade(socket, 404, "not found");
    let claims: Claims;
    try {
      claims = await authorize(url);
    } catch (e) {
      const status = e instanceof AuthError ? e.status : 400;
      return refuseUpgrade(socket, status, (e as Error).message);
    }
    if (url.pathname === "/rtc/v1" && ctx.faultsFor(claims.identity).refuseSinglePc) return refuseUpgrade(socket, 404, "not found");
    const refusal = ctx.faultsFor(claims.identity).refuseJoins;
    if (refusal) return refuseUpgrade(socket, refusal, "refused");
    let join: ReturnType<typeof v1Join>;
    try {
      join = url.pathname === "/rtc/v1" ? v1Join(url) : v0Join(url);
    } catch (e) {
      return refuseUpgrade(socket, 400, `unreadable join request: ${(e as Error).message}`);
    }
    const { reconnect, sid, autoSubscribe, clientProtocol } = join;
    const silent = faults.get(claims.identity);
    if (!reconnect && silent?.silentJoins) {
      silent.silentJoins--;
      wss.handleUpgrade(req, socket, head, (ws) => {
        const closing = setTimeout(() => ws.close(1000), 30_000);
        ws.on("close", () => clearTimeout(closing));
      });
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const link = new WsLink(ws);
      const roomName = claims.video.room!;
      if (ctx.faultsFor(claims.identity).leaveOnJoin) {
        link.send(
          new SignalResponse({
            message: {
              case: "leave",
              value: { canReconnect: false, action: LeaveRequest_Action.DISCONNECT, reason: DisconnectReason.PARTICIPANT_REMOVED, regions: undefined } as never,
            },
          }),
        );
        link.close(1000);
        return;
      }
      let participant: Participant | undefined;
      if (reconnect) {
        const room = rooms.get(roomName);
        const p = room?.participants.get(sid);
        if (!p || p.isClosed || p.identity !== claims.identity) {
          // Nothing to resume: tell the client to start over.
          link.send(
            new SignalResponse({
              message: {
                case: "leave",
                value: { canReconnect: true, action: LeaveRequest_Action.RECONNECT, reason: DisconnectReason.STATE_MISMATCH, regions: undefined } as never,
              },
            }),
          );
          link.close(1000);
          return;
        }
        participant = p;
        p.claims = claims;
        links.set(p, link);
        p.resume(link, join.reconnectReason);
        opts.log.info(`participant ${p.identity} (${p.sid}) resumed`);
      } else {
        const room = roomFor(roomName);
        const dup = room.byIdentity(claims.identity);
        if (dup) dup.close(DisconnectReason.DUPLICATE_IDENTITY, true);
        participant = join.singlePc
          ? new SinglePcParticipant(room, claims.identity, claims, autoSubscribe, ctx, clientProtocol, join.offer)
          : new Participant(room, claims.identity, claims, autoSubscribe, ctx, clientProtocol);
        room.add(participant);
        links.set(participant, link);
        opts.log.info(`participant ${claims.identity} (${participant.sid}) joined room ${roomName}`);
        void participant.start(link).catch((e) => opts.log.info(`join of ${claims.identity} failed: ${(e as Error).message}`));
      }
      const p = participant;
      let queue = Promise.resolve();
      ws.on("message", (data, isBinary) => {
        if (!isBinary) return;
        let req: SignalRequest;
        try {
          req = SignalRequest.fromBinary(new Uint8Array(data as Buffer));
        } catch {
          opts.log.debug(`undecodable request from ${p.identity}`);
          return;
        }
        // One request at a time, in order: an answer must not overtake its offer, nor
        // any of them the data packets that came before it.
        const read = packetsHandled();
        queue = queue
          .then(() => read)
          .then(() => p.handle(req))
          .catch((e) => opts.log.info(`request ${req.message.case} from ${p.identity} failed: ${(e as Error).message}`));
      });
      ws.on("close", () => {
        if (links.get(p) === link) links.delete(p);
        p.signalLost(link);
      });
      ws.on("error", () => undefined);
    });
  }

  let port = opts.port;
  const listen = () =>
    new Promise<void>((resolve, reject) => {
      httpServer.once("error", reject);
      httpServer.listen(port, opts.host, () => {
        httpServer.off("error", reject);
        port = (httpServer.address() as { port: number }).port;
        resolve();
      });
    });

  /** `shutdown` says goodbye with a Leave; a simulated crash just vanishes. */
  const dropEverything = (shutdown: boolean) => {
    for (const room of [...rooms.values()]) for (const p of [...room.participants.values()]) p.close(DisconnectReason.SERVER_SHUTDOWN, shutdown);
    for (const l of links.values()) l.terminate();
    links.clear();
    rooms.clear();
  };

  /** As if the process died and came back: all state is lost. */
  async function restart(downMs: number): Promise<void> {
    dropEverything(false);
    for (const ws of wss.clients) ws.terminate();
    await new Promise<void>((r) => httpServer.close(() => r()));
    httpServer.closeAllConnections();
    await new Promise((r) => setTimeout(r, downMs));
    await listen();
    opts.log.info("restarted");
  }

  try {
    await listen();
  } catch (e) {
    await stun.close();
    await turn?.close();
    throw e;
  }
  const hostForUrl = opts.host.includes(":") ? `[${opts.host}]` : opts.host === "0.0.0.0" ? "127.0.0.1" : opts.host;
  return {
    get port() {
      return port;
    },
    get url() {
      return `ws://${hostForUrl}:${port}`;
    },
    adminToken,
    turn,
    ctx,
    rooms,
    async close() {
      dropEverything(true);
      // Let the Leave messages go out before the sockets are cut.
      await new Promise((r) => setTimeout(r, 50));
      for (const ws of wss.clients) ws.terminate();
      await new Promise<void>((r) => {
        httpServer.close(() => r());
        httpServer.closeAllConnections();
      });
      await stun.close();
      await turn?.close();
    },
  };
}
