// A loopback stand-in for the assistant's realtime model service: a TLS
// WebSocket server on 127.0.0.1 that checks the two endpoint paths and
// their credential keys, plays one scenario per connection, and records
// every client frame with its time.
//
//   node --import tsx src/main.ts --cert C --key K --scenario S --record R [--fault F] [--port P]
//
// Listens on --port (default: any free one), prints "LISTENING <port>" once
// it listens, and exits when its standard input closes.
//
// The scenario is JSON lines, one step each:
//   {"expect": "setup"}               wait for a client message with this key
//                                     ("realtimeInput.activityEnd" for a nested one)
//   {"send": {...}}                   a text message
//   {"sendBinary": {...}}             the same JSON as a binary message
//   {"sendRaw": "text"}               a text message as it is (malformed JSON, duplicate keys)
//   {"sendTone": {"hz": 440, "ms": 100}}  model audio: 24 kHz 16-bit PCM of a sine
//   {"sleep": 100}                    wait, in milliseconds
//   {"close": {"code": 1011, "reason": "quota exceeded"}}   a close frame
//   {"close": null}                   a close frame without code or reason
//   {"drop": true}                    end the TCP connection without a close frame
// After the last step the connection stays open and silent.
//
// Faults for the whole server: "http-error" answers every upgrade with 403.
// Each recorded frame carries "t", ms since its connection opened, and
// "at", the wall clock at its arrival in ms with a fraction.

import { readFileSync, appendFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { WebSocketServer, WebSocket } from "ws";

type Step = Record<string, unknown>;

function arg(name: string): string | undefined {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const cert = readFileSync(arg("cert")!);
const key = readFileSync(arg("key")!);
const scenarioPath = arg("scenario");
const recordPath = arg("record");
const fault = arg("fault");
const port = Number(arg("port") ?? "0");

const BYOK = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
const HOSTED = `${BYOK}Constrained`;

function steps(): Step[] {
  if (!scenarioPath) return [];
  return readFileSync(scenarioPath, "utf8")
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => JSON.parse(l) as Step);
}

function hasKey(message: unknown, path: string): boolean {
  let at: unknown = message;
  for (const part of path.split(".")) {
    if (typeof at !== "object" || at === null || !(part in at)) return false;
    at = (at as Record<string, unknown>)[part];
  }
  return true;
}

function tone(hz: number, ms: number): string {
  const samples = Math.round((24000 * ms) / 1000);
  const pcm = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / 24000)), i * 2);
  return pcm.toString("base64");
}

if (recordPath) writeFileSync(recordPath, "");

// The wall clock in milliseconds with a fraction, comparable with another
// process's on this machine: a benchmark times each frame from the client's
// side to here.
function epochMs(): number {
  return performance.timeOrigin + performance.now();
}

const server = createServer({ cert, key });
const wss = new WebSocketServer({ noServer: true });

server.on("upgrade", (req, socket, head) => {
  const url = new URL(req.url ?? "/", "https://localhost");
  const refuse = (status: number) => {
    socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
  };
  if (fault === "http-error") return refuse(403);
  const credentialOk = (url.pathname === BYOK && (url.searchParams.get("key") ?? "") !== "") || (url.pathname === HOSTED && (url.searchParams.get("access_token") ?? "") !== "");
  if (!credentialOk || [...url.searchParams.keys()].length !== 1) return refuse(401);
  if (recordPath) appendFileSync(recordPath, JSON.stringify({ t: 0, path: url.pathname, query: url.search }) + "\n");
  wss.handleUpgrade(req, socket, head, (ws) => play(ws));
});

function play(ws: WebSocket): void {
  const opened = Date.now();
  const received: unknown[] = [];
  let waiter: (() => void) | undefined;
  ws.on("message", (data, isBinary) => {
    const text = data.toString();
    if (recordPath) appendFileSync(recordPath, JSON.stringify({ t: Date.now() - opened, at: epochMs(), binary: isBinary, text }) + "\n");
    try {
      received.push(JSON.parse(text));
    } catch {
      received.push(null);
    }
    waiter?.();
  });
  const expect = async (path: string) => {
    for (;;) {
      const i = received.findIndex((m) => hasKey(m, path));
      if (i >= 0) {
        received.splice(0, i + 1);
        return;
      }
      await new Promise<void>((resolve) => (waiter = resolve));
    }
  };
  void (async () => {
    for (const step of steps()) {
      if (ws.readyState !== WebSocket.OPEN) return;
      if ("expect" in step) await expect(step.expect as string);
      else if ("send" in step) ws.send(JSON.stringify(step.send));
      else if ("sendBinary" in step) ws.send(Buffer.from(JSON.stringify(step.sendBinary)), { binary: true });
      else if ("sendRaw" in step) ws.send(step.sendRaw as string);
      else if ("sendTone" in step) {
        const { hz, ms } = step.sendTone as { hz: number; ms: number };
        ws.send(
          JSON.stringify({
            serverContent: { modelTurn: { parts: [{ inlineData: { mimeType: "audio/pcm;rate=24000", data: tone(hz, ms) } }] } },
          }),
        );
      } else if ("sleep" in step) await new Promise((r) => setTimeout(r, step.sleep as number));
      else if ("close" in step) {
        const c = step.close as { code: number; reason?: string } | null;
        if (c === null) ws.close();
        else ws.close(c.code, c.reason ?? "");
      } else if ("drop" in step) ws.terminate();
    }
  })();
}

server.listen(port, "127.0.0.1", () => {
  const address = server.address();
  if (address && typeof address === "object") process.stdout.write(`LISTENING ${address.port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
