// The before-send filter, the log tap and the bridge's classes.

#include <gtest/gtest.h>

#include <functional>

#include "base/hash.hpp"
#include "logging/redact.hpp"
#include "telemetry/crash_reports/crash_report.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"
#include "telemetry/crash_reports/log_tap.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {
namespace {

using namespace std::chrono_literals;

// The replacement for a quoted room name, computed the way the redactor is expected to: the 32-bit
// FNV-1a hash of the name without its quotes, in hex. Equal names give equal tokens, so lines
// about one room can still be matched.
const std::string kRoom = "<redacted:" + hex32(fnv1a_32("Ops")) + ">";

// The switch is process-wide and some tests turn it off. Setting it on both before and after keeps
// a test from depending on its neighbours, even when an assertion ends it early.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { restore_sentry_enabled(true); }
  void TearDown() override { restore_sentry_enabled(true); }
};

// Fills nearly each field that the filter has to empty, next to the ones it has to keep, so that a
// field let through by mistake shows up. The room name appears in the exception, a tag and a
// breadcrumb, because each takes its own path through the filter.
Event panic_event() {
  Event e = new_event();
  Exception x;
  x.type = "panic";
  x.value = "lost room 'Ops'";
  x.mechanism = Mechanism{"panic", false};
  x.frames = {Frame{"tavix", 0x1000, 0x1234}};
  e.exceptions.push_back(x);
  e.tags = {
      {"build_version", std::string(telemetry::settings::build_version())}, {"os_version", "6.1.0"}, {"room", "Ops"}};
  e.user = json::Json{{"id", "someone"}};
  e.request = json::Json{{"url", "x"}};
  e.server_name = "host.example";
  e.contexts["os"] = {{"name", "Linux"}};
  e.extra["k"] = "v";
  e.logger = "desktop_lib::x";
  Breadcrumb b;
  b.message = "joined room 'Ops'";
  b.data = {{"identity", "alice"}};
  b.category = "desktop_lib::meeting_core";
  e.breadcrumbs.push_back(b);
  e.fingerprint = {"custom"};
  e.release = std::string(telemetry::settings::build_version());
  return e;
}

TEST_F(FilterTest, GenericEventsAreScrubbed) {
  auto out = before_send(panic_event());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exceptions[0].value, "lost room '" + kRoom + "'");
  EXPECT_EQ(out->exceptions[0].type, "panic");
  EXPECT_EQ(out->exceptions[0].frames.size(), 1u);
  // Whole-map comparison, so an unexpected extra tag fails too. The room tag is removed rather
  // than redacted, and error_category is added by the filter.
  EXPECT_EQ(out->tags,
            (std::map<std::string, std::string>{{"build_version", std::string(telemetry::settings::build_version())},
                                                {"os_version", "6.1.0"},
                                                {"error_category", "panic"}}));
  EXPECT_FALSE(out->user || out->request || out->server_name || out->logger);
  EXPECT_TRUE(out->contexts.empty() && out->extra.empty());
  ASSERT_EQ(out->breadcrumbs.size(), 1u);
  EXPECT_EQ(out->breadcrumbs[0].message, "joined room '" + kRoom + "'");
  EXPECT_TRUE(out->breadcrumbs[0].data.empty());
  EXPECT_EQ(out->breadcrumbs[0].category, "desktop_lib::meeting_core");
  // Generic events keep the fingerprint they came with, unlike diagnostic events, whose
  // fingerprint is checked and rebuilt.
  EXPECT_EQ(out->fingerprint, std::vector<std::string>{"custom"});

  // An event with a message and a logger but no exception is classed as "log_error". Its logger
  // and contexts are still removed on the way out.
  Event record = new_event();
  record.message = "failed in room 'Ops'";
  record.logger = "desktop_lib::x";
  record.contexts["log"] = {{"target", "desktop_lib::x"}};
  out = before_send(record);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->message, "failed in room '" + kRoom + "'");
  EXPECT_EQ(out->tags.at("error_category"), "log_error");
  EXPECT_FALSE(out->logger);
  EXPECT_TRUE(out->contexts.empty());

  // The filter fills in error_category only when it is missing; a category set earlier wins over
  // "log_error".
  record.tags["error_category"] = "custom_category";
  EXPECT_EQ(before_send(record)->tags.at("error_category"), "custom_category");

  restore_sentry_enabled(false);
  EXPECT_FALSE(before_send(panic_event()));
  EXPECT_FALSE(before_send(record));
}

