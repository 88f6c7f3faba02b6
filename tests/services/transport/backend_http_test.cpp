// Backend origin resolution, the shared client and the retry loop, against a
// real HTTP server on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "backend_fixture.hpp"
#include "tavix_test/http_server.hpp"

namespace tavix::transport::backend_http {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Level = logging::Level;

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  // Port 0 lets the system pick a free port, and the acceptor closes when the function returns, so
  // a later connect to that number is refused. Nothing reserves the number afterwards, so use it
  // straight away.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The order is environment, then saved settings, then the built-in value. A variable that is set
// but blank, or only slashes, does not fall through to the next source: it ends in no origin with
// source none. Only an unset variable lets the saved or built-in origin count.
TEST(OriginResolution, Table) {
  const server_settings::ServerSettings none;
  const server_settings::ServerSettings stored{"https://saved.example", std::nullopt};
  const std::string built = "https://built.example/";
  struct Row {
    std::optional<std::string> env;
    server_settings::ServerSettings stored;
    std::string built_in;
    std::optional<std::string> origin;
    OriginSource source;
  };
  // The first row shows the whole clean-up: outer spaces go, scheme and host become lower case,
  // the default port 443 is dropped and so is the trailing /api/token/. Port 8080 and the path
  // /base survive. Text that is no URL is kept as it stands, still with source env.
  const std::vector<Row> rows = {
      {"  HTTPS://Tokens.EXAMPLE.com:443/api/token/ ", stored, built, "https://tokens.example.com", OriginSource::env},
      {"http://tokens.example.com:8080", stored, built, "http://tokens.example.com:8080", OriginSource::env},
      {"https://tokens.example.com/base/", stored, built, "https://tokens.example.com/base", OriginSource::env},
      {"not a url", stored, built, "not a url", OriginSource::env},
      {" /// ", stored, built, std::nullopt, OriginSource::none},
      {"   ", stored, built, std::nullopt, OriginSource::none},
      {"", stored, built, std::nullopt, OriginSource::none},
      {std::nullopt, stored, built, "https://saved.example", OriginSource::settings},
      {std::nullopt, none, built, "https://built.example", OriginSource::build},
      {std::nullopt, none, "  ", std::nullopt, OriginSource::none},
  };
  for (const auto& row : rows) {
    auto got = resolve_origin(row.env, row.stored, row.built_in);
    EXPECT_EQ(got.origin, row.origin) << row.env.value_or("<unset>");
    EXPECT_EQ(got.source, row.source) << row.env.value_or("<unset>");
  }
  EXPECT_EQ(source_label(OriginSource::settings), "settings");
}

TEST(RetryJitter, DeterministicAndInRange) {
  // Values from an independent implementation of the rule.
  EXPECT_EQ(retry_jitter("http://127.0.0.1:1/api/token", 0), 49u);
  // The jitter depends on both the URL and the zero-based retry index: the same URL gives 49 for
  // index 0 and 41 for index 1.
  EXPECT_EQ(retry_jitter("http://127.0.0.1:1/api/token", 1), 41u);
  EXPECT_EQ(retry_jitter("https://tokens.example.com/api/rooms/status", 2), 37u);
  EXPECT_EQ(retry_jitter("", 1), 17u);
  // Long input made of bytes above 0x7f must still land in 0 to 74, whatever the signedness of
  // char.
  for (unsigned i = 0; i < 3; ++i) EXPECT_LT(retry_jitter(std::string(300, '\xff'), i), 75u);
}

TEST(BypassValue, OnlyUsableValues) {
  // The reader answers every name with the same value, so these cases test only how the value is
  // judged, not which variable is asked for.
  auto reader = [](std::optional<std::string> v) { return [v](std::string_view) { return v; }; };
  EXPECT_EQ(bypass_value(reader(std::nullopt)), std::nullopt);
  EXPECT_EQ(bypass_value(reader("   ")), std::nullopt);
  // Control characters such as a newline or DEL make the whole value unusable; they are not
  // stripped out. The value ends up in a request header, where a line break would end the field.
  EXPECT_EQ(bypass_value(reader("ab\ncd")), std::nullopt);
  EXPECT_EQ(bypass_value(reader("ab\x7f")), std::nullopt);
  // A tab inside the value and bytes above 0x7f are kept, while the spaces around it are trimmed.
  EXPECT_EQ(bypass_value(reader(" a\tb\xc3\xa9 ")), "a\tb\xc3\xa9");
}

class RetryTest : public test::BackendTest {
 protected:
  // These limits must be set before the first call to backend(), which hands the policy to the
  // Backend it builds. They run in real time, unlike the waits between attempts, so they are kept
  // short.
  void SetUp() override {
    BackendTest::SetUp();
    policy.attempt_limit = 200ms;
    policy.connect_limit = 200ms;
  }
  // The outcome holds a Reply whenever the server answered, even with a 503, and a
  // TransportFailure when no answer came.
  Outcome post(const std::string& url) {
    Request r;
    r.url = url;
    r.body = "{}";
    return run(backend().send_with_retry(r));
  }
  std::vector<std::chrono::milliseconds> expected_waits(const std::string& url) {
    return {200ms + std::chrono::milliseconds(retry_jitter(url, 0)),
            600ms + std::chrono::milliseconds(retry_jitter(url, 1)),
            1500ms + std::chrono::milliseconds(retry_jitter(url, 2))};
  }
};

TEST_F(RetryTest, ServerErrorsAreRetriedFourTimesWithJitteredWaits) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse{503, "busy", "text/plain", {}}; });
  const std::string url = server.origin() + "/api/token";
  const MonoTime start = clocks.mono_now();
  auto outcome = post(url);
  ASSERT_TRUE(std::holds_alternative<Reply>(outcome));
  EXPECT_EQ(std::get<Reply>(outcome).status, 503);
  // Four requests are one first try plus three retries, so there are three waits and three
  // warnings.
  EXPECT_EQ(server.requests().size(), 4u);
  auto waits = expected_waits(url);
  EXPECT_EQ(recorded_waits(), waits);
  auto warnings = logs.messages(Level::warn);
  ASSERT_EQ(warnings.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(warnings[i], "backend request retry category=http-status status=503 delay_ms=" +
                               std::to_string(waits[i].count()) + " attempt=" + std::to_string(i + 1) + "/3");
  EXPECT_EQ(logs.lines()[0].target, "desktop_lib::transport::backend_http");
  // The fixture's sleep moves the manual clock by the length of each wait, so the elapsed manual
  // time is exactly their sum, at least 2300 ms, though no real time is spent on it.
  EXPECT_EQ(clocks.mono_now() - start, waits[0] + waits[1] + waits[2]);
}

