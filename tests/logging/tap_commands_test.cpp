#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "logging/commands.hpp"
#include "logging/log_tap.hpp"
#include "logging/pipeline.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::logging {
namespace {

using namespace std::chrono;

Breadcrumb crumb(std::optional<std::string> message) {
  Breadcrumb b;
  b.type = "log";
  b.category = "desktop_lib::transport::publisher";
  b.message = std::move(message);
  b.data = {{"k", "v"}};
  return b;
}

TEST(LogTap, SwitchThinningRedactionAndDecoderEvent) {
  ManualClocks clocks;
  std::vector<DiagnosticEventRequest> events;
  LogTap tap(clocks, [&](DiagnosticEventRequest r) { events.push_back(std::move(r)); });

  set_sentry_enabled(false);
  EXPECT_FALSE(tap.filter(crumb("Failed to decode frame -6662")));
  EXPECT_TRUE(events.empty());
  set_sentry_enabled(true);

  auto bare = tap.filter(crumb(std::nullopt));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->data.empty());

  auto stored = tap.filter(crumb("joining room 'Team Sync'"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->message, "joining room '<redacted:" + hex32(fnv1a_32("Team Sync")) + ">'");

  const std::string grace = "publisher: camera frame size 1x1 != published 2x2 past the drop grace; recovering via x";
  EXPECT_TRUE(tap.filter(crumb(grace)));
  clocks.advance(milliseconds(9500));
  EXPECT_FALSE(tap.filter(crumb(grace)));
  clocks.advance(milliseconds(500));  // 10 s after the first
  EXPECT_TRUE(tap.filter(crumb(grace)));
  clocks.advance(seconds(5));
  EXPECT_FALSE(tap.filter(crumb(grace)));  // the window restarted at the third

  // Per pattern; a message with two patterns counts only for the first slot.
  EXPECT_TRUE(tap.filter(crumb("creation watchdog fired and republish complete (1)")));
  EXPECT_TRUE(tap.filter(crumb("republish complete (2)")));
  EXPECT_FALSE(tap.filter(crumb("creation watchdog fired again")));

  EXPECT_TRUE(tap.filter(crumb("Failed to decode frame with code 1")));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(tap.filter(crumb("(decoder.cc:5): Failed to decode frame, error -6662")));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "decoder-allocation-failed");
  EXPECT_EQ(events[0].dimensions, (std::vector<std::pair<std::string, std::string>>{{"session_role", "receiver"}}));
}

TEST(Facade, FilteredLevelsCostNothingAndEveryNthCountsEvents) {
  test::LogCapture capture(LevelFilter::info);
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return 1;
  };
  TAVIX_DEBUG("desktop_lib::x", "x: {}", expensive());
  EXPECT_EQ(evaluated, 0);
  TAVIX_INFO("desktop_lib::x", "x: {} {{literal}}", expensive());
  TAVIX_WARN("desktop_lib::x", "x: plain");
  EXPECT_EQ(evaluated, 1);
  for (int i = 1; i <= 250; ++i) TAVIX_INFO_EVERY_N(kQueueDropStride, "desktop_lib::q", "q: drop {}", i);
  for (int i = 1; i <= 5; ++i) TAVIX_DEBUG_EVERY_N(2, "desktop_lib::q", "q: hidden {}", i);
  EXPECT_EQ(capture.messages("desktop_lib::x"), (std::vector<std::string>{"x: 1 {literal}", "x: plain"}));
  EXPECT_EQ(capture.messages("desktop_lib::q"), (std::vector<std::string>{"q: drop 1", "q: drop 101", "q: drop 201"}));
}

TEST(Commands, UpdaterLevelDecoding) {
  EXPECT_EQ(*decode_frontend_log_level(json::Json("error")), FrontendLogLevel::error);
  auto bad = decode_frontend_log_level(json::Json("debug"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown variant `debug`, expected one of `info`, `warn`, `error`");
  EXPECT_FALSE(decode_frontend_log_level(json::Json(3)));
}

class ExportCommand : public test::TempDirTest {};

TEST_F(ExportCommand, RunsOnTheBlockingPool) {
  std::string saved = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  ::setenv("XDG_STATE_HOME", dir().c_str(), 1);
  Runtime rt(Runtime::Options{2, 1, "tavix-rt"});
  auto empty = rt.block_on(export_logs_command(rt, 0u));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("no Tavix log files found in ", 0), 0u);
  rt.shutdown();
  if (saved.empty()) ::unsetenv("XDG_STATE_HOME");
  else ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tavix::logging