// A valid diagnostic event as a client would complete it. Environment, platform, SDK, contexts and
// breadcrumbs are extras the filter tolerates but leaves out of its result, whereas other
// additions, such as a logger, make it drop the event.
Event diagnostic() {
  auto e = crash_reports::build_diagnostic_event(
      crash_reports::make_diagnostic_event(crash_reports::DiagnosticKind::camera_health,
                                           {{"camera_direction", "publish"}}),
      "1");
  e.release = std::string(telemetry::settings::build_version());
  e.environment = "production";
  e.platform = "native";
  e.sdk = json::Json{{"name", "tavix.native"}};
  e.contexts["os"] = {{"name", "Linux"}};
  Breadcrumb b;
  b.message = "anything";
  e.breadcrumbs.push_back(b);
  return e;
}

TEST_F(FilterTest, DiagnosticEventsLeaveAsAStrictRebuild) {
  Event in = diagnostic();
  auto out = before_send(in);
  ASSERT_TRUE(out);
  // Starts from a plain Event instead of new_event(), so that the full comparison also proves the
  // fields not set here come out at their defaults.
  Event want;
  want.event_id = in.event_id;
  want.timestamp = in.timestamp;
  want.message = in.message;
  want.tags = in.tags;
  // The input holds {"camera-health", "publish"} and has to hold both to be accepted; the
  // direction is cut off on the way out. A filtered camera-health event therefore would not pass
  // the filter a second time.
  want.fingerprint = {"camera-health"};
  want.release = std::string(telemetry::settings::build_version());
  want.level = Level::error;
  EXPECT_EQ(*out, want);

  struct Case {
    const char* what;
    std::function<void(Event&)> change;
  };
  // Each row breaks one rule, and one is enough to drop the whole event: nothing is repaired or
  // trimmed. The last row changes the fingerprint along with the name, so the two still agree and
  // the unknown name has to be what is caught.
  const Case dropped[] = {
      {"a 52nd tag", [](Event& e) { e.tags["extra_key"] = "1"; }},
      {"a missing tag", [](Event& e) { e.tags.erase("stall_cause"); }},
      {"a changed message", [](Event& e) { *e.message += " "; }},
      {"no message", [](Event& e) { e.message.reset(); }},
      {"an extra fingerprint entry", [](Event& e) { e.fingerprint.push_back("x"); }},
      {"a one-entry fingerprint for camera-health", [](Event& e) { e.fingerprint.pop_back(); }},
      {"an empty fingerprint", [](Event& e) { e.fingerprint.clear(); }},
      {"another build's release", [](Event& e) { e.release = "0.0.1"; }},
      {"an exception",
       [](Event& e) {
         e.exceptions.push_back(Exception{"x", {}, {}, {}});
       }},
      {"a logentry", [](Event& e) { e.logentry = json::Json::object(); }},
      {"a request", [](Event& e) { e.request = json::Json::object(); }},
      {"a logger", [](Event& e) { e.logger = "x"; }},
      {"a culprit", [](Event& e) { e.culprit = "x"; }},
      {"a value outside the allow-list", [](Event& e) { e.tags["session_role"] = "Sharer"; }},
      {"free text in a tag", [](Event& e) { e.tags["pixel_format"] = "room 'Ops'"; }},
      {"an unknown event name",
       [](Event& e) {
         e.tags["event_name"] = "made-up";
         e.fingerprint = {"made-up"};
       }},
  };
  for (const auto& c : dropped) {
    // A fresh event for each row keeps the changes from adding up, which would hide which one
    // caused the drop.
    Event e = diagnostic();
    c.change(e);
    EXPECT_FALSE(before_send(e)) << c.what;
  }
  // A missing release is accepted, while a release that differs from the running build is not.
  Event no_release = diagnostic();
  no_release.release.reset();
  EXPECT_TRUE(before_send(no_release));
}

