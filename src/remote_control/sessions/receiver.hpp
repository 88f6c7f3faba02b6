#pragma once
// One joined room's remote-control receive loop: its data packets on
// "tavix.remote-control" go to the dispatcher with the server-stamped sender
// and its session, its arrivals and departures with the participant's
// session: a departure releases what the participant held and withdraws
// what it asked for and, after the grace, revokes. The loop ends at the first event after the room generation moved
// on, or when the room's events end.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/runtime.hpp"
#include "remote_control/sessions/dispatch.hpp"
#include "rtc/room/room.hpp"

namespace tavix::remote_control::sessions {

struct ReceiverContext {
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t join_generation = 0;
  // Byte streams on the clipboard topic, with their server-stamped sender.
  std::function<void(const std::string& sender, room::ByteStreamReader reader)> clipboard_stream;
};

Task<void> receive_loop(ReceiverContext context, room::RoomEventReceiver events);
// Subscribes to the room's events and spawns the loop.
void start_receiver(Runtime& runtime, room::RoomView& room, ReceiverContext context);

}  // namespace tavix::remote_control::sessions
