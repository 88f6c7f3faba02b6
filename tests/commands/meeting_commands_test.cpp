// The join, leave and rename commands as the pages call them: what their
// arguments must be, and what each answers without a room. A refused call
// leaves the session as it was.
#include <gtest/gtest.h>

#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "services/rooms/rooms.hpp"
#include "session/state/session_state.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::test {
namespace {

// The session is held by the fixture as well as by the shell's state, so tests can read its
// counters directly. It is built on the shell's executor, so shell_ has to be declared before it.
class MeetingCommands : public TempDirTest {
 protected:
  void SetUp() override {
    commands::register_commands(dispatcher_, services_);
    shell_.state().manage(session_);
    // The rooms state is loaded from the test's own temporary directory, so saved rooms of other
    // runs play no part.
    shell_.state().manage(std::shared_ptr<rooms::RoomsState>(rooms::load(dir())));
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args); }

  FakeShell shell_;
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(MeetingCommands, JoinArgumentsAreDecodedStrictlyAndARefusalChangesNothing) {
  // The valid part of the object without its braces. Cases append one bad field to it, so a
  // refusal can only come from that field; the two cases that need a missing or mistyped base key
  // spell out the whole object.
  const std::string base = R"("roomName":"r","identity":"i","displayName":"Ann","remoteControlAllowed":false)";
  struct Case {
    const char* what;
    std::string args;
    const char* error_part;
  };
  // error_part is a piece of the message, often just the key: a palette index of 256, -1 or 2.5
  // must be refused with the key named, whatever the exact wording.
  const Case cases[] = {
      {"no display name", R"({"roomName":"r","identity":"i","remoteControlAllowed":true})",
       "missing required key displayName"},
      {"policy in capitals", "{" + base + R"(,"remoteControlPolicy":"Auto"})", "expected one of `off`, `ask`, `auto`"},
      {"policy not a string", "{" + base + R"(,"remoteControlPolicy":1})", "remoteControlPolicy"},
      {"palette 256", "{" + base + R"(,"identityPaletteIndex":256})", "identityPaletteIndex"},
      {"palette -1", "{" + base + R"(,"identityPaletteIndex":-1})", "identityPaletteIndex"},
      {"palette 2.5", "{" + base + R"(,"identityPaletteIndex":2.5})", "identityPaletteIndex"},
      {"allowed not a boolean", R"({"roomName":"r","identity":"i","displayName":"Ann","remoteControlAllowed":"yes"})",
       "remoteControlAllowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = call("join_room_command", c.args);
    ASSERT_TRUE(reply.handled);
    EXPECT_FALSE(reply.ok);
    // Both checks are needed: the prefix shows that decoding refused the call, the second part
    // that it was for the expected reason.
    EXPECT_NE(reply.value.find("invalid args"), std::string::npos) << reply.value;
    EXPECT_NE(reply.value.find(c.error_part), std::string::npos) << reply.value;
    // The next test sees this counter go from 0 to 1 on a leave, so 0 here shows that the join
    // never reached the step that closes a room.
    EXPECT_EQ(session_->room_generation->load(), 0u) << "nothing was closed";
  }
}

TEST_F(MeetingCommands, WithoutARoomLeaveAndRenameAnswerNull) {
  EXPECT_EQ(call("leave_room_command").value, "null");
  EXPECT_EQ(session_->room_generation->load(), 1u) << "a leave always closes";
  // A name of blanks only is accepted while no room is joined, but a missing name is still refused
  // below, as arguments are decoded first.
  auto renamed = call("set_display_name", R"({"name":"  "})");
  EXPECT_TRUE(renamed.ok);
  EXPECT_EQ(renamed.value, "null");
  EXPECT_FALSE(call("set_display_name", "{}").ok);
  EXPECT_EQ(call("current_room").value, "null");
}

}  // namespace
}  // namespace tavix::test
