// How long the settings window takes to open in the real executable on a
// private Xvfb: from the page's call of open_settings_window to the settings
// page's first contentful paint, and to the moment all its opening loads
// have settled (the page's own performance mark). The first opening of a
// run (a cold page process and asset cache) is printed on its own; the
// later ones as median, 90th percentile and worst. Every time is read from
// the pages' own clocks (time origin plus high-resolution time), which share
// the system clock.
//
//   tavix_settings_window_bench [rounds]   (default 15)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "cdp_client.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using tavix::test::CdpPage;

constexpr const char* kOrigin = "tavix-app://localhost/";
constexpr const char* kMark = "tavix-settings-loads-settled";

std::vector<tavix::test::CdpTarget> pages_with(int port, const std::string& part) {
  std::vector<tavix::test::CdpTarget> out;
  if (auto targets = tavix::test::list_targets(port))
    for (const auto& t : *targets)
      if (t.type == "page" && t.url.rfind(kOrigin, 0) == 0 && t.url.find(part) != std::string::npos) out.push_back(t);
  return out;
}

std::unique_ptr<CdpPage> page_at(int port, const std::string& part, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& t : pages_with(port, part))
      if (auto page = CdpPage::connect(port, t.ws_url)) return std::move(*page);
    std::this_thread::sleep_for(5ms);
  }
  return nullptr;
}

struct Round {
  double first_paint_ms = 0;
  double settled_ms = 0;
};

void summary(const char* name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  std::printf("%-40s median %7.1f ms  p90 %7.1f ms  max %7.1f ms  (%zu openings)\n", name, at(0.5), at(0.9), v.back(),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 15;
  tavix::test::Xvfb xvfb;
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  tavix::test::TempDir dir;
  tavix::test::AppEnvironment env;
  env.root = dir.path();
  env.display = xvfb.display();
  env.debug_port = tavix::test::free_loopback_port();
  const auto log = dir.path() / "tavix.log";
  tavix::test::AppProcess app(env, {}, log);
  if (!tavix::test::wait_for_main_window(log, 30s)) {
    std::fprintf(stderr, "the app did not start:\n%s\n", tavix::test::read_log(log).c_str());
    return 1;
  }
  auto main_page = page_at(env.debug_port, "", 20s);
  bool bridge = false;
  for (int i = 0; main_page && i < 100 && !bridge; ++i) {
    (void)main_page->evaluate(
        "location.pathname === '/__tavix/bridge-check.html' || location.assign('/__tavix/bridge-check.html'); true");
    std::this_thread::sleep_for(100ms);
    auto ready = main_page->evaluate("!!window.__tavixInvoke");
    bridge = ready && *ready == true;
  }
  if (!bridge) {
    std::fprintf(stderr, "no bridge page\n");
    return 1;
  }

  std::vector<Round> all;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = main_page->evaluate(
        "(async () => { const t = performance.timeOrigin + performance.now(); await "
        "window.__tavixInvoke('open_settings_window', {}); return t; })()");
    if (!t0) {
      std::fprintf(stderr, "open_settings_window failed: %s\n", t0.error().c_str());
      return 1;
    }
    auto settings = page_at(env.debug_port, "settings", 20s);
    if (!settings) {
      std::fprintf(stderr, "no settings page\n");
      return 1;
    }
    // Waits in the page for the paint entry and the mark.
    tavix::Result<tavix::json::Json> times = tavix::fail("not asked");
    // The first evaluation may meet the page while it still navigates.
    for (int attempt = 0; attempt < 100; ++attempt) {
      times = settings->evaluate(std::string("new Promise((resolve, reject) => { const t0 = performance.now(); "
                                             "const look = () => { const p = performance.getEntriesByName("
                                             "'first-contentful-paint')[0]; const m = performance.getEntriesByName('") +
                                     kMark +
                                     "')[0]; if (p && m) return resolve([performance.timeOrigin + p.startTime, "
                                     "performance.timeOrigin + m.startTime]); if (performance.now() - t0 > 20000) "
                                     "return reject('no paint or no mark'); setTimeout(look, 5); }; look(); })",
                                 25000);
      if (times || times.error().find("context was destroyed") == std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    if (!times) {
      std::fprintf(stderr, "round %d: %s\n", r, times.error().c_str());
      return 1;
    }
    const double start = t0->get<double>();
    all.push_back({(*times)[0].get<double>() - start, (*times)[1].get<double>() - start});
    (void)settings->evaluate("setTimeout(() => document.querySelector('header button.close').click(), 0); true");
    settings.reset();
    for (int i = 0; i < 400 && !pages_with(env.debug_port, "settings").empty(); ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
  }

  std::printf("settings window, real shell on Xvfb %s\n", xvfb.display().c_str());
  std::printf("%-40s %7.1f ms\n", "first opening: to first contentful paint", all[0].first_paint_ms);
  std::printf("%-40s %7.1f ms\n", "first opening: to all loads settled", all[0].settled_ms);
  std::vector<double> paint, settled;
  for (std::size_t i = 1; i < all.size(); ++i) {
    paint.push_back(all[i].first_paint_ms);
    settled.push_back(all[i].settled_ms);
  }
  summary("reopening: to first contentful paint", paint);
  summary("reopening: to all loads settled", settled);
  return 0;
}
