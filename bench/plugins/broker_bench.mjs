// The plug-in broker's cost per request in Debian's Chromium: a plug-in in a
// real sandboxed frame sends requests one after another, and the page times
// each from the envelope's arrival to the response's post (the broker's own
// work), while the frame times the whole round trip through postMessage.
// Prints figures; not a test.  Run: node bench/plugins/broker_bench.mjs
import { launchBrowser } from "../../web/tests/pages/harness.mjs";
import { openFixture, startPluginFixture } from "../../web/tests/pages/plugin-fixture.mjs";

const N = Number(process.env.TAVIX_BENCH_REQUESTS ?? 3000);

const entry = String.raw`
__tavixRegister({
	async activate(api) {
		const n = ${N};
		const bytes = new Uint8Array(1024);
		const cases = {
			'storage.keys': () => api.storage.keys(),
			'data.publish 1 KiB': () => api.data.publish('bench', bytes, { reliable: false }),
			'state.set': () => api.state.set({ round: 1, note: 'x'.repeat(200) }),
			'refused (no permission)': () => api.clipboard.writeText('x').catch(() => {})
		};
		const out = {};
		for (const [name, run] of Object.entries(cases)) {
			for (let i = 0; i < 200; i++) await run();
			const t = [];
			for (let i = 0; i < n; i++) {
				const s = performance.now();
				await run();
				t.push(performance.now() - s);
			}
			out[name] = t;
		}
		parent.postMessage({ bench: out }, '*');
	}
});`;

function install(entry) {
  const { createPluginBroker, createPluginFrame } = window.tavixPlugins;
  // A clock that moves a second per read keeps every quota full: the figures
  // are the checks' cost, not the refusals'.
  let clock = 0;
  const broker = createPluginBroker({
    hostVersion: "0.9.38",
    now: () => (clock += 1000),
    warn: () => {},
    adapter: {
      meeting: () => ({ self: null, participants: [], room: { label: "Bench", phase: "connected" } }),
      stateSnapshot: () => ({}),
      publishData: async () => {},
      setState: async () => {},
      storage: { get: async () => undefined, set: async () => {}, delete: async () => {}, keys: async () => ["a", "b"] },
      ui: { setButton() {}, openSurface() {}, closeSurface() {}, toast() {} },
      fetch: async () => ({ status: 200, headers: {}, body: "" }),
      clipboardWriteText: async () => {},
      log: () => {},
    },
  });
  const manifest = {
    manifestVersion: 1,
    id: "bench.broker",
    version: "1.0.0",
    name: "Bench",
    description: "",
    apiVersion: 1,
    minHostVersion: "0.9.0",
    scope: "meeting",
    entry: "main.js",
    permissions: ["storage", "data:publish", "state:write"],
  };
  const plugin = { manifest, granted: manifest.permissions, source: "dev" };
  const brokerCost = [];
  const started = new Map();
  let real = null;
  // The broker posts to this stand-in, which stamps each response on its way out.
  const stamp = {
    postMessage(message, origin, transfer) {
      if (message.kind === "res" && started.has(message.id)) {
        brokerCost.push(performance.now() - started.get(message.id));
        started.delete(message.id);
      }
      real.postMessage(message, origin, transfer);
    },
  };
  return new Promise((resolve) => {
    addEventListener("message", (e) => {
      if (e.data && e.data.bench) {
        resolve({ frame: e.data.bench, broker: brokerCost });
        return;
      }
      if (e.source !== real) return;
      if (e.data && e.data.kind === "req") started.set(e.data.id, performance.now());
      broker.handleMessage({ source: stamp, data: e.data });
    });
    const frame = createPluginFrame(document, { pluginId: manifest.id, pluginName: "Bench", entrySource: entry, surface: null });
    frame.addEventListener("load", () => {
      real = frame.contentWindow;
      broker.attach(plugin, stamp);
    });
    document.getElementById("frames").append(frame);
  });
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const fmt = (t) => {
  const s = [...t].sort((a, b) => a - b);
  return `p50 ${quantile(s, 0.5).toFixed(3)} ms  p99 ${quantile(s, 0.99).toFixed(3)} ms  mean ${(s.reduce((a, b) => a + b, 0) / s.length).toFixed(3)} ms`;
};

const fixture = await startPluginFixture();
const browser = await launchBrowser();
try {
  const page = await openFixture(browser, fixture.origin);
  const result = await page.evaluate(install, entry);
  const names = Object.keys(result.frame);
  console.log(`plug-in broker, ${N} sequential requests per case (Chromium ${browser.version()})`);
  console.log("  (the pages' clocks tick in 0.1 ms steps here; the means average that out)");
  for (const [i, name] of names.entries()) {
    // The broker's stamps come in case order, 200 warm-up requests first.
    const per = 200 + N;
    const broker = result.broker.slice(i * per + 200, (i + 1) * per);
    console.log(`  ${name.padEnd(24)} round trip ${fmt(result.frame[name])}`);
    console.log(`  ${"".padEnd(24)} broker     ${fmt(broker)}`);
  }
  await page.done();
} finally {
  await browser.close();
  await fixture.close();
}
