// The bodies built so far: main window, quit and restart, settings window,
// debug settings, app information and permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "commands/app_info.hpp"
#include "commands/debug_settings.hpp"
#include "commands/main_window.hpp"
#include "commands/windows.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "fake_shell.hpp"
#include "session/state/session_state.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/state_steps.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::test {
namespace {

// The process-wide once-only reveal starts fresh in every test, whether the
// tests run one process each or all in one.
class AppCommands : public TempDirTest {
 protected:
  // The reveal flag is cleared before anything can use it, and the main window is created but not
  // shown, which the reveal tests rely on. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    main_window::reset_reveal_for_testing();
    commands::register_commands(dispatcher_, services_);
    shell::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(shell_.create_window(main));
    shell_.data_dir = dir();
  }
  // The label names the window the call comes from, which some commands check against their
  // arguments. Values come back as JSON text, so an error string carries its own quotes.
  CallOutcome call(const std::string& name, const std::string& args = "{}", const std::string& label = "main") {
    return caller_.call(name, args, label);
  }
  // services_ stays empty, so the commands registered in SetUp have no analytics client; the test
  // of the quit wait registers its own set. caller_ needs shell_ and dispatcher_ and so follows
  // them.
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(AppCommands, FirstPaintOfTheMainPageRevealsOnce) {
  // Another window's paint, or a page claiming to be "main" from another
  // window, reveals nothing.
  EXPECT_EQ(call("frontend_ready", R"({"windowLabel": "settings"})", "settings").value, "null");
  // The claimed label is "main" but the call comes from "settings": the sender is checked as well
  // as the argument.
  EXPECT_EQ(call("frontend_ready", R"({"windowLabel": "main"})", "settings").value, "null");
  EXPECT_FALSE(shell_.window("main").visible);
  // Show requests before the first reveal leave the window hidden.
  EXPECT_EQ(call("show_main_window").value, "null");
  EXPECT_FALSE(shell_.window("main").visible);

  EXPECT_EQ(call("frontend_ready", R"({"windowLabel": "main"})").value, "null");
  EXPECT_TRUE(shell_.window("main").visible);
  EXPECT_TRUE(shell_.window("main").focused);
  EXPECT_TRUE(main_window::revealed());
  auto ops = shell_.ops();
  // Counting operations, not just looking at visibility, is what tells a single reveal from a
  // repeated one.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "show main"), 1);

  EXPECT_EQ(call("frontend_ready", R"({"windowLabel": "main"})").value, "null");
  ops = shell_.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "show main"), 1) << "a later paint only logs";
  // After the reveal, the same command that did nothing before shows the window again.
  call("show_main_window");
  ops = shell_.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "show main"), 2);

  // windowLabel is required; without it the call fails rather than counting as a paint.
  auto refused = call("frontend_ready", "{}");
  EXPECT_FALSE(refused.ok);
}

TEST_F(AppCommands, SecondLaunchHandsItsArgumentsOnAndRevealsEveryTime) {
  main_window::on_second_instance(shell_, {"/usr/bin/tavix", "tavix://join/abc-defg-hij"}, "/");
  ASSERT_EQ(shell_.deep_link_calls().size(), 1u);
  // The arguments are passed on whole, with the program path at index 0, so the link sits at index
  // 1.
  EXPECT_EQ(shell_.deep_link_calls()[0][1], "tavix://join/abc-defg-hij");
  EXPECT_TRUE(main_window::revealed());
  // A launch without a link still brings the window forward.
  main_window::on_second_instance(shell_, {"/usr/bin/tavix"}, "/");
  auto ops = shell_.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "show main"), 3);  // reveal + bring forward, then forward again
}

