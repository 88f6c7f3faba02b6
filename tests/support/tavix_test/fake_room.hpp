#pragma once
// An in-memory room for tests of per-room services: participants are set
// directly as detached room-model handles, events are pushed to every
// subscriber and published packets are recorded.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/room/room.hpp"

namespace tavix::test {

class FakeRoom final : public room_model::RoomView {
 public:
  explicit FakeRoom(Executor ex) : ex_(std::move(ex)) {}

  room_model::RoomEventReceiver subscribe() override {
    std::lock_guard lock(mutex_);
    auto ch = std::make_shared<UnboundedChannel<room_model::RoomEvent>>(ex_);
    subscribers_.push_back(ch);
    return ch;
  }
  std::map<std::string, room_model::RemoteParticipant> remote_participants() const override {
    std::lock_guard lock(mutex_);
    return remotes;
  }
  room_model::LocalParticipant local_participant() const override {
    std::lock_guard lock(mutex_);
    return local;
  }
  Task<room_model::RoomResult<>> publish_data(room_model::DataPacket packet) override {
    std::lock_guard lock(mutex_);
    if (publish_error) co_return tavix::unexpected(room_model::RoomModelError::internal(*publish_error));
    published.push_back(std::move(packet));
    co_return room_model::RoomResult<>{};
  }
  Task<room_model::RoomResult<rtc::StatsReport>> track_stats(std::string) override {
    co_return tavix::unexpected(room_model::RoomModelError::internal("no statistics in an in-memory room"));
  }
  Task<room_model::RoomResult<>> close() override {
    close_events();
    co_return room_model::RoomResult<>{};
  }

  void push(room_model::RoomEvent e) {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->send(e);
    ++pushes_;
  }
  // Events pushed so far.
  std::size_t pushes() const {
    std::lock_guard lock(mutex_);
    return pushes_;
  }
  void close_events() {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->close();
  }
  std::size_t subscriber_count() {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }
  // A copy of what was published, for a test reading while the room runs.
  std::vector<room_model::DataPacket> published_copy() const {
    std::lock_guard lock(mutex_);
    return published;
  }

  std::map<std::string, room_model::RemoteParticipant> remotes;
  room_model::LocalParticipant local = room_model::detached_local_participant({});
  std::optional<std::string> publish_error;
  std::vector<room_model::DataPacket> published;

 private:
  Executor ex_;
  mutable std::mutex mutex_;
  std::vector<room_model::RoomEventReceiver> subscribers_;
  std::size_t pushes_ = 0;
};

// A track record as the server announces it.
inline livekit::TrackInfo track_info(std::string sid, std::string name, livekit::TrackSource source, bool muted,
                                     livekit::TrackType type = livekit::VIDEO) {
  livekit::TrackInfo t;
  t.set_sid(std::move(sid));
  t.set_name(std::move(name));
  t.set_source(source);
  t.set_type(type);
  t.set_muted(muted);
  return t;
}

inline livekit::TrackInfo mic(bool muted) {
  return track_info("TR_mic", "tavix-mic", livekit::MICROPHONE, muted, livekit::AUDIO);
}

inline livekit::ParticipantInfo participant_info(std::string identity, std::string name, std::string metadata = "",
                                                 std::vector<livekit::TrackInfo> tracks = {}) {
  livekit::ParticipantInfo p;
  p.set_sid("PA_" + identity);
  p.set_identity(std::move(identity));
  p.set_name(std::move(name));
  p.set_metadata(std::move(metadata));
  for (auto& t : tracks) *p.add_tracks() = std::move(t);
  return p;
}

inline room_model::RemoteParticipant participant(std::string identity, std::string name, std::string metadata = "",
                                                 std::vector<livekit::TrackInfo> tracks = {}) {
  return room_model::detached_remote_participant(
      participant_info(std::move(identity), std::move(name), std::move(metadata), std::move(tracks)));
}

inline room_model::LocalParticipant local_participant(std::string identity, std::string name, std::string metadata = "",
                                                      std::vector<livekit::TrackInfo> tracks = {}) {
  return room_model::detached_local_participant(
      participant_info(std::move(identity), std::move(name), std::move(metadata), std::move(tracks)));
}

// The publication of `participant` with this sid; the participant must have it.
inline room_model::RemoteTrackPublication publication(const room_model::RemoteParticipant& participant,
                                                      const std::string& sid) {
  return *participant.get_track_publication(sid);
}

// A publication of its own participant, for events whose participant does not
// hold it (an unpublish).
inline room_model::RemoteTrackPublication publication(livekit::TrackInfo info) {
  auto sid = info.sid();
  auto owner = room_model::detached_remote_participant(participant_info("owner", "", "", {std::move(info)}));
  return *owner.get_track_publication(sid);
}

}  // namespace tavix::test
