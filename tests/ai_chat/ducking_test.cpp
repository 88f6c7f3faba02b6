// The meeting microphone under the assistant's ducking: muted while the
// assistant is audible, back to the participant's own choice afterwards, and
// never opened when the participant muted it, not even when the mute comes
// in the middle of the ducking.
#include "ai_chat/ducking.hpp"
#include "tavix_test/state_steps.hpp"

#include <gtest/gtest.h>

namespace tavix::ai_chat {
namespace {

struct Meeting {
  tavix::session::SessionState session;
  std::shared_ptr<tavix::session::LiveMicrophone> mic = std::make_shared<tavix::session::LiveMicrophone>();
  explicit Meeting(bool own_mute) {
    tavix::session::JoinedRoom joined;
    joined.microphone = mic;
    test::state_step(session, session.set_joined(std::move(joined)));
    session.mic_muted.store(own_mute);
    mic->muted.store(own_mute);
  }
  // The meeting's mute command: flag and track in one hold of the lock.
  void user_mutes(bool muted) {
    session.read_joined([&](const tavix::session::JoinedRoom*) {
      session.mic_muted.store(muted);
      mic->muted.store(muted);
    });
  }
};

TEST(Ducking, TheMicrophoneFollowsTheDuckingOrTheParticipantsChoice) {
  struct Row {
    bool own_mute;
    bool ducked;
    bool muted;
  };
  for (const Row& row :
       {Row{false, true, true}, Row{false, false, false}, Row{true, true, true}, Row{true, false, true}}) {
    Meeting m(row.own_mute);
    duck_microphone(m.session, row.ducked);
    EXPECT_EQ(m.mic->muted.load(), row.muted) << row.own_mute << " " << row.ducked;
  }
}

TEST(Ducking, AMuteDuringTheDuckingSurvivesItsRelease) {
  Meeting m(false);
  duck_microphone(m.session, true);
  EXPECT_TRUE(m.mic->muted.load());
  m.user_mutes(true);
  duck_microphone(m.session, false);
  EXPECT_TRUE(m.mic->muted.load()) << "releasing must not open a microphone the participant just muted";
  m.user_mutes(false);
  duck_microphone(m.session, false);
  EXPECT_FALSE(m.mic->muted.load());
}

TEST(Ducking, OutsideARoomOrWithoutAMicrophoneNothingHappens) {
  tavix::session::SessionState outside;
  duck_microphone(outside, true);
  EXPECT_FALSE(outside.is_joined());
  Meeting m(false);
  test::change_joined(m.session, [](tavix::session::JoinedRoom* joined) { joined->microphone.reset(); });
  duck_microphone(m.session, true);
  EXPECT_FALSE(m.mic->muted.load());
}

}  // namespace
}  // namespace tavix::ai_chat
