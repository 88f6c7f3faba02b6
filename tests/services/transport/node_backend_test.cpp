// The native client against the real backend stand-in (Node, on loopback):
// tokens the media server would accept, registrations, occupancy, and the
// faults a test can script on the server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "backend_fixture.hpp"
#include "base/base64.hpp"
#include "node_backend.hpp"
#include "services/rooms/room_ids.hpp"
#include "services/rooms/rooms.hpp"
#include "services/transport/room_directory.hpp"
#include "services/transport/token.hpp"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kCode = "abc-defg-hjk";
// Both ids belong to the room of kCode. Token requests and the media room name use kRoomId, while
// the occupancy listing reports kDirectoryId. They are written out so that a change in how either
// is derived fails a test.
constexpr const char* kRoomId = "room-8535e993a1b76ed8a9ee59b265f53dfc";
constexpr const char* kDirectoryId = "room_a1472984af3daa60b0066eeb23cc0d8f";

// Checks an HS256 signature and returns the claims.
std::optional<json::Json> verify_jwt(const std::string& token, const std::string& secret) {
  // The first and last dots bound the payload. In "aaa.bbb.ccc" they are at 3 and 7, so the signed
  // text is "aaa.bbb" and the payload "bbb". A token with no dot or just one is rejected.
  auto first = token.find('.');
  auto second = token.rfind('.');
  if (first == std::string::npos || second == first) return std::nullopt;
  std::string signing_input = token.substr(0, second);
  unsigned char mac[32];
  unsigned int mac_len = 0;
  // The MAC covers the encoded header and payload as sent, not the decoded JSON, so no
  // re-serialising can upset it.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_len);
  if (base64url_encode(std::string(reinterpret_cast<char*>(mac), mac_len)) != token.substr(second + 1))
    return std::nullopt;
  auto header = base64url_decode(token.substr(0, first));
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!header || !payload || json::Json::parse(*header).value("alg", "") != "HS256") return std::nullopt;
  return json::Json::parse(*payload);
}

