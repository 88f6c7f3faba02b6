// The start that every browser-peer script of the end-to-end tests shares
// (see browser_peer.hpp for the C++ side): the room's `url` and `token` from
// argv, the media server's page harness (where `TAVIX_SFU_DIR` says, or
// beside this tree), Chromium launched on it, and a page on the LiveKit
// browser SDK's test page, ready to join. `say` writes one JSON object a
// line to standard output, which the test reads; the page's `report` does
// the same. Unless told otherwise the script ends when its standard input
// closes.
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContextOptions, Page } from "playwright-core";
import type { ChromiumOptions } from "../../servers/sfu/test/e2e/harness.ts";

const here = path.dirname(fileURLToPath(import.meta.url));
const sfuDir = process.env.TAVIX_SFU_DIR ?? path.resolve(here, "../../servers/sfu");
const { launchChromium, servePages } = (await import(path.join(sfuDir, "test/e2e/harness.ts"))) as typeof import("../../servers/sfu/test/e2e/harness.ts");

export interface Peer {
  url: string;
  token: string;
  browser: Browser;
  page: Page;
  say: (line: Record<string, unknown>) => void;
  // Closes the browser and the page server, then exits (once, however often called).
  stop: () => Promise<void>;
}

export interface PeerOptions {
  // Ends the script when its standard input closes (default); a script that
  // reads commands there wires its own end.
  endWithStdin?: boolean;
  // Exposes `window.report` on the page (default).
  report?: boolean;
  // The driver page to serve beside the SDK's bundle (the media server's
  // test page unless named).
  page?: string;
  // What the script adds to the Chromium launch and to its page's context.
  chromium?: ChromiumOptions;
  context?: BrowserContextOptions;
}

export async function openPeer(script: string, options: PeerOptions = {}): Promise<Peer> {
  const [url, token] = process.argv.slice(2);
  if (!url || !token) {
    process.stderr.write(`usage: ${script} URL TOKEN\n`);
    process.exit(2);
  }
  const say = (line: Record<string, unknown>) => void process.stdout.write(JSON.stringify(line) + "\n");

  const pages = await servePages(options.page);
  const browser = await launchChromium(options.chromium);
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await browser.close().catch(() => undefined);
    pages.close();
    process.exit(0);
  };
  if (options.endWithStdin ?? true) {
    process.stdin.on("end", stop);
    process.stdin.on("close", stop);
    process.stdin.resume();
  }

  const context = await browser.newContext(options.context);
  // tsx names the functions it compiles with a helper the page lacks.
  await context.addInitScript("window.__name = (f) => f;");
  const page: Page = await context.newPage();
  page.on("console", (m) => {
    if (process.env.TAVIX_BROWSER_PEER_VERBOSE) process.stderr.write(`[browser] ${m.text()}\n`);
  });
  await page.goto(pages.url);
  if (options.report ?? true) await page.exposeFunction("report", (line: Record<string, unknown>) => say(line));
  return { url, token, browser, page, say, stop };
}

// Runs the commands of standard input, one JSON object a line, one at a
// time in the order they came: `handle` answers each with its report, which
// goes out with the command's "id"; a failure reports "error" with its
// message instead. The peer stops once its input has closed and the last
// command is done.
export function runCommands(peer: Peer, handle: (command: any) => Promise<Record<string, unknown>>): void {
  let queue = Promise.resolve();
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", (text) => {
    queue = queue.then(async () => {
      let command: any;
      try {
        command = JSON.parse(text);
      } catch {
        peer.say({ event: "error", message: `not JSON: ${text}` });
        return;
      }
      try {
        peer.say({ ...(await handle(command)), id: command.id });
      } catch (e) {
        peer.say({ event: "error", message: String(e), id: command.id });
      }
    });
  });
  lines.on("close", () => void queue.then(peer.stop));
}
