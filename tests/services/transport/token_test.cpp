// Join and gallery tokens, the room credential, and the room directory
// requests, against a scripted HTTP server on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "backend_fixture.hpp"
#include "services/rooms/room_ids.hpp"
#include "services/transport/room_directory.hpp"
#include "services/transport/token.hpp"
#include "tavix_test/http_server.hpp"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;
using ::testing::HasSubstr;
using transport::token::BackendTokenError;
using transport::token::BackendTokenResponse;

constexpr const char* kRoomId = "room-8535e993a1b76ed8a9ee59b265f53dfc";
// The whole sentence is compared, not a part of it. It appears both as a join error's display text
// and as the unavailable reason of occupancy entries, so a change of wording shows up in both
// tests.
const std::string kNotConfigured =
    "no token backend is configured (TAVIX_BACKEND_URL was not set at build time). This build cannot mint tokens, so "
    "joining will always fail. Point it at your own backend and rebuild -- see docs/SELF_HOSTING.md.";

// Holds the server's answers until released (at most 10 s), so that the
// client's own time limit is what ends a call, however loaded the machine.
// Declare `Release` after the server: the answers go out before it stops.
class HeldAnswers {
 public:
  // The predicate makes a call after release() return at once and ignores spurious wake-ups. The
  // result of wait_for is dropped: a wait that runs into the 10 s cap lets the handler answer just
  // as a release does.
  void wait() {
    std::unique_lock lock(mutex_);
    released_cv_.wait_for(lock, 10s, [&] { return released_; });
  }
  void release() {
    {
      // The flag changes under the mutex, so a waiter cannot test it, find it false and then miss
      // the notification. The lock ends before notify_all, so a woken handler need not queue for
      // it.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }
  struct Release {
    HeldAnswers& held;
    ~Release() { held.release(); }
  };

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// Builds a room whose name and slug are the same id, so a request body shows that id whichever of
// the two is read. Without a code the accessCode key is left out of the join request; display_name
// stays unset for the tests that need it.
rooms::RoomRecord record(std::optional<std::string> code) {
  rooms::RoomRecord r;
  r.id = "1-0";
  r.name = r.slug = kRoomId;
  r.access_code = std::move(code);
  r.open = true;
  return r;
}

TEST(TokenResponse, ParserRefusals) {
  // White space after the closing brace is allowed: here a space, a newline, a tab and a carriage
  // return. The refusal table below has the same kind of object followed by " x", which fails.
  auto ok = BackendTokenResponse::from_json(R"({"url":"wss://m.example","room":"r","token":"t"} )"
                                            "\n\t\r");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->display_name, std::nullopt);
  // An unknown key and a null displayName are both tolerated, while a displayName of the wrong
  // type, such as 5 below, refuses the whole response.
  auto extra = BackendTokenResponse::from_json(R"({"url":"u","room":"r","token":"t","displayName":null,"x":[1]})");
  ASSERT_TRUE(extra);
  // In order: a missing token, text after the document, a repeated key, a token that is a number,
  // a displayName that is a number, an array at the top, and empty input.
  for (const char* bad : {R"({"url":"u","room":"r"})", R"({"url":"u","room":"r","token":"t"} x)",
                          R"({"url":"u","room":"r","token":"t","token":"u"})", R"({"url":"u","room":"r","token":1})",
                          R"({"url":"u","room":"r","token":"t","displayName":5})", R"(["u"])", ""})
    EXPECT_FALSE(BackendTokenResponse::from_json(bad)) << bad;
}

TEST(RoomsResponse, ParserRefusals) {
  using transport::room_directory::BackendRoomsResponse;
  // Unknown keys are ignored at all three levels: x in a participant, y in a room and z at the
  // top. A null participants value reads as absent, not as an empty list.
  auto ok = BackendRoomsResponse::from_json(
      R"({"rooms":[{"id":"room_1","name":"n","open":true,"occupancy":2,"participants":[{"name":"a","x":1}]},
                   {"id":"room_2","name":"m","open":false,"occupancy":0,"participants":null,"y":2}],"z":3})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->rooms.size(), 2u);
  EXPECT_EQ(ok->rooms[0].participants->at(0).name, "a");
  EXPECT_EQ(ok->rooms[1].participants, std::nullopt);
  // The occupancy has to be written as a non-negative integer: -1 and 1.5 fail, and so does 1.0
  // although its value is whole. One bad room or participant refuses the whole document, so no
  // partial list comes back.
  for (const char* bad : {
           R"({})",
           R"({"rooms":{}})",
           R"({"rooms":[{"id":"i","name":"n","open":true,"occupancy":-1}]})",
           R"({"rooms":[{"id":"i","name":"n","open":true,"occupancy":1.5}]})",
           R"({"rooms":[{"id":"i","name":"n","open":true,"occupancy":1.0}]})",
           R"({"rooms":[{"id":"i","name":"n","occupancy":1}]})",
           R"({"rooms":[{"id":"i","name":"n","open":true,"occupancy":1,"participants":[{}]}]})",
           R"({"rooms":[{"id":"i","id":"j","name":"n","open":true,"occupancy":1}]})",
           R"({"rooms":[]}})",
       })
    EXPECT_FALSE(BackendRoomsResponse::from_json(bad)) << bad;
  // A code without a known reason phrase still gets its number and a placeholder. These lines
  // become part of the unavailable reasons checked in the occupancy tests.
  EXPECT_EQ(transport::backend_http::status_line(503), "503 Service Unavailable");
  EXPECT_EQ(transport::backend_http::status_line(599), "599 <unknown status code>");
}