class LogTapTest : public FilterTest {
 protected:
  ManualClocks clocks;
  std::vector<crash_reports::DiagnosticEvent> raised;
  // Declared last because it uses the clocks and its callback writes to raised. Members are built
  // in this order and destroyed in reverse, so both exist for as long as the tap does.
  crash_reports::LogTap tap{clocks, [this](const crash_reports::DiagnosticEvent& e) { raised.push_back(e); }};

  // Passes one breadcrumb through the tap; an empty result means it was dropped. The data entry is
  // there so that tests can see it being emptied.
  std::optional<Breadcrumb> crumb(std::optional<std::string> message) {
    Breadcrumb b;
    b.message = std::move(message);
    b.data = {{"k", "v"}};
    return tap(b);
  }
};

TEST_F(LogTapTest, OffDropsEverythingAndRaisesNothing) {
  restore_sentry_enabled(false);
  EXPECT_FALSE(crumb("plain"));
  // This line would raise the decoder event if reporting were on. Nothing raised shows that the
  // switch holds back detection as well as the crumb.
  EXPECT_FALSE(crumb("Failed to decode frame -6662"));
  EXPECT_TRUE(raised.empty());
}

TEST_F(LogTapTest, RedactsAndEmptiesData) {
  auto kept = crumb("joined room 'Ops'");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message, "joined room '" + kRoom + "'");
  EXPECT_TRUE(kept->data.empty());
  // A breadcrumb without a message is kept, and the message stays absent instead of turning into
  // empty text.
  kept = crumb(std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->message);
  EXPECT_TRUE(kept->data.empty());
}

TEST_F(LogTapTest, ThinsEachPatternToOnePerTenSeconds) {
  const std::string grace =
      "publisher: camera frame size 1x1 != published 2x2 past the drop grace; recovering via letterbox";
  EXPECT_TRUE(crumb(grace));
  // Timeline of the first pattern: kept at 0 s, dropped at 9.5 s, kept at 10 s, dropped at 19 s.
  // The last drop shows that the window is measured from the latest kept line, since 19 s would be
  // well past a window counted from the first.
  clocks.advance(9500ms);
  EXPECT_FALSE(crumb(grace));
  EXPECT_TRUE(crumb("creation watchdog fired")) << "each pattern has its own window";
  clocks.advance(500ms);
  EXPECT_TRUE(crumb(grace));  // 10 s after the first
  clocks.advance(9s);
  EXPECT_FALSE(crumb(grace)) << "the window restarted at the third";
  // Only the first pattern in slot order counts.
  EXPECT_FALSE(crumb("creation watchdog fired; republish complete (1)"));
  // The line before matched two patterns at 19 s. It was judged by the watchdog's window, open
  // since 9.5 s, and dropped. It did not open the republish window, so this line is the first of
  // its own pattern and passes.
  EXPECT_TRUE(crumb("republish complete (2)"));
}

TEST_F(LogTapTest, DecoderAllocationFailureRaisesTheEventAndKeepsTheCrumb) {
  // The text alone is an ordinary decode failure; the event needs the code -6662 in the line as
  // well.
  EXPECT_TRUE(crumb("Failed to decode frame"));
  EXPECT_TRUE(raised.empty());
  auto kept = crumb("(h264_decoder.cc:12): Failed to decode frame with code -6662 in room 'Ops'");
  // Raising the event does not consume the line: the crumb is still kept and redacted like others.
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->message->find(kRoom), std::string::npos);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].kind, crash_reports::DiagnosticKind::decoder_allocation_failed);
  EXPECT_EQ(raised[0].dimensions.at("session_role"), "receiver");
}

}  // namespace
}  // namespace tavix::crash_reports