TEST_F(AppCommands, OpenMainRouteAcceptsOnlyTheKnownRoutes) {
  struct Case {
    const char* route;
    const char* error;  // null: accepted
  };
  // Outer blanks are trimmed before matching. A meeting route needs something after the slash and
  // may carry neither a query nor a fragment, and a route without its leading slash is refused.
  // The error repeats the refused route.
  const std::vector<Case> cases = {
      {"  /main  ", nullptr},
      {"/meeting/abc-defg-hij", nullptr},
      {"/meeting/", "\"route not allowed: /meeting/\""},
      {"/meeting/abc?x=1", "\"route not allowed: /meeting/abc?x=1\""},
      {"/meeting/abc#top", "\"route not allowed: /meeting/abc#top\""},
      {"/settings", "\"route not allowed: /settings\""},
      {"main", "\"route not allowed: main\""},
  };
  for (const auto& c : cases) {
    auto out = call("open_main_route", json::dump(json::Json({{"route", c.route}})));
    if (c.error == nullptr) EXPECT_TRUE(out.ok) << c.route << " " << out.value;
    else EXPECT_EQ(out.value, c.error) << c.route;
  }
  auto scripts = shell_.scripts();
  // Two of the seven routes are accepted, so two scripts mean that a refused route runs nothing in
  // the page.
  ASSERT_EQ(scripts.size(), 2u);
  // The route is already trimmed and stands in the script as a quoted string. The script prefers
  // the page's own navigate function and loads the address instead when that function is missing
  // or throws.
  EXPECT_EQ(
      scripts[0],
      "(() => {\n  const route = \"/main\";\n  try {\n    const navigate = window.__tavixNavigate;\n    if (typeof "
      "navigate === 'function') {\n      navigate(route);\n      return;\n    }\n  } catch (_) {}\n  "
      "window.location.assign(route);\n})();");
  // Navigating before the first reveal focuses but does not reveal.
  EXPECT_FALSE(shell_.window("main").visible);
  EXPECT_TRUE(shell_.window("main").focused);
}

TEST_F(AppCommands, OpenMainRouteGivesUpWhenTheWindowNeverAppears) {
  ASSERT_TRUE(shell_.close("main"));
  auto started = std::chrono::steady_clock::now();
  // The caller waits up to 10 seconds, well beyond the command's own limit, so the reply seen is
  // the command's error and not a timeout of the caller.
  auto out = caller_.call("open_main_route", R"({"route": "/main"})", "main", std::chrono::seconds(10));
  EXPECT_EQ(out.value, "\"main window never appeared for route /main\"");
  // 25 * 120 is 3000 ms; with 200 ms of slack the command must have waited at least 2800 ms before
  // giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(25 * 120 - 200));
}

TEST_F(AppCommands, DebugModeIsStoredAtomicallyAndAnnounced) {
  // Without a loaded directory there is nowhere to store the value, so setting is refused, while
  // reading still answers with the default.
  EXPECT_EQ(call("set_debug_mode", R"({"enabled": true})").value, "\"settings not initialized\"");
  EXPECT_EQ(call("debug_mode_settings").value, R"({"enabled":false})");

  debug_settings::load(dir());
  EXPECT_EQ(call("set_debug_mode", R"({"enabled": true})").value, R"({"enabled":true})");
  EXPECT_EQ(read_text(dir() / "debug-settings.json"), "{\n  \"enabled\": true\n}");
  auto events = shell_.events();
  // One event in all, so the refused call before the load announced nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "debug-mode-changed");
  EXPECT_EQ(events[0].text(), R"({"enabled":true})");
  EXPECT_EQ(call("debug_mode_settings").value, R"({"enabled":true})");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "debug-settings.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The accepted shapes are an object whose "enabled" is a boolean, with other keys ignored, and an
// array of exactly one boolean. A key given twice or a value of another type yields false, the
// same result as for text that is not JSON at all.
TEST(DebugSettingsFile, ReadsOnlyTheTwoShapes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"enabled": true})", true},
      {R"({"enabled": true, "other": 1})", true},
      {R"([true])", true},
      {R"({"enabled": "true"})", false},
      {R"({"enabled": true, "enabled": true})", false},
      {R"({})", false},
      {R"([true, false])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(debug_settings::parse(text), expected) << text;
}

TEST_F(AppCommands, AMalformedDebugSettingsFileIsSetAsideAndSaidInTheLog) {
  for (const std::string& text : {std::string("not json"), std::string(R"({"enabled": "yes"})"),
                                  std::string("[true, false]"), std::string("7")}) {
    tavix::test::LogCapture logs(logging::LevelFilter::info);
    // The rounds share one directory, so copies from the round before are removed first; otherwise
    // the count of one below would not hold.
    for (const auto& old : set_aside_copies(dir(), "debug-settings.json")) std::filesystem::remove(old);
    write_text(dir() / "debug-settings.json", text);
    debug_settings::load(dir());
    EXPECT_FALSE(debug_settings::is_enabled()) << text;
    auto kept = set_aside_copies(dir(), "debug-settings.json");
    ASSERT_EQ(kept.size(), 1u) << text;
    // The copy keeps the unreadable text byte for byte, and the one warning names its path, so a
    // user can find what was set aside.
    EXPECT_EQ(read_text(kept[0]), text);
    auto warnings = logs.messages(logging::Level::warn);
    ASSERT_EQ(warnings.size(), 1u) << text;
    EXPECT_NE(warnings[0].find(kept[0].string()), std::string::npos) << warnings[0];
  }
  // The two shapes, and an object without the key, stay where they are.
  for (const std::string& text : {std::string(R"({"enabled": true})"), std::string("[false]"), std::string("{}")}) {
    tavix::test::LogCapture logs(logging::LevelFilter::info);
    for (const auto& old : set_aside_copies(dir(), "debug-settings.json")) std::filesystem::remove(old);
    write_text(dir() / "debug-settings.json", text);
    debug_settings::load(dir());
    // Just the first text turns the mode on. "[false]" is a valid shape that says off, and "{}"
    // falls back to off without counting as malformed.
    EXPECT_EQ(debug_settings::is_enabled(), text == R"({"enabled": true})") << text;
    EXPECT_TRUE(set_aside_copies(dir(), "debug-settings.json").empty()) << text;
    EXPECT_TRUE(logs.messages(logging::Level::warn).empty()) << text;
  }
}

