/*
 * Turns a room's data packets into pointer updates for the pages. spawn_receiver subscribes and
 * starts receive_loop, which filters by topic, limits each sender's rate, decodes, puts the
 * sender's identity in place of the claimed one, maps the point into a cropped window and passes
 * the result to the overlays and the shell's event. A packet that fails a step is dropped and the
 * loop goes on, until the event stream ends or the room generation changes.
 */
#include "overlays/telepointer/receiver.hpp"

#include <fmt/format.h>

#include "diagnostics/cockpit/host.hpp"
#include "diagnostics/cockpit/journal.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "overlays/registry/flood_guard.hpp"
#include "overlays/registry/registry.hpp"
#include "overlays/telepointer/pointer_message.hpp"
#include "services/presence/presence.hpp"
#include "shell/shell.hpp"
#include "view/compositor/registry.hpp"

namespace tavix::telepointer {
namespace {

constexpr std::string_view kTarget = "desktop_lib::telepointer";

std::atomic<std::uint64_t>& counter() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

// Looks the diagnostics state up on each call; while the shell holds none, the text is dropped.
void journal(shell::Shell& shell, const std::string& text) {
  auto state = shell.state().get<diagnostics::DiagnosticsState>();
  if (!state) return;
  diagnostics::DiagnosticsApp app;
  app.state = state;
  app.events = &shell;
  diagnostics::journal_append(*state, app, "telepointer", text);
}

}  // namespace

std::uint64_t received_count() { return counter().load(); }

// Pastes the text in as it stands, so it must already be serialized JSON, as json::dump gives
// receive_loop.
std::string page_script(const std::string& update_json) { return "window.__tavixTelepointer(" + update_json + ");"; }

void spawn_receiver(shell::Shell& shell, std::shared_ptr<room::RoomView> room,
                    std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t start_generation) {
  // Has to come before the room is moved into the task; inside the task the subscription would
  // begin only once the task ran.
  auto events = room->subscribe();
  ReceiverContext context{&shell, std::move(generation), start_generation};
  shell.runtime().spawn("telepointer receiver", receive_loop(std::move(context), std::move(room), std::move(events)));
}

Task<void> receive_loop(ReceiverContext ctx, std::shared_ptr<room::RoomView> room, room::RoomEventReceiver events) {
  shell::Shell& shell = *ctx.shell;
  overlays::registry::FloodGuard guard(kSenderPacketsPerSecond, kSenderBurst, kTarget, "telepointer", *ctx.clocks);
  for (;;) {
    auto next = co_await events->receive();
    if (!next) co_return;
    // Tested once per event: a stale receiver leaves at the first event after the change, and that
    // event is dropped.
    if (ctx.generation->load() != ctx.start_generation) {
      TAVIX_DEBUG(kTarget, "telepointer: receiver exiting for stale room generation");
      co_return;
    }
    auto* data = std::get_if<room::room_event::DataReceived>(&*next);
    if (!data || !data->topic || *data->topic != kTopic || !data->payload) continue;

    // All three stay empty for a packet without a participant, which skips the rate limit and is
    // dropped at authenticated_update.
    std::optional<std::string> sender;
    std::optional<std::string> display_name;
    std::optional<std::uint8_t> palette;
    if (data->participant) {
      sender = data->participant->identity();
      // Before decoding: a flood costs one bucket look-up a packet.
      if (!guard.admit(*sender)) continue;
    }
    auto message = decode_message(*data->payload);
    if (!message) continue;
    if (data->participant) {
      display_name = trimmed_name(data->participant->name());
      palette = presence::palette_index(data->participant->metadata());
    }
    // A message that names no owner is taken to point at the sender's own window. Owner and window
    // id together pick the crop and the overlays.
    const std::string owner = message->surface_owner_id ? *message->surface_owner_id : sender.value_or("");
    const std::string local_identity = room->local_participant().identity();

    auto update = authenticated_update(*message, sender, std::move(display_name), palette);
    if (!update) {
      TAVIX_WARN(kTarget, "telepointer: ignored update without authenticated sender identity");
      continue;
    }
    if (auto crop = compositor::window_content_crop(owner, update->window_id)) {
      auto mapped = remap_into_crop(update->x, update->y, {crop->x, crop->y, crop->width, crop->height});
      if (!mapped) continue;
      update->x = mapped->first;
      update->y = mapped->second;
    }

    // fetch_add returns the count before this update, so the numbers logged are 0, 30, 60 and so
    // on.
    const std::uint64_t n = counter().fetch_add(1);
    if (n % 30 == 0) {
      auto text = fmt::format(
          "telepointer: received update #{} for window {} from authenticated '{}' (x={:.2f} y={:.2f} visible={}) -> "
          "emitting to overlay",
          n, update->window_id, logging::neutralize(update->user_id), update->x, update->y, update->visible);
      TAVIX_INFO(kTarget, "{}", text);
      journal(shell, text);
    }

    const json::OrderedJson payload = to_json(*update);
    std::vector<std::string> labels = compositor::pointer_overlay_labels(owner, update->window_id);
    if (owner == local_identity)
      for (auto& l : overlays::registry::overlay_labels(update->window_id)) labels.push_back(std::move(l));
    if (!labels.empty()) {
      // Handed over without waiting for the GUI thread; the outcome is ignored.
      shell.post_to_gui([&shell, labels = std::move(labels), script = page_script(json::dump(payload))] {
        // Runs on the GUI thread, perhaps after a window has closed, so each label is checked
        // again.
        for (const auto& label : labels)
          if (shell.has_window(label)) (void)shell.eval_script(label, script);
      });
    }
    shell.emit_all("telepointer-update", payload);
  }
}

}  // namespace tavix::telepointer