TEST_F(RetryTest, OtherStatusesReturnAtOnce) {
  // 408 and 429 are in the list on purpose: the loop does not retry them, although they often
  // count as temporary.
  for (unsigned status : {401u, 408u, 429u, 404u, 200u}) {
    logs.clear();
    LoopbackHttpServer server([status](const HttpRequest&) {
      return HttpResponse{status, "{}", "application/json", {}};
    });
    auto outcome = post(server.origin() + "/api/token");
    ASSERT_TRUE(std::holds_alternative<Reply>(outcome));
    EXPECT_EQ(std::get<Reply>(outcome).status, status);
    EXPECT_EQ(server.requests().size(), 1u) << status;
    EXPECT_TRUE(logs.lines().empty()) << status;
  }
  // Waits are not cleared between passes, unlike the logs, so this one check covers all five
  // statuses.
  EXPECT_TRUE(recorded_waits().empty());
}

TEST_F(RetryTest, RecoversWhenALaterAttemptSucceeds) {
  std::atomic<int> n{0};
  LoopbackHttpServer server([&](const HttpRequest&) {
    // Requests one and two get 502 and the third gets 200, which makes two waits. The counter is
    // atomic because the handler need not run on the test's thread.
    return ++n < 3 ? HttpResponse{502, "", "text/plain", {}} : HttpResponse{200, "ok", "text/plain", {}};
  });
  auto outcome = post(server.origin() + "/x");
  ASSERT_TRUE(std::holds_alternative<Reply>(outcome));
  EXPECT_EQ(std::get<Reply>(outcome).body, "ok");
  EXPECT_EQ(recorded_waits().size(), 2u);
}

TEST_F(RetryTest, TimeoutsAreRetriedAndTheLastOneReturned) {
  LoopbackHttpServer server([](const HttpRequest&) {
    std::this_thread::sleep_for(400ms);
    return HttpResponse{200, "late", "text/plain", {}};
  });
  const std::string url = server.origin() + "/api/token";
  auto start = std::chrono::steady_clock::now();
  auto outcome = post(url);
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(outcome));
  EXPECT_EQ(std::get<TransportFailure>(outcome).kind, FailureKind::timeout);
  // Really sleeping the three waits would add at least 2300 ms and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);  // 4 x 200 ms, waits not slept
  EXPECT_EQ(server.requests().size(), 4u);
  auto waits = expected_waits(url);
  EXPECT_EQ(recorded_waits(), waits);
  auto warnings = logs.messages(Level::warn);
  ASSERT_EQ(warnings.size(), 3u);
  // A timeout has no HTTP status, so its warning leaves out the status field that the 503 warnings
  // carry.
  EXPECT_EQ(warnings[2],
            "backend request retry category=timeout delay_ms=" + std::to_string(waits[2].count()) + " attempt=3/3");
}

TEST_F(RetryTest, RefusedConnectionsAreRetried) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/rooms";
  auto outcome = post(url);
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(outcome));
  EXPECT_EQ(std::get<TransportFailure>(outcome).kind, FailureKind::connect);
  auto warnings = logs.messages(Level::warn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings[0], HasSubstr("category=connect delay_ms="));
}