TEST_F(AppCommands, DebugModeWriteFailureKeepsTheNewValueAndSendsNoEvent) {
  // A plain file stands where a parent directory is needed, so creating blocked/inner must fail,
  // whatever rights the test runs with.
  auto blocked = dir() / "blocked";
  write_text(blocked, "a file where the directory should be");
  debug_settings::load(blocked / "inner");
  auto out = call("set_debug_mode", R"({"enabled": true})");
  EXPECT_FALSE(out.ok);
  // Only the start is compared, because the system's own error text follows it. The escaped quote
  // opens the JSON string.
  EXPECT_EQ(out.value.rfind("\"create settings dir: ", 0), 0u) << out.value;
  EXPECT_TRUE(shell_.events().empty());
  // The value in memory changes before the write and is not rolled back, so it reads true although
  // nothing was stored or announced.
  EXPECT_EQ(call("debug_mode_settings").value, R"({"enabled":true})");
}

TEST_F(AppCommands, BuildInfoAndPermissionAnswers) {
  // The ordered parser keeps the keys as they were sent, so the comparison below checks their
  // order as well as their names.
  auto info = json::OrderedJson::parse(call("get_build_info").value);
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "buildDate", "isReleaseBuild", "cockpitPrivileged",
                                            "bundleIdentifier", "feedback"}));
  // No feedback key unless the build sets one.
  EXPECT_EQ(info["feedback"]["publishableKey"], "");
  EXPECT_EQ(info["version"], tavix::kVersion);
  // Commit and date vary from build to build, so just their lengths are checked: 7 and 10
  // characters.
  EXPECT_EQ(info["commit"].get<std::string>().size(), 7u);
  EXPECT_EQ(info["buildDate"].get<std::string>().size(), 10u);
  EXPECT_EQ(info["isReleaseBuild"], false);
  EXPECT_EQ(info["cockpitPrivileged"], false);

  for (const char* name : {"check_accessibility", "check_screen_recording", "has_screen_recording_access"})
    EXPECT_EQ(call(name).value, "true") << name;
  for (const char* name : {"request_accessibility", "request_screen_recording"})
    EXPECT_EQ(call(name).value, R"({"granted":true,"wasGranted":true,"autoRelaunchRecommended":false})");
  EXPECT_EQ(call("check_microphone").value, "\"authorized\"");
  // The test expects no particular camera answer, only that checking and requesting agree.
  EXPECT_EQ(call("check_camera").value, call("request_camera").value);
  EXPECT_EQ(call("launch_location_class").value, "\"other\"");
  // Asked a second time to show that the answer does not change between calls.
  EXPECT_EQ(call("launch_location_class").value, "\"other\"");
  EXPECT_EQ(call("open_privacy_settings", R"({"which": "microphone"})").value, "false");
  // A known command with its "which" missing is an error, whereas a valid request here succeeds
  // and answers false.
  EXPECT_FALSE(call("open_privacy_settings").ok);
  for (const char* name : {"open_applications_folder", "reveal_running_bundle"}) {
    auto out = call(name);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "\"not applicable on this platform\"");
  }
}