class TokenTest : public test::BackendTest {
 protected:
  void point_at(const LoopbackHttpServer& server) { env["TAVIX_BACKEND_URL"] = server.origin(); }
};

TEST_F(TokenTest, JoinTokenRequestBodyAndCredential) {
  LoopbackHttpServer server([](const HttpRequest&) {
    return HttpResponse{200,
                        R"({"url":"ws://127.0.0.1:7880","room":"tavix-room-x","token":"jwt-1","displayName":"Ann"})",
                        "application/json",
                        {}};
  });
  point_at(server);
  // An empty display name is passed here, and the answer's own displayName, Ann, is what the
  // result carries.
  auto got = run(transport::token::fetch_join_token(backend(), record(std::nullopt), "web-1", ""));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token, "jwt-1");
  EXPECT_EQ(got->display_name, "Ann");
  // A successful join stores its token in the backend as the room credential; nothing else in this
  // test sets one.
  EXPECT_EQ(backend().room_credential(), "jwt-1");
  got = run(transport::token::fetch_join_token(backend(), record(std::string("ABC-DEFG-HJK")), "web-1", "Ann"));
  ASSERT_TRUE(got);
  // Two calls gave two recorded requests, so a 200 answer is taken at the first attempt.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/token");
  // No accessCode key at all when the record has none; displayName always sent.
  EXPECT_EQ(
      seen[0].body,
      std::string(R"({"room":")") + kRoomId +
          R"(","identity":"web-1","displayName":"","canPublish":true,"canSubscribe":true,"canPublishData":true,"hidden":false})");
  // With a code in the record, accessCode sits between displayName and canPublish. The bodies are
  // compared as text, so a change in key order fails the test even if the JSON means the same.
  EXPECT_EQ(
      seen[1].body,
      std::string(R"({"room":")") + kRoomId +
          R"(","identity":"web-1","displayName":"Ann","accessCode":"ABC-DEFG-HJK","canPublish":true,"canSubscribe":true,"canPublishData":true,"hidden":false})");

  // A gallery request in between leaves the credential alone; leaving clears it.
  server.set_handler([](const HttpRequest&) {
    // The token and the displayName differ from the join answer on purpose. A gallery token that
    // replaced the credential, or an identity taken from the answer, would then be visible below.
    return HttpResponse{200,
                        R"({"url":"ws://m","room":"tavix-room-y","token":"gallery-jwt","displayName":"other"})",
                        "application/json",
                        {}};
  });
  auto gallery = run(transport::token::fetch_gallery_token(backend(), kRoomId, "web-1"));
  ASSERT_TRUE(gallery);
  // The identity is the caller's base identity plus a suffix, web-1 to web-1-gallery. The
  // displayName "other" in the answer has no part in it.
  EXPECT_EQ(gallery->gallery_identity, "web-1-gallery");
  EXPECT_EQ(server.requests().back().body,
            std::string(R"({"room":")") + kRoomId + R"(","baseIdentity":"web-1","displayName":"web-1-gallery"})");
  // The bridge gets the room named by the server, tavix-room-y, and not the id that was asked for.
  // The answer's displayName is not passed on.
  EXPECT_EQ(transport::token::GalleryBridgeConfig::from(*gallery).to_json().dump(),
            R"({"url":"ws://m","token":"gallery-jwt","livekitRoom":"tavix-room-y","identity":"web-1-gallery"})");
  EXPECT_EQ(backend().room_credential(), "jwt-1");
  auto info = logs.messages(logging::Level::info);
  // Exactly one info line for the whole test means that the two joins before it logged nothing at
  // this level.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "gallery-bridge: fetched hidden subscribe-only token for 'web-1-gallery' in 'tavix-room-y'");
  backend().clear_room_credential();
  EXPECT_EQ(backend().room_credential(), std::nullopt);
}

TEST_F(TokenTest, ErrorKindsAndTexts) {
  std::atomic<unsigned> status{403};
  std::string body;
  LoopbackHttpServer server([&](const HttpRequest&) {
    // Status and body are read anew for each request, so assigning them between calls scripts the
    // next answer without a new server.
    return HttpResponse{status.load(), body, "application/json", {}};
  });
  point_at(server);
  auto join = [&] { return run(transport::token::fetch_join_token(backend(), record(std::nullopt), "id", "")); };

  auto forbidden = join();
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().display(), "backend token endpoint returned HTTP 403");
  // A 403 is final: one request and no retry.
  EXPECT_EQ(server.requests().size(), 1u);

  status = 502;
  auto bad_gateway = join();
  ASSERT_FALSE(bad_gateway);
  EXPECT_EQ(bad_gateway.error().display(), "backend token endpoint returned HTTP 502");
  // The list of requests keeps growing over the test: 1 from the 403 and 4 from the 502 make 5.
  EXPECT_EQ(server.requests().size(), 5u);  // four attempts

  status = 200;
  body = R"({"url":"u","room":"r"})";
  EXPECT_EQ(join().error().display(), "backend token response was invalid");
  body = R"({"url":"u","room":"r","token":"t"}garbage)";
  EXPECT_EQ(join().error().display(), "backend token response was invalid");
  // Neither an error status nor a 200 with an unusable body may leave a credential behind.
  EXPECT_EQ(backend().room_credential(), std::nullopt);
}