TEST_F(RetryTest, UnbuildableUrlFailsWithoutRetry) {
  // This is what a request URL looks like when resolve_origin passes on "not a url" and a path is
  // appended. Trying again could not help, so the failure comes back without a wait.
  auto outcome = post("not a url/api/token");
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(outcome));
  EXPECT_EQ(std::get<TransportFailure>(outcome).kind, FailureKind::other);
  EXPECT_TRUE(recorded_waits().empty());
}

TEST_F(RetryTest, AnOverallLimitAbandonsTheExchangeAtOnce) {
  // The limit for one attempt is raised well above the server's 800 ms, so only the outer 200 ms
  // limit can end the exchange. It shows as an empty result, not as a TransportFailure.
  policy.attempt_limit = 5000ms;
  LoopbackHttpServer server([](const HttpRequest&) {
    std::this_thread::sleep_for(800ms);
    return HttpResponse{200, "late", "text/plain", {}};
  });
  Request r;
  r.url = server.origin() + "/api/rooms";
  auto start = std::chrono::steady_clock::now();
  auto result = run(with_timeout(backend().send_with_retry(r), 200ms));
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

class BypassTest : public test::BackendTest {};

TEST_F(BypassTest, SentToOperatorChosenOriginsOnly) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse{200, "{}", "application/json", {}}; });
  env["TAVIX_VERCEL_BYPASS_SECRET"] = "  s3cret  ";
  // Set before backend() is called, since the built-in origin is handed over when the Backend is
  // built.
  built_in = server.origin();
  auto& b = backend();

  // The origin is resolved again on each call, so one Backend sees later changes to the
  // environment and the settings. post_json receives the source along with the address.
  auto send = [&] {
    auto origin = b.resolve_backend_url();
    run(b.send_with_retry(b.post_json(origin, "/api/token", "{}")));
    return origin.source;
  };
  EXPECT_EQ(send(), OriginSource::build);
  {
    std::lock_guard lock(env_mutex);
    env["TAVIX_BACKEND_URL"] = server.origin() + "/";
  }
  EXPECT_EQ(send(), OriginSource::env);
  {
    std::lock_guard lock(env_mutex);
    env.erase("TAVIX_BACKEND_URL");
  }
  // The address is the same server as before, so only the source differs. That alone must keep the
  // header off the third request.
  ASSERT_TRUE(settings.save(server.origin(), std::nullopt));
  EXPECT_EQ(send(), OriginSource::settings);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.at("x-vercel-protection-bypass"), "s3cret");
  EXPECT_EQ(seen[1].headers.at("x-vercel-protection-bypass"), "s3cret");
  EXPECT_EQ(seen[2].headers.count("x-vercel-protection-bypass"), 0u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/token");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_EQ(r.headers.count("authorization"), 0u);
  }
  // The value is read once, when the client is built.
  {
    std::lock_guard lock(env_mutex);
    env["TAVIX_VERCEL_BYPASS_SECRET"] = "changed";
  }
  // Clearing the saved origin makes the built-in one count again, so the header is sent once more
  // and its value can be checked.
  settings.save(std::nullopt, std::nullopt);
  send();
  EXPECT_EQ(server.requests().back().headers.at("x-vercel-protection-bypass"), "s3cret");
  for (const auto& line : logs.lines()) EXPECT_THAT(line.message, Not(HasSubstr("s3cret")));
}

TEST_F(BypassTest, SettingsViewReportsSourceAndEffectiveValues) {
  built_in = "https://built.example";
  ASSERT_TRUE(settings.save(std::string("https://saved.example/"), std::nullopt));
  // backendUrl is the saved value, here without its trailing slash, while effectiveBackendUrl is
  // what resolution picks. The text is compared whole, so key order matters too.
  auto view = backend().settings_view().to_json().dump();
  EXPECT_EQ(view, R"({"backendUrl":"https://saved.example","inviteOrigin":null,)"
                  R"("effectiveBackendUrl":"https://saved.example","effectiveInviteOrigin":"https://invite.example",)"
                  R"("backendSource":"settings"})");
  {
    std::lock_guard lock(env_mutex);
    env["TAVIX_BACKEND_URL"] = "http://127.0.0.1:9";
  }
  view = backend().settings_view().to_json().dump();
  EXPECT_THAT(view, HasSubstr(R"("backendUrl":"https://saved.example")"));
  EXPECT_THAT(view, HasSubstr(R"("effectiveBackendUrl":"http://127.0.0.1:9")"));
  EXPECT_THAT(view, HasSubstr(R"("backendSource":"env")"));
  {
    std::lock_guard lock(env_mutex);
    env["TAVIX_BACKEND_URL"] = " ";
  }
  view = backend().settings_view().to_json().dump();
  EXPECT_THAT(view, HasSubstr(R"("effectiveBackendUrl":null)"));
  EXPECT_THAT(view, HasSubstr(R"("backendSource":"none")"));
}

}  // namespace
}  // namespace tavix::transport::backend_http
