// Standalone backend stand-in:
//   start -- [--port N] [--host 127.0.0.1] [--livekit-url ws://…] [--livekit-key K]
//            [--livekit-secret S] [--control] [--print-env] [--exit-with-stdin]
// The media server's URL and key can also come from TAVIX_LIVEKIT_URL,
// TAVIX_LIVEKIT_API_KEY and TAVIX_LIVEKIT_API_SECRET (which keeps the secret
// out of the process list). Without a key, one is made up for this run.
import { randomBytes } from "node:crypto";
import { startBackend } from "./server.ts";

function usage(msg: string): never {
  process.stderr.write(
    `${msg}\nusage: start -- [--port N] [--host ADDR] [--livekit-url URL] [--livekit-key KEY] [--livekit-secret SECRET] [--control] [--print-env] [--exit-with-stdin]\n`,
  );
  process.exit(2);
}

const args = process.argv.slice(2);
let port = 0;
let host = "127.0.0.1";
let url = process.env.TAVIX_LIVEKIT_URL ?? "";
let apiKey = process.env.TAVIX_LIVEKIT_API_KEY ?? "";
let apiSecret = process.env.TAVIX_LIVEKIT_API_SECRET ?? "";
let control = false;
let printEnv = false;
let exitWithStdin = false;
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  const value = () => args[++i] ?? usage(`${a} wants a value`);
  if (a === "--port") port = Number(value());
  else if (a === "--host") host = value();
  else if (a === "--livekit-url") url = value();
  else if (a === "--livekit-key") apiKey = value();
  else if (a === "--livekit-secret") apiSecret = value();
  else if (a === "--control") control = true;
  else if (a === "--print-env") printEnv = true;
  else if (a === "--exit-with-stdin") exitWithStdin = true;
  else usage(`unknown argument ${a}`);
}
if (!Number.isInteger(port) || port < 0 || port > 65535) usage("--port wants 0 to 65535");
// Loopback only: this server hands out tokens to whoever asks.
if (!["127.0.0.1", "::1", "localhost"].includes(host)) usage("--host must be a loopback address");
if (!url) url = "ws://127.0.0.1:7880";
if (!apiKey || !apiSecret) {
  apiKey = `APIk${randomBytes(6).toString("hex")}`;
  apiSecret = randomBytes(32).toString("base64url");
  process.stderr.write("backend: no media server key given; tokens are signed with a key made up for this run\n");
}

const backend = await startBackend({
  host,
  port,
  control,
  media: { url, apiKey, apiSecret },
  log: (line) => process.stderr.write(`backend: ${line}\n`),
});
if (printEnv) process.stdout.write(`TAVIX_BACKEND_URL=${backend.url}\nREADY=1\n`);
else process.stdout.write(`LISTENING ${backend.url}\n`);

const stop = () => void backend.close().then(() => process.exit(0));
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
// A test that started us holds our stdin open; if it dies, we go too.
if (exitWithStdin) {
  process.stdin.on("end", stop);
  process.stdin.on("close", stop);
  process.stdin.resume();
}
