// The joined room's name and roster, meeting chat and the update commands as
// the pages call them.
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "session/state/session_state.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::test {
namespace {

// Calls go through caller_ into the dispatcher, and the commands find the session through the
// shell's managed state. shell_ is declared first because session_ and room_ take its executor
// when they are built.
class RoomServicesCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_commands(dispatcher_, services_);
    shell_.state().manage(session_);
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args); }
  // Puts a joined room straight into the session, with no join command or connection. The FakeRoom
  // becomes the room's view, so a chat publish lands in room_->published where a test can read it.
  void join(const std::string& name) {
    session::JoinedRoom joined;
    joined.record.name = name;
    joined.view = room_;
    joined.participants = std::make_shared<presence::PresenceRoster>();
    // The values are positional and come back under the names in the room_presence reply: the lone
    // true is speaking, and the last 1 is paletteIndex.
    joined.participants->store({{"bob", "Bob", false, true, false, 1}});
    test::state_step(*session_, session_->set_joined(std::move(joined)));
  }

  FakeShell shell_;
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
  std::shared_ptr<FakeRoom> room_ = std::make_shared<FakeRoom>(shell_.runtime().executor());
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(RoomServicesCommands, RoomNameAndRosterFollowTheJoin) {
  EXPECT_EQ(call("current_room").value, "null");
  EXPECT_EQ(call("room_presence").value, "[]");
  join("Design Review");
  EXPECT_EQ(call("current_room").value, "\"Design Review\"");
  EXPECT_EQ(call("room_presence").value,
            R"([{"identity":"bob","name":"Bob","isLocal":false,"speaking":true,"micMuted":false,"paletteIndex":1}])");
}

// The malformed payload is sent while still outside a room, yet the reply is about the argument,
// so decoding comes before the room check.
TEST_F(RoomServicesCommands, ChatPublishNeedsARoomAndValidArguments) {
  auto no_room = call("chat_publish", R"({"payloadBase64":"aGk="})");
  EXPECT_FALSE(no_room.ok);
  EXPECT_EQ(no_room.value, "\"join a room before sending chat\"");
  auto bad = call("chat_publish", R"({"payloadBase64":5})");
  EXPECT_EQ(
      bad.value,
      "\"invalid args `payloadBase64` for command `chat_publish`: invalid type: integer `5`, expected a string\"");
  join("Design Review");
  auto sent = call("chat_publish", R"({"payloadBase64":"aGk=","destinationIdentities":["bob"]})");
  EXPECT_TRUE(sent.ok) << sent.value;
  // One message also proves that the two refused calls published nothing. The check must stop the
  // test here, since the next lines index the vector.
  ASSERT_EQ(room_->published.size(), 1u);
  // Only the argument is base64: "aGk=" arrives at the room as the two bytes "hi".
  EXPECT_EQ(room_->published[0].payload, "hi");
  EXPECT_EQ(room_->published[0].destination_identities, std::vector<std::string>{"bob"});
}

TEST_F(RoomServicesCommands, GalleryBridgeWithoutBackend) {
  ::setenv("TAVIX_BACKEND_URL", "", 1);  // blank: no backend
  auto r = call("gallery_bridge_config", R"({"roomName":"tavix-room-x","identity":"web-1"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.find("no token backend is configured"), std::string::npos) << r.value;
  EXPECT_EQ(call("gallery_bridge_config", R"({"roomName":"r"})").value,
            "\"invalid args `identity` for command `gallery_bridge_config`: command gallery_bridge_config missing "
            "required key "
            "identity\"");
}

// A plain build carries no update endpoint: every command says up to date,
// and the launch check runs once.
TEST_F(RoomServicesCommands, UpdatesInABuildWithoutEndpoint) {
  EXPECT_EQ(call("run_launch_update_check").value, R"({"status":"up-to-date","version":null})");
  EXPECT_EQ(call("run_launch_update_check").value, "null");
  // The spent launch check does not silence the explicit commands, which still answer with a full
  // record.
  EXPECT_EQ(call("check_compatible_update_available").value, R"({"status":"up-to-date","version":null})");
  EXPECT_EQ(call("download_and_install_compatible_update").value, R"({"status":"up-to-date","version":null})");
}

}  // namespace
}  // namespace tavix::test
