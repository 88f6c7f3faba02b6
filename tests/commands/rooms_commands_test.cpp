// The remembered-room and server-settings commands as the pages call them:
// argument decoding, the RoomsError records that reach the page, the
// occupancy query against a loopback backend, and the settings view with its
// change event.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "commands/rooms_commands.hpp"
#include "fake_shell.hpp"
#include "services/rooms/room_ids.hpp"
#include "services/rooms/rooms.hpp"
#include "tavix_test/http_server.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::test {
namespace {

// Runs the commands against a real rooms store and settings store in a temporary directory, with
// the backend's environment, waiting and built-in origins replaced. The backend holds a pointer to
// settings_ and a lookup that reads env_, so those members are declared before backend_ and
// destroyed after it.
class RoomsCommands : public TempDirTest {
 protected:
  void SetUp() override {
    settings_.init(dir());
    transport::backend_http::Options o;
    // A name missing from env_ gives nullopt, which differs from a name set to an empty string.
    // The lock matches the one in set_env, so a test can change the map while the backend may be
    // reading it.
    o.env = [this](std::string_view name) -> std::optional<std::string> {
      std::lock_guard lock(env_mutex_);
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.settings = &settings_;
    o.built_in_origin = "https://backend.example";
    o.built_in_invite_origin = "https://invite.example";
    // Waits finish at once, so a backend that pauses between attempts would not slow the tests.
    o.sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
    backend_ = std::make_unique<transport::backend_http::Backend>(std::move(o));
    rooms_commands::register_commands(dispatcher_, backend_.get());
    rooms_ = std::shared_ptr<rooms::RoomsState>(rooms::load(dir()));
    shell_.state().manage(rooms_);
  }
  void set_env(const std::string& name, const std::string& value) {
    std::lock_guard lock(env_mutex_);
    env_[name] = value;
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args); }
  json::Json value(const CallOutcome& out) { return json::Json::parse(out.value); }

