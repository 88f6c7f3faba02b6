// The real tavix executable under a private X server, its main page driven
// over the engine's remote debugging port.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/version.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

class ShellEndToEnd : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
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
    ASSERT_TRUE(wait_for_main_window(log_, 30s)) << read_log(log_);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched);
    std::printf("launch to first-paint reveal: %lld ms (50 ms log polling)\n", static_cast<long long>(ms.count()));
    page_ = bridge_page(20s);
    ASSERT_NE(page_, nullptr) << read_log(log_);
  }

  // The main window's page at the shell's bridge check, whose script the
  // test drives.
  std::unique_ptr<CdpPage> bridge_page(std::chrono::milliseconds limit) {
    return connect_bridge_page(env_.debug_port, "tavix-app://localhost/", limit);
  }

  Result<json::Json> invoke(const std::string& name, const std::string& args_json = "{}") {
    return page_->evaluate("window.__tavixInvoke(" + json::dump(json::Json(name)) + ", " + args_json + ")");
  }

  // Polls a window operation until it answers `want` (about 5 s); gives the
  // last answer.
  json::Json wait_for(const std::string& op, const json::Json& want, const std::string& args_json = "{}") {
    json::Json got;
    for (int i = 0; i < 100; ++i) {
      auto r = invoke("plugin:window|" + op, args_json);
      if (r && (got = *r) == want) return got;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }

  // The payload of the latest event of this name once `accept` takes it.
  Result<json::Json> wait_for_event(const std::string& name, const std::string& accept = "true") {
    return page_->evaluate(
        "new Promise(r => { const t = setInterval(() => { const e = window.__tavixEvents.filter(e "
        "=> e.name === " +
        json::dump(json::Json(name)) + ").pop(); if (e && ((p) => " + accept +
        ")(e.payload)) { clearInterval(t); r(e.payload); } }, 20); })");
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
  // The meeting page's plug-in host boots on the version the shell names.
  auto version = invoke("plugin:app|version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, tavix::kVersion);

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
  })())js",
                                60000);
  ASSERT_TRUE(timing) << timing.error();
  std::printf("command round trip over 1000 calls: median %.3f ms, p99 %.3f ms\n", (*timing)["median"].get<double>(),
              (*timing)["p99"].get<double>());

  // The main window was revealed by the page's first paint, not the fallback.
  auto visible = invoke("plugin:window|is_visible");
  ASSERT_TRUE(visible) << visible.error();
  EXPECT_EQ(*visible, true);
  // The control-consent panel is made at start-up and stays hidden until a
  // request asks for it; its page sits beside the main window's.
  auto panel = invoke("plugin:window|is_visible", R"({"label": "control-consent"})");
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_EQ(*panel, false);
  auto targets = list_targets(env_.debug_port);
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_TRUE(std::any_of(targets->begin(), targets->end(), [](const CdpTarget& t) {
    return t.type == "page" && t.url.starts_with("tavix-app://localhost/control-consent.html");
  }));
  // The page's first paint reveals the window; the fallback may do it only
  // when the page had not painted by then (a machine under heavy load).
  auto log = read_log(log_);
  const auto painted = log.find("tavix: frontend first paint -- window='main'");
  const auto fallback = log.find("tavix: revealing main window (startup-fallback)");
  ASSERT_NE(painted, std::string::npos) << log;
  if (fallback == std::string::npos)
    EXPECT_NE(log.find("tavix: main window revealed on first paint"), std::string::npos) << log;
  else EXPECT_LT(fallback, painted) << log;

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

// A user's QTWEBENGINE_CHROMIUM_FLAGS and the windows' own switches reach the
// page engine with the features of both in the --disable-features it reads,
// the last one on its command line.
TEST_F(ShellEndToEnd, TheUsersEngineSwitchesKeepTheirFeaturesBesideTheShellsOwn) {
  env_.extra = {"QTWEBENGINE_CHROMIUM_FLAGS=--disable-features=WebRtcHideLocalIpsWithMdns"};
  ASSERT_NO_FATAL_FAILURE(start());
  // The command line the page engine was started with, as it reports it.
  auto url = browser_ws_url(env_.debug_port);
  ASSERT_TRUE(url) << url.error();
  auto browser = CdpPage::connect(env_.debug_port, *url);
  ASSERT_TRUE(browser) << browser.error();
  auto info = (*browser)->call("SystemInfo.getInfo", json::Json::object());
  ASSERT_TRUE(info) << info.error();
  const std::string command_line = (*info).value("commandLine", "");
  const auto at = command_line.rfind("--disable-features=");
  ASSERT_NE(at, std::string::npos) << command_line;
  const std::string read = command_line.substr(at, command_line.find(' ', at) - at);
  EXPECT_NE(read.find("WebRtcHideLocalIpsWithMdns"), std::string::npos)
      << "the user's feature was dropped: " << command_line;
  EXPECT_NE(read.find("msWebOOUI"), std::string::npos) << "the shell's own feature was dropped: " << command_line;
}