class NodeBackendTest : public test::BackendTest {
 protected:
  // One child process serves the whole suite, so whatever a test does to the server outlives that
  // test until the next SetUp resets it.
  static void SetUpTestSuite() { server_ = new test::NodeBackend(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    BackendTest::SetUp();
    // A fatal failure here keeps the test body from running, so a server that did not start is
    // reported with its own error.
    ASSERT_TRUE(server_->ok()) << server_->error();
    env["TAVIX_BACKEND_URL"] = server_->url();
    // Wipes what earlier tests left on the shared server. The call also builds the Backend, so a
    // test that then changes the policy or the bypass value must call rebuild_backend() for it to
    // take effect.
    control("/__control/reset", R"({"all":true})");
    state = rooms::load(dir());
  }

  // Talks to the control API with the client itself.
  std::string control(const std::string& path, const std::string& body = "") {
    transport::backend_http::Request r{server_->url() + path, body, false};
    // Uses the client directly with its own limits instead of send_with_retry, so a short attempt
    // limit set by a test does not apply to control calls.
    auto outcome = run(backend().client().send(r, 5s, 3s));
    auto* reply = std::get_if<transport::backend_http::Reply>(&outcome);
    EXPECT_TRUE(reply && reply->status == 200) << path;
    return reply ? reply->body : "";
  }
  // The GET side of the control API goes through a scripted POST-less read.
  json::Json recorded() { return json::Json::parse(control("/__control/requests")); }
  // The record is returned by value, so a later change to the state, such as a new display name,
  // does not show in it.
  rooms::RoomRecord joined(std::string_view name) {
    auto r = rooms::upsert_room(*state, name, true, std::nullopt);
    EXPECT_TRUE(r);
    return *r;
  }

  static test::NodeBackend* server_;
  std::unique_ptr<rooms::RoomsState> state;
};
test::NodeBackend* NodeBackendTest::server_ = nullptr;

TEST_F(NodeBackendTest, JoinTokenIsOneTheMediaServerAccepts) {
  env["TAVIX_VERCEL_BYPASS_SECRET"] = "bypass-value";
  rebuild_backend();  // the value is read when the client is built
  // The code is typed in upper case, yet the request below must carry it in lower case, with the
  // same room id as kCode.
  auto record = joined("ABC-DEFG-HJK");
  auto got = run(transport::token::fetch_join_token(backend(), record, "web-7", "Ann"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->url, server_->media().url);
  EXPECT_EQ(got->room, std::string("tavix-room-") + kRoomId);
  EXPECT_EQ(got->display_name, "Ann");
  // Fetching a join token also leaves it in the Backend as the room credential.
  EXPECT_EQ(backend().room_credential(), got->token);
  // The secret is the one handed to the child process at start, so a match shows that the server
  // signed this token with it.
  auto claims = verify_jwt(got->token, server_->media().secret);
  ASSERT_TRUE(claims) << "signature does not verify";
  EXPECT_EQ((*claims)["iss"], server_->media().key);
  EXPECT_EQ((*claims)["sub"], "web-7");
  const auto& video = (*claims)["video"];
  EXPECT_EQ(video["room"], got->room);
  for (const char* grant : {"roomJoin", "canPublish", "canSubscribe", "canPublishData", "canUpdateOwnMetadata"})
    EXPECT_EQ(video[grant], true) << grant;
  EXPECT_EQ(video["hidden"], false);

  auto seen = recorded();
  // Neither the reset in SetUp nor this read is listed, only the token request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/token");
  EXPECT_EQ(seen[0]["headers"]["x-vercel-protection-bypass"], "bypass-value");
  // The body is recorded as raw text, so this pins the key order and spacing as well as the
  // values.
  EXPECT_EQ(
      seen[0]["body"],
      std::string(R"({"room":")") + kRoomId +
          R"(","identity":"web-7","displayName":"Ann","accessCode":"abc-defg-hjk","canPublish":true,"canSubscribe":true,"canPublishData":true,"hidden":false})");
}

TEST_F(NodeBackendTest, GalleryTokenIsHiddenAndSubscribeOnly) {
  auto got = run(transport::token::fetch_gallery_token(backend(), kRoomId, "web-7"));
  ASSERT_TRUE(got) << got.error().display();
  // The suffix is added to the caller's identity, web-7 giving web-7-gallery, and the token's
  // subject must agree with it.
  EXPECT_EQ(got->gallery_identity, "web-7-gallery");
  auto claims = verify_jwt(got->response.token, server_->media().secret);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["sub"], "web-7-gallery");
  EXPECT_EQ((*claims)["video"]["canSubscribe"], true);
  EXPECT_EQ((*claims)["video"]["canPublish"], false);
  EXPECT_EQ((*claims)["video"]["canPublishData"], false);
  EXPECT_EQ((*claims)["video"]["hidden"], true);
}