TEST_F(AppCommands, MenubarStateFollowsTheSessionsMuteAnswer) {
  const char* muted =
      R"({"micMuted":true,"cameraPublishing":false,"inMeeting":false,"participantCount":0,"minimal":false})";
  // The exact text fixes every field and its order while there is no session; the same text is
  // expected again once an idle session is managed.
  EXPECT_EQ(call("get_menubar_state").value, muted);  // no session: muted
  auto session = std::make_shared<session::SessionState>(shell_.runtime().executor());
  shell_.state().manage(session);
  EXPECT_EQ(call("get_menubar_state").value, muted);  // no microphone: the preference
  // With no live microphone the session's own mic_muted decides, so clearing it is enough to
  // change the answer.
  session->mic_muted = false;
  EXPECT_EQ(json::Json::parse(call("get_menubar_state").value)["micMuted"], false);
  {
    // Joining comes first because the microphone hangs on the joined state. The track is muted
    // while mic_muted is still false, so the two disagree and the answer shows which one counts.
    test::state_step(*session, session->set_joined({}));
    auto microphone = std::make_shared<session::LiveMicrophone>();
    microphone->muted = true;
    change_joined(*session, [&](auto* joined) { joined->microphone = microphone; });
  }
  EXPECT_EQ(json::Json::parse(call("get_menubar_state").value)["micMuted"], true);  // the live track wins
}