TEST_F(TokenTest, DisabledBackendFailsWithoutARequest) {
  env["TAVIX_BACKEND_URL"] = "  ";
  // A URL is saved in the settings as well, so the test shows that a blank environment value
  // switches the backend off instead of falling through to the saved one.
  ASSERT_TRUE(settings.save(std::string("http://127.0.0.1:9"), std::nullopt));
  auto join = run(transport::token::fetch_join_token(backend(), record(std::nullopt), "id", ""));
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().display(), kNotConfigured);
  EXPECT_EQ(run(transport::token::fetch_gallery_token(backend(), kRoomId, "id")).error().kind,
            BackendTokenError::Kind::not_configured);
  auto reg = run(transport::room_directory::register_room(backend(), kRoomId, "Team", true));
  // Registration reports the same condition with a short text of its own, not with the long
  // explanation that joining gives.
  EXPECT_EQ(reg.error().display(), "backend URL unavailable");
}

TEST_F(TokenTest, TransportErrorTexts) {
  // Each attempt ends after 100 ms while the handler holds its answer for up to 10 s, so the
  // client's limit is reached first.
  policy.attempt_limit = 100ms;
  // Declared before the server because the handler refers to it; locals are destroyed in reverse
  // order, so it outlives the server.
  HeldAnswers held;
  LoopbackHttpServer server([&](const HttpRequest&) {
    held.wait();
    return HttpResponse{};
  });
  HeldAnswers::Release release{held};
  point_at(server);
  EXPECT_EQ(run(transport::token::fetch_join_token(backend(), record(std::nullopt), "id", "")).error().display(),
            "backend token request timed out");
  EXPECT_EQ(run(transport::room_directory::register_room(backend(), kRoomId, "Team", true)).error().display(),
            "backend room metadata request timed out");
}