// Commands whose answer is bytes come over a GET on the asset scheme, on the
// path with the window's own token; any other token, and a command that has
// no raw reply, are refused.
TEST_F(ShellEndToEnd, RawRepliesComeAsBytesOnTheWindowsOwnPath) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto path = page_->evaluate("window.__tavixRawPath");
  ASSERT_TRUE(path) << path.error();
  const std::string own = path->get<std::string>();
  ASSERT_TRUE(own.starts_with("/__tavix/raw/")) << own;
  EXPECT_EQ(own.size(), std::string("/__tavix/raw/").size() + 64 + 1) << own;

  // No camera runs: the self-view has no frame, an empty answer.
  auto empty = page_->evaluate("window.__tavixRaw('next_self_view_frame')");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["bytes"], json::Json::array());

  struct Case {
    const char* what;
    std::string script;
  };
  const std::string forged = "/__tavix/raw/" + std::string(64, 'a') + "/";
  const Case refused[] = {
      {"another token", "window.__tavixRaw('next_self_view_frame', " + json::dump(json::Json(forged)) + ")"},
      {"no token", "window.__tavixRaw('next_self_view_frame', '/__tavix/raw/')"},
      {"a JSON command", "window.__tavixRaw('get_build_info')"},
  };
  for (const auto& c : refused) {
    auto answer = page_->evaluate(c.script);
    EXPECT_FALSE(answer) << c.what << ": " << json::dump(*answer);
  }

  // Over the channel the command says where its bytes are.
  auto channel = invoke("next_self_view_frame");
  ASSERT_FALSE(channel);
  EXPECT_NE(channel.error().find("raw-call path"), std::string::npos) << channel.error();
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

  // Whether a window paints anything its own page says, no other.
  auto other = invoke("plugin:window|set_painted", R"({"label": "control-consent", "value": false})");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("its own window"), std::string::npos) << other.error();
  EXPECT_TRUE(invoke("plugin:window|set_painted", R"({"value": true})"));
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
  page_ = bridge_page(45s);
  ASSERT_NE(page_, nullptr) << read_log(log_);

  // The restarted process owns the single-instance socket now.
  AppProcess second(env_, {"tavix://join/xyz-abcd-efg"}, dir_.path() / "second.log");
  auto rc = second.wait_exit(15s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  EXPECT_TRUE(wait_for_log(log_, "shell: second launch handed over", 10s)) << read_log(log_);
  EXPECT_TRUE(app_->running());
}

// Every process under `root`, with its command line (NULs as spaces).
std::map<pid_t, std::string> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> command;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    command[pid] = text.str();
  }
  std::map<pid_t, std::string> out;
  for (auto& [pid, cmd] : command) {
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == root) {
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out[pid] = cmd;
        break;
      }
  }
  return out;
}

// The engine's render processes: what its zygote forked. They keep the
// zygote's command line, or show their own ("--type=renderer") where the
// process's argument and environment space is long enough to take it.
std::set<pid_t> renderer_pids(pid_t root) {
  std::set<pid_t> out;
  const auto all = descendants(root);
  auto zygote = [&](pid_t pid) {
    auto it = all.find(pid);
    return it != all.end() && it->second.find("--type=zygote") != std::string::npos;
  };
  for (const auto& [pid, cmd] : all) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const bool forked = zygote(pid) || cmd.find("--type=renderer") != std::string::npos;
    if (forked && zygote(ppid)) out.insert(pid);
  }
  return out;
}

std::string process_list(pid_t root) {
  std::string out;
  for (const auto& [pid, cmd] : descendants(root)) out += std::to_string(pid) + " " + cmd.substr(0, 160) + "\n";
  return out;
}

