#pragma once
// Moving drawings between participants: `draw_send` checks, publishes and
// shows a page's draft; the per-room receiver names each received message's
// drawer from its authenticated sender; both end in one delivery that picks
// the page drawing on that window (the sharer overlay of an own shared
// window, the pointer overlay of a remote one, the meeting page for a camera
// surface). The core keeps no drawing state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "overlays/draw/draw_messages.hpp"
#include "rtc/room/room.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::draw {

// One participant may send this many draw packets a second (burst: twice
// that); the pages send 20 a second per stroke.
inline constexpr double kSenderPacketsPerSecond = 60;
inline constexpr double kSenderBurst = 120;

// The body of `draw_send`; replies with the error text on failure.
Task<Result<void>> draw_send(shell::Shell& shell, DrawDraft draft);

// Shows one update in the right page; never fails (it logs instead).
void deliver_update(shell::Shell& shell, const DrawUpdate& update);

// "draw: delivered Begin stroke 's' from 'd' to own shared window 7 via sharer overlay 'l'".
std::string delivered_stroke_message(const DrawUpdate& update, std::string_view overlay_label);

// "window.__tavixDraw && window.__tavixDraw(<json>)".
std::string page_script(const std::string& update_json);

struct ReceiverContext {
  shell::Shell* shell = nullptr;  // not owned: lives until its event loop ends
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t start_generation = 0;
  Clocks* clocks = &system_clocks();
};

// Subscribes before it returns, then runs the loop as a detached task.
void spawn_receiver(shell::Shell& shell, room::RoomView& room, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                    std::uint64_t start_generation);
Task<void> receive_loop(ReceiverContext context, room::RoomEventReceiver events);

}  // namespace tavix::draw
