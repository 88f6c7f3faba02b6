// ICE restarts on werift peer connections, as a LiveKit server makes them:
// new credentials of its own in the answer to an offer that changed the
// client's, and checks of the new generation until a pair is nominated again.
import type { RTCPeerConnection } from "werift";

/** The first `a=ice-ufrag` and `a=ice-pwd` of an SDP (one bundle: every section has the same). */
export function iceCredentials(sdp: string): { ufrag?: string; pwd?: string } {
  return { ufrag: /^a=ice-ufrag:(\S+)/m.exec(sdp)?.[1], pwd: /^a=ice-pwd:(\S+)/m.exec(sdp)?.[1] };
}

interface Pair {
  protocol: { sendData(data: Buffer, addr: unknown): Promise<void> };
  remoteAddr: unknown;
}
interface IceConnection {
  localUsername: string;
  remoteUsername: string;
  remotePassword: string;
  generation: number;
  state: string;
  nominated?: Pair;
  send(data: Buffer): Promise<void>;
  canSendApplicationData(): boolean;
}
interface IceTransport {
  state: string;
  connection: IceConnection;
  restart(): void;
  start(): Promise<void>;
}
const transports = (pc: RTCPeerConnection) => pc.dtlsTransports.map((d) => ({ dtls: d as unknown as { state: string }, ice: d.iceTransport as unknown as IceTransport }));

const held = new WeakSet<object>();

/**
 * Keeps what the connection sends on the pair it had while a restart's new generation is checked. werift drops every
 * packet from the restart until a new pair is nominated and consented, where the client keeps its old path until the
 * new one works: the acknowledgments of the data the client sent meanwhile were lost, its SCTP waited out a
 * retransmission timeout (11 s after a dead spell had stretched its round-trip estimate) and its watch took the
 * resumed data path for dead. A generation that failed or a closed connection still sends nothing.
 */
export function holdPathAcrossRestarts(pc: RTCPeerConnection): void {
  for (const { ice } of transports(pc)) {
    const c = ice.connection;
    if (held.has(c)) continue;
    held.add(c);
    let last = c.nominated;
    let lastGeneration = c.generation;
    const send = c.send.bind(c);
    c.send = async (data: Buffer) => {
      if (c.canSendApplicationData()) {
        last = c.nominated;
        lastGeneration = c.generation;
        return send(data);
      }
      if (last && c.generation !== lastGeneration && c.state !== "failed" && c.state !== "closed") return last.protocol.sendData(data, last.remoteAddr);
    };
  }
}

/**
 * Call before applying a remote offer. werift takes changed credentials in an offer that has an inactive section for
 * a renomination: it keeps its own ufrag and password, so the answer tells the client that the server did not
 * restart and its checks of the new generation are refused. Restarting here, before the offer is applied, gives
 * the answer new credentials whatever the offer's sections say. Returns whether it restarted.
 */
export function restartIceForOffer(pc: RTCPeerConnection, offerSdp: string): boolean {
  const { ufrag, pwd } = iceCredentials(offerSdp);
  if (!ufrag || !pwd) return false;
  let restarted = false;
  for (const { ice } of transports(pc)) {
    const c = ice.connection;
    if (!c.remoteUsername || ice.state === "closed" || (c.remoteUsername === ufrag && c.remotePassword === pwd)) continue;
    holdPathAcrossRestarts(pc);
    ice.restart();
    restarted = true;
  }
  return restarted;
}

const started = new WeakMap<object, number>();

/**
 * Call once a restart's new credentials are on both sides (the answer made, or the client's answer applied). werift
 * runs the checks of a generation only from its connect, which passes over a transport whose DTLS is already up:
 * after a restart nothing is nominated, and with no pair the transport sends nothing at all (media, RTCP, SCTP
 * acknowledgments) while it still takes what arrives. This runs the checks of each such transport, once a
 * generation.
 */
export function runRestartedIce(pc: RTCPeerConnection, onError?: (e: Error) => void): void {
  for (const { dtls, ice } of transports(pc)) {
    const c = ice.connection;
    if (dtls.state !== "connected" || c.nominated || !c.remoteUsername || ice.state === "closed" || c.state === "closed") continue;
    if (started.get(c) === c.generation) continue;
    started.set(c, c.generation);
    ice.start().catch((e: Error) => onError?.(e));
  }
}

/** What a test or a log line wants to know of a connection's ICE: its credentials, generation and whether a pair is nominated. */
export function iceState(pc: RTCPeerConnection): { state: string; generation: number; local: string; remote: string; nominated: boolean } | undefined {
  const t = transports(pc)[0];
  if (!t) return undefined;
  const c = t.ice.connection;
  return { state: t.ice.state, generation: c.generation, local: c.localUsername, remote: c.remoteUsername, nominated: !!c.nominated };
}
