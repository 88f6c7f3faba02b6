/*
 * Follows log records through the stages that decide whether and how they are written.
 * build_log_filter turns the text of TAVIX_LOG into a filter, CrashReportBridge lowers the level
 * of known noise, and RepeatSuppressor folds repeated engine lines into summaries. The last two
 * own the logger they forward to, so the tests give them a LogRecorder and read what came out at
 * the far end. ManualClocks sets the time windows quoted in the summaries.
 */
#include <gtest/gtest.h>

#include "logging/filter.hpp"
#include "logging/pipeline.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::logging {
namespace {

using LF = LevelFilter;

TEST(LogFilter, DirectivesTable) {
  struct Case {
    std::optional<std::string> variable;
    // The most verbose level the filter lets through for some target. It stays at info even for
    // "error", because livekit::platform_audio is still at info.
    LF max;
    std::vector<std::pair<std::string, LF>> levels;
    bool parse_error = false;
  };
  // A bare level moves the general default but does not make livekit louder: "debug" leaves it at
  // warn, while "error" quiets libwebrtc too. Naming livekit raises it and
  // livekit::platform_audio, but not livekit_api. A target without a level means trace, and blanks
  // and letter case do not matter.
  std::vector<Case> cases = {
      {std::nullopt,
       LF::info,
       {{"desktop_lib::x", LF::info},
        {"livekit", LF::warn},
        {"libwebrtc", LF::warn},
        {"livekit_api::signal_client", LF::warn},
        {"livekit::platform_audio", LF::info},
        {"curl::http", LF::warn}}},
      {"warn", LF::info, {{"desktop_lib::x", LF::warn}, {"livekit", LF::warn}, {"livekit::platform_audio", LF::info}}},
      {"error",
       LF::info,
       {{"desktop_lib::x", LF::error}, {"libwebrtc", LF::error}, {"livekit::platform_audio", LF::info}}},
      {"debug",
       LF::debug,
       {{"desktop_lib::x", LF::debug}, {"livekit", LF::warn}, {"livekit::platform_audio", LF::info}}},
      {"livekit=debug",
       LF::debug,
       {{"desktop_lib::x", LF::info},
        {"livekit::rtc_engine", LF::debug},
        {"livekit_api", LF::warn},
        {"livekit::platform_audio", LF::debug}}},
      {" INFO , desktop_lib::transport=TRACE ",
       LF::trace,
       {{"desktop_lib::transport::publisher", LF::trace}, {"desktop_lib::x", LF::info}}},
      {"desktop_lib::x", LF::trace, {{"desktop_lib::x::y", LF::trace}, {"desktop_lib::z", LF::info}}},
      {"info,foo=loud", LF::info, {{"foo", LF::info}, {"livekit", LF::warn}}, true},
      {"off", LF::info, {{"desktop_lib::x", LF::off}, {"livekit::platform_audio", LF::info}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("<absent>"));
    BuiltFilter built = build_log_filter(c.variable);
    EXPECT_EQ(built.filter.max_level(), c.max);
    EXPECT_EQ(built.parse_message.has_value(), c.parse_error);
    for (const auto& [target, level] : c.levels) EXPECT_EQ(built.filter.level_for(target), level) << target;
  }
  auto bad = build_log_filter(std::string("info,foo=loud"));
  // The first 32 characters end just inside "failed to", enough to show that the rejected value is
  // quoted in full.
  EXPECT_EQ(bad.parse_message->substr(0, 32), "TAVIX_LOG=info,foo=loud failed t");
  EXPECT_NE(bad.parse_message->find(") -- ignoring it and using the default level (info) instead"), std::string::npos);
}

// Text after the slash must occur in the message, on top of the level check: "encode failed"
// passes the level but lacks "decode".
TEST(LogFilter, MessagePattern) {
  BuiltFilter built = build_log_filter(std::string("debug/decode"));
  Record yes{Level::info, "desktop_lib::x", "decode failed", {}, {}, 0};
  Record no{Level::info, "desktop_lib::x", "encode failed", {}, {}, 0};
  EXPECT_TRUE(record_filter(built.filter, yes));
  EXPECT_FALSE(record_filter(built.filter, no));
  // "bye" does not match the pattern either; records of the shutdown target get through
  // regardless.
  Record shutdown{Level::info, "tavix::shutdown", "bye", {}, {}, 0};
  EXPECT_TRUE(record_filter(built.filter, shutdown));
}

TEST(NoiseDemotion, Table) {
  struct Case {
    Level level;
    std::string target, message;
    Level expect;
  };
  // The rows mark the edges of the match. A submodule of signal_client counts, its parent
  // livekit_api does not. "restarting connection failed" must open the message, while the
  // publisher timeout may stand anywhere. A failed negotiation is lowered with the wrong-state
  // text, not with an arbitrary cause.
  std::vector<Case> cases = {
      {Level::error, "livekit_api::signal_client", "failed to send pong message: x", Level::warn},
      {Level::error, "livekit_api::signal_client::ws", "unhandled websocket message Err(x)", Level::warn},
      {Level::warn, "livekit_api::signal_client", "failed to send pong message: x", Level::warn},
      {Level::error, "livekit_api", "failed to send pong message: x", Level::error},
      {Level::error, "livekit::rtc_engine", "restarting connection failed: x", Level::warn},
      {Level::error, "livekit::rtc_engine", "oops restarting connection failed: x", Level::error},
      {Level::error, "livekit::rtc_engine", "failed to negotiate the publisher: x", Level::error},
      {Level::error, "livekit::rtc_engine", "failed to negotiate the publisher: Called in wrong state: closed",
       Level::warn},
      {Level::error, "livekit::rtc_engine", "a could not establish publisher connection: timeout b", Level::warn},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_unique<test::LogRecorder>();
    // Ownership moves into the bridge below; this pointer stays usable as long as the bridge
    // lives.
    test::LogRecorder* seen = recorder.get();
    auto got = [seen] { return seen->lines(); };
    CrashReportBridge bridge(std::move(recorder), system_clocks());
    Record r{c.level, c.target, c.message, {}, {}, 0};
    bridge.log(r);
    // Exactly one line: a demoted record is neither dropped nor sent a second time at its old
    // level.
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].level, c.expect) << c.target << " / " << c.message;
  }
}