TEST_F(ShellEndToEnd, PagesWhoseRendererIsKilledAreReloadedWhereTheyWereAndTheirBridgeWorks) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto before = renderer_pids(app_->pid());
  ASSERT_FALSE(before.empty()) << "no render process found under the app:\n" << process_list(app_->pid());
  page_.reset();
  for (pid_t pid : before) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_for_log(log_, "shell: the render process of 'main' was killed", 20s)) << read_log(log_);
  EXPECT_NE(read_log(log_).find("; reloading tavix-app://localhost/__tavix/bridge-check.html"), std::string::npos)
      << read_log(log_);
  // The same page comes back on its own, its bridge answering page calls.
  page_ = bridge_page(30s);
  ASSERT_NE(page_, nullptr) << read_log(log_);
  auto version = invoke("plugin:app|version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, tavix::kVersion);
  const auto after = renderer_pids(app_->pid());
  EXPECT_FALSE(after.empty());
  for (pid_t pid : after) EXPECT_EQ(before.count(pid), 0u) << "render process " << pid << " outlived its kill";
  EXPECT_TRUE(app_->running());
}

// The same executable on a desktop: openbox manages the windows (stacking,
// focus, maximising) and picom composites translucent ones.
class ShellOnDesktop : public ShellEndToEnd {
 protected:
  static void SetUpTestSuite() {
    XvfbTest::SetUpTestSuite();
    if (!xvfb_->ok()) return;
    window_manager_ = xvfb_->start_window_manager();
    compositor_ = xvfb_->start_compositor();
  }
  void SetUp() override {
    ShellEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!window_manager_) TAVIX_PRECONDITION_MISSING("openbox is not installed");
    if (!compositor_) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
    probe_ = std::make_unique<X11Probe>(xvfb_->display());
    ASSERT_TRUE(probe_->ok());
  }

  xcb_window_t main_window() {
    for (int i = 0; i < 100; ++i) {
      if (auto w = probe_->find_window("Tavix")) return *w;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no window titled Tavix";
    return XCB_NONE;
  }

  void check_transparency_on_screen();

  static bool window_manager_;
  static bool compositor_;
  std::unique_ptr<X11Probe> probe_;
};

bool ShellOnDesktop::window_manager_ = false;
bool ShellOnDesktop::compositor_ = false;

bool covers(const std::vector<XRect>& region, int x, int y) {
  for (const auto& r : region)
    if (r.contains(x, y)) return true;
  return false;
}

TEST_F(ShellOnDesktop, MainWindowOpensCentredWithItsIconAndRoundedCornersThatThePillLifts) {
  ASSERT_NO_FATAL_FAILURE(start());
  const xcb_window_t win = main_window();
  ASSERT_NE(win, XCB_NONE);

  // Centred on the 1600 x 1000 screen, as the window settings ask.
  auto placed = probe_->geometry(win);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->x, (1600 - placed->width) / 2) << placed->width;
  EXPECT_EQ(placed->y, (1000 - placed->height) / 2) << placed->height;
  EXPECT_EQ(probe_->depth(win), 32) << "a transparent window needs an ARGB visual";
  auto icon = probe_->icon_size(win);
  ASSERT_TRUE(icon) << "no _NET_WM_ICON";
  EXPECT_GT(icon->first, 0u);

  // Rounded: the corners are cut, the edges between them are not.
  // The shell's X requests go out when its event loop next flushes, which
  // on a loaded machine may come after the page's reply.
  auto shaped_within = [&](bool want) {
    for (int i = 0; i < 100 && probe_->bounding_shaped(win) != want; ++i) std::this_thread::sleep_for(20ms);
    return probe_->bounding_shaped(win);
  };
  auto check_rounded = [&](int width, int height) {
    EXPECT_TRUE(shaped_within(true));
    auto region = probe_->shape(win);
    using Points = std::initializer_list<std::pair<int, int>>;
    for (auto [x, y] : Points{{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}, {1, 1}})
      EXPECT_FALSE(covers(region, x, y)) << "corner pixel " << x << "," << y << " of " << width << "x" << height;
    for (auto [x, y] : Points{{width / 2, 0},
                              {0, height / 2},
                              {width - 1, height / 2},
                              {width / 2, height - 1},
                              {8, 8},
                              {width - 9, height - 9}})
      EXPECT_TRUE(covers(region, x, y)) << "edge pixel " << x << "," << y << " of " << width << "x" << height;
  };
  check_rounded(placed->width, placed->height);

  // The pill: no mask at all; back to rounded afterwards.
  ASSERT_TRUE(invoke("set_main_pill_mode", R"({"active": true})"));
  EXPECT_FALSE(shaped_within(false));
  ASSERT_TRUE(invoke("set_main_pill_mode", R"({"active": false})"));
  check_rounded(placed->width, placed->height);

  // The mask follows the window's size.
  ASSERT_TRUE(invoke("plugin:window|set_size", R"({"width": 520, "height": 410})"));
  EXPECT_EQ(wait_for("inner_size", {{"width", 520}, {"height", 410}}), json::Json({{"width", 520}, {"height", 410}}));
  for (int i = 0; i < 50 && !covers(probe_->shape(win), 519, 205); ++i) std::this_thread::sleep_for(20ms);
  check_rounded(520, 410);
}

