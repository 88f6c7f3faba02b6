// The crash-report client against the loopback stand-in of the service:
// what arrives, how the transport honours the service's answers, and the
// flush bound.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "base/hash.hpp"
#include "logging/pipeline.hpp"
#include "logging/redact.hpp"
#include "stand_in.hpp"
#include "telemetry/crash_reports/crash_report.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"
#include "telemetry/crash_reports/dsn.hpp"
#include "telemetry/crash_reports/envelope.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {
namespace {

using namespace std::chrono_literals;
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// A record through the logging pipeline's crash-report bridge, as the
// process logger hands it on.
void log_through_bridge(logging::Level level, std::string_view target, std::string_view message,
                        std::string_view file = "", std::uint32_t line = 0) {
  struct Nowhere final : logging::Logger {
    bool enabled(logging::Level, std::string_view) override { return false; }
    void log(const logging::Record&) override {}
    void flush() override {}
  };
  logging::CrashReportBridge bridge(std::make_unique<Nowhere>(), system_clocks());
  logging::Record r;
  r.level = level;
  r.target = target;
  r.message = message;
  r.file = file;
  r.line = line;
  bridge.log(r);
}

TEST(Dsn, ParsesAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    const char* url_or_error;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example.net/123", true, "https://o1.ingest.example.net/api/123/envelope/"},
      {"  http://k:secret@127.0.0.1:9000/prefix/7 \n", true, "http://127.0.0.1:9000/prefix/api/7/envelope/"},
      {"http://k@[::1]:80/9/", true, "http://[::1]:80/api/9/envelope/"},
      {"abc", false, "relative URL without a base"},
      {"ftp://k@host/1", false, "unsupported scheme"},
      {"https://host/1", false, "missing public key"},
      {"https://k@host/", false, "missing project id"},
      {"https://k@host/abc", false, "invalid project id"},
      {"https://k@host:99999/1", false, "invalid port number"},
      {"https://k@/1", false, "empty host"},
      {"https://k@host/1?x=y", false, "invalid characters in DSN"},
  };
  for (const auto& c : cases) {
    auto dsn = parse_dsn(c.text);
    ASSERT_EQ(dsn.has_value(), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(dsn->envelope_url(), c.url_or_error) << c.text;
    else EXPECT_EQ(dsn.error(), c.url_or_error) << c.text;
  }
  auto dsn = parse_dsn("https://pub@h/5");
  EXPECT_EQ(dsn->auth_header("tavix.native/1"),
            "Sentry sentry_version=7, sentry_client=tavix.native/1, sentry_key=pub");
}

TEST(Dsn, EnvironmentOverridesTheBuiltInUnlessBlank) {
  setenv("TAVIX_SENTRY_DSN", "  http://k@127.0.0.1:1/2  ", 1);
  EXPECT_EQ(choose_dsn_text(), "http://k@127.0.0.1:1/2");
  setenv("TAVIX_SENTRY_DSN", " \t ", 1);
  EXPECT_EQ(choose_dsn_text(), std::string(telemetry::settings::builtin_sentry_dsn()));
  unsetenv("TAVIX_SENTRY_DSN");
  EXPECT_EQ(choose_dsn_text(), std::string(telemetry::settings::builtin_sentry_dsn()));
  // A plain build has no DSN, so it reports nothing anywhere.
  EXPECT_EQ(telemetry::settings::builtin_sentry_dsn(), "");
  EXPECT_FALSE(init());
  EXPECT_EQ(client(), nullptr);
}

TEST(Envelope, HeaderItemAndPayloadAgree) {
  Event e = new_event();
  e.message = "hello\nworld";
  e.tags["a"] = "b";
  auto dsn = parse_dsn("http://k@127.0.0.1:1/2");
  std::string env = encode_envelope(e, *dsn, WallTime{std::chrono::seconds(1700000000)});
  auto first = env.find('\n');
  auto second = env.find('\n', first + 1);
  auto header = json::Json::parse(env.substr(0, first));
  auto item = json::Json::parse(env.substr(first + 1, second - first - 1));
  std::string payload = env.substr(second + 1);
  ASSERT_EQ(payload.back(), '\n');
  payload.pop_back();
  EXPECT_EQ(header["event_id"], e.event_id);
  EXPECT_EQ(header["dsn"], "http://k@127.0.0.1:1/2");
  EXPECT_EQ(header["sent_at"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], payload.size());
  EXPECT_EQ(json::Json::parse(payload)["message"], "hello\nworld");
  auto packed = gzip_compress(env);
  ASSERT_TRUE(packed);
  EXPECT_EQ(gzip_decompress(*packed).value(), env);
  EXPECT_FALSE(gzip_decompress(packed->substr(0, packed->size() / 2)));
}

TEST(RateLimitWait, ReadsTheServiceHeaders) {
  EXPECT_EQ(rate_limit_wait(429, "", ""), 60s);
  EXPECT_EQ(rate_limit_wait(429, "7", ""), 7s);
  EXPECT_EQ(rate_limit_wait(200, "", "30:error:org, 90::key"), 90s);
  EXPECT_EQ(rate_limit_wait(429, "7", "15:error"), 15s);
  EXPECT_EQ(rate_limit_wait(503, "", ""), std::nullopt);
  EXPECT_EQ(rate_limit_wait(200, "soon", "x:y"), std::nullopt);
}

class CrashClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::StandIn("sentry", {"--project", "42", "--key", kKey}); }
  static void TearDownTestSuite() {
    testing::replace_client(nullptr);
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->reset();
    restore_sentry_enabled(true);
    install(kKey);
  }

  // A client like the one `init` keeps, for the stand-in's DSN.
  HttpTransport& install(const std::string& key, HttpTransport::Options t = {}) {
    auto dsn = parse_dsn("http://" + key + "@127.0.0.1:" + std::to_string(server_->port()) + "/42");
    ClientOptions o = testing::client_options(*dsn);
    auto transport = std::make_shared<HttpTransport>(*dsn, t);
    o.transport = transport;
    testing::replace_client(std::make_unique<Client>(std::move(o)));
    set_scope_tags();
    transport_ = transport.get();
    return *transport;
  }

  static test::StandIn* server_;
  HttpTransport* transport_ = nullptr;
};
test::StandIn* CrashClientTest::server_ = nullptr;