TEST(RepeatSuppression, FoldsBySiteAndSummarises) {
  ManualClocks clocks;
  auto recorder = std::make_unique<test::LogRecorder>();
  test::LogRecorder* seen = recorder.get();
  auto got = [seen] { return seen->lines(); };
  std::size_t engine_lines = 0;
  // The callback runs for each engine line, folded or not, which is why it reaches 31 below while
  // only two of those lines are forwarded.
  RepeatSuppressor rs(std::move(recorder), clocks, [&](std::string_view) { ++engine_lines; });
  auto engine = [&](Level l, std::string msg) {
    Record r{l, "libwebrtc", msg, {}, {}, 0};
    rs.log(r);
  };
  Record other{Level::info, "desktop_lib::x", "same", {}, {}, 0};
  rs.log(other);
  rs.log(other);
  EXPECT_EQ(got().size(), 2u);  // not an engine target: never folded

  engine(Level::warn, "(video.cc:10): frame 1");
  // Thirty repeats one second apart. The last one brings the window to 30 seconds, which triggers
  // the summary.
  for (int i = 2; i <= 31; ++i) {
    clocks.advance(std::chrono::seconds(1));
    engine(Level::warn, "(video.cc:10): frame " + std::to_string(i));
  }
  // Two unfolded lines, the first frame and one summary.
  ASSERT_EQ(got().size(), 4u);
  EXPECT_EQ(got()[2].message, "(video.cc:10): frame 1");
  // The summary carries the latest text, and since each frame number differs from the one before,
  // there are as many text changes as repeats.
  EXPECT_EQ(got()[3].message,
            "(video.cc:10): frame 31 [repeated 30x in the last 30s from this site (30 text change(s))]");
  EXPECT_EQ(engine_lines, 31u);

  // Same site at another level is its own row; lines without a site are their own site.
  engine(Level::error, "(video.cc:10): frame 31");
  engine(Level::info, "no site a");
  engine(Level::info, "no site b");
  // Four lines so far plus three new rows. Without a site the message itself is the key, so "a"
  // and "b" do not fold together.
  EXPECT_EQ(got().size(), 7u);

  // Flush emits pending summaries and restarts the count.
  engine(Level::error, "(video.cc:10): frame 32");
  engine(Level::info, "no site a");
  clocks.advance(std::chrono::seconds(3));
  rs.flush();
  // Only the two rows with a pending repeat speak. The warn row was already summarised, and "no
  // site b" never repeated.
  ASSERT_EQ(got().size(), 9u);
  std::vector<std::string> summaries = {got()[7].message, got()[8].message};
  // Sorting frees the test from the order in which flush visits its rows; '(' comes before 'n'.
  std::sort(summaries.begin(), summaries.end());
  EXPECT_EQ(summaries[0], "(video.cc:10): frame 32 [repeated 1x in the last 3s from this site (1 text change(s))]");
  EXPECT_EQ(summaries[1], "no site a [repeated 1x in the last 3s from this site (0 text change(s))]");
  engine(Level::info, "no site a");
  clocks.advance(std::chrono::seconds(1));
  rs.flush();
  // One repeat in one second, not two in four: the flush restarted the window along with the
  // count.
  EXPECT_NE(got().back().message.find("[repeated 1x in the last 1s"), std::string::npos);
}