TEST_F(TokenTest, RegistrationBodyAndStatuses) {
  std::atomic<unsigned> status{201};
  LoopbackHttpServer server([&](const HttpRequest&) { return HttpResponse{status.load(), "", "text/plain", {}}; });
  point_at(server);
  // The name is trimmed before it is sent, "  Eng meeting " becoming "Eng meeting", and the 201
  // counts as success.
  EXPECT_TRUE(run(transport::room_directory::register_room(backend(), kRoomId, "  Eng meeting ", false)));
  EXPECT_EQ(server.requests().at(0).target, "/api/rooms");
  EXPECT_EQ(server.requests().at(0).body,
            std::string(R"({"name":"Eng meeting","room":")") + kRoomId + R"(","open":false})");
  // A name that is blank after trimming is reported as success although no request goes out, so
  // the count below stays at 1.
  EXPECT_TRUE(run(transport::room_directory::register_room(backend(), kRoomId, " \t", true)));  // nothing sent
  EXPECT_EQ(server.requests().size(), 1u);
  status = 409;
  auto conflict = run(transport::room_directory::register_room(backend(), kRoomId, "Eng", true));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(), "backend room metadata endpoint returned HTTP 409");
  // The 409 added one request to the earlier one, so a conflict is not retried.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TokenTest, JoinRegistersOnlyNamedRoomsAndNeverWaitsLong) {
  std::atomic<unsigned> status{200};
  std::atomic<bool> hold{false};
  std::atomic<int> held_answers{0};
  HeldAnswers held;
  LoopbackHttpServer server([&](const HttpRequest&) {
    if (hold) {
      held.wait();
      // Counted after the hold has ended. A zero seen by the test therefore means that the held
      // answer had not yet been let go when the join went on.
      ++held_answers;
    }
    return HttpResponse{status.load(), "", "text/plain", {}};
  });
  HeldAnswers::Release release{held};
  point_at(server);
  auto r = record(std::nullopt);
  // Trimming and ignoring case turn " rOOm " into the generic name Room, and that name or a blank
  // one counts as no name. A missing display name is treated alike further down.
  for (const char* unnamed : {"Room", " rOOm ", "  "}) {
    r.display_name = unnamed;
    run(transport::room_directory::register_before_join(backend(), r));
  }
  r.display_name.reset();
  run(transport::room_directory::register_before_join(backend(), r));
  EXPECT_TRUE(server.requests().empty());

  r.display_name = "Eng";
  status = 409;
  // A failed registration does not stop the join; its trace is the one warning, which repeats the
  // registration's error text.
  run(transport::room_directory::register_before_join(backend(), r));
  EXPECT_EQ(server.requests().size(), 1u);
  auto warnings = logs.messages(logging::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "meeting_core: room metadata registration failed before join: backend room metadata endpoint returned HTTP "
            "409");

  // The answer is held back: the join goes on after its 200 ms without it.
  hold = true;
  run(transport::room_directory::register_before_join(backend(), r, 200ms));
  EXPECT_EQ(held_answers, 0) << "the join waited for the registration's answer";
  warnings = logs.messages(logging::Level::warn);
  // Warnings add up within the test: the 409 above gave the first and this timeout the second. Its
  // text names the limit that was passed in, 200 ms.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "meeting_core: room metadata registration timed out after 200ms; continuing to token request");
}

class OccupancyTest : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    rooms::RoomsOptions o;
    state = rooms::load(dir(), o);
  }
  // ASSERT_TRUE leaves this helper and not the calling test, so after a failed insert the test
  // runs on with fewer rooms than it asked for.
  void remember(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(rooms::upsert_room(*state, "room number " + std::to_string(i), true, {}));
  }
  std::vector<rooms::RoomDirectoryEntry> query() {
    return run(transport::room_directory::list_room_occupancy(backend(), *state, occupancy_log));
  }
  std::unique_ptr<rooms::RoomsState> state;
  rooms::OccupancyLog occupancy_log;
};

TEST_F(OccupancyTest, NoRoomsMeansNoRequest) {
  // The backend is switched off, yet the list is empty and holds no error entry. With rooms
  // stored, the same setting gives one unavailable entry for each, as a later test shows.
  env["TAVIX_BACKEND_URL"] = "";
  EXPECT_TRUE(query().empty());
}