TEST_F(CrashClientTest, ErrorRecordArrivesScrubbedWithItsBreadcrumbs) {
  log_through_bridge(logging::Level::info, "desktop_lib::meeting_core", "session: joined room 'Design Review'");
  log_through_bridge(logging::Level::debug, "desktop_lib::meeting_core", "not a breadcrumb");
  log_through_bridge(logging::Level::error, "desktop_lib::transport::publisher",
                     "publisher: failed to publish in room 'Design Review'", "src/services/transport/publisher.cpp",
                     12);
  ASSERT_TRUE(flush(2s));
  auto stored = server_->wait_stored(1);
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_TRUE(stored[0]["gzip"].get<bool>());
  const auto& ev = stored[0]["event"];
  EXPECT_EQ(stored[0]["envelopeHeader"]["event_id"], ev["event_id"]);
  EXPECT_EQ(ev["event_id"].get<std::string>().size(), 32u);

  // The exact shape: these keys and no others.
  std::vector<std::string> keys;
  for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"breadcrumbs", "environment", "event_id", "level", "message", "platform",
                                            "release", "sdk", "tags", "timestamp"}));
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["platform"], "native");
  EXPECT_EQ(ev["release"], std::string(telemetry::settings::build_version()));
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_EQ(ev["message"],
            "publisher: failed to publish in room '<redacted:" + hex32(fnv1a_32("Design Review")) + ">'");
  EXPECT_EQ(ev["message"], logging::redact("publisher: failed to publish in room 'Design Review'"));
  EXPECT_EQ(ev["tags"], (json::Json{{"build_version", std::string(telemetry::settings::build_version())},
                                    {"error_category", "log_error"},
                                    {"os_version", telemetry::os_version()}}));
  ASSERT_EQ(ev["breadcrumbs"]["values"].size(), 1u);
  const auto& crumb = ev["breadcrumbs"]["values"][0];
  EXPECT_EQ(crumb["type"], "log");
  EXPECT_EQ(crumb["category"], "desktop_lib::meeting_core");
  EXPECT_EQ(crumb["level"], "info");
  // Redacted twice: by the log tap when stored, and by the filter on the way
  // out; the result is still the same for the same line every time.
  EXPECT_EQ(crumb["message"], logging::redact(logging::redact("session: joined room 'Design Review'")));
  EXPECT_EQ(crumb["message"].get<std::string>().find("Design Review"), std::string::npos);
  EXPECT_EQ(crumb["data"], json::Json::object());
}

TEST_F(CrashClientTest, WrongKeyIsRefusedByTheService) {
  auto& t = install("ffffffffffffffffffffffffffffffff");
  capture_panic("src/x.cpp:1:1", "boom");
  EXPECT_EQ(t.stats().failed, 1u);
  EXPECT_EQ(server_->stored().size(), 0u);
  ASSERT_EQ(server_->received().size(), 1u);
  EXPECT_EQ(server_->received()[0]["status"], 401);
}

TEST_F(CrashClientTest, RateLimitAnswerStopsSendingForItsDuration) {
  server_->script(json::Json::array({{{"status", 429}, {"headers", {{"Retry-After", "60"}}}}}));
  capture_panic("src/x.cpp:1:1", "first");
  capture_panic("src/x.cpp:2:1", "second");
  EXPECT_EQ(server_->received().size(), 1u);
  EXPECT_EQ(transport_->stats().rate_limited, 1u);
  EXPECT_EQ(server_->stored().size(), 0u);
}

