// The settings window in the real tavix executable under a private X server
// with a window manager, its pages driven over the engine's remote debugging
// port: one window however often it is asked for, settings changed in the
// page kept on disk and shown again after reopening and after a restart, and
// the whole way from the main window through log export to a reset that
// quits and leaves the next start at onboarding; and the camera, which only
// the settings window's preview may use. Last, a region window's share
// options, which open as a native menu whose choice reaches the core.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/services/transport/node_backend.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/x11_probe.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "tavix-app://localhost/";

// Page expressions for the settings page's controls.
const std::string kDebugSwitch =
    "[...document.querySelectorAll('label.row')].find(r => r.querySelector('.title')?.textContent === 'Debug "
    "mode')?.querySelector('input[role=switch]')";
const std::string kTokenServer = "document.querySelector('input[aria-label=\"Token server\"]')";
const std::string kBackendLine = "document.querySelector('[data-testid=backend-effective]')?.textContent";

std::string js(const std::string& text) { return json::dump(json::Json(text)); }

class SettingsWindowEndToEnd : public XvfbTest {
 protected:
  static void SetUpTestSuite() {
    XvfbTest::SetUpTestSuite();
    if (xvfb_ && xvfb_->ok()) window_manager_ = xvfb_->start_window_manager();
  }

  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!window_manager_) TAVIX_PRECONDITION_MISSING("openbox is not installed");
    env_.root = dir_.path();
    env_.display = xvfb_->display();
    env_.debug_port = free_loopback_port();
    log_ = dir_.path() / "tavix.log";
    data_ = dir_.path() / "home/data/com.tavix.app";
  }

  void start() {
    app_ = std::make_unique<AppProcess>(env_, std::vector<std::string>{}, log_);
    ASSERT_TRUE(wait_for_main_window(log_, 30s)) << read_log(log_);
  }

  // The main window's page moved to the shell's bridge check, whose script
  // calls commands as any page does.
  std::unique_ptr<CdpPage> bridge_page() { return connect_bridge_page(env_.debug_port, kOrigin, 50s); }

  std::vector<CdpTarget> pages_with(const std::string& part) {
    std::vector<CdpTarget> out;
    if (auto targets = list_targets(env_.debug_port))
      for (const auto& t : *targets)
        if (t.type == "page" && t.url.rfind(kOrigin, 0) == 0 && t.url.find(part) != std::string::npos) out.push_back(t);
    return out;
  }

  std::unique_ptr<CdpPage> page_at(const std::string& part, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& t : pages_with(part))
        if (auto page = CdpPage::connect(env_.debug_port, t.ws_url)) return std::move(*page);
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  static bool wait_until(CdpPage& page, const std::string& expression, std::chrono::milliseconds limit) {
    return page_shows(page, expression, limit);
  }

  bool wait_for_file(const std::filesystem::path& path, const std::string& needle, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec) && read_text(path).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Opens the settings window from the bridge page and waits for its loads.
  std::unique_ptr<CdpPage> open_settings(CdpPage& main) {
    auto opened = main.evaluate("window.__tavixInvoke('open_settings_window', {})", 10000);
    EXPECT_TRUE(opened) << opened.error();
    auto settings = page_at("settings", 20s);
    if (!settings) return nullptr;
    // The switch is enabled once the debug setting has loaded; the server
    // line once the server settings have.
    EXPECT_TRUE(
        wait_until(*settings, "(" + kDebugSwitch + ") && !(" + kDebugSwitch + ").disabled && " + kBackendLine, 20s))
        << read_log(log_);
    return settings;
  }

  // Changes the debug switch and the token server in the page, as a user would.
  void change_settings(CdpPage& settings, const std::string& server) {
    ASSERT_TRUE(settings.evaluate("(" + kDebugSwitch + ").click(); true"));
    ASSERT_TRUE(wait_for_file(data_ / "debug-settings.json", "\"enabled\": true", 10s)) << read_log(log_);
    ASSERT_TRUE(settings.evaluate("const i = " + kTokenServer + "; i.value = " + js(server) +
                                  "; i.dispatchEvent(new Event('input', {bubbles: true})); "
                                  "[...document.querySelectorAll('button.primary')].find(b => b.textContent === "
                                  "'Save').click(); true"));
    ASSERT_TRUE(wait_until(settings, "document.querySelector('[role=status]')?.textContent === 'Saved'", 10s))
        << read_log(log_);
    ASSERT_TRUE(wait_for_file(data_ / "server-settings.json", server, 10s)) << read_log(log_);
  }

  // The page shows both changes again.
  void expect_shown(CdpPage& settings, const std::string& server) {
    EXPECT_TRUE(wait_until(settings, "(" + kDebugSwitch + ").checked", 10s));
    EXPECT_TRUE(wait_until(settings, "(" + kTokenServer + ").value === " + js(server), 10s));
    EXPECT_TRUE(wait_until(settings, "(" + kBackendLine + ").includes(" + js(server) + ")", 10s))
        << settings.evaluate(kBackendLine).value_or("?").dump();
  }

  static bool window_manager_;
  TempDir dir_;
  AppEnvironment env_;
  std::filesystem::path log_;
  std::filesystem::path data_;
  std::unique_ptr<AppProcess> app_;
};
bool SettingsWindowEndToEnd::window_manager_ = false;