TEST(RepeatSuppression, SweepAndEviction) {
  ManualClocks clocks;
  auto recorder = std::make_unique<test::LogRecorder>();
  test::LogRecorder* seen = recorder.get();
  auto got = [seen] { return seen->lines(); };
  RepeatSuppressor rs(std::move(recorder), clocks);
  auto engine = [&](std::string msg) {
    Record r{Level::warn, "libwebrtc", msg, {}, {}, 0};
    rs.log(r);
  };
  engine("(a.cc:1): x");
  engine("(a.cc:1): x");  // one repeat pending
  // With a.cc these 127 sites fill the table to its cap of 128 rows.
  for (int i = 0; i < 127; ++i) engine("(s" + std::to_string(i) + ".cc:1): y");
  EXPECT_EQ(rs.rows(), 128u);
  seen->clear();
  clocks.advance(std::chrono::milliseconds(1));
  engine("(new.cc:1): z");  // evicts a.cc, the oldest, whose repeat is summarised first
  ASSERT_EQ(got().size(), 2u);
  // The window is one millisecond long and is given in whole seconds, hence 0s.
  EXPECT_EQ(got()[0].message, "(a.cc:1): x [repeated 1x in the last 0s from this site (0 text change(s))]");
  EXPECT_EQ(got()[1].message, "(new.cc:1): z");
  EXPECT_EQ(rs.rows(), 128u);

  // 30 s of silence: the next line from another site sweeps everything old.
  engine("(new.cc:1): z");
  clocks.advance(std::chrono::seconds(30));
  seen->clear();
  engine("(other.cc:1): w");
  // The other 127 rows are swept without a line because they had no repeats; only new.cc reports
  // before the new site is logged.
  ASSERT_EQ(got().size(), 2u);
  EXPECT_EQ(got()[0].message, "(new.cc:1): z [repeated 1x in the last 30s from this site (0 text change(s))]");
  EXPECT_EQ(rs.rows(), 1u);
}

TEST(UpdaterEvent, LineBreaksBecomeBlanks) {
  EXPECT_EQ(parse_frontend_log_level("debug"), std::nullopt);
  EXPECT_EQ(parse_frontend_log_level("warn"), FrontendLogLevel::warn);
  test::LogCapture capture(LevelFilter::info);
  log_updater_event(FrontendLogLevel::warn, "a\r\nb");
  // From here an info event is above the maximum, so the second call must leave no trace.
  capture.set_max(LevelFilter::error);
  log_updater_event(FrontendLogLevel::info, "dropped");
  auto got = capture.lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, Level::warn);
  // Carriage return and newline each turn into one blank, hence two, and the event stays on a
  // single log line.
  EXPECT_EQ(got[0].message, "updater: a  b");
}

}  // namespace
}  // namespace tavix::logging
