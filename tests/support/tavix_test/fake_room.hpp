#pragma once
// An in-memory room for tests of per-room services: participants are set
// directly, events are pushed to every subscriber and published packets are
// recorded.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rtc/room/room_api.hpp"

namespace tavix::test {

class FakeRoom final : public room::Room {
 public:
  explicit FakeRoom(Executor ex) : ex_(std::move(ex)) {}

  room::RoomEventReceiver subscribe() override {
    std::lock_guard lock(mutex_);
    auto ch = std::make_shared<UnboundedChannel<room::RoomEvent>>(ex_);
    subscribers_.push_back(ch);
    return ch;
  }
  std::map<std::string, room::Participant> remote_participants() override {
    std::lock_guard lock(mutex_);
    return remotes;
  }
  room::Participant local_participant() override {
    std::lock_guard lock(mutex_);
    return local;
  }
  Task<Result<void>> publish_data(room::DataPacket packet) override {
    std::lock_guard lock(mutex_);
    if (publish_error) co_return fail(*publish_error);
    published.push_back(std::move(packet));
    co_return Result<void>{};
  }

  void push(room::RoomEvent e) {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->send(e);
  }
  void close() {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->close();
  }
  std::size_t subscriber_count() {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }

  std::map<std::string, room::Participant> remotes;
  room::Participant local;
  std::optional<std::string> publish_error;
  std::vector<room::DataPacket> published;

 private:
  Executor ex_;
  std::mutex mutex_;
  std::vector<room::RoomEventReceiver> subscribers_;
};

inline room::Participant participant(std::string identity, std::string name, std::string metadata = "",
                                     std::vector<room::Publication> pubs = {}) {
  room::Participant p;
  p.sid = "PA_" + identity;
  p.identity = std::move(identity);
  p.name = std::move(name);
  p.metadata = std::move(metadata);
  p.publications = std::move(pubs);
  return p;
}

inline room::Publication mic(bool muted) { return {"TR_mic", "tavix-mic", room::TrackSource::Microphone, muted}; }

}  // namespace tavix::test
