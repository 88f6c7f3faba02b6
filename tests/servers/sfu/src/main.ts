// Command line: npm start -- --port PORT --keys KEY:SECRET [--keys ...] [--host ADDR]
//                           [--admin] [--turn [--force-relay]] [--verbose]
// TAVIX_SFU_KEYS=KEY:SECRET[,KEY:SECRET] adds keys without putting them on the command line.
import { parseKey } from "./auth.ts";
import { consoleLogger } from "./log.ts";
import { startServer } from "./server.ts";

function usage(msg: string): never {
  process.stderr.write(`${msg}\nusage: start -- --port PORT --keys KEY:SECRET [--keys ...] [--host ADDR] [--admin] [--turn [--force-relay]] [--verbose]\n`);
  process.exit(2);
}

const keys = new Map<string, string>();
let port = 7880;
let host = "127.0.0.1";
let admin = false;
let verbose = false;
let turn = false;
let forceRelay = false;
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  const value = () => argv[++i] ?? usage(`${a} needs a value`);
  if (a === "--port") {
    port = Number(value());
    if (!Number.isInteger(port) || port < 0 || port > 65535) usage("--port wants 0..65535");
  } else if (a === "--keys") {
    try {
      const [k, s] = parseKey(value());
      keys.set(k, s);
    } catch (e) {
      usage((e as Error).message);
    }
  } else if (a === "--host") host = value();
  else if (a === "--admin") admin = true;
  else if (a === "--verbose") verbose = true;
  else if (a === "--turn") turn = true;
  else if (a === "--force-relay") forceRelay = true;
  else usage(`unknown argument ${a}`);
}
// Keys may also come from the environment, which other local users cannot read
// the way they can read a command line.
for (const spec of (process.env.TAVIX_SFU_KEYS ?? "").split(",").filter(Boolean)) {
  try {
    const [k, s] = parseKey(spec);
    keys.set(k, s);
  } catch (e) {
    usage(`TAVIX_SFU_KEYS: ${(e as Error).message}`);
  }
}
if (keys.size === 0) usage("at least one --keys KEY:SECRET (or TAVIX_SFU_KEYS) is needed");
if (forceRelay && !turn) usage("--force-relay needs --turn: without a TURN server no relayed candidate exists");

const server = await startServer({ port, host, keys, admin, turn, forceRelay, log: consoleLogger(verbose) });
// Machine-readable start-up lines; the admin token is for the test that started us.
process.stdout.write(`LISTENING ${server.url}\n`);
if (server.adminToken) process.stdout.write(`ADMIN_TOKEN ${server.adminToken}\n`);
if (server.turn) process.stdout.write(`TURN turn:${server.turn.host}:${server.turn.port}\n`);

const stop = () => {
  void server.close().finally(() => process.exit(0));
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