// Over a red window of the test's own beneath the main window, the screen at
// the window's centre while its page (the bridge check page, opaque) turns
// transparent and then opaque again.
void ShellOnDesktop::check_transparency_on_screen() {
  const xcb_window_t win = main_window();
  ASSERT_NE(win, XCB_NONE);
  auto g = probe_->geometry(win);
  ASSERT_TRUE(g);
  // A red window of our own beneath the main window.
  probe_->solid_window({g->x - 20, g->y - 20, g->width + 40, g->height + 40}, 0xff0000);
  const int cx = g->x + g->width / 2, cy = g->y + g->height / 2;

  auto screen_at_centre = [&](std::uint32_t want) {
    // The engine renders on the CPU here (Mesa's llvmpipe): a loaded machine
    // takes seconds for a frame.
    std::optional<std::uint32_t> got;
    for (int i = 0; i < 300; ++i) {
      got = probe_->pixel(cx, cy);
      if (got == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return got.value_or(0x1000000);
  };
  // Whether the app or the compositing manager kept a wrong colour: what
  // the window itself holds there, and the app's log.
  auto held = [&] {
    std::ostringstream out;
    out << "the window holds 0x" << std::hex << probe_->window_pixel(win, cx - g->x, cy - g->y).value_or(0) << std::dec
        << " there\n"
        << read_log(log_);
    return out.str();
  };
  // The user's case: a page that has painted an opaque background turns
  // transparent and then draws nothing more. The page's background hides
  // the red window first.
  EXPECT_EQ(screen_at_centre(0x101418), 0x101418u) << held();
  ASSERT_TRUE(
      page_->evaluate("document.documentElement.style.background = 'transparent'; document.body.style.background = "
                      "'transparent'; document.body.textContent = ''; true"));
  EXPECT_EQ(screen_at_centre(0xff0000), 0xff0000u) << held();
  ASSERT_TRUE(page_->evaluate("document.documentElement.style.background = 'rgb(0, 0, 255)'; true"));
  EXPECT_EQ(screen_at_centre(0x0000ff), 0x0000ffu) << held();
}

TEST_F(ShellOnDesktop, TransparentWindowShowsWhatLiesBeneathWherePageLeavesItUnpainted) {
  ASSERT_NO_FATAL_FAILURE(start());
  check_transparency_on_screen();
}

// A page whose render process ended is reloaded into a new view of the
// engine's, which must be as transparent as the first.
TEST_F(ShellOnDesktop, TransparentWindowStaysTransparentAfterItsPageIsReloadedForAKilledRenderer) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto before = renderer_pids(app_->pid());
  ASSERT_FALSE(before.empty()) << "no render process found under the app:\n" << process_list(app_->pid());
  page_.reset();
  for (pid_t pid : before) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_for_log(log_, "shell: the render process of 'main' was killed", 20s)) << read_log(log_);
  page_ = bridge_page(30s);
  ASSERT_NE(page_, nullptr) << read_log(log_);
  check_transparency_on_screen();
}

