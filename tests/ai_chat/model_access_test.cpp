// The model access of a start against a real HTTP server on loopback, with
// the backend's own HTTP client: the hosted token and its replies, the
// fallback to the user's key, the log lines, and the endpoint address.
#include "ai_chat/model_access.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tavix_test/http_server.hpp"
#include "tavix_test/log_capture.hpp"

namespace tavix::ai_chat {
namespace {

using namespace std::chrono_literals;

// Flattens a result and its log lines into plain strings, so that a table row can state both.
struct Outcome {
  std::string access;  // "hosted <token> <model>", "byok <key> <model>" or the reason
  std::vector<std::string> logs;
};

// Joins the real HTTP client to a loopback server. A test sets the server's answer with reply(),
// runs one access with obtain(), and can then look at the requests the server received.
class ModelAccessTest : public ::testing::Test {
 protected:
  // Inputs with everything a hosted token needs; tests reset single fields to see what their
  // absence does.
  ModelAccessInputs joined(std::optional<std::string> key = std::nullopt) {
    return {server_.origin(), "standup", "ann", "room-credential-xyz", std::move(key)};
  }

  Outcome obtain(ModelAccessInputs inputs, std::chrono::milliseconds limit = 2000ms) {
    // Lives for this one call, so the lines of earlier calls don't mix in.
    test::LogCapture logs;
    ModelAccessOptions options;
    options.token_limit = limit;
    options.send = [this](transport::backend_http::Request r,
                          std::chrono::milliseconds l) -> Task<transport::backend_http::Outcome> {
      co_return co_await client_.send(r, l, l);  // `r` lives in this frame while the exchange runs
    };
    auto got = runtime_.block_on(obtain_model_access(std::move(inputs), options));
    Outcome out;
    // The separators are written even when a part is empty: an empty token and an empty model give
    // "hosted" followed by two spaces, as one row below expects.
    out.access = got ? std::string(mode_text(got->mode)) + " " + got->credential + " " + got->model
                     : std::string(json_form(got.error()));
    // Keeps to the lines of one log target, so that lines logged elsewhere, for instance during
    // the exchange, can't upset the exact comparisons.
    for (const auto& line : logs.lines())
      if (line.target == "desktop_lib::ai_chat::commands") out.logs.push_back(line.message);
    return out;
  }

  void reply(unsigned status, std::string body, std::chrono::milliseconds delay = 0ms) {
    // Copies its arguments because the handler runs after reply() has returned. The delay is slept
    // inside the handler, which holds back the whole response.
    server_.set_handler([=](const test::HttpRequest&) {
      std::this_thread::sleep_for(delay);
      test::HttpResponse r;
      r.status = status;
      r.body = body;
      return r;
    });
  }

