// The real tavix executable under a private X server, its main page driven
// over the engine's remote debugging port.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "app_process.hpp"
#include "base/version.hpp"
#include "cdp_client.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

class ShellEndToEnd : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    env_.root = dir_.path();
    env_.display = xvfb_->display();
    env_.debug_port = free_loopback_port();
    log_ = dir_.path() / "tavix.log";
  }

  // Starts tavix and connects to its main page once the page's bridge is up.
  void start() {
    auto launched = std::chrono::steady_clock::now();
    app_ = std::make_unique<AppProcess>(env_, std::vector<std::string>{}, log_);
    // The front end's own page reports its first paint, which reveals the
    // window (long before the 2.5 s fallback).
    ASSERT_TRUE(wait_for_log(log_, "tavix: main window revealed on first paint", 30s)) << read_log(log_);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched);
    std::printf("launch to first-paint reveal: %lld ms (50 ms log polling)\n", static_cast<long long>(ms.count()));
    page_ = connect_main_page(20s);
    ASSERT_NE(page_, nullptr) << read_log(log_);
  }

  // Connects to the main window's page and moves it to the shell's bridge
  // check page, whose script the test drives.
  std::unique_ptr<CdpPage> connect_main_page(std::chrono::milliseconds limit) {
    const std::string origin = "tavix-app://localhost/";
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto targets = list_targets(env_.debug_port);
      if (targets) {
        for (const auto& t : *targets) {
          if (t.type != "page" || t.url.rfind(origin, 0) != 0) continue;
          auto page = CdpPage::connect(env_.debug_port, t.ws_url);
          if (!page) continue;
          if (t.url != origin + "__tavix/bridge-check.html")
            (void)(*page)->evaluate("location.assign('/__tavix/bridge-check.html'); true", 5000);
          for (int i = 0; i < 50; ++i) {
            auto ready = (*page)->evaluate(
                "window.__tavixReady ? window.__tavixReady : Promise.reject('not yet')", 5000);
            if (ready && *ready == "main") return std::move(*page);
            std::this_thread::sleep_for(100ms);
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  Result<json::Json> invoke(const std::string& name, const std::string& args_json = "{}") {
    return page_->evaluate("window.__tavixInvoke(" + json::dump(json::Json(name)) + ", " + args_json + ")");
  }

  TempDir dir_;
  AppEnvironment env_;
  std::filesystem::path log_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<CdpPage> page_;
};

TEST_F(ShellEndToEnd, PageCallsReachTheDispatcherAndGetOneReplyEach) {
  ASSERT_NO_FATAL_FAILURE(start());

  auto info = invoke("get_build_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["version"], tavix::kVersion);
  EXPECT_EQ((*info)["isReleaseBuild"], false);
  EXPECT_EQ((*info)["bundleIdentifier"], "com.tavix.app");

  // Unknown names, argument refusals and asynchronous errors come back as
  // rejections carrying the core's error value.
  auto unknown = invoke("quit_apP");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "\"Command quit_apP not found\"");

  auto refused = invoke("open_privacy_settings");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "\"invalid args `which` for command `open_privacy_settings`: command open_privacy_settings missing "
            "required key which\"");

  auto route = invoke("open_main_route", R"({"route": "/settings"})");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error(), "\"route not allowed: /settings\"");

  // Several calls in flight settle each their own.
  auto many = page_->evaluate(
      "Promise.all([1,2,3,4,5,6,7,8].map(i => window.__tavixInvoke(i % 2 ? 'debug_mode_settings' : "
      "'launch_location_class')))");
  ASSERT_TRUE(many) << many.error();
  ASSERT_EQ(many->size(), 8u);
  EXPECT_EQ((*many)[0], json::Json({{"enabled", false}}));
  EXPECT_EQ((*many)[1], "other");

  // Round trips page -> core -> page, one after another (printed, not judged).
  auto timing = page_->evaluate(R"js((async () => {
    const t = [];
    for (let i = 0; i < 1000; i++) {
      const s = performance.now();
      await window.__tavixInvoke('debug_mode_settings');
      t.push(performance.now() - s);
    }
    t.sort((a, b) => a - b);
    return { median: t[500], p99: t[990] };
  })())js", 60000);
  ASSERT_TRUE(timing) << timing.error();
  std::printf("command round trip over 1000 calls: median %.3f ms, p99 %.3f ms\n", (*timing)["median"].get<double>(),
              (*timing)["p99"].get<double>());

  // The main window was revealed by the page's first paint, not the fallback.
  auto visible = invoke("plugin:window|is_visible");
  ASSERT_TRUE(visible) << visible.error();
  EXPECT_EQ(*visible, true);
  auto log = read_log(log_);
  EXPECT_NE(log.find("tavix: main window revealed on first paint"), std::string::npos) << log;
  EXPECT_EQ(log.find("startup-fallback"), std::string::npos) << log;

  // Debug mode: the file is written and every page hears about it.
  auto set = invoke("set_debug_mode", R"({"enabled": true})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, json::Json({{"enabled", true}}));
  auto heard = page_->evaluate(
      "new Promise(r => { const t = setInterval(() => { const e = window.__tavixEvents.find(e => e.name === "
      "'debug-mode-changed'); if (e) { clearInterval(t); r(e.payload); } }, 20); })");
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(*heard, json::Json({{"enabled", true}}));
  EXPECT_EQ(read_text(dir_.path() / "home/data/com.tavix.app/debug-settings.json"), "{\n  \"enabled\": true\n}");
}