TEST_F(SettingsWindowEndToEnd, OneWindowComesForwardAndItsChangesOutliveReopeningAndARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto main = bridge_page();
  ASSERT_NE(main, nullptr) << read_log(log_);
  auto settings = open_settings(*main);
  ASSERT_NE(settings, nullptr) << read_log(log_);

  // The main window takes the focus back; asking again brings the one
  // settings window forward instead of making a second.
  ASSERT_TRUE(main->evaluate("window.__tavixInvoke('show_main_window', {})", 10000));
  ASSERT_TRUE(wait_until(*main, "document.hasFocus()", 10s));
  ASSERT_TRUE(main->evaluate("window.__tavixInvoke('open_settings_window', {})", 10000));
  EXPECT_TRUE(wait_until(*settings, "document.hasFocus()", 10s));
  EXPECT_EQ(pages_with("settings").size(), 1u);

  const std::string server = "https://tokens.tavix.test";
  ASSERT_NO_FATAL_FAILURE(change_settings(*settings, server));
  EXPECT_EQ(read_text(data_ / "debug-settings.json"), "{\n  \"enabled\": true\n}");

  // Closed with its own button and opened again: the page reads them back.
  ASSERT_TRUE(settings->evaluate("setTimeout(() => document.querySelector('header button.close').click(), 0); true"));
  for (int i = 0; i < 100 && !pages_with("settings").empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(pages_with("settings").empty()) << "the close button closes the window";
  settings.reset();
  settings = open_settings(*main);
  ASSERT_NE(settings, nullptr);
  expect_shown(*settings, server);

  // After a restart too.
  settings.reset();
  ASSERT_TRUE(main->evaluate("setTimeout(() => window.__tavixInvoke('quit_app', {}).catch(() => null), 0); true"));
  main.reset();
  EXPECT_EQ(app_->wait_exit(20s), 0) << read_log(log_);
  ASSERT_NO_FATAL_FAILURE(start());
  main = bridge_page();
  ASSERT_NE(main, nullptr) << read_log(log_);
  settings = open_settings(*main);
  ASSERT_NE(settings, nullptr);
  expect_shown(*settings, server);
}

TEST_F(SettingsWindowEndToEnd, FromTheMainWindowThroughALogExportToAResetThatQuitsIntoOnboarding) {
  NodeBackend backend;
  ASSERT_TRUE(backend.ok()) << backend.error();
  // The desktop's file manager stands in as a script that notes the folder
  // it was asked to show.
  const auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto revealed = dir_.path() / "revealed.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\necho \"$1\" >> '" << revealed.string() << "'\n";
  }
  ::chmod((bin / "xdg-open").c_str(), 0755);
  env_.extra = {"PATH=" + bin.string() + ":/usr/bin:/bin"};

  ASSERT_NO_FATAL_FAILURE(start());
  auto main = connect_main_page(env_.debug_port, kOrigin, 20s);
  ASSERT_NE(main, nullptr) << read_log(log_);
  std::string participant_id;
  onboard_from_first_start(*main, "Ann", "blue", participant_id, [&] { return read_log(log_); });
  if (HasFatalFailure()) return;

  // Settings, from the profile menu of the main window.
  ASSERT_TRUE(main->evaluate("document.querySelector('button[aria-label=\"User profile\"]').click(); true"));
  ASSERT_TRUE(wait_until(*main, "document.querySelector('[role=menu]')", 5s));
  ASSERT_TRUE(
      main->evaluate("[...document.querySelectorAll('[role=menu] button')].find(b => "
                     "b.textContent.trim() === 'Settings').click(); true"));
  auto settings = page_at("settings", 20s);
  ASSERT_NE(settings, nullptr) << read_log(log_);
  ASSERT_TRUE(
      wait_until(*settings, "(" + kDebugSwitch + ") && !(" + kDebugSwitch + ").disabled && " + kBackendLine, 20s));
  ASSERT_NO_FATAL_FAILURE(change_settings(*settings, backend.url()));
  EXPECT_TRUE(wait_until(*settings, "(" + kBackendLine + ").includes(" + js(backend.url()) + ")", 10s));

  // The log export: an archive with the readme and the day's log, shown in
  // the file manager.
  ASSERT_TRUE(
      settings->evaluate("[...document.querySelectorAll('button.primary')].find(b => b.textContent === "
                         "'Export logs').click(); true"));
  ASSERT_TRUE(
      wait_until(*settings, "document.querySelector('[role=status]')?.textContent.startsWith('Revealed ')", 20s))
      << read_log(log_);
  ASSERT_TRUE(wait_for_log(log_, "logging: exported ", 5s));
  const auto log = read_log(log_);
  const auto at = log.find("logging: exported ");
  const auto to = log.find(" to ", at) + 4;
  const auto archive = log.substr(to, log.find(" and revealed it", to) - to);
  ASSERT_EQ(archive.rfind(".zip"), archive.size() - 4) << archive;
  const auto listed = test::run_program({"unzip", "-Z1", archive});
  ASSERT_TRUE(listed.ok()) << listed.output;
  const std::string& listing = listed.output;
  EXPECT_NE(listing.find("README.txt\n"), std::string::npos) << listing;
  // Today's log beside it (the readme is the only entry that is no log).
  EXPECT_NE(listing.find("tavix.log"), std::string::npos) << listing;
  EXPECT_TRUE(wait_for_file(revealed, std::filesystem::path(archive).parent_path().string(), 5s));

  // Reset and quit: the process ends by itself.
  ASSERT_TRUE(
      settings->evaluate("[...document.querySelectorAll('button.danger')].find(b => b.textContent === "
                         "'Reset…').click(); true"));
  ASSERT_TRUE(wait_until(*settings, "document.querySelector('[role=dialog][aria-label=\"Confirm reset\"]')", 5s));
  ASSERT_TRUE(
      settings->evaluate("setTimeout(() => [...document.querySelectorAll('button.danger')].find(b => "
                         "b.textContent === 'Reset and quit').click(), 0); true"));
  settings.reset();
  main.reset();
  EXPECT_EQ(app_->wait_exit(30s), 0) << read_log(log_);

  // The next start knows nobody: onboarding.
  ASSERT_NO_FATAL_FAILURE(start());
  main = connect_main_page(env_.debug_port, kOrigin, 20s);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(wait_until(*main, "document.querySelector('[data-route=\"/onboarding\"]')", 20s))
      << main->evaluate("location.href").value_or("?").dump() << read_log(log_);
}

