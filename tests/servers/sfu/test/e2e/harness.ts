// What a browser suite against the server needs besides the server: a page
// server for the SDK's bundle and the driver page, Chromium, and polling.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

export async function until<T>(what: string, probe: () => Promise<T>, ok: (v: T) => boolean, ms = 15000): Promise<T> {
  const deadline = Date.now() + ms;
  let last: T | undefined;
  while (Date.now() < deadline) {
    last = await probe();
    if (ok(last)) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
}

/** Serves a driver page (this folder's page.html unless named) and the SDK's UMD bundle on loopback. */
export async function servePages(pagePath = path.join(here, "page.html")): Promise<{ url: string; close(): void }> {
  const umd = fs.readFileSync(path.join(here, "../../node_modules/livekit-client/dist/livekit-client.umd.js"));
  const page = fs.readFileSync(pagePath);
  const server = http.createServer((req, res) => {
    const js = req.url === "/livekit-client.umd.js";
    res.writeHead(200, { "Content-Type": js ? "text/javascript" : "text/html" });
    res.end(js ? umd : page);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
  return { url: `http://127.0.0.1:${(server.address() as { port: number }).port}/`, close: () => server.close() };
}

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
