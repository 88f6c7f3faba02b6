#pragma once
// An in-memory room whose published packets are kept under a lock of their
// own, so a test may read them while the runtime publishes.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavix_test/fake_room.hpp"

namespace tavix::remote_control::sessions::rc_test {

class SentPackets final : public room::RoomView {
 public:
  explicit SentPackets(std::shared_ptr<test::FakeRoom> inner) : inner_(std::move(inner)) {}
  room::RoomEventReceiver subscribe() override { return inner_->subscribe(); }
  room::LocalParticipant local_participant() const override { return inner_->local_participant(); }
  std::map<std::string, room::RemoteParticipant> remote_participants() const override {
    return inner_->remote_participants();
  }
  Task<room::RoomResult<>> publish_data(room::DataPacket packet) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(packet));
    co_return room::RoomResult<>{};
  }
  Task<room::RoomResult<rtc::StatsReport>> track_stats(std::string sid) override {
    return inner_->track_stats(std::move(sid));
  }
  Task<room::RoomResult<>> close() override { return inner_->close(); }
  std::vector<room::DataPacket> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<test::FakeRoom> inner_;
  mutable std::mutex mutex_;
  std::vector<room::DataPacket> sent_;
};

}  // namespace tavix::remote_control::sessions::rc_test
