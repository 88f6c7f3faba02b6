// Runs the browser SDK's published end-to-end encryption worker in Node, as
// a black-box peer: it seals and opens frames and data packets for the
// interop test, which checks them against our cryptor byte for byte.
//
//   node lk_worker_peer.mjs WORKER.mjs INPUT.json OUTPUT.json
//
// Input: {key, participant, encrypt: [frame], decrypt: [frame],
//         dataEncrypt: [hex], dataDecrypt: [{data, iv, keyIndex}]}
// with frame = {kind: "audio"|"video", codec, type: "key"|"delta", ssrc,
// timestamp, payloadType, data}; bytes are hex. Output has the same lists,
// with null where the worker refused.
import fs from "node:fs";
import { pathToFileURL } from "node:url";

const [workerPath, inputPath, outputPath] = process.argv.slice(2);
const input = JSON.parse(fs.readFileSync(inputPath, "utf8"));
const hex = (b) => Buffer.from(b).toString("hex");
const bytes = (h) => new Uint8Array(Buffer.from(h, "hex"));

// What a dedicated worker scope offers the script.
const replies = [];
globalThis.self = globalThis;
globalThis.onmessage = null;
globalThis.postMessage = (msg) => replies.push(msg);
globalThis.RTCEncodedAudioFrame = class {};
await import(pathToFileURL(workerPath).href);
const send = (kind, data) => globalThis.onmessage({ data: { kind, data } });
const settle = () => new Promise((r) => setTimeout(r, 20));

send("init", {
  loglevel: "error",
  keyProviderOptions: { sharedKey: true, ratchetSalt: "LKFrameEncryptionKey", ratchetWindowSize: 8, failureTolerance: 10, keyringSize: 16, keySize: 128 },
});
const material = await crypto.subtle.importKey("raw", bytes(input.key), "HKDF", false, ["deriveBits", "deriveKey"]);
send("setKey", { key: material, keyIndex: input.keyIndex ?? 0, participantIdentity: input.participant });
send("enable", { enabled: true, local: true, participantIdentity: input.participant });
await settle();

function fakeFrame(f) {
  const frame = {
    data: bytes(f.data).buffer,
    timestamp: f.timestamp,
    getMetadata: () => ({
      synchronizationSource: f.ssrc,
      payloadType: f.payloadType ?? 96,
      ...(f.kind === "video" ? { mimeType: `video/${f.codec.toUpperCase()}` } : {}),
    }),
  };
  if (f.kind === "video") frame.type = f.type;
  return frame;
}

// Frames through one transform of the worker; null for each one it dropped
// (matched by RTP timestamp, which the tests keep unique).
async function transform(operation, frames, trackId) {
  if (frames.length === 0) return [];
  const out = new Map();
  const readable = new ReadableStream({
    start(c) {
      for (const f of frames) c.enqueue(fakeFrame(f));
      c.close();
    },
  });
  let done;
  const finished = new Promise((r) => (done = r));
  const writable = new WritableStream({
    write(frame) { out.set(frame.timestamp, hex(frame.data)); },
    close() { done(); },
    abort() { done(); },
  });
  send(operation, {
    participantIdentity: input.participant, trackId, readableStream: readable, writableStream: writable,
    codec: frames[0].codec, encrypted: true, hasPacketTrailer: false,
  });
  await Promise.race([finished, new Promise((r) => setTimeout(r, 5000))]);
  return frames.map((f) => out.get(f.timestamp) ?? null);
}

async function request(kind, data, responseKind) {
  const uuid = crypto.randomUUID();
  send(kind, { ...data, uuid, participantIdentity: input.participant });
  for (let i = 0; i < 250; ++i) {
    const reply = replies.find((m) => m.data?.uuid === uuid);
    if (reply) return reply.kind === responseKind ? reply.data : null;
    await new Promise((r) => setTimeout(r, 20));
  }
  return null;
}

const output = {
  encrypted: await transform("encode", input.encrypt ?? [], "TR_send"),
  decrypted: await transform("decode", input.decrypt ?? [], "TR_recv"),
  dataEncrypted: [],
  dataDecrypted: [],
};
for (const payload of input.dataEncrypt ?? []) {
  const r = await request("encryptDataRequest", { payload: bytes(payload) }, "encryptDataResponse");
  output.dataEncrypted.push(r && { data: hex(r.payload), iv: hex(r.iv), keyIndex: r.keyIndex });
}
for (const p of input.dataDecrypt ?? []) {
  const r = await request("decryptDataRequest", { payload: bytes(p.data), iv: bytes(p.iv), keyIndex: p.keyIndex }, "decryptDataResponse");
  output.dataDecrypted.push(r && hex(r.payload));
}
fs.writeFileSync(outputPath, JSON.stringify(output));
process.exit(0);