TEST_F(SettingsWindowEndToEnd, OnlyTheSettingsWindowGetsTheCameraAndItsPreviewShowsIt) {
  env_.extra = {"QTWEBENGINE_CHROMIUM_FLAGS=--use-fake-device-for-media-stream"};
  ASSERT_NO_FATAL_FAILURE(start());
  auto main = bridge_page();
  ASSERT_NE(main, nullptr) << read_log(log_);
  // The main window asks for the camera itself and is refused.
  auto refused = main->evaluate(
      "navigator.mediaDevices.getUserMedia({video: true}).then((s) => { s.getTracks().forEach((t) => t.stop()); "
      "return 'granted'; }, (e) => e.name)",
      15000);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, "NotAllowedError");
  EXPECT_TRUE(wait_for_log(log_, "for 'main' at tavix-app://localhost/ refused", 5s)) << read_log(log_);

  // The settings window's preview plays the fake camera.
  auto settings = open_settings(*main);
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(wait_until(*settings,
                         "(() => { const v = document.querySelector('[data-testid=camera-preview] video'); return v && "
                         "v.srcObject && v.videoWidth > 0; })()",
                         20s))
      << settings->evaluate("document.querySelector('[data-testid=camera-preview]').textContent").value_or("?").dump()
      << read_log(log_);
}

