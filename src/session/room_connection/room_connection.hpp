#pragma once
// The room the user has joined. `connect` joins through the room model with
// automatic subscription off, applies the native subscription policy to what
// the room already holds, and starts the room's event loop, which applies
// the policy where an event calls for it and forwards every event to two
// connect-time receivers: the compositor feed's and the resilience task's.
// Each receiver is taken out once; a receiver whose consumer has gone is no
// longer fed. The loop ends with the room's own event stream (a close), and
// it ends both receivers then. The connection also keeps the local
// participant's metadata state, which every writer in the room shares.

#include <memory>
#include <mutex>
#include <string>

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "rtc/room/room.hpp"
#include "share/publisher/source_metadata.hpp"

namespace tavix::room_connection {

inline constexpr std::string_view kLogTarget = "desktop_lib::transport::publisher";

using EventReceiver = std::shared_ptr<UnboundedChannel<room::RoomEvent>>;

// The room model's options with automatic subscription off; everything else
// keeps its default.
room::RoomOptions connection_options();

// Whether the media server's URL names this machine (127.0.0.0/8,
// "localhost" or ::1).
bool is_loopback_url(std::string_view url);

class RoomConnection {
 public:
  // The room model's connect error unchanged on failure; nothing is left
  // running then.
  static Task<room::RoomResult<std::shared_ptr<RoomConnection>>> connect(Executor executor, std::string url,
                                                                         std::string token);

  const room::Room& room() const { return room_; }

  // The receiver, the first time; null after that.
  EventReceiver take_compositor_events();
  EventReceiver take_resilience_events();

  // The local participant's metadata document for this room: the identity
  // colour at join, then the shares' entries.
  publisher::SourceMetadata metadata;

  explicit RoomConnection(room::Room room) : room_(std::move(room)) {}

 private:
  room::Room room_;
  std::mutex compositor_mutex_;
  EventReceiver compositor_events_;
  std::mutex resilience_mutex_;
  EventReceiver resilience_events_;

  friend struct ConnectionAccess;
};

}  // namespace tavix::room_connection