  // Declared first because client_ is built on it and must be destroyed before it.
  Runtime runtime_;
  transport::backend_http::HttpClient client_{std::nullopt, runtime_};
  test::LoopbackHttpServer server_{[](const test::HttpRequest&) { return test::HttpResponse{}; }};
};

TEST_F(ModelAccessTest, TheTokenRequestCarriesTheRoomAndItsCredential) {
  reply(200, R"({"token":"tok-1"})");
  EXPECT_EQ(obtain(joined()).access, "hosted tok-1 models/gemini-3.1-flash-live-preview");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/ai-token");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer room-credential-xyz");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(requests[0].body, R"({"identity":"ann","room":"standup"})");
}

TEST_F(ModelAccessTest, RepliesAndTheFallbackToTheUserKey) {
  const std::string rate_line = "ai_chat: token mint failed with HTTP 429 Too Many Requests (RateLimited)";
  // A null or absent model gives the built-in one, but an empty string is kept as it is. A 200
  // with a repeated key, trailing text, a wrong type or no token fails as "mint-failed" without a
  // line about the status; error statuses log one. The user's key is trimmed, so " sk-9 " is used
  // as "sk-9", and one made of spaces counts as no key and brings no fallback.
  const struct {
    unsigned status;
    std::string body;
    std::optional<std::string> key;
    std::string access;
    std::vector<std::string> logs;
  } cases[] = {
      {200, R"({"token":"t","model":null})", std::nullopt, "hosted t models/gemini-3.1-flash-live-preview", {}},
      {200, R"({"token":"t","model":"models/m","extra":1})", std::nullopt, "hosted t models/m", {}},
      {200, R"({"token":"","model":""})", std::nullopt, "hosted  ", {}},
      {200, R"({"model":"models/m"})", std::nullopt, "mint-failed", {}},
      {200,
       R"({"model":"models/m"})",
       " sk-9 ",
       "byok sk-9 models/gemini-3.1-flash-live-preview",
       {"ai_chat: hosted token unavailable (MintFailed) -- using user key"}},
      {200, R"({"token":"t"} x)", std::nullopt, "mint-failed", {}},
      {200, R"({"token":"t","token":"u"})", std::nullopt, "mint-failed", {}},
      {200, R"({"token":5})", std::nullopt, "mint-failed", {}},
      {200, R"(["t"])", std::nullopt, "mint-failed", {}},
      {204, "", std::nullopt, "mint-failed", {}},
      {429,
       "slow down",
       "sk-9",
       "byok sk-9 models/gemini-3.1-flash-live-preview",
       {rate_line, "ai_chat: hosted token unavailable (RateLimited) -- using user key"}},
      {429, "", std::nullopt, "rate-limited", {rate_line}},
      {503,
       "",
       std::nullopt,
       "hosted-unavailable",
       {"ai_chat: token mint failed with HTTP 503 Service Unavailable (HostedUnavailable)"}},
      {401, "", "   ", "mint-failed", {"ai_chat: token mint failed with HTTP 401 Unauthorized (MintFailed)"}},
      {599,
       "",
       std::nullopt,
       "mint-failed",
       {"ai_chat: token mint failed with HTTP 599 <unknown status code> (MintFailed)"}},
  };
  for (const auto& c : cases) {
    reply(c.status, c.body);
    const auto got = obtain(joined(c.key));
    EXPECT_EQ(got.access, c.access) << c.status << " " << c.body;
    EXPECT_EQ(got.logs, c.logs) << c.status << " " << c.body;
  }
}

TEST_F(ModelAccessTest, WithoutARoomOrCredentialOrBackendNoRequestIsMade) {
  auto no_room = joined();
  no_room.room_name.reset();
  no_room.identity.reset();
  EXPECT_EQ(obtain(no_room).access, "hosted-unavailable");
  no_room.user_key = "sk-1";
  auto quiet = obtain(no_room);
  EXPECT_EQ(quiet.access, "byok sk-1 models/gemini-3.1-flash-live-preview");
  // Without a room the user's key is the normal way and not a fallback, so nothing is logged.
  EXPECT_TRUE(quiet.logs.empty());

  auto no_backend = joined("sk-1");
  no_backend.backend_origin.reset();
  EXPECT_EQ(obtain(no_backend).access, "byok sk-1 models/gemini-3.1-flash-live-preview");

  // Unlike a missing room, a missing credential is a failure: it logs a line of its own, and with
  // a key the fallback line follows it.
  auto no_credential = joined();
  no_credential.room_credential.reset();
  auto refused = obtain(no_credential);
  EXPECT_EQ(refused.access, "mint-failed");
  EXPECT_EQ(refused.logs, std::vector<std::string>{"ai_chat: no room credential to authenticate the token request"});
  no_credential.user_key = "sk-1";
  EXPECT_EQ(obtain(no_credential).logs,
            (std::vector<std::string>{"ai_chat: no room credential to authenticate the token request",
                                      "ai_chat: hosted token unavailable (MintFailed) -- using user key"}));
  // Checked once at the end, which covers all the calls above.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelAccessTest, ASlowOrMissingBackendIsOfflineAndNoSecretIsLogged) {
  reply(200, R"({"token":"late"})", 800ms);
  // The answer takes 800 ms against a limit of 200 ms, so the late token is never used.
  EXPECT_EQ(obtain(joined(), 200ms).access, "offline");
  auto fallback = obtain(joined("sk-secret-key"), 200ms);
  EXPECT_EQ(fallback.access, "byok sk-secret-key models/gemini-3.1-flash-live-preview");
  EXPECT_EQ(fallback.logs, std::vector<std::string>{"ai_chat: hosted token unavailable (Offline) -- using user key"});

  auto nowhere = joined();
  nowhere.backend_origin = "http://127.0.0.1:1";
  EXPECT_EQ(obtain(nowhere).access, "offline");
  // An origin that can't be parsed ends like one that can't be reached.
  nowhere.backend_origin = "not a url";
  EXPECT_EQ(obtain(nowhere).access, "offline");

  reply(401, "");
  // Takes in the lines of every target, where obtain() would keep one. That is why the access is
  // run directly here. The 401 together with a user key makes both the failure line and the
  // fallback line appear, the places where a secret could slip in.
  test::LogCapture all;
  ModelAccessOptions options;
  options.send = [this](transport::backend_http::Request r,
                        std::chrono::milliseconds l) -> Task<transport::backend_http::Outcome> {
    co_return co_await client_.send(r, l, l);  // `r` lives in this frame while the exchange runs
  };
  runtime_.block_on(obtain_model_access(joined("sk-secret-key"), options));
  for (const auto& line : all.lines()) {
    EXPECT_EQ(line.message.find("room-credential-xyz"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("sk-secret-key"), std::string::npos) << line.message;
  }
}

TEST(ModelEndpoint, PathAndQueryByMode) {
  // The key goes into the query as it is: "+", "/" and "=" are not percent-encoded. The hosted
  // mode differs in both the method name and the parameter name.
  EXPECT_EQ(model_endpoint_url({AiChatSessionMode::byok, "k+/=1", "m"}, "model.test:8443"),
            "wss://model.test:8443/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent"
            "?key=k+/=1");
  EXPECT_EQ(model_endpoint_url({AiChatSessionMode::hosted, "tok", "m"}, "model.test"),
            "wss://model.test/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContentConstrained"
            "?access_token=tok");
  // Without an authority the built-in host is used, of which just the scheme is checked.
  EXPECT_TRUE(model_endpoint_url({AiChatSessionMode::byok, "k", "m"}).starts_with("wss://"));
  // Matches the default model name the tests above expect: 7 characters for "models/" and 29 for
  // the rest.
  EXPECT_EQ(kBuiltInModel.size(), 36u);
}

}  // namespace
}  // namespace tavix::ai_chat
