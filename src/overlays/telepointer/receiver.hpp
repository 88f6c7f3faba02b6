#pragma once
// The per-room receiver of pointer messages: each packet of an authenticated
// sender becomes a "telepointer-update" for the pages and a call of
// `window.__tavixTelepointer` in the pointer overlays of that window.

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "rtc/room/room.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::telepointer {

// One participant may send this many packets a second (burst: twice that);
// the sender sends 45 a second per surface.
inline constexpr double kSenderPacketsPerSecond = 200;
inline constexpr double kSenderBurst = 400;

struct ReceiverContext {
  shell::Shell* shell = nullptr;  // not owned: lives until its event loop ends
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t start_generation = 0;
  Clocks* clocks = &system_clocks();
};

// Subscribes before it returns, then runs the loop as a detached task.
void spawn_receiver(shell::Shell& shell, std::shared_ptr<room::RoomView> room,
                    std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t start_generation);
Task<void> receive_loop(ReceiverContext context, std::shared_ptr<room::RoomView> room, room::RoomEventReceiver events);

// The page call: "window.__tavixTelepointer(<json>);".
std::string page_script(const std::string& update_json);

// The process-wide count of updates that passed the crop check.
std::uint64_t received_count();

}  // namespace tavix::telepointer