TEST_F(SettingsWindowEndToEnd, ARegionWindowsOptionsOpenAsANativeMenuWhoseChoiceReachesTheCore) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto main = bridge_page();
  ASSERT_NE(main, nullptr) << read_log(log_);
  auto label = main->evaluate("window.__tavixInvoke('open_region_window', {userName: 'Ann'})", 10000);
  ASSERT_TRUE(label && label->is_string()) << (label ? label->dump() : label.error());
  auto region = page_at("region-window", 20s);
  ASSERT_NE(region, nullptr) << read_log(log_);
  ASSERT_TRUE(wait_until(*region, "document.querySelector('main')?.dataset.windowLabel === " + js(*label), 20s));
  // The page's warnings, kept where the test can read them.
  ASSERT_TRUE(region->evaluate(
      "window.__warns = []; const warn = console.warn; console.warn = (...a) => { window.__warns.push(a.map((x) => "
      "x && x.message ? x.message : String(x)).join(' ')); warn(...a); }; true"));

  X11Probe probe(xvfb_->display());
  ASSERT_TRUE(probe.ok());
  const auto before = probe.popups().size();
  ASSERT_TRUE(region->evaluate("document.querySelector('button.options').click(); true"));
  bool shown = false;
  for (int i = 0; i < 200 && !shown; ++i) {
    shown = probe.popups().size() > before;
    if (!shown) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(shown) << "no native menu";
  // The core answers the region's capture options, so the menu opens with
  // the frame rates: down past the section label to the third (60), then
  // choose.
  constexpr std::uint32_t kDown = 0xff54, kReturn = 0xff0d;
  probe.key(kDown);
  probe.key(kDown);
  probe.key(kDown);
  probe.key(kReturn);
  // The core keeps the chosen rate for the region's next share.
  const std::string options = "window.__tavixInvoke('region_share_capture_options', {windowLabel: " + js(*label) + "})";
  const bool chosen = page_answer(
                          *main, options,
                          [](const json::Json& reply) {
                            return reply.is_object() && reply.value("selectedFps", 0) == 60;
                          },
                          10s)
                          .has_value();
  EXPECT_TRUE(chosen) << main->evaluate(options, 5000).value_or("?").dump() << " "
                      << region->evaluate("window.__warns").value_or("?").dump();
  EXPECT_EQ(region->evaluate("window.__warns.length").value_or(-1), 0)
      << region->evaluate("window.__warns").value_or("?").dump();
  for (int i = 0; i < 100 && probe.popups().size() > before; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(probe.popups().size(), before) << "the menu is gone after the choice";
}

}  // namespace
}  // namespace tavix::test
