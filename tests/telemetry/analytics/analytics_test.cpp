// The anonymous id, the key and origin settings, the health lines and the
// recording operations' buckets and throttles.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"
#include "telemetry/analytics/analytics.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::analytics {
namespace {

using namespace std::chrono_literals;

Analytics::Options no_service() {
  Analytics::Options o;
  o.project_key = [] { return std::optional<std::string>(); };
  o.ingest_host = [] { return std::string(); };
  return o;
}

bool lower_hex_32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AnonymousId, ReadKeptOrReplaced) {
  struct Case {
    const char* file;  // nullptr: no file
    bool kept;
  };
  const Case cases[] = {
      {" \t0123456789ABCDEF0123456789abcdef\n", true},
      {"0123456789abcdef0123456789abcde", false},   // 31 digits
      {"0123456789abcdef0123456789abcdeg", false},  // not hex
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir / "analytics-id";
    if (c.file) test::write_text(path, c.file);
    Analytics a(no_service());
    a.init_anonymous_id(dir.path());
    auto id = a.anonymous_id();
    ASSERT_TRUE(id);
    if (c.kept) {
      EXPECT_EQ(*id, "0123456789ABCDEF0123456789abcdef");
      EXPECT_EQ(test::read_text(path), c.file) << "a valid file is not rewritten";
    } else {
      EXPECT_TRUE(lower_hex_32(*id)) << *id;
      EXPECT_EQ(test::read_text(path), *id);
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_NE(generate_anonymous_id(), generate_anonymous_id());
}

TEST(AnonymousId, UnwritableDirectoryStillGivesAnIdForTheRun) {
  test::LogCapture logs;
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  Analytics a(no_service());
  a.init_anonymous_id(dir / "file" / "sub");
  EXPECT_TRUE(lower_hex_32(a.anonymous_id().value()));
  EXPECT_EQ(logs.count("WARN desktop_lib::analytics analytics: could not create app data dir for anonymous id: "), 1u);
  EXPECT_EQ(logs.count("INFO desktop_lib::analytics analytics: PostHog key absent -- product events disabled this run"),
            1u);
  EXPECT_FALSE(a.worker_ready());
  a.init_anonymous_id(dir.path());
  EXPECT_EQ(logs.count("PostHog key absent"), 1u) << "logged once";
}

TEST(Settings, ProjectKeyAndIngestHostFromTheEnvironment) {
  unsetenv("TAVIX_POSTHOG_KEY");
  unsetenv("TAVIX_POSTHOG_HOST");
  // A plain build carries neither, so it reports nothing.
  EXPECT_EQ(project_key(), std::nullopt);
  EXPECT_EQ(ingest_host(), "");
  const std::pair<const char*, std::optional<std::string>> keys[] = {
      {"  phc_abc123 \n", "phc_abc123"}, {"x", std::nullopt}, {"   ", std::nullopt}, {"PHC_abc", std::nullopt}};
  for (const auto& [value, want] : keys) {
    setenv("TAVIX_POSTHOG_KEY", value, 1);
    EXPECT_EQ(project_key(), want) << value;
  }
  unsetenv("TAVIX_POSTHOG_KEY");
  setenv("TAVIX_POSTHOG_HOST", " http://127.0.0.1:9/// ", 1);
  EXPECT_EQ(ingest_host(), "http://127.0.0.1:9");
  setenv("TAVIX_POSTHOG_HOST", "  ", 1);
  EXPECT_EQ(ingest_host(), std::string(telemetry::settings::builtin_posthog_host()));
  unsetenv("TAVIX_POSTHOG_HOST");
}

TEST(SendHealth, OneLinePerMinute) {
  SendHealth h;
  MonoTime t{};
  EXPECT_EQ(log_send_health(h, false, t, SendErrorClass::http_401),
            "analytics: capture send failing (1 consecutive failure(s), last error class: http_401)");
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(log_send_health(h, false, t + std::chrono::seconds(i), SendErrorClass::timeout), std::nullopt);
  EXPECT_EQ(h.consecutive_failures, 10u);
  EXPECT_EQ(log_send_health(h, true, t + 30s, std::nullopt), std::nullopt);
  EXPECT_EQ(h.consecutive_failures, 0u);
  EXPECT_EQ(log_send_health(h, false, t + 70s, std::nullopt),
            "analytics: capture send failing (1 consecutive failure(s), last error class: unknown)");
  EXPECT_EQ(log_send_health(h, true, t + 130s, std::nullopt), "analytics: capture send recovered");
  EXPECT_EQ(log_send_health(h, true, t + 300s, std::nullopt), std::nullopt);
}

TEST(SendErrorClasses, StatusesAndRetries) {
  const std::tuple<long, SendErrorClass, bool> table[] = {
      {401, SendErrorClass::http_401, false},   {408, SendErrorClass::http_408, true},
      {429, SendErrorClass::http_429, true},    {500, SendErrorClass::http_5xx, true},
      {599, SendErrorClass::http_5xx, true},    {404, SendErrorClass::http_other, false},
      {302, SendErrorClass::http_other, false}, {600, SendErrorClass::http_other, false}};
  for (const auto& [status, cls, retried] : table) {
    EXPECT_EQ(classify_status(status), cls) << status;
    EXPECT_EQ(is_retried(cls), retried) << status;
  }
  EXPECT_TRUE(is_retried(SendErrorClass::timeout));
  EXPECT_TRUE(is_retried(SendErrorClass::connect));
  EXPECT_FALSE(is_retried(SendErrorClass::transport_other));
}

TEST(ProductEvents, BucketsAndSources) {
  EXPECT_EQ(to_text(duration_bucket(9)), "0_10s");
  EXPECT_EQ(to_text(duration_bucket(10)), "10_30s");
  EXPECT_EQ(to_text(duration_bucket(119)), "30_120s");
  EXPECT_EQ(to_text(duration_bucket(120)), "120s_plus");
  EXPECT_EQ(to_text(reconnect_bucket(3)), "2_4");
  EXPECT_EQ(to_text(reconnect_bucket(5)), "5_plus");
  EXPECT_EQ(stall_source_from_text("stats-frame-flow"), StallSource::stats);
  EXPECT_EQ(stall_source_from_text("x stats-frame-starvation"), StallSource::stats);
  EXPECT_EQ(stall_source_from_text("livekit-js stall"), StallSource::gallery);
  EXPECT_EQ(stall_source_from_text("compositor"), StallSource::native);
  auto rc = product_event::remote_control_input(RcInputEventKind::scroll, FocusMoved::unknown, std::nullopt);
  ASSERT_EQ(rc.properties.size(), 1u);
  rc = product_event::remote_control_input(RcInputEventKind::type, FocusMoved::yes, InjectionRoute::send_input);
  EXPECT_EQ(json::dump(json::OrderedJson(rc.properties)),
            R"([["kind","type"],["focus_moved","yes"],["route","send_input"]])");
}

TEST(UsageChoice, ChangesAreLoggedOnceAndAnOptOutCopyAppliesAtStart) {
  test::LogCapture logs;
  Analytics a(no_service());
  EXPECT_EQ(a.usage_choice(), UsageStatsChoice::Unknown);
  a.set_usage_stats_enabled(true);
  a.set_usage_stats_enabled(true);
  a.set_usage_stats_enabled(false);
  EXPECT_EQ(logs.count("INFO desktop_lib::analytics analytics: usage stats enabled"), 1u);
  EXPECT_EQ(logs.count("INFO desktop_lib::analytics analytics: usage stats disabled"), 1u);

  Analytics opted_out(no_service());
  opted_out.apply_saved_choice({.usage_stats = false, .crash_reports = std::nullopt});
  EXPECT_EQ(opted_out.usage_choice(), UsageStatsChoice::Disabled);
  Analytics opted_in(no_service());
  opted_in.apply_saved_choice({.usage_stats = true, .crash_reports = std::nullopt});
  EXPECT_EQ(opted_in.usage_choice(), UsageStatsChoice::Unknown) << "an opt-in still waits for the page";

  json::Json args = {{"enabled", 3}};
  EXPECT_FALSE(set_usage_stats_enabled_command(json::CommandArgs("set_usage_stats_enabled", &args)));
}

}  // namespace
}  // namespace tavix::analytics