TEST_F(ShellOnDesktop, PagesMaximiseTheirWindowLetInputThroughAndFollowFocusAndThePointer) {
  ASSERT_NO_FATAL_FAILURE(start());
  const xcb_window_t win = main_window();
  ASSERT_NE(win, XCB_NONE);

  auto title = invoke("plugin:window|title");
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "Tavix");

  // Focus: another window takes it and the main window takes it back (the
  // menu bar's open action); the page hears both.
  ASSERT_TRUE(invoke("show_main_window"));
  EXPECT_EQ(wait_for("is_focused", true), true);
  ASSERT_TRUE(invoke("open_settings_window"));
  EXPECT_EQ(wait_for("is_focused", false), false);
  auto lost = wait_for_event("window-focus-changed", "p.focused === false");
  ASSERT_TRUE(lost) << lost.error();
  ASSERT_TRUE(invoke("show_main_window"));
  EXPECT_EQ(wait_for("is_focused", true), true);
  auto gained = wait_for_event("window-focus-changed", "p.focused === true");
  ASSERT_TRUE(gained) << gained.error();

  // Maximise fills the screen; again restores the size it had.
  auto before = invoke("plugin:window|inner_size");
  ASSERT_TRUE(before);
  ASSERT_TRUE(invoke("plugin:window|toggle_maximize"));
  EXPECT_EQ(wait_for("is_maximized", true), true);
  EXPECT_EQ(wait_for("inner_size", {{"width", 1600}, {"height", 1000}}),
            json::Json({{"width", 1600}, {"height", 1000}}));
  for (int i = 0; i < 100 && probe_->bounding_shaped(win); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(probe_->bounding_shaped(win)) << "a maximised window keeps square corners";
  ASSERT_TRUE(invoke("plugin:window|toggle_maximize"));
  EXPECT_EQ(wait_for("is_maximized", false), false);
  EXPECT_EQ(wait_for("inner_size", *before), *before);

  // Input pass-through empties the window's input shape and restores it.
  ASSERT_TRUE(invoke("plugin:window|set_ignore_cursor_events", R"({"value": true})"));
  for (int i = 0; i < 100 && !probe_->shape(win, true).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(probe_->shape(win, true).empty());
  EXPECT_EQ(invoke("plugin:window|is_visible").value_or(false), true);
  ASSERT_TRUE(invoke("plugin:window|set_ignore_cursor_events", R"({"value": false})"));
  auto g = probe_->geometry(win);
  ASSERT_TRUE(g);
  for (int i = 0; i < 100 && !covers(probe_->shape(win, true), g->width / 2, g->height / 2); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(covers(probe_->shape(win, true), g->width / 2, g->height / 2));
  EXPECT_FALSE(invoke("plugin:window|set_ignore_cursor_events", R"({"value": "yes"})"));

  // The pointer and the monitor under a point, in physical pixels.
  probe_->move_pointer(321, 234);
  EXPECT_EQ(wait_for("cursor_position", {{"x", 321}, {"y", 234}}), json::Json({{"x", 321}, {"y", 234}}));
  const struct {
    double x, y;
    bool on_screen;
  } points[] = {{10, 10, true}, {1599.5, 999.5, true}, {1600, 10, false}, {-1, 500, false}};
  for (const auto& p : points) {
    auto m = invoke("plugin:window|monitor_from_point", json::dump(json::Json({{"x", p.x}, {"y", p.y}})));
    ASSERT_TRUE(m) << m.error();
    if (p.on_screen) EXPECT_EQ((*m)["size"], json::Json({{"width", 1600}, {"height", 1000}})) << p.x << "," << p.y;
    else EXPECT_TRUE(m->is_null()) << p.x << "," << p.y << ": " << m->dump();
  }
}

TEST_F(ShellOnDesktop, TheAssistantPanelShowsWithoutTakingTheFocusAndAClickGivesItTheFocus) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NE(main_window(), XCB_NONE);
  const std::string panel = R"({"label": "ai-chat-panel"})";
  EXPECT_EQ(invoke("plugin:window|is_visible", panel).value_or(true), false) << "made hidden at start-up";
  ASSERT_TRUE(invoke("show_main_window"));
  EXPECT_EQ(wait_for("is_focused", true), true);

  // A token that names no window: centred on the screen, no name.
  auto shown = invoke("ai_chat_panel_present", R"({"windowId": 4000000})");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, json::Json({{"ownerAppName", nullptr}}));
  std::optional<xcb_window_t> win;
  for (int i = 0; i < 100 && !(win = probe_->find_window("AI Chat")); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(win) << "the panel is viewable";
  std::optional<XRect> g;
  for (int i = 0; i < 100; ++i) {
    g = probe_->geometry(*win);
    if (g && g->x == 630 && g->y == 280) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, (1600 - 340) / 2);
  EXPECT_EQ(g->y, (1000 - 440) / 2);
  EXPECT_EQ(g->width, 340);
  EXPECT_EQ(g->height, 440);
  // Shown, and the main window keeps the focus.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(invoke("plugin:window|is_focused").value_or(false), true);
  EXPECT_EQ(invoke("plugin:window|is_focused", panel).value_or(true), false);

  // A click on it gives it the focus, so a turn can be typed there.
  probe_->click(g->x + 170, g->y + 220);
  EXPECT_EQ(wait_for("is_focused", true, panel), true);

  ASSERT_TRUE(invoke("ai_chat_panel_dismiss"));
  EXPECT_EQ(wait_for("is_visible", false, panel), false);
  ASSERT_TRUE(invoke("ai_chat_panel_dismiss")) << "twice in a row is no error";
}

TEST_F(ShellOnDesktop, NativeMenusPopUpAtTheAnchorAndAnswerWithTheChosenItem) {
  ASSERT_NO_FATAL_FAILURE(start());
  const xcb_window_t win = main_window();
  ASSERT_NE(win, XCB_NONE);

  // Item icons: raw pixels, and an image of our own assets (never the disk).
  auto raw = invoke("plugin:image|new",
                    R"({"rgba": [255,0,0,255, 0,255,0,255, 0,0,255,255, 0,0,0,0], "width": 2, "height": 2})");
  ASSERT_TRUE(raw) << raw.error();
  const std::string raw_rid = std::to_string((*raw)["rid"].get<int>());
  EXPECT_EQ(invoke("plugin:image|size", "{\"rid\": " + raw_rid + "}").value_or(nullptr),
            json::Json({{"width", 2}, {"height", 2}}));
  EXPECT_EQ(invoke("plugin:image|rgba", "{\"rid\": " + raw_rid + "}").value_or(nullptr),
            json::Json({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0}));
  auto asset = invoke("plugin:image|from_path", R"({"path": "/favicon.png"})");
  ASSERT_TRUE(asset) << asset.error();
  EXPECT_EQ(
      invoke("plugin:image|size", "{\"rid\": " + std::to_string((*asset)["rid"].get<int>()) + "}").value_or(nullptr),
      json::Json({{"width", 128}, {"height", 128}}));
  for (const char* refused : {R"({"path": "/etc/passwd"})", R"({"path": "../../etc/hostname"})"})
    EXPECT_FALSE(invoke("plugin:image|from_path", refused)) << refused;
  EXPECT_FALSE(invoke("plugin:image|new", R"({"rgba": [1,2,3], "width": 1, "height": 1})"));
  EXPECT_FALSE(invoke("plugin:image|from_bytes", R"({"bytes": [1,2,3,4]})"));

  // A menu as the share options build it: a disabled label, a separator, a
  // check item and a plain item with an icon.
  auto item = [&](const std::string& kind, const std::string& options) {
    auto made = invoke("plugin:menu|new", "{\"kind\": \"" + kind + "\", \"options\": " + options + "}");
    EXPECT_TRUE(made) << made.error();
    return made ? (*made)["rid"].get<int>() : 0;
  };
  const int label = item("MenuItem", R"({"text": "Share frame rate", "enabled": false})");
  const int separator = item("Predefined", R"({"item": "Separator"})");
  const int check = item("Check", R"({"id": "share-fps-30", "text": "Up to 30 fps", "checked": false})");
  const int plain = item("Icon", "{\"id\": \"open-network-cockpit\", \"text\": \"Debug\", \"icon\": " + raw_rid + "}");
  auto menu = invoke("plugin:menu|new", "{\"kind\": \"Menu\", \"options\": {\"items\": [" + std::to_string(label) +
                                            ", " + std::to_string(separator) + ", " + std::to_string(check) + "]}}");
  ASSERT_TRUE(menu) << menu.error();
  const std::string menu_rid = std::to_string((*menu)["rid"].get<int>());
  ASSERT_TRUE(invoke("plugin:menu|append", "{\"rid\": " + menu_rid + ", \"items\": [" + std::to_string(plain) + "]}"));
  auto items = invoke("plugin:menu|items", "{\"rid\": " + menu_rid + "}");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[2]["id"], "share-fps-30");
  EXPECT_FALSE(invoke("plugin:menu|append", "{\"rid\": " + menu_rid + ", \"items\": [" + menu_rid + "]}"))
      << "a menu inside itself";

  auto g = probe_->geometry(win);
  ASSERT_TRUE(g);
  // Pops up and waits for the menu window; gives its geometry.
  auto open = [&](const std::string& at) -> std::optional<XRect> {
    const auto before = probe_->popups().size();
    EXPECT_TRUE(page_->evaluate("window.__menu = window.__tavixInvoke('plugin:menu|popup', {rid: " + menu_rid + at +
                                "}); true"));
    for (int i = 0; i < 100; ++i) {
      auto now = probe_->popups();
      if (now.size() > before) return probe_->geometry(now.back());
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  constexpr std::uint32_t kDown = 0xff54, kReturn = 0xff0d, kEscape = 0xff1b;

  // At the anchor, in the window's logical pixels; Down skips the disabled
  // label and the separator.
  auto shown = open(", at: {x: 40, y: 50}");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->x, g->x + 40);
  EXPECT_EQ(shown->y, g->y + 50);
  probe_->key(kDown);
  probe_->key(kDown);
  probe_->key(kReturn);
  auto chosen = page_->evaluate("window.__menu");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, "open-network-cockpit");

  // The check item toggles; Escape answers null.
  ASSERT_TRUE(open(""));
  probe_->key(kDown);
  probe_->key(kReturn);
  EXPECT_EQ(page_->evaluate("window.__menu").value_or(nullptr), "share-fps-30");
  EXPECT_EQ(invoke("plugin:menu|is_checked", "{\"rid\": " + std::to_string(check) + "}").value_or(nullptr), true);
  ASSERT_TRUE(open(""));
  EXPECT_TRUE(probe_->find_window("Tavix menu")) << "the popup is named on the desktop";
  probe_->key(kEscape);
  EXPECT_EQ(page_->evaluate("window.__menu").value_or("unanswered"), nullptr);

  // Released resources are gone.
  ASSERT_TRUE(invoke("plugin:resources|close", "{\"rid\": " + std::to_string(check) + "}"));
  EXPECT_FALSE(invoke("plugin:menu|text", "{\"rid\": " + std::to_string(check) + "}"));
  EXPECT_EQ(invoke("plugin:menu|items", "{\"rid\": " + menu_rid + "}").value_or(nullptr).size(), 3u);

  // Released while it is popped up, a menu leaves the screen and answers null.
  const auto before = probe_->popups().size();
  ASSERT_TRUE(open(""));
  ASSERT_TRUE(invoke("plugin:resources|close", "{\"rid\": " + menu_rid + "}"));
  EXPECT_EQ(page_->evaluate("window.__menu").value_or("unanswered"), nullptr);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = probe_->popups().size() <= before;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the released menu stayed on the screen";
  EXPECT_FALSE(invoke("plugin:menu|items", "{\"rid\": " + menu_rid + "}"));
}

// An installed update renames the new program over the running one; the
// restart that follows must start that new file, not the old one this
// process still maps.
TEST_F(ShellEndToEnd, RestartAfterAnUpdateRunsTheInstalledProgram) {
  auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  auto installed = bin / "tavix";
  std::error_code ec;
  std::filesystem::create_hard_link(TAVIX_BINARY, installed, ec);
  if (ec) std::filesystem::copy_file(TAVIX_BINARY, installed);
  env_.executable = installed;
  ASSERT_NO_FATAL_FAILURE(start());

  // The update, as the updater installs it: written beside, renamed over.
  auto marker = dir_.path() / "new-build-ran";
  auto next = bin / ".tavix.new";
  write_text(next, "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n");
  ASSERT_EQ(::chmod(next.c_str(), 0755), 0);
  std::filesystem::rename(next, installed);

  (void)page_->evaluate("window.__tavixInvoke('restart_app', {reason: 'update'}); true");
  auto rc = app_->wait_exit(20s);
  ASSERT_TRUE(rc.has_value()) << "the old program came back:\n" << read_log(log_);
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(read_text(marker), installed.string() + "\n");
}

}  // namespace
}  // namespace tavix::test
