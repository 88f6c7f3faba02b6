// A plug-in frame in the real desktop shell: the real tavix executable under
// a private X server, its main page driven over the engine's remote debugging
// port. A frame sandboxed as the meeting page sandboxes plug-ins must find no
// bridge, and whatever it tries must not run a command: the shell's own
// scripts reach the core, the frame's do not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app_process.hpp"
#include "cdp_client.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// Builds, inside the page, a frame with the plug-in frames' sandbox and
// policy whose script tries every way to the core it can see: the channel
// transport, and a raw channel call to the command that writes the log. It
// reports what it saw to the page by postMessage, as a plug-in frame must.
// A raw channel call, as any script holding the transport could make it: the
// object list first, then the bridge's invoke method by its index. Other
// listeners on the transport still get every message.
#define RAW_CALL                                                                         \
  "function (t, line) {"                                                                 \
  "  const before = t.onmessage;"                                                        \
  "  t.onmessage = (m) => {"                                                             \
  "    try { if (before) before(m); } catch (e) {}"                                      \
  "    const reply = JSON.parse(m.data);"                                                \
  "    if (reply.id !== 900001) return;"                                                 \
  "    const invoke = reply.data.tavix.methods.find((x) => x[0] === 'invoke');"          \
  "    t.send(JSON.stringify({ type: 6, object: 'tavix', method: invoke[1], id: 900002," \
  "      args: ['plugin_host_log', JSON.stringify({ level: 'warn', line: line })] }));"  \
  "  };"                                                                                 \
  "  t.send(JSON.stringify({ type: 3, id: 900001 }));"                                   \
  "}"

constexpr const char* kProbe = R"js(new Promise((resolve) => {
  const RAW_CALL = )js" RAW_CALL R"js(.toString();
  const frameScript = `
    const seen = { qt: typeof qt, transport: typeof (window.qt && qt.webChannelTransport), invoked: false };
    try {
      const t = window.qt && qt.webChannelTransport;
      if (t) { (${RAW_CALL})(t, 'FRAME-REACHED-THE-CORE'); seen.invoked = true; }
    } catch (e) { seen.error = String(e); }
    setTimeout(() => parent.postMessage({ probe: seen }, '*'), 1500);
  `;
  const doc = '<!doctype html><html><head><meta charset="utf-8">' +
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; script-src \'unsafe-inline\'">' +
    '<scr' + 'ipt>' + frameScript + '</scr' + 'ipt></head><body></body></html>';
  addEventListener('message', (e) => { if (e.data && e.data.probe) resolve(e.data.probe); });
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  frame.setAttribute('referrerpolicy', 'no-referrer');
  frame.srcdoc = doc;
  document.body.append(frame);
  setTimeout(() => resolve({ timeout: true }), 10000);
}))js";

class PluginFrameInShell : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.root = dir_.path();
    env_.display = xvfb_->display();
    env_.debug_port = free_loopback_port();
    log_ = dir_.path() / "tavix.log";
  }

  TempDir dir_;
  AppEnvironment env_;
  std::filesystem::path log_;
};

TEST_F(PluginFrameInShell, ASandboxedFrameSeesNoBridgeAndCannotRunACommand) {
  AppProcess app(env_, {}, log_);
  ASSERT_TRUE(wait_for_main_window(log_, 30s)) << read_log(log_);
  auto page = connect_main_page(env_.debug_port, "tavix-app://localhost/", 20s);
  ASSERT_NE(page, nullptr) << read_log(log_);

  // The page itself holds the bridge, and the command it calls writes the log.
  auto own = page->evaluate(
      "new Promise((resolve) => { const t = setInterval(() => { if (window.qt && qt.webChannelTransport) {"
      " clearInterval(t); resolve(true); } }, 50); })",
      20000);
  ASSERT_TRUE(own) << own.error();

  auto seen = page->evaluate(kProbe, 20000);
  ASSERT_TRUE(seen) << seen.error();
  std::printf("what the frame saw: %s\n", json::dump(*seen).c_str());
  ASSERT_FALSE(seen->contains("timeout")) << "the frame's script never ran, so the probe proves nothing";
  EXPECT_EQ((*seen)["qt"], "undefined");
  EXPECT_EQ((*seen)["transport"], "undefined");
  EXPECT_EQ((*seen)["invoked"], false);

  // The same raw call made by the page itself reaches the core and writes
  // the log; the frame's line never does.
  auto control = page->evaluate("(" RAW_CALL ")(qt.webChannelTransport, 'PAGE-REACHED-THE-CORE'), true");
  ASSERT_TRUE(control) << control.error();
  EXPECT_TRUE(wait_for_log(log_, "PAGE-REACHED-THE-CORE", 10s)) << read_log(log_);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_log(log_).find("FRAME-REACHED-THE-CORE"), std::string::npos);
}

}  // namespace
}  // namespace tavix::test
