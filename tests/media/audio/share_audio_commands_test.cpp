// The share-audio commands as the pages call them, on a session without a
// room connection: their argument errors, the answer for a window that is
// not shared, the refusals for a share without an audio source and for a
// run with audio switched off, and the event each refusal sends.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/share_audio_commands.hpp"
#include "tavix_test/state_steps.hpp"
#include "tests/commands/fake_shell.hpp"

namespace tavix::test {
namespace {

class ShareAudioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    share_audio_commands::register_commands(dispatcher_);
    shell_.state().manage(session_);
  }
  void TearDown() override { ::unsetenv("TAVIX_DISABLE_AUDIO"); }
  CallOutcome call(const std::string& name, const std::string& args) { return caller_.call(name, args); }
  // A joined room with two shares: window 7 of process 4242, and window 9
  // whose owner process is unknown (no audio source).
  void join() {
    session::JoinedRoom joined;
    joined.record.name = "Room";
    session::ShareEntry with_source;
    with_source.serial = 1;
    with_source.window_id = 7;
    with_source.audio_scope = session::ScreenAudioScope::process(4242);
    with_source.audio_available = true;
    session::ShareEntry without_source;
    without_source.serial = 2;
    without_source.window_id = 9;
    joined.shares = {with_source, without_source};
    test::state_step(*session_, session_->set_joined(std::move(joined)));
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events())
      if (e.name == "share-audio-state-changed") out.push_back(e.text());
    return out;
  }

  FakeShell shell_;
  std::shared_ptr<session::SessionState> session_ = std::make_shared<session::SessionState>(
      shell_.runtime().executor());
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

constexpr const char* kNotShared = R"({"windowId":5,"enabled":false,"available":false,"publishing":false,"scope":null,)"
                                   R"("error":"Share this source before enabling audio"})";

TEST_F(ShareAudioCommands, ArgumentErrorsAndAWindowThatIsNotShared) {
  struct Case {
    std::string name, args;
    bool ok;
    std::string value;
  } cases[] = {
      {"set_share_audio_enabled", R"({"windowId":5})", false,
       "\"invalid args `enabled` for command `set_share_audio_enabled`: command set_share_audio_enabled missing "
       "required key enabled\""},
      {"set_share_audio_enabled", R"({"windowId":-1,"enabled":true})", false, ""},  // checked below by prefix
      {"set_share_audio_enabled", R"({"windowId":5,"enabled":true})", true, kNotShared},
      {"share_audio_state", R"({"windowId":5})", true, kNotShared},
      {"set_region_share_audio", R"({"windowLabel":"main","enabled":true})", false, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    EXPECT_TRUE(r.handled) << c.name;
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args << " -> " << r.value;
    if (!c.value.empty()) {
      EXPECT_EQ(r.value, c.value) << c.name << " " << c.args;
    }
  }
  EXPECT_TRUE(events().empty()) << "no event for a window that is not shared";
  join();
  EXPECT_EQ(call("set_share_audio_enabled", R"({"windowId":5,"enabled":true})").value, kNotShared);
  EXPECT_TRUE(events().empty());
}

TEST_F(ShareAudioCommands, RefusalsAnswerAndTellThePages) {
  join();
  struct Case {
    const char* env;  // TAVIX_DISABLE_AUDIO, or null
    std::string args;
    std::string state;
    bool emits;
  } cases[] = {
      {nullptr, R"({"windowId":9,"enabled":true})",
       R"({"windowId":9,"enabled":false,"available":false,"publishing":false,"scope":null,)"
       R"("error":"Process audio is unavailable for this window"})",
       true},
      {"1", R"({"windowId":7,"enabled":true})",
       R"({"windowId":7,"enabled":false,"available":false,"publishing":false,"scope":"process",)"
       R"("error":"Audio capture is disabled for this Tavix run"})",
       true},
      // Off is no refusal: the share has a source; without a room connection
      // nothing more happens and nothing is sent.
      {"1", R"({"windowId":7,"enabled":false})",
       R"({"windowId":7,"enabled":false,"available":true,"publishing":false,"scope":"process","error":null})", false},
      {nullptr, R"({"windowId":9,"enabled":false})",
       R"({"windowId":9,"enabled":false,"available":false,"publishing":false,"scope":null,"error":null})", true},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    if (c.env) ::setenv("TAVIX_DISABLE_AUDIO", c.env, 1);
    else ::unsetenv("TAVIX_DISABLE_AUDIO");
    auto r = call("set_share_audio_enabled", c.args);
    EXPECT_TRUE(r.ok) << c.args;
    EXPECT_EQ(r.value, c.state) << c.args;
    auto sent_now = events();
    if (c.emits) ++sent;
    ASSERT_EQ(sent_now.size(), sent) << c.args;
    if (c.emits) {
      EXPECT_EQ(sent_now.back(), c.state);
    }
    EXPECT_EQ(call("share_audio_state", c.args.substr(0, c.args.find(',')) + "}").value, c.state);
  }
}

}  // namespace
}  // namespace tavix::test