TEST_F(CrashClientTest, ServerErrorDropsThatReportOnly) {
  server_->script(json::Json::array({{{"status", 503}}}));
  capture_panic("src/x.cpp:1:1", "lost");
  capture_panic("src/x.cpp:2:1", "kept");
  ASSERT_TRUE(flush(2s));
  auto stored = server_->wait_stored(1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(server_->received().size(), 2u);
  const auto& ev = stored[0]["event"];
  EXPECT_EQ(ev["exception"]["values"][0]["value"], "kept");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "panic");
  EXPECT_EQ(ev["exception"]["values"][0]["mechanism"]["type"], "panic");
  EXPECT_EQ(ev["tags"]["error_category"], "panic");
  EXPECT_EQ(ev["level"], "fatal");
  EXPECT_FALSE(ev.contains("extra"));
}

TEST_F(CrashClientTest, FlushGivesUpAfterItsBoundWhenTheServiceStalls) {
  // The stalled request would end only at its own timeout, 30 s here: both
  // bounds below sit far from it, so a loaded machine cannot cross them.
  HttpTransport::Options slow;
  slow.request_timeout = 30s;
  install(kKey, slow);
  server_->script(json::Json::array({{{"stall", true}}}));
  Event e = new_event();
  e.message = "stalled";
  capture(std::move(e));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flush(2s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 15s) << "the flush waited for the stalled request";
  // Dropping the client does not wait for the stalled answer either.
  start = std::chrono::steady_clock::now();
  testing::replace_client(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "dropping the client waited for the stalled request";
}

TEST_F(CrashClientTest, SwitchedOffNothingLeavesAndNothingIsRemembered) {
  set_sentry_enabled(false);
  capture_panic("src/x.cpp:1:1", "quiet");
  log_through_bridge(logging::Level::warn, "desktop_lib::x", "a warning");
  EXPECT_TRUE(client()->breadcrumbs().empty());
  set_sentry_enabled(true);
  capture_panic("src/x.cpp:1:1", "loud");
  ASSERT_TRUE(flush(2s));
  auto stored = server_->wait_stored(1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["event"]["exception"]["values"][0]["value"], "loud");
  EXPECT_FALSE(stored[0]["event"].contains("breadcrumbs"));
}

TEST_F(CrashClientTest, DiagnosticEventLeavesAsTheMinimalCopyWithTheRateLimit) {
  ManualClocks clocks;
  crash_reports::DiagnosticEmitter emitter(
      clocks, [] { return client() != nullptr && sentry_enabled(); },
      [](const crash_reports::DiagnosticEvent& e, std::string_view bucket) { capture_event(e, bucket); });
  log_through_bridge(logging::Level::info, "desktop_lib::x", "a crumb that must not travel");
  auto wedged = crash_reports::make_diagnostic_event(crash_reports::DiagnosticKind::encoder_wedged,
                                                     {{"recovery_action", "republish"}});
  EXPECT_TRUE(emitter.emit(wedged));
  clocks.advance(59s);
  EXPECT_FALSE(emitter.emit(wedged));
  EXPECT_TRUE(emitter.emit(crash_reports::make_diagnostic_event(
      crash_reports::DiagnosticKind::camera_health,
      {{"session_role", "sharer"}, {"camera_direction", "publish"}, {"capture_cadence", "reduced"}})));
  clocks.advance(1s);
  EXPECT_TRUE(emitter.emit(wedged));
  ASSERT_TRUE(flush(2s));
  auto stored = server_->wait_stored(3);
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& s : stored) {
    const auto& ev = s["event"];
    std::vector<std::string> keys;
    for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "fingerprint", "level", "message", "release", "tags",
                                              "timestamp"}));
    EXPECT_EQ(ev["tags"].size(), 51u);
    EXPECT_EQ(ev["level"], "error");
    EXPECT_EQ(ev["release"], std::string(telemetry::settings::build_version()));
    EXPECT_EQ(ev["fingerprint"], json::Json::array({ev["tags"]["event_name"]}));
  }
  const auto& first = stored[0]["event"];
  EXPECT_EQ(first["message"], "diagnostic: encoder-wedged session_role=sharer recovery_action=republish");
  EXPECT_EQ(first["tags"]["dedup_count_bucket"], "1");
  EXPECT_EQ(first["tags"]["capture_geometry"], "not_applicable");
  EXPECT_EQ(first["tags"]["session_role"], "sharer");
  EXPECT_EQ(first["tags"]["os_version"], telemetry::os_version());
  const auto& camera = stored[1]["event"];
  EXPECT_EQ(camera["tags"]["event_name"], "camera-health");
  EXPECT_EQ(camera["tags"]["encode_cadence"], "not_applicable");
  EXPECT_EQ(stored[2]["event"]["tags"]["dedup_count_bucket"], "2_9");
}

}  // namespace
}  // namespace tavix::crash_reports