TEST_F(OccupancyTest, SeventyRoomsSixtyFourAsked) {
  remember(70);
  auto all = rooms::list(*state);
  // The ids in the scripted answer are derived from the stored rooms with the same two functions,
  // because results are matched to rooms by id.
  std::string last_id = rooms::directory_id(rooms::livekit_room_name(all[69]));
  std::string first_id = rooms::directory_id(rooms::livekit_room_name(all[0]));
  LoopbackHttpServer server([&](const HttpRequest&) {
    return HttpResponse{200,
                        R"({"rooms":[{"id":")" + first_id + R"(","name":"First","open":true,"occupancy":2,
                            "participants":[{"name":"ann"},{"name":"bob"}]},
                           {"id":")" +
                            last_id + R"(","name":"Last","open":false,"occupancy":0}]})",
                        "application/json",
                        {}};
  });
  env["TAVIX_BACKEND_URL"] = server.origin();
  auto entries = query();
  // The limit of 64 applies to the request and not to the result: all 70 rooms still come back.
  ASSERT_EQ(entries.size(), 70u);
  auto sent = json::parse_strict(server.requests().at(0).body);
  ASSERT_TRUE(sent);
  ASSERT_EQ((*sent)["rooms"].size(), 64u);
  EXPECT_EQ((*sent)["rooms"][0]["room"], all[0].name);
  EXPECT_EQ((*sent)["rooms"][0]["accessCode"], *all[0].access_code);
  for (const auto& e : entries) EXPECT_TRUE(e.available);
  EXPECT_EQ(entries[0].occupancy, 2u);
  EXPECT_EQ(entries[0].participants->size(), 2u);
  EXPECT_EQ(entries[69].name, "Last");
  EXPECT_EQ(entries[69].occupancy, 0u);
  // This room was not in the answer, so its occupancy is unknown, though the entry is available.
  // That differs from entry 69, for which the server reported 0.
  EXPECT_EQ(entries[5].occupancy, std::nullopt);
  EXPECT_EQ(transport::room_directory::entries_to_json(entries).size(), 70u);
}

TEST_F(OccupancyTest, FailuresBecomeUnavailableEntries) {
  remember(2);
  std::atomic<unsigned> status{503};
  std::string body = "  upstream down\n";
  LoopbackHttpServer server([&](const HttpRequest&) { return HttpResponse{status.load(), body, "text/plain", {}}; });

  env["TAVIX_BACKEND_URL"] = "";
  auto entries = query();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].unavailable_reason, kNotConfigured);

  env["TAVIX_BACKEND_URL"] = server.origin();
  entries = query();
  // The query with the blank URL sent nothing, so these are the four attempts at the 503.
  EXPECT_EQ(server.requests().size(), 4u);
  // The body is appended as received after ": ", so its own two leading spaces and its newline
  // stay in the text.
  EXPECT_EQ(entries[1].unavailable_reason, "rooms backend returned 503 Service Unavailable:   upstream down\n");
  EXPECT_FALSE(entries[1].available);
  // An unavailable entry still carries its id, so a room can be identified while the backend is
  // down.
  EXPECT_TRUE(entries[1].id);

  status = 404;
  body = " ";
  // A body of white space adds nothing, not even the colon.
  EXPECT_EQ(query()[0].unavailable_reason, "rooms backend returned 404 Not Found");
  status = 200;
  body = R"({"room":[]})";
  EXPECT_THAT(*query()[0].unavailable_reason, ::testing::StartsWith("invalid rooms backend response: "));
  // An empty rooms array is a valid answer and leaves the entries available with unknown
  // occupancy. The misspelt key above is an invalid one, although its status was 200 too.
  body = R"({"rooms":[]})";
  entries = query();
  EXPECT_TRUE(entries[0].available);
  EXPECT_EQ(entries[0].occupancy, std::nullopt);

  // Nothing is expected to listen on port 1, so the connection itself fails. Just the prefix is
  // checked, since the rest depends on the transport's error.
  env["TAVIX_BACKEND_URL"] = "http://127.0.0.1:" + std::to_string(1);
  EXPECT_THAT(*query()[0].unavailable_reason, ::testing::StartsWith("rooms backend unavailable: "));
}

}  // namespace
}  // namespace tavix