TEST_F(ShellEndToEnd, PagesReadAndChangeTheirWindowsGeometry) {
  ASSERT_NO_FATAL_FAILURE(start());

  // One screen of the private X server, at scale 1: physical equals logical.
  auto monitor = invoke("plugin:window|current_monitor");
  ASSERT_TRUE(monitor) << monitor.error();
  EXPECT_EQ((*monitor)["size"], json::Json({{"width", 1600}, {"height", 1000}})) << monitor->dump();
  EXPECT_EQ((*monitor)["scaleFactor"], 1.0);
  auto monitors = invoke("plugin:window|available_monitors");
  ASSERT_TRUE(monitors) << monitors.error();
  EXPECT_EQ(monitors->size(), 1u);

  auto wait_for = [&](const std::string& op, const json::Json& want) {
    json::Json got;
    for (int i = 0; i < 100; ++i) {
      auto r = invoke("plugin:window|" + op);
      if (r && (got = *r) == want) return got;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  };
  ASSERT_TRUE(invoke("plugin:window|set_size", R"({"width": 640, "height": 480})"));
  EXPECT_EQ(wait_for("inner_size", {{"width", 640}, {"height", 480}}), json::Json({{"width", 640}, {"height", 480}}));
  ASSERT_TRUE(invoke("plugin:window|set_position", R"({"x": 120, "y": 90})"));
  EXPECT_EQ(wait_for("outer_position", {{"x", 120}, {"y", 90}}), json::Json({{"x", 120}, {"y", 90}}));

  // The page hears of both changes.
  auto heard = page_->evaluate(
      "new Promise(r => { const t = setInterval(() => { const s = window.__tavixEvents.filter(e => e.name === "
      "'window-resized').pop(); const m = window.__tavixEvents.filter(e => e.name === 'window-moved').pop(); "
      "if (s && m && s.payload.width === 640 && m.payload.x === 120) { clearInterval(t); r([s.payload, m.payload]); "
      "} }, 20); })");
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ((*heard)[0], json::Json({{"width", 640}, {"height", 480}}));
  EXPECT_EQ((*heard)[1], json::Json({{"x", 120}, {"y", 90}}));

  auto bad = invoke("plugin:window|set_size", R"({"width": "wide", "height": 480})");
  EXPECT_FALSE(bad);
}

TEST_F(ShellEndToEnd, SecondLaunchHandsItsLinkToTheRunningInstanceAndQuitExitsZero) {
  ASSERT_NO_FATAL_FAILURE(start());

  auto second_log = dir_.path() / "second.log";
  AppProcess second(env_, {"tavix://join/abc-defg-hij"}, second_log);
  auto second_rc = second.wait_exit(15s);
  ASSERT_TRUE(second_rc.has_value()) << read_log(second_log);
  EXPECT_EQ(*second_rc, 0);

  auto link = page_->evaluate(
      "new Promise(r => { const t = setInterval(() => { const e = window.__tavixEvents.find(e => e.name === "
      "'deep-link://new-url'); if (e) { clearInterval(t); r(e.payload); } }, 20); })");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link, json::Json::array({"tavix://join/abc-defg-hij"}));

  // quit_app's reply is never seen: the process ends with 0.
  (void)page_->evaluate("window.__tavixInvoke('quit_app'); true");
  auto started = std::chrono::steady_clock::now();
  auto rc = app_->wait_exit(10s);
  ASSERT_TRUE(rc.has_value()) << read_log(log_);
  EXPECT_EQ(*rc, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(read_log(log_).find("quit: quit_app command -- exiting(0)"), std::string::npos);
}

TEST_F(ShellEndToEnd, RestartReplacesTheProcessWhichBecomesTheSingleInstance) {
  ASSERT_NO_FATAL_FAILURE(start());
  (void)page_->evaluate("window.__tavixInvoke('restart_app', {reason: 'test'}); true");
  ASSERT_TRUE(wait_for_log(log_, "tavix: app startup begin", 20s, 2)) << read_log(log_);
  EXPECT_NE(read_log(log_).find("tavix: restart requested from permission flow (reason: test)"), std::string::npos);
  page_.reset();
  page_ = connect_main_page(45s);
  ASSERT_NE(page_, nullptr) << read_log(log_);

  // The restarted process owns the single-instance socket now.
  AppProcess second(env_, {"tavix://join/xyz-abcd-efg"}, dir_.path() / "second.log");
  auto rc = second.wait_exit(15s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  EXPECT_TRUE(wait_for_log(log_, "shell: second launch handed over", 10s)) << read_log(log_);
  EXPECT_TRUE(app_->running());
}

}  // namespace
}  // namespace tavix::test
