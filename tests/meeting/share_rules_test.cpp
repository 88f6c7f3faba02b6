// The share lifecycle's own rules: control modes and their event, the share
// errors the pages read, instance ids and titles, the indicator choice, the
// elapsed times of the stop's log lines, border colours, and the toggle and
// stop paths that need no capture (no room, unknown window).

#include <gtest/gtest.h>

#include "meeting/share_control_mode.hpp"
#include "meeting/share_error.hpp"
#include "meeting/share_indicator.hpp"
#include "meeting/share_start.hpp"
#include "meeting/share_stop.hpp"
#include "meeting/share_toggle.hpp"
#include "session/share_priority/share_priority.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::meeting {
namespace {

using namespace std::chrono_literals;

// The function-local static is built on the first call and then shared by the tests in this file,
// so the executor handed to each SessionState outlives the sessions built on it.
Runtime& runtime() {
  static Runtime rt(Runtime::Options{.workers = 2, .blocking_threads = 2, .name = "share-rules"});
  return rt;
}

TEST(ControlModes, TextsSelectAModeAndDisplaysAndRegionsAreAlwaysFullControl) {
  // An optional text keeps a missing mode apart from an empty one, and the table covers both.
  struct Case {
    std::optional<std::string> text;
    ShareControlMode mode;
  };
  // Surrounding blanks and the tab are trimmed, but case and spelling must match exactly:
  // "FullControl" and "full_control" are refused. Whatever is not recognised falls back to
  // cursorPreserving, so a misspelt mode never grants more control than the sharer asked for.
  const Case cases[] = {
      {"fullControl", ShareControlMode::fullControl},
      {"full-control", ShareControlMode::fullControl},
      {"  full-control \t", ShareControlMode::fullControl},
      {"FullControl", ShareControlMode::cursorPreserving},
      {"full_control", ShareControlMode::cursorPreserving},
      {"cursorPreserving", ShareControlMode::cursorPreserving},
      {"", ShareControlMode::cursorPreserving},
      {std::nullopt, ShareControlMode::cursorPreserving},
  };
  for (const auto& c : cases) EXPECT_EQ(control_mode_from_text(c.text), c.mode) << c.text.value_or("<none>");

  // For a window the requested mode is kept as it is, in both directions.
  EXPECT_EQ(effective_control_mode(publisher::ShareKind::window, ShareControlMode::cursorPreserving),
            ShareControlMode::cursorPreserving);
  EXPECT_EQ(effective_control_mode(publisher::ShareKind::window, ShareControlMode::fullControl),
            ShareControlMode::fullControl);
  // For a display the request is overridden: cursorPreserving goes in and fullControl comes out. A
  // region behaves the same way.
  EXPECT_EQ(effective_control_mode(publisher::ShareKind::display, ShareControlMode::cursorPreserving),
            ShareControlMode::fullControl);
  EXPECT_EQ(effective_control_mode(publisher::ShareKind::display_region, ShareControlMode::cursorPreserving),
            ShareControlMode::fullControl);
  // A byte from elsewhere never passes as full control.
  EXPECT_EQ(effective_control_mode(publisher::ShareKind::window, ShareControlMode::unknown),
            ShareControlMode::cursorPreserving);

  // The comparison is on the dumped text, so the key order and the number form of windowId are
  // pinned along with the values.
  EXPECT_EQ(json::dump(control_mode_payload(7, ShareControlMode::fullControl)),
            R"({"controlMode":"fullControl","windowId":7})");
}

TEST(ShareErrors, KindsMessagesAndDisplayTexts) {
  struct Case {
    ShareError error;
    const char* json;
    const char* display;
  };
  // "message" appears in the JSON only for kinds that carry a detail. For windowNotFound that
  // detail is the bare id as a string, "7", while the display text builds a whole sentence around
  // it. The limit of 4 shows in the display text alone.
  const Case cases[] = {
      {ShareError::not_in_room(), R"({"kind":"notInRoom"})", "not in a room"},
      {ShareError::window_not_found(7), R"({"kind":"windowNotFound","message":"7"})", "shared window 7 not found"},
      {ShareError::capture("no capture frames arrived within 5s"),
       R"({"kind":"capture","message":"no capture frames arrived within 5s"})",
       "capture failed: no capture frames arrived within 5s"},
      {ShareError::too_many_shares(), R"({"kind":"tooManyShares"})", "too many simultaneous shares (max 4)"},
      {ShareError::unknown("share start lost the room commit race"),
       R"({"kind":"unknown","message":"share start lost the room commit race"})",
       "unknown share error: share start lost the room commit race"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::dump(c.error.to_json()), c.json);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(ShareIds, InstanceIdsAreTimeWindowAndARisingSequence) {
  // A fixed instant makes the time part predictable, and using it for both ids leaves the sequence
  // as the only thing that can tell them apart.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  const auto first = share_instance_id(7, at);
  const auto second = share_instance_id(7, at);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // sequence number after it is left open, because the test relies on its step and not on its
  // value.
  ASSERT_EQ(first.rfind("1700000000123-7-", 0), 0u) << first;
  // Takes the digits after the last dash, which is the sequence part of "time-window-sequence".
  const auto seq = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_EQ(seq(second), seq(first) + 1);
  EXPECT_NE(first, second);
  // Before the epoch the time part is 0.
  const auto before = share_instance_id(9, std::chrono::system_clock::time_point(-std::chrono::seconds(5)));
  // Five seconds before the epoch would be -5000 ms. Clamping to 0 keeps a minus sign out of an id
  // whose parts are split by dashes.
  EXPECT_EQ(before.rfind("0-9-", 0), 0u) << before;
}

TEST(ShareIds, WindowTitlesAreCutValidatedAndNeverEmpty) {
  EXPECT_EQ(window_share_title(std::nullopt), "Shared window");
  EXPECT_EQ(window_share_title(std::string()), "Shared window");
  EXPECT_EQ(window_share_title(std::string("Notes – draft")), "Notes – draft");
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, and
  // the text around it survives.
  EXPECT_EQ(window_share_title(std::string("bad \xff byte")), "bad \xEF\xBF\xBD byte");
  // 512 UTF-16 units: 511 letters and a character outside the basic plane
  // (two units) do not fit, so the last one goes whole.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const auto cut = window_share_title(std::string(511, 'a') + emoji);
  EXPECT_EQ(cut, std::string(511, 'a'));
  // Here 510 letters plus the two units make exactly 512, so the character stays whole and only
  // the "b" is cut.
  EXPECT_EQ(window_share_title(std::string(510, 'a') + emoji + "b"), std::string(510, 'a') + emoji);
  // size() counts bytes, which equals UTF-16 units here only because the text is ASCII.
  EXPECT_EQ(window_share_title(std::string(600, 'x')).size(), 512u);

  capture::CaptureTarget display;
  display.kind = platform::input::TargetKind::display;
  display.display_ordinal = 2;
  // The ordinal is printed as given, with no shift to a count from one, so 0 gives "Screen 0"
  // below.
  EXPECT_EQ(share_source_title(display), "Screen 2");
  display.display_ordinal = 0;
  EXPECT_EQ(share_source_title(display), "Screen 0");
}

TEST(ShareIndicator, X11SharesAlwaysRunInSystemMode) {
  // The two values differ only in the second flag, so the rows that use them show that this flag
  // alone moves a display from Tavix to System.
  const OverlayShown all{true, true, true};
  const OverlayShown not_excluded{true, false, true};
  struct Case {
    publisher::ShareKind kind;
    std::uint8_t access;
    bool region_excluded;
    std::optional<OverlayShown> overlay;
    ShareIndicatorMode mode;
  };
  constexpr auto W = publisher::ShareKind::window;
  constexpr auto D = publisher::ShareKind::display;
  constexpr auto R = publisher::ShareKind::display_region;
  // A window gets System even with every condition met. A display needs access 0 and an overlay
  // with all flags set. A region needs access 0 and region_excluded. Each System row for a display
  // or region breaks one of those conditions.
  const Case cases[] = {
      {W, 0, false, all, ShareIndicatorMode::System},
      {D, 0, false, all, ShareIndicatorMode::Tavix},
      {D, 0, false, not_excluded, ShareIndicatorMode::System},
      {D, 0, false, std::nullopt, ShareIndicatorMode::System},
      {D, 1, false, all, ShareIndicatorMode::System},
      {R, 0, true, std::nullopt, ShareIndicatorMode::Tavix},  // the overlay is not consulted
      {R, 0, false, all, ShareIndicatorMode::System},
      {R, 1, true, all, ShareIndicatorMode::System},
  };
  // The casts make the one-byte access value print as a number instead of a character.
  for (const auto& c : cases)
    EXPECT_EQ(pick_indicator_mode(c.kind, c.access, c.region_excluded, c.overlay), c.mode)
        << int(c.kind) << " " << int(c.access);

  // X11 cannot ask for borderless capture: the first display share logs
  // that once and every later one reads the cached answer.
  reset_borderless_access_for_testing();
  // The reset has to come before the first choice: an answer cached earlier in the process would
  // keep the line counted below from being logged at all.
  test::LogCapture logs;
  MeetingApp app;
  auto first = choose_indicator(app, 5, publisher::ShareKind::display, "alice", std::nullopt);
  auto second = choose_indicator(app, 6, publisher::ShareKind::display, "alice", std::nullopt);
  auto window = choose_indicator(app, 7, publisher::ShareKind::window, "alice", std::nullopt);
  EXPECT_EQ(first.mode, ShareIndicatorMode::System);
  EXPECT_EQ(second.mode, ShareIndicatorMode::System);
  EXPECT_EQ(window.mode, ShareIndicatorMode::System);
  EXPECT_TRUE(first.use_system_indicator);
  EXPECT_EQ(logs.count("borderless capture access status=unsupported-or-unavailable; using system indicator"), 1u);
  // This is the access value that sends both displays and regions to System in the table above.
  EXPECT_EQ(borderless_capture_access(), 1);
  EXPECT_TRUE(logs.contains(
      "windows session: share token=7 overlay unavailable; using indicator mode=System: share overlay is not "
      "available"));
}

TEST(ShareStop, ElapsedTimesUseTheLargestWholeUnit) {
  // The fraction loses its trailing zeros, so 1'500 ns reads 1.5µs, and nothing is rounded:
  // 999'999'999 ns stays 999.999999ms instead of becoming 1s.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0ns"},
      {830, "830ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {12'500'000, "12.5ms"},
      {1'204'000'000, "1.204s"},
      {999'999'999, "999.999999ms"},
      {3'000'000'001, "3.000000001s"},
  };
  for (auto [ns, text] : cases) EXPECT_EQ(format_elapsed(std::chrono::nanoseconds(ns)), text) << ns;
}

TEST(ShareToggle, BorderColoursAreKeptOnlyWhenValidAndOnlyInTheirSession) {
  // A valid colour is a "#" and six hex digits in either case. The three refusals lack the "#",
  // one digit, and a hex letter in turn.
  EXPECT_FALSE(is_border_color("f06cc9"));
  EXPECT_FALSE(is_border_color("#f06cc"));
  EXPECT_FALSE(is_border_color("#g06cc9"));
  EXPECT_TRUE(is_border_color("#F06cc9"));
  session::SessionState session(runtime().executor());
  // share_border_color stores as well as reads, so the order of these calls matters: an invalid
  // colour yields nothing until a valid one has been kept, and afterwards yields the kept one.
  EXPECT_EQ(share_border_color(session, std::string("red")), std::nullopt) << "nothing kept yet";
  EXPECT_EQ(share_border_color(session, std::string("#112233")), "#112233");
  EXPECT_EQ(share_border_color(session, std::string("red")), "#112233");
  EXPECT_EQ(share_border_color(session, std::nullopt), "#112233");
  session::SessionState other(runtime().executor());
  EXPECT_EQ(share_border_color(other, std::nullopt), std::nullopt);
}

// The per-window capture choices are the session's own; a second session
// starts with none.
TEST(ShareToggle, CaptureChoicesAreKeptPerSession) {
  session::SessionState first(runtime().executor());
  first.capture_choices.set_fps(7, 60);
  first.capture_choices.set_cursor_in_video(7, true);
  session::SessionState second(runtime().executor());
  // 30 fps and no cursor are what an id without a choice reads as. The first session was given
  // other values, so anything leaking across would show.
  EXPECT_EQ(second.capture_choices.fps(7), 30u);
  EXPECT_FALSE(second.capture_choices.cursor_in_video(7));
  EXPECT_EQ(first.capture_choices.fps(7), 60u);
  EXPECT_TRUE(first.capture_choices.cursor_in_video(7));
}

// The paths that end before any capture: no room joined, and a stop of a
// window that is not shared.
TEST(ShareToggle, WithoutARoomAStartFailsWithOneShareErrorAndForgetsTheChoices) {
  // The app holds a plain pointer to the recorder, so the recorder is declared first and destroyed
  // after this function's own reference to the app.
  test::RecordingEvents events;
  auto app = std::make_shared<MeetingApp>();
  app->events = &events;
  app->runtime = &runtime();
  auto session = std::make_shared<session::SessionState>(runtime().executor());
  capture::CaptureTargetRegistry registry;
  app->hooks.share.environment.capture.registry = &registry;
  share_priority::OptionSources sources;
  sources.registry = &registry;
  (void)share_priority::set_share_cursor_in_video(session->capture_choices, 7, true, sources);
  // Confirms the choice was really stored. Without this, the check after the failed start would
  // pass even if nothing had been forgotten.
  ASSERT_TRUE(session->capture_choices.cursor_in_video(7));

  // The lambda captures nothing and takes both pointers by value, so the coroutine's own frame
  // keeps the app and the session alive while it runs.
  auto toggled = runtime().block_on(
      [](std::shared_ptr<const MeetingApp> a,
         std::shared_ptr<session::SessionState> s) -> Task<std::optional<expected<bool, ShareError>>> {
        co_return co_await toggle_share(a, s, 7, std::nullopt, std::string("fullControl"));
      }(app, session));
  ASSERT_TRUE(toggled);
  // The outer optional was checked above. This tests whether the expected holds an error, not
  // whether the toggle returned false.
  ASSERT_FALSE(*toggled);
  EXPECT_EQ(toggled->error().kind, ShareError::Kind::not_in_room);
  const auto errors = events.named("share-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text(), R"({"windowId":7,"wasStarting":true,"error":{"kind":"notInRoom"}})");
  EXPECT_TRUE(events.named("share-state-changed").empty());
  EXPECT_FALSE(session->capture_choices.cursor_in_video(7));

  // Created only after the failed start, so that start's log lines do not enter the count at the
  // end.
  test::LogCapture logs;
  auto stopped = runtime().block_on(
      [](std::shared_ptr<const MeetingApp> a,
         std::shared_ptr<session::SessionState> s) -> Task<std::optional<expected<void, ShareError>>> {
        co_return co_await stop_share_token(*a, *s, 7);
      }(app, session));
  ASSERT_TRUE(stopped && !*stopped);
  // Window 7 is not shared either, yet the error is the missing room and not windowNotFound.
  EXPECT_EQ(stopped->error().kind, ShareError::Kind::not_in_room);
  EXPECT_EQ(logs.lines().size(), 1u) << "only the begin line";
}

// A share stopped by its window id takes the window's choices and remote
// control's key targets with it, and nothing of another window's.
TEST(ShareToggle, AStopByWindowIdForgetsThatWindowsChoicesAndKeyTargets) {
  test::RecordingEvents events;
  auto app = std::make_shared<MeetingApp>();
  app->events = &events;
  app->runtime = &runtime();
  capture::CaptureTargetRegistry registry;
  capture::TargetCatalog catalog;
  app->hooks.share.environment.capture.registry = &registry;
  app->hooks.share.environment.capture.catalog = &catalog;
  std::vector<std::uint32_t> key_targets_forgotten;
  app->hooks.share.forget_key_targets = [&](std::uint32_t id) { key_targets_forgotten.push_back(id); };
  auto session = std::make_shared<session::SessionState>(runtime().executor());
  {
    // The session must be joined before the entry is added, since change_joined works on the
    // joined room's share list. The room is a default one with no connection set.
    test::state_step(*session, session->set_joined({}));
    session::ShareEntry entry;
    // Only the id is filled in, so the stop has to succeed for an entry that was given no track or
    // capture.
    entry.window_id = 7;
    test::change_joined(*session, [&](auto* joined) { joined->shares.push_back(entry); });
  }
  // Both values for window 7 differ from the defaults of 30 and false, so forgetting them is
  // visible. Window 8 is the control that must stay untouched.
  session->capture_choices.set_fps(7, 15);
  session->capture_choices.set_cursor_in_video(7, true);
  session->capture_choices.set_fps(8, 60);

  auto stopped = runtime().block_on(
      [](std::shared_ptr<const MeetingApp> a,
         std::shared_ptr<session::SessionState> s) -> Task<std::optional<expected<void, ShareError>>> {
        co_return co_await stop_share_token(*a, *s, 7);
      }(app, session));
  ASSERT_TRUE(stopped && *stopped);
  // Comparing the whole list also proves that the hook ran once and for no other window.
  EXPECT_EQ(key_targets_forgotten, std::vector<std::uint32_t>{7});
  EXPECT_EQ(session->capture_choices.fps(7), 30u);
  EXPECT_FALSE(session->capture_choices.cursor_in_video(7));
  EXPECT_EQ(session->capture_choices.fps(8), 60u) << "another window's choice waits for its share";
  EXPECT_FALSE(session->is_window_shared(7));
}

}  // namespace
}  // namespace tavix::meeting
