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

class SentPackets final : public room_model::RoomView {
 public:
  explicit SentPackets(std::shared_ptr<test::FakeRoom> inner) : inner_(std::move(inner)) {}
  room_model::RoomEventReceiver subscribe() override { return inner_->subscribe(); }
  room_model::LocalParticipant local_participant() const override { return inner_->local_participant(); }
  std::map<std::string, room_model::RemoteParticipant> remote_participants() const override {
    return inner_->remote_participants();
  }
  Task<room_model::RoomResult<>> publish_data(room_model::DataPacket packet) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(packet));
    co_return room_model::RoomResult<>{};
  }
  Task<room_model::RoomResult<rtc::StatsReport>> track_stats(std::string sid) override {
    return inner_->track_stats(std::move(sid));
  }
  Task<room_model::RoomResult<>> close() override { return inner_->close(); }
  std::vector<room_model::DataPacket> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<test::FakeRoom> inner_;
  mutable std::mutex mutex_;
  std::vector<room_model::DataPacket> sent_;
};

}  // namespace tavix::remote_control::sessions::rc_test