  std::mutex env_mutex_;
  std::map<std::string, std::string> env_;
  server_settings::Store settings_;
  std::unique_ptr<transport::backend_http::Backend> backend_;
  std::shared_ptr<rooms::RoomsState> rooms_;
  FakeShell shell_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

// One room is followed from creation to removal and addressed in three ways: by its code, by the
// code in capitals without hyphens, and by its derived id.
TEST_F(RoomsCommands, CreateListRenameForgetReset) {
  auto created = call("create_room", R"({"name":"abc-defg-hjk","open":true,"displayName":"  Weekly sync "})");
  ASSERT_TRUE(created.ok) << created.value;
  auto record = value(created);
  const std::string room_id = *rooms::room_id_for_code("abc-defg-hjk");
  EXPECT_EQ(record["name"], room_id);
  EXPECT_EQ(record["accessCode"], "abc-defg-hjk");
  EXPECT_EQ(record["displayName"], "Weekly sync");

  // The same room typed by its credential is re-used, not created again.
  auto again = call("create_room", R"({"name":")" + room_id + R"(","open":true})");
  ASSERT_TRUE(again.ok) << again.value;
  // A repeated create answers with the existing record: same id, still one entry in the list, and
  // the display name is kept although this call sent none.
  EXPECT_EQ(value(again)["id"], record["id"]);
  auto listed = value(call("list_rooms"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["displayName"], "Weekly sync");

  auto renamed = call("rename_room", R"({"idOrCode":"ABCDEFGHJK","displayName":"Design"})");
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_EQ(value(renamed)["displayName"], "Design");
  // A null displayName removes the name, and the record then leaves the key out instead of
  // carrying null.
  auto cleared = call("rename_room", R"({"idOrCode":"abc-defg-hjk","displayName":null})");
  EXPECT_FALSE(value(cleared).contains("displayName")) << cleared.value;

  auto forgotten = call("forget_room", R"({"idOrCode":")" + room_id + R"("})");
  ASSERT_TRUE(forgotten.ok) << forgotten.value;
  EXPECT_EQ(value(forgotten)["id"], record["id"]);
  EXPECT_EQ(call("list_rooms").value, "[]");

  ASSERT_TRUE(call("create_room", R"({"name":"Team","open":false})").ok);
  auto reset = call("reset_local_rooms");
  EXPECT_TRUE(reset.ok);
  EXPECT_EQ(reset.value, "null");
  EXPECT_EQ(call("list_rooms").value, "[]");
  // The list shows what the store answers; reading rooms.json shows that the reset reached the
  // disk too.
  EXPECT_EQ(read_text(dir() / "rooms.json").find("Team"), std::string::npos);
}

// The store's errors reach the page as tagged records, argument errors as
// the shell's text, both before anything changes.
TEST_F(RoomsCommands, ErrorsReachThePage) {
  struct Case {
    const char* command;
    const char* args;
    const char* reply;
  };
  // Each reply is compared whole. Two rows show how input is normalised: the unknown code comes
  // back without its surrounding spaces, and a name made only of spaces and hyphens counts as
  // empty.
  const Case cases[] = {
      {"forget_room", R"({"idOrCode":"   "})", R"({"kind":"emptyName"})"},
      {"forget_room", R"({"idOrCode":"  zzz-zzzz-zzz  "})", R"({"kind":"notFound","message":"zzz-zzzz-zzz"})"},
      {"rename_room", R"({"idOrCode":"nope","displayName":"x"})", R"({"kind":"notFound","message":"nope"})"},
      {"create_room", R"({"name":" -- ","open":true})", R"({"kind":"emptyName"})"},
      {"create_room", R"({"name":"abc-defg-hjk"})",
       R"("invalid args `open` for command `create_room`: command create_room missing required key open")"},
      {"create_room", R"({"name":"abc-defg-hjk","open":true,"displayName":7})",
       R"("invalid args `displayName` for command `create_room`: invalid type: integer `7`, expected a string")"},
      {"forget_room", "{}",
       R"("invalid args `idOrCode` for command `forget_room`: command forget_room missing required key idOrCode")"},
  };
  for (const auto& c : cases) {
    auto out = call(c.command, c.args);
    EXPECT_FALSE(out.ok) << c.command << " " << c.args;
    EXPECT_EQ(out.value, c.reply) << c.command << " " << c.args;
  }
  EXPECT_EQ(call("list_rooms").value, "[]");
}

// A store whose file cannot be written keeps the list it had and says why.
TEST_F(RoomsCommands, WriteFailureIsAWriteRecord) {
  ASSERT_TRUE(call("create_room", R"({"name":"abc-defg-hjk","open":true})").ok);
  {
    // rooms_ is shared with the commands through the shell's state, so its options are changed
    // under the store's own mutex. The hook answers true at each step it is asked about, which
    // makes the write fail.
    std::lock_guard lock(rooms_->mutex);
    rooms_->options.write.fault = [](AtomicStep, bool&) { return true; };
  }
  auto out = call("create_room", R"({"name":"bcd-efgh-jkm","open":true})");
  ASSERT_FALSE(out.ok);
  auto error = value(out);
  EXPECT_EQ(error["kind"], "write");
  EXPECT_TRUE(error["message"].is_string());
  EXPECT_EQ(value(call("list_rooms")).size(), 1u);
}

// bare has no RoomsState under management while the dispatcher is the same, so the missing state
// is what makes the calls fail. Only the part of the text that names the command is compared.
TEST_F(RoomsCommands, WithoutRoomStateTheCommandsSaySo) {
  FakeShell bare;
  Caller caller{bare, dispatcher_};
  for (const char* name : {"list_rooms", "list_room_occupancy", "reset_local_rooms"}) {
    auto out = caller.call(name);
    EXPECT_FALSE(out.ok) << name;
    EXPECT_NE(out.value.find(std::string("on command `") + name + "`"), std::string::npos) << out.value;
  }
}

TEST_F(RoomsCommands, OccupancyFromTheBackend) {
  EXPECT_EQ(call("list_room_occupancy").value, "[]");  // no rooms: no request

  ASSERT_TRUE(call("create_room", R"({"name":"abc-defg-hjk","open":true})").ok);
  ASSERT_TRUE(call("create_room", R"({"name":"bcd-efgh-jkm","open":false})").ok);
  auto rooms = rooms::list(*rooms_);
  // The reply must carry the id that the command will look up, so it is derived by the same steps:
  // livekit_room_name first, then directory_id. Taking it from rooms[0] makes the first entry the
  // busy one.
  const std::string busy = rooms::directory_id(rooms::livekit_room_name(rooms[0]));
  // The handler captures this by reference, so it is declared before the server in order to
  // outlive it, and is changed later to switch the replies.
  std::string reply_status = "200";
  LoopbackHttpServer server([&](const HttpRequest&) {
    if (reply_status == "503") return HttpResponse{503, "down", "text/plain"};
    return HttpResponse{
        200, R"({"rooms":[{"id":")" + busy +
                 R"(","name":"Weekly","open":true,"occupancy":2,"participants":[{"name":"Ann"},{"name":"Bob"}]}]})"};
  });
  set_env("TAVIX_BACKEND_URL", server.origin());

  auto out = call("list_room_occupancy");
  ASSERT_TRUE(out.ok) << out.value;
  auto entries = value(out);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["roomName"], rooms[0].name);
  EXPECT_EQ(entries[0]["livekitRoom"], "tavix-room-" + rooms[0].name);
  EXPECT_EQ(entries[0]["id"], busy);
  EXPECT_EQ(entries[0]["available"], true);
  EXPECT_EQ(entries[0]["occupancy"], 2);
  EXPECT_EQ(entries[0]["participants"][1]["name"], "Bob");
  // The backend did answer: a room it does not list is reported, without
  // occupancy, rather than marked unavailable.
  EXPECT_EQ(entries[1]["available"], true);
  EXPECT_FALSE(entries[1].contains("unavailableReason"));
  EXPECT_FALSE(entries[1].contains("occupancy"));

  auto requests = server.requests();
  // Both rooms are asked about in one request, not one request each.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/rooms/status");
  auto body = json::Json::parse(requests[0].body);
  EXPECT_EQ(body["rooms"][0]["room"], rooms[0].name);
  EXPECT_EQ(body["rooms"][0]["accessCode"], "abc-defg-hjk");

  reply_status = "503";
  entries = value(call("list_room_occupancy"));
  // The failure covers the whole query, so both rooms get the same reason, built from the status
  // and the response body "down".
  for (const auto& e : entries) {
    EXPECT_EQ(e["available"], false);
    EXPECT_EQ(e["unavailableReason"], "rooms backend returned 503 Service Unavailable: down");
    EXPECT_FALSE(e.contains("occupancy"));
  }
}

