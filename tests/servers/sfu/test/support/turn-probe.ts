// A TURN client of one request: an Allocate with the long-term credential
// mechanism (RFC 5766 / 5389), answered either with the relayed address or with
// the server's error code. Enough to ask coturn whether it takes a credential.
import { createHash, createHmac, randomBytes } from "node:crypto";
import dgram from "node:dgram";

const MAGIC = 0x2112a442;
const ALLOCATE = 0x0003;
const ALLOCATE_SUCCESS = 0x0103;
const ALLOCATE_ERROR = 0x0113;
const attr = { USERNAME: 0x0006, MESSAGE_INTEGRITY: 0x0008, ERROR_CODE: 0x0009, REALM: 0x0014, NONCE: 0x0015, XOR_RELAYED_ADDRESS: 0x0016, REQUESTED_TRANSPORT: 0x0019 };

function encode(type: number, attrs: Array<[number, Buffer]>, integrityKey?: Buffer): Buffer {
  const body = Buffer.concat(
    attrs.map(([t, v]) => {
      const a = Buffer.alloc(4 + Math.ceil(v.length / 4) * 4);
      a.writeUInt16BE(t, 0);
      a.writeUInt16BE(v.length, 2);
      v.copy(a, 4);
      return a;
    }),
  );
  const head = Buffer.alloc(20);
  head.writeUInt16BE(type, 0);
  head.writeUInt32BE(MAGIC, 4);
  randomBytes(12).copy(head, 8);
  if (!integrityKey) {
    head.writeUInt16BE(body.length, 2);
    return Buffer.concat([head, body]);
  }
  // The integrity covers the message with its length already counting the integrity attribute.
  head.writeUInt16BE(body.length + 24, 2);
  const mac = createHmac("sha1", integrityKey)
    .update(Buffer.concat([head, body]))
    .digest();
  const mi = Buffer.alloc(24);
  mi.writeUInt16BE(attr.MESSAGE_INTEGRITY, 0);
  mi.writeUInt16BE(20, 2);
  mac.copy(mi, 4);
  return Buffer.concat([head, body, mi]);
}

function decode(msg: Buffer): { type: number; attrs: Map<number, Buffer> } {
  const attrs = new Map<number, Buffer>();
  for (let off = 20; off + 4 <= msg.length;) {
    const t = msg.readUInt16BE(off);
    const len = msg.readUInt16BE(off + 2);
    attrs.set(t, msg.subarray(off + 4, off + 4 + len));
    off += 4 + Math.ceil(len / 4) * 4;
  }
  return { type: msg.readUInt16BE(0), attrs };
}

export type AllocateResult = { ok: true; relayed: string } | { ok: false; code: number };

/** Allocates a UDP relay on host:port as `username`, and releases it by closing the socket. */
export async function allocate(host: string, port: number, username: string, password: string, ms = 3000): Promise<AllocateResult> {
  const socket = dgram.createSocket("udp4");
  const replies: Buffer[] = [];
  let wake: (() => void) | undefined;
  socket.on("message", (m) => {
    replies.push(m);
    wake?.();
  });
  await new Promise<void>((r) => socket.bind(0, "127.0.0.1", () => r()));
  const ask = async (m: Buffer) => {
    socket.send(m, port, host);
    const deadline = Date.now() + ms;
    while (replies.length === 0) {
      if (Date.now() > deadline) throw new Error(`no TURN answer from ${host}:${port}`);
      await new Promise<void>((r) => {
        wake = r;
        setTimeout(r, 50);
      });
    }
    return decode(replies.shift()!);
  };
  try {
    const udp = Buffer.from([17, 0, 0, 0]);
    const challenge = await ask(encode(ALLOCATE, [[attr.REQUESTED_TRANSPORT, udp]]));
    const realm = challenge.attrs.get(attr.REALM);
    const nonce = challenge.attrs.get(attr.NONCE);
    if (challenge.type !== ALLOCATE_ERROR || !realm || !nonce) throw new Error("coturn did not ask for credentials");
    const key = createHash("md5").update(`${username}:${realm.toString()}:${password}`).digest();
    const answer = await ask(
      encode(
        ALLOCATE,
        [
          [attr.REQUESTED_TRANSPORT, udp],
          [attr.USERNAME, Buffer.from(username)],
          [attr.REALM, realm],
          [attr.NONCE, nonce],
        ],
        key,
      ),
    );
    if (answer.type === ALLOCATE_SUCCESS) {
      const x = answer.attrs.get(attr.XOR_RELAYED_ADDRESS)!;
      const p = x.readUInt16BE(2) ^ (MAGIC >>> 16);
      const a = (x.readUInt32BE(4) ^ MAGIC) >>> 0;
      return { ok: true, relayed: `${a >>> 24}.${(a >>> 16) & 255}.${(a >>> 8) & 255}.${a & 255}:${p}` };
    }
    const e = answer.attrs.get(attr.ERROR_CODE);
    return { ok: false, code: e ? (e[2] & 7) * 100 + e[3] : 0 };
  } finally {
    socket.close();
  }
}
