#pragma once
// Commands from a test through one of the app's own pages, for what no page
// sends itself (diagnostic reads, set-up only a test needs): the page's own
// channel to the core, reached over the remote debugging port. Nothing is
// added to the app and no page is moved away: the call goes out as the page
// itself, under its window's label, beside the page's own calls.
//
// The script takes the page's channel transport, sends the bridge object's
// `invoke` by name with an id of its own, and takes that id's reply before
// the page's channel client sees it; everything else passes on unchanged.
// It also keeps the core's events to the page from then on, as
// `window.__tavixEvents` ({name, payload}), and offers the call as
// `window.__tavixInvoke(name, args)`, a promise of the reply's value that
// rejects with the refusal. It is installed once per document.

#include <chrono>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "tests/support/e2e/cdp_client.hpp"

namespace tavix::test {

// True once installed (now or before); false while the page has no channel
// yet.
inline constexpr const char* kPageBridgeScript = R"js((() => {
  if (typeof window.__tavixInvoke === 'function') return true;
  const transport = window.qt && window.qt.webChannelTransport;
  if (!transport || typeof transport.onmessage !== 'function') return false;
  const pages = transport.onmessage;
  const waiting = new Map();
  let calls = 0;
  window.__tavixEvents = [];
  transport.onmessage = function (message) {
    let data = null;
    try {
      data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
    } catch (e) {}
    if (data && data.type === 10 && waiting.has(data.id)) {
      const done = waiting.get(data.id);
      waiting.delete(data.id);
      done(data.data);
      return;
    }
    if (data && data.type === 1 && data.object === 'tavix' && Array.isArray(data.args) && data.args.length === 2 &&
        typeof data.args[0] === 'string') {
      let payload = null;
      try { payload = JSON.parse(data.args[1] || 'null'); } catch (e) {}
      window.__tavixEvents.push({ name: data.args[0], payload });
    }
    return pages.call(this, message);
  };
  window.__tavixInvoke = (name, args) => new Promise((done, failed) => {
    const id = 'tavix-e2e-' + ++calls;
    waiting.set(id, (reply) => {
      let envelope;
      try { envelope = JSON.parse(reply); } catch (e) { failed('bridge: no reply envelope: ' + reply); return; }
      if ('error' in envelope) failed(envelope.error); else done(envelope.ok);
    });
    transport.send(JSON.stringify({ type: 6, object: 'tavix', method: 'invoke',
                                    args: [name, JSON.stringify(args || {})], id }));
  });
  return true;
})())js";

// Installs the page bridge on `page`: true once it is there, false while
// the page has no channel yet, the error when the page cannot be asked.
inline Result<bool> install_page_bridge(CdpPage& page) {
  auto installed = page.evaluate(kPageBridgeScript, 10000);
  if (!installed) return fail(installed.error());
  return *installed == true;
}

// `command` with `args` through `page`'s own channel; the core's reply
// value, or its refusal as the error. A page still connecting (one just
// loaded) is waited for up to 10 s.
inline Result<json::Json> invoke_through(CdpPage& page, const std::string& command, const json::Json& args,
                                         int limit_ms = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto installed = install_page_bridge(page);
    if (!installed) return fail("the page bridge: " + installed.error());
    if (*installed) break;
    if (std::chrono::steady_clock::now() >= deadline) return fail("the page has no channel to the core");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return page.evaluate("window.__tavixInvoke(" + json::Json(command).dump() + ", " + args.dump() + ")", limit_ms);
}

}  // namespace tavix::test