TEST_F(RoomsCommands, ServerSettingsViewAndSave) {
  EXPECT_EQ(call("server_settings").value,
            R"({"backendUrl":null,"inviteOrigin":null,"effectiveBackendUrl":"https://backend.example",)"
            R"("effectiveInviteOrigin":"https://invite.example","backendSource":"build"})");

  // Saving reduces a URL to its origin: the /api/token/ ending and the trailing slash are dropped,
  // while port 8443 stays. Plain http is accepted here for 127.0.0.1.
  auto saved = call(
      "set_server_settings",
      R"({"backendUrl":"https://api.example.com:8443/api/token/","inviteOrigin":"http://127.0.0.1:3000/"})");
  ASSERT_TRUE(saved.ok) << saved.value;
  const std::string view =
      R"({"backendUrl":"https://api.example.com:8443","inviteOrigin":"http://127.0.0.1:3000",)"
      R"("effectiveBackendUrl":"https://api.example.com:8443","effectiveInviteOrigin":"http://127.0.0.1:3000",)"
      R"("backendSource":"settings"})";
  EXPECT_EQ(saved.value, view);
  EXPECT_EQ(call("server_settings").value, view);
  auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "server-settings-changed");
  EXPECT_EQ(events[0].label, "");
  EXPECT_EQ(events[0].text(), view);
  EXPECT_EQ(read_text(dir() / "server-settings.json"),
            "{\n  \"backendUrl\": \"https://api.example.com:8443\",\n  \"inviteOrigin\": \"http://127.0.0.1:3000\"\n}");

  // Refusals change nothing and send nothing; the backend value is judged first.
  struct Case {
    const char* args;
    std::string_view error;
  };
  const Case refusals[] = {
      {R"({"backendUrl":"https://api.example.com/rooms"})", server_settings::kGeneralMessage},
      {R"({"backendUrl":"ftp://api.example.com"})", server_settings::kGeneralMessage},
      {R"({"backendUrl":"https://ann@api.example.com"})", server_settings::kGeneralMessage},
      {R"({"backendUrl":"http://api.example.com","inviteOrigin":"nope"})", server_settings::kPlainHttpMessage},
      {R"({"inviteOrigin":"http://10.0.0.1"})", server_settings::kPlainHttpMessage},
  };
  for (const auto& c : refusals) {
    auto out = call("set_server_settings", c.args);
    EXPECT_FALSE(out.ok) << c.args;
    EXPECT_EQ(value(out), std::string(c.error)) << c.args;
  }
  EXPECT_EQ(
      call("set_server_settings", R"({"backendUrl":5})").value,
      R"("invalid args `backendUrl` for command `set_server_settings`: invalid type: integer `5`, expected a string")");
  EXPECT_EQ(call("server_settings").value, view);
  EXPECT_EQ(shell_.events().size(), 1u);

  // Blank clears; the environment wins over what is stored.
  set_env("TAVIX_BACKEND_URL", "http://localhost:9999");
  auto cleared = call("set_server_settings", R"({"backendUrl":"https://other.example","inviteOrigin":"   "})");
  ASSERT_TRUE(cleared.ok) << cleared.value;
  auto v = value(cleared);
  // What is stored and what is in effect part ways here: the new URL is saved, but the environment
  // value is the one used.
  EXPECT_EQ(v["backendUrl"], "https://other.example");
  EXPECT_TRUE(v["inviteOrigin"].is_null());
  EXPECT_EQ(v["effectiveBackendUrl"], "http://localhost:9999");
  EXPECT_EQ(v["backendSource"], "env");
  EXPECT_EQ(v["effectiveInviteOrigin"], "https://invite.example");
  {
    std::lock_guard lock(env_mutex_);
    env_.erase("TAVIX_BACKEND_URL");
  }
  // Both keys are absent, which clears both values just as blank does: the file shrinks to an
  // empty object and the source falls back to the build.
  ASSERT_TRUE(call("set_server_settings", "{}").ok);
  EXPECT_EQ(read_text(dir() / "server-settings.json"), "{}");
  EXPECT_EQ(value(call("server_settings"))["backendSource"], "build");
}

}  // namespace
}  // namespace tavix::test
