/*
 * Stands in for a live room behind the RoomView interface, so a test can play the server's side.
 * The test fills the public participant fields, often with the builder functions at the end, and
 * hands the room to the code it exercises. That code subscribes and publishes, while the test
 * pushes events and looks at what was published. One mutex guards the methods' access to the
 * shared state; the public fields themselves can be reached without it.
 */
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

class FakeRoom final : public room::RoomView {
 public:
  explicit FakeRoom(Executor ex) : ex_(std::move(ex)) {}

  // Nothing is replayed: a channel gets only the events pushed after it was made, so a test must
  // wait for the subscription before its first `push`.
  room::RoomEventReceiver subscribe() override {
    std::lock_guard lock(mutex_);
    auto ch = std::make_shared<UnboundedChannel<room::RoomEvent>>(ex_);
    subscribers_.push_back(ch);
    return ch;
  }
  std::map<std::string, room::RemoteParticipant> remote_participants() const override {
    std::lock_guard lock(mutex_);
    return remotes;
  }
  room::LocalParticipant local_participant() const override {
    std::lock_guard lock(mutex_);
    return local;
  }
  Task<room::RoomResult<>> publish_data(room::DataPacket packet) override {
    // Held to the end of the coroutine, which is sound only because nothing here awaits; a
    // `co_await` below would suspend with the mutex locked.
    std::lock_guard lock(mutex_);
    // A set `publish_error` fails the call before the packet is recorded, so `published` holds
    // accepted packets only.
    if (publish_error) co_return tavix::unexpected(room::RoomModelError::internal(*publish_error));
    published.push_back(std::move(packet));
    co_return room::RoomResult<>{};
  }
  Task<room::RoomResult<rtc::StatsReport>> track_stats(std::string) override {
    co_return tavix::unexpected(room::RoomModelError::internal("no statistics in an in-memory room"));
  }
  Task<room::RoomResult<>> close() override {
    // Takes the mutex itself, so `close` must not hold it here: the mutex is not recursive.
    close_events();
    co_return room::RoomResult<>{};
  }

  void push(room::RoomEvent e) {
    std::lock_guard lock(mutex_);
    for (auto& s : subscribers_) s->send(e);
    // Counted under the same lock as the sends, so whoever sees the new count knows the event has
    // gone to each channel. It counts events, not deliveries: two events to three subscribers make
    // 2, and one pushed to nobody still counts.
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
  // Subscriptions made so far: closed or abandoned channels stay in the list, so the number never
  // falls.
  std::size_t subscriber_count() {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }
  // A copy of what was published, for a test reading while the room runs.
  std::vector<room::DataPacket> published_copy() const {
    std::lock_guard lock(mutex_);
    return published;
  }

  // Direct access to these four fields takes no lock; set them before other threads use the room.
  std::map<std::string, room::RemoteParticipant> remotes;
  room::LocalParticipant local = room::detached_local_participant({});
  std::optional<std::string> publish_error;
  std::vector<room::DataPacket> published;

 private:
  Executor ex_;
  mutable std::mutex mutex_;
  std::vector<room::RoomEventReceiver> subscribers_;
  std::size_t pushes_ = 0;
};

// A track record as the server announces it.
inline livekit::TrackInfo track_info(std::string sid, std::string name, livekit::TrackSource source, bool muted,
                                     livekit::TrackType type = livekit::VIDEO) {
  livekit::TrackInfo t;
  t.set_sid(std::move(sid));
  t.set_name(std::move(name));
  t.set_source(source);
  // Not derived from `source`: an audio track must pass its type, or it is announced as video.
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
  // Built before `identity` is moved from on the next line; "alice" gives the sid "PA_alice".
  p.set_sid("PA_" + identity);
  p.set_identity(std::move(identity));
  p.set_name(std::move(name));
  p.set_metadata(std::move(metadata));
  for (auto& t : tracks) *p.add_tracks() = std::move(t);
  return p;
}

inline room::RemoteParticipant participant(std::string identity, std::string name, std::string metadata = "",
                                           std::vector<livekit::TrackInfo> tracks = {}) {
  return room::detached_remote_participant(
      participant_info(std::move(identity), std::move(name), std::move(metadata), std::move(tracks)));
}

inline room::LocalParticipant local_participant(std::string identity, std::string name, std::string metadata = "",
                                                std::vector<livekit::TrackInfo> tracks = {}) {
  return room::detached_local_participant(
      participant_info(std::move(identity), std::move(name), std::move(metadata), std::move(tracks)));
}

// The publication of `participant` with this sid; the participant must have it.
inline room::RemoteTrackPublication publication(const room::RemoteParticipant& participant, const std::string& sid) {
  return *participant.get_track_publication(sid);
}

// A publication of its own participant, for events whose participant does not
// hold it (an unpublish).
inline room::RemoteTrackPublication publication(livekit::TrackInfo info) {
  // Copied out first, since `info` is moved into the owner before the lookup needs the sid.
  auto sid = info.sid();
  auto owner = room::detached_remote_participant(participant_info("owner", "", "", {std::move(info)}));
  return *owner.get_track_publication(sid);
}

}  // namespace tavix::test
