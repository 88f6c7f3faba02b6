// The core's side of frame-cryptor state events: the handler slot and the
// range check of the entry point.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rtc/bindings/e2ee.hpp"

namespace trtc = tavix::rtc;

TEST(E2eeBindings, StateEventsGoToTheCurrentHandlerOnly) {
  trtc::FrameCryptor::Observer observer;
  // No handler: dropped, even a number out of range.
  trtc::deliver_frame_cryption_state(observer, "alice", 9);

  std::vector<trtc::FrameCryptionState> first, second;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> first_alive = token;
  observer.handler = [&first, token = std::move(token)](const std::string& who, trtc::FrameCryptionState s) {
    EXPECT_EQ(who, "alice");
    first.push_back(s);
  };
  trtc::deliver_frame_cryption_state(observer, "alice", 5);
  EXPECT_EQ(first, std::vector{trtc::FrameCryptionState::KeyRatcheted});

  // Replacing the handler drops the previous one.
  observer.handler = [&second](const std::string&, trtc::FrameCryptionState s) { second.push_back(s); };
  EXPECT_TRUE(first_alive.expired());
  trtc::deliver_frame_cryption_state(observer, "alice", 3);
  EXPECT_EQ(second, std::vector{trtc::FrameCryptionState::DecryptionFailed});
  EXPECT_EQ(first.size(), 1u);

  EXPECT_DEATH(trtc::deliver_frame_cryption_state(observer, "alice", 7), "unknown frame cyrptor FrameCryptionState");
}
