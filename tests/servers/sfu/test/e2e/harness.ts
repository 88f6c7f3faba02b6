// What a browser suite against the server needs besides the server: a page
// server for the SDK's bundle and the driver page, Chromium, and polling.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser } from "playwright-core";
import { startServer, type RunningServer, type ServerOptions } from "../../src/server.ts";
import { consoleLogger, silentLogger } from "../../src/log.ts";

const here = path.dirname(fileURLToPath(import.meta.url));

export { until } from "../support/until.ts";

/**
 * Why a browser suite cannot run here, or false: the namespace runner (`runner` says how to run it) gives the suite
 * SFU_E2E_HOST, and each of `needs` pairs something else it must have with why it skips without. In CI
 * (TAVIX_CI=1) the runner and the build provide all of it, so a missing one is a fault there and this throws.
 */
export function browserSuiteSkip(runner: string, needs: Array<[unknown, string]> = []): string | false {
  const why = !process.env.SFU_E2E_HOST ? `needs a private network namespace: run ${runner}` : (needs.find(([have]) => !have)?.[1] ?? false);
  if (why && process.env.TAVIX_CI === "1") throw new Error(`TAVIX_CI=1 and this suite cannot run: ${why}`);
  return why;
}

/**
 * The media server a browser suite runs against: on the namespace's `host`, any port, with the suite's one key, its
 * log on the console where SFU_E2E_VERBOSE is set, and `options` beside.
 */
export function startSuiteServer(host: string, key: string, secret: string, options: Partial<ServerOptions> = {}): Promise<RunningServer> {
  return startServer({
    port: 0,
    host,
    keys: new Map([[key, secret]]),
    log: process.env.SFU_E2E_VERBOSE ? consoleLogger(true) : silentLogger,
    ...options,
  });
}

/** Stops what a browser suite started (Chromium, the server, the page server), as far as it got. */
export async function stopSuite(started: { browser?: Browser; server?: RunningServer; pages?: { close(): void } }): Promise<void> {
  await started.browser?.close();
  await started.server?.close();
  started.pages?.close();
}

/**
 * Serves a driver page (this folder's page.html unless named, or the page's own text) and the SDK's UMD bundle on
 * loopback, with more files where `files` names them by their address ("/name.js" is served as script).
 */
export async function servePages(driver: string | { html: string } = path.join(here, "page.html"), files: Record<string, string> = {}): Promise<{ url: string; close(): void }> {
  const umd = fs.readFileSync(path.join(here, "../../node_modules/livekit-client/dist/livekit-client.umd.js"));
  const page = typeof driver === "string" ? fs.readFileSync(driver) : Buffer.from(driver.html);
  const served = new Map<string, Buffer>([["/livekit-client.umd.js", umd]]);
  for (const [address, file] of Object.entries(files)) served.set(address, fs.readFileSync(file));
  const server = http.createServer((req, res) => {
    const body = served.get(req.url ?? "");
    res.writeHead(200, { "Content-Type": body && req.url!.endsWith(".js") ? "text/javascript" : "text/html" });
    res.end(body ?? page);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  return { url: `http://127.0.0.1:${(server.address() as { port: number }).port}/`, close: () => server.close() };
}

/** The SDK's end-to-end encryption worker, for `servePages`' files: pages that encrypt load it from there. */
export const e2eeWorker = {
  "/livekit-client.e2ee.worker.js": path.join(here, "../../node_modules/livekit-client/dist/livekit-client.e2ee.worker.js"),
};

/** What a caller adds to the launch: a headed browser, flags of its own, features off, its environment. */
export interface ChromiumOptions {
  headless?: boolean;
  args?: string[];
  disableFeatures?: string[];
  env?: Record<string, string | undefined>;
}

export async function launchChromium(options: ChromiumOptions = {}): Promise<Browser> {
  // One --disable-features flag: of several, Chromium keeps only the last.
  const disabled = ["WebRtcHideLocalIpsWithMdns", ...(options.disableFeatures ?? [])];
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    `--disable-features=${disabled.join(",")}`,
    "--autoplay-policy=no-user-gesture-required",
    ...(options.args ?? []),
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: options.headless ?? true,
    args,
    ...(options.env ? { env: options.env } : {}),
  });
}