TEST_F(NodeBackendTest, RemovedIdentityIsRefused) {
  control("/__control/remove", std::string(R"({"room":")") + kRoomId + R"(","identity":"web-gone"})");
  auto got = run(transport::token::fetch_join_token(backend(), joined(kCode), "web-gone", ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "backend token endpoint returned HTTP 403");
}

TEST_F(NodeBackendTest, RegistrationAndOccupancy) {
  auto record = joined(kCode);
  ASSERT_TRUE(rooms::set_display_name(*state, kCode, "Eng meeting"));
  auto other = joined("Design Review");
  // The name is sent with spaces around it, and the stored metadata below must have them trimmed.
  ASSERT_TRUE(run(transport::room_directory::register_room(backend(), record.name, " Eng meeting ", false)));
  auto registered = json::Json::parse(control("/__control/rooms"));
  // The metadata is a string that itself holds JSON, so it is compared as text.
  EXPECT_EQ(registered[std::string("tavix-room-") + kRoomId]["metadata"],
            R"({"displayName":"Eng meeting","open":false})");

  control("/__control/occupancy", std::string(R"({"room":")") + kRoomId + R"(","participants":["ann","bob"]})");
  rooms::OccupancyLog log;
  auto entries = run(transport::room_directory::list_room_occupancy(backend(), *state, log));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, kDirectoryId);
  EXPECT_TRUE(entries[0].available);
  EXPECT_EQ(entries[0].occupancy, 2u);
  EXPECT_EQ(entries[0].name, "Eng meeting");
  EXPECT_EQ(entries[0].open, false);
  // A closed room names its participants to the holder of its code.
  ASSERT_TRUE(entries[0].participants);
  EXPECT_EQ(entries[0].participants->size(), 2u);
  EXPECT_EQ(entries[1].room_name, other.name);
  // This room was joined locally but never registered or filled on the server. It is still listed,
  // with a count of zero and no participant list at all, which differs from an empty one.
  EXPECT_EQ(entries[1].occupancy, 0u);
  EXPECT_EQ(entries[1].participants, std::nullopt);
}

TEST_F(NodeBackendTest, ScriptedFaults) {
  policy.attempt_limit = 400ms;
  // SetUp has already built a Backend with the old policy, so the 400 ms limit needs a new one.
  rebuild_backend();
  auto record = joined(kCode);
  auto join = [&] { return run(transport::token::fetch_join_token(backend(), record, "web-1", "")); };

  // Three faults use up the three retries exactly, and the fourth attempt succeeds. The waits are
  // counted before the later cases add theirs.
  control("/__control/script", R"({"path":"/api/token","responses":[{"status":503,"times":3}]})");
  ASSERT_TRUE(join());
  EXPECT_EQ(recorded_waits().size(), 3u);

  // 900 ms is beyond the 400 ms limit on all four attempts, which also uses up the script before
  // the next case.
  control("/__control/script", R"({"path":"/api/token","responses":[{"delayMs":900,"times":4}]})");
  EXPECT_EQ(join().error().display(), "backend token request timed out");

  // libcurl retries a request once by itself when a pooled connection turns
  // out dead, so a drop is scripted twice and left-overs cleared after.
  control("/__control/script", R"({"path":"/api/token","responses":[{"drop":true,"times":2}]})");
  // With two drops scripted, a loop of four attempts would get through to a good answer. The
  // failure shows that a dropped connection is not retried by send_with_retry.
  EXPECT_EQ(join().error().display(), "backend token transport failed");
  control("/__control/reset");

  // The JSON before the extra brace is valid, but the body must be one complete document with
  // nothing after it.
  control("/__control/script", R"({"path":"/api/token","responses":[{"trailing":" }"}]})");
  EXPECT_EQ(join().error().display(), "backend token response was invalid");

  // A repeated key makes the answer invalid; neither of the two tokens is picked.
  control(
      "/__control/script",
      R"({"path":"/api/token","responses":[{"body":"{\"url\":\"u\",\"room\":\"r\",\"token\":\"a\",\"token\":\"b\"}"}]})");
  EXPECT_EQ(join().error().display(), "backend token response was invalid");

  control(
      "/__control/script",
      R"({"path":"/api/rooms/status","responses":[{"status":503,"body":"overloaded","contentType":"text/plain","times":4}]})");
  // A backend failure does not fail the listing: the joined room still gets its entry, with the
  // last status and body in its reason.
  auto entries = run(transport::room_directory::list_room_occupancy(backend(), *state));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].unavailable_reason, "rooms backend returned 503 Service Unavailable: overloaded");

  control("/__control/script", R"({"path":"/api/rooms/status","responses":[{"drop":true,"times":2}]})");
  entries = run(transport::room_directory::list_room_occupancy(backend(), *state));
  // Only the prefix is fixed, as the rest describes the transport error.
  EXPECT_THAT(*entries[0].unavailable_reason, StartsWith("rooms backend unavailable: "));
  EXPECT_FALSE(entries[0].available);
}

}  // namespace
}  // namespace tavix
