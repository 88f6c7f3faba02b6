#pragma once
// Remote-control traffic leaving this participant: one message (its lane and
// form chosen by the core's encoding), one redundant bundle, a message with
// up to five attempts 120 ms apart (the controller's requests), a terminal
// result retried once after 75 ms, and the host's statuses through one lane
// per controller, published one at a time in order.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "remote_control/protocol/core.hpp"
#include "remote_control/protocol/input_bundle.hpp"
#include "rtc/room/room.hpp"

namespace tavix::remote_control::sessions {

using remote_control::protocol::InputBundle;
using remote_control::protocol::RemoteControlCore;
using remote_control::protocol::RemoteControlMessage;

inline constexpr int kRequestAttempts = 5;
inline constexpr std::chrono::milliseconds kRequestRetryPause{120};
inline constexpr std::chrono::milliseconds kResultRetryPause{75};

room::DataPacket to_room_packet(remote_control::protocol::DataPacket packet);

Task<Result<void>> encode_and_publish(RemoteControlCore& core, std::shared_ptr<room::RoomView> room,
                                      RemoteControlMessage message);
Task<Result<void>> publish_bundle(std::shared_ptr<room::RoomView> room, InputBundle bundle, std::string destination);
// Logs each failed attempt and a success after a failure; the last error.
Task<Result<void>> publish_with_retry(RemoteControlCore& core, std::shared_ptr<room::RoomView> room,
                                      RemoteControlMessage message, int attempts = kRequestAttempts,
                                      std::chrono::milliseconds pause = kRequestRetryPause);
// A result, with how long the host held the input, retried once.
Task<void> publish_result(RemoteControlCore& core, std::shared_ptr<room::RoomView> room, RemoteControlMessage result,
                          std::optional<MonoTime> admitted_at, Clocks& clocks);

// One lane per controller: its statuses go out in queue order, one at a
// time, so a slow controller delays no other. A lane's worker ends when its
// queue is empty; a later status starts a new one.
class StatusLanes {
 public:
  StatusLanes(RemoteControlCore& core, Runtime& runtime) : core_(core), runtime_(runtime) {}
  // Without `loud`, the published line is DEBUG (the status answers a
  // flood, which is logged as a count).
  void push(const std::string& controller, RemoteControlMessage status, std::shared_ptr<room::RoomView> room,
            bool loud = true);
  std::size_t lane_count() const;

 private:
  struct Item {
    RemoteControlMessage message;
    std::shared_ptr<room::RoomView> room;
    bool loud = true;
  };
  Task<void> drain(std::string controller);

  RemoteControlCore& core_;
  Runtime& runtime_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<Item>> lanes_;
};

}  // namespace tavix::remote_control::sessions