TEST_F(AppCommands, QuitExitsZeroAndRestartAsksTheShell) {
  EXPECT_EQ(call("quit_app").value, "null");
  EXPECT_EQ(shell_.exit_code(), 0);
  EXPECT_EQ(call("restart_app").value, "true");
  // The reason is optional, and both forms restart. One of the wrong type is refused before the
  // shell is asked, so the count stays at 2.
  EXPECT_EQ(call("restart_app", R"({"reason": "mic"})").value, "true");
  EXPECT_EQ(shell_.restarts(), 2);
  auto bad = call("restart_app", R"({"reason": 5})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(shell_.restarts(), 2);
}

// Quit hands the analytics wait to the analytics client (its timing is the
// client's own, tested there); the fake notes whether the process was still
// running while it waited.
class FakeAnalytics final : public services::Analytics {
 public:
  explicit FakeAnalytics(FakeShell& shell) : shell_(shell) {}
  void init_anonymous_id(const std::filesystem::path&) override {}
  // Whether the process had already exited is noted on entry, before the wait, and drained is set
  // after it. Together they show that the exit came neither before the drain began nor instead of
  // it.
  Task<void> drain_for_quit() override {
    ++drains;
    exit_before_drain = shell_.exit_code().has_value();
    co_await sleep_for(std::chrono::milliseconds(150));
    drained = true;
  }
  std::atomic<int> drains{0};
  std::atomic<bool> exit_before_drain{false};
  std::atomic<bool> drained{false};

 private:
  // Held by reference: the shell must outlive this fake, as the fixture's shell_ does.
  FakeShell& shell_;
};

TEST_F(AppCommands, QuitExitsOnlyAfterTheAnalyticsDrain) {
  // A separate dispatcher is needed because the fixture's was registered with services that hold
  // no analytics.
  commands::Dispatcher d;
  auto analytics = std::make_shared<FakeAnalytics>(shell_);
  services::Services s;
  s.analytics = analytics;
  commands::register_commands(d, s);
  Caller caller(shell_, d);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(caller.call("quit_app").value, "null");
  // The reply itself is held back by the drain, so the call lasts at least the fake's 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  EXPECT_EQ(analytics->drains, 1);
  EXPECT_TRUE(analytics->drained);
  EXPECT_FALSE(analytics->exit_before_drain);
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST_F(AppCommands, SettingsWindowIsMadeOnceAndCentredOnTheMainMonitor) {
  // The monitor is given in physical pixels; 1920, 2880 and 1620 divided by 1.5 give 1280, 1920
  // and 1080.
  shell_.monitor = shell::Monitor{1920, 0, 2880, 1620, 1.5};  // 1920x1080 logical at x=1280
  EXPECT_EQ(call("open_settings_window").value, "null");
  auto w = shell_.window("settings");
  EXPECT_EQ(w.spec.title, "Tavix \xE2\x80\x94 Settings");
  EXPECT_EQ(w.spec.page, "settings.html");
  EXPECT_EQ(w.spec.width, 480);
  EXPECT_EQ(w.spec.min_height, 520);
  // Works out to x = 1280 + 720 = 2000 and, below, y = 360 / 2 = 180, with 720 as the window's
  // height.
  EXPECT_EQ(w.x, 1280 + (1920 - 480) / 2);
  EXPECT_EQ(w.y, (1080 - 720) / 2);

  EXPECT_EQ(call("open_settings_window").value, "null");
  auto ops = shell_.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create settings"), 1);
  // The second open focuses the existing window in place of creating another, and the first open
  // records no focus of its own.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "focus settings"), 1);

  // A monitor smaller than the window: placed at its origin.
  EXPECT_EQ(window_picker::centre_on(shell::Monitor{100, 50, 400, 600, 1.0}, 480, 720), std::make_pair(100, 50));
}

// The settings and network-diagnostics windows share one placement: centred
// on the main window's monitor in logical pixels (the primary monitor when
// the main window's is unknown), the scale floored at 1, never left of or
// above the monitor's origin, and no move at all without a monitor.
TEST_F(AppCommands, SettingsAndDiagnosticsWindowsArePlacedAlike) {
  // The monitor in logical pixels, as the placement should see it after dividing by the scale.
  struct Logical {
    int x, y, width, height;
  };
  struct Case {
    const char* name;
    std::optional<shell::Monitor> main_monitor;
    std::optional<shell::Monitor> primary;
    std::optional<Logical> placed_on;  // none: the window is not moved
  };
  const shell::Monitor primary{0, 0, 1600, 1000, 1.0};
  // In the row with scale 0.5, dividing would double the monitor to 3200 by 2000; with the floor
  // it stays 1600 by 1000. The row at -800 shows that a negative origin is kept and not raised to
  // zero.
  const Case cases[] = {
      {"main window's monitor at 150 %", shell::Monitor{1920, 0, 2880, 1620, 1.5}, primary,
       Logical{1280, 0, 1920, 1080}},
      {"main window off every monitor", std::nullopt, shell::Monitor{-800, 200, 800, 600, 1.0},
       Logical{-800, 200, 800, 600}},
      {"scale below 1 counts as 1", shell::Monitor{0, 0, 1600, 1000, 0.5}, primary, Logical{0, 0, 1600, 1000}},
      {"monitor smaller than the window", shell::Monitor{100, 50, 400, 600, 1.0}, primary, Logical{100, 50, 400, 600}},
      {"no monitor at all", std::nullopt, std::nullopt, std::nullopt},
  };
  shell_.state().manage(std::make_shared<diagnostics::DiagnosticsState>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entries are overwritten in each case, including with nullopt, so no monitor from the
    // case before remains.
    shell_.monitor_by_label["main"] = c.main_monitor;
    shell_.monitor_by_label[""] = c.primary;
    for (auto [command, label, width, height] :
         {std::tuple{"open_settings_window", "settings", 480, 720},
          std::tuple{"open_network_cockpit_window", "network-cockpit", 720, 680}}) {
      SCOPED_TRACE(label);
      // An open window would only be focused and not placed again, so it is closed to make the
      // command create and place a new one.
      if (shell_.has_window(label)) {
        ASSERT_TRUE(shell_.close(label));
      }
      // The operation log grows through all the cases. Remembering its length lets the check below
      // count just the moves made by this call.
      const auto earlier = shell_.ops().size();
      ASSERT_EQ(call(command).value, "null");
      auto ops = shell_.ops();
      const bool moved = std::count(ops.begin() + static_cast<std::ptrdiff_t>(earlier), ops.end(),
                                    std::string("move ") + label) > 0;
      const auto w = shell_.window(label);
      EXPECT_TRUE(w.rounded);
      // With no monitor the position is not compared at all; what matters is that no move was
      // recorded.
      if (!c.placed_on) {
        EXPECT_FALSE(moved);
        continue;
      }
      const auto& m = *c.placed_on;
      // For the monitor at -800, 200 the settings window gets x = -800 + (800 - 480) / 2 = -640.
      // Its y would be 200 + (600 - 720) / 2 = 140, above the monitor, so it is held at 200.
      EXPECT_EQ(w.x, std::max(m.x, m.x + (m.width - width) / 2));
      EXPECT_EQ(w.y, std::max(m.y, m.y + (m.height - height) / 2));
    }
  }
}

// Pill mode and the rounded mask are opposites: active true takes the mask off and active false
// puts it back.
TEST_F(AppCommands, PillModeLiftsTheRoundedMaskAndNeedsTheMainWindow) {
  EXPECT_EQ(call("set_main_pill_mode", R"({"active": true})").value, "null");
  EXPECT_FALSE(shell_.window("main").rounded);
  EXPECT_EQ(call("set_main_pill_mode", R"({"active": false})").value, "null");
  EXPECT_TRUE(shell_.window("main").rounded);
  ASSERT_TRUE(shell_.close("main"));
  // Switching pill mode off is an error too when the main window is gone, not a silent success.
  EXPECT_EQ(call("set_main_pill_mode", R"({"active": false})").value, "\"set_main_pill_mode: main window not found\"");
}

}  // namespace
}  // namespace tavix::test
