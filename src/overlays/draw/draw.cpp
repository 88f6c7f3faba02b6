/*
 * Takes draw updates from the local page and from the room to the page that shows them. A local
 * draft is checked, published and only then shown; a received packet is filtered, rate limited,
 * decoded and checked before it is shown. Both paths build a `DrawUpdate` whose drawer comes from
 * the room, not from the payload. Delivery picks the overlay on the caller's thread and runs the
 * page script later on the GUI thread, so it reports problems only in the log.
 */
#include "overlays/draw/draw.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "diagnostics/cockpit/host.hpp"
#include "diagnostics/cockpit/journal.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "overlays/registry/flood_guard.hpp"
#include "overlays/registry/registry.hpp"
#include "services/presence/presence.hpp"
#include "session/state/session_state.hpp"
#include "shell/shell.hpp"
#include "view/compositor/registry.hpp"

namespace tavix::draw {
namespace {

constexpr std::string_view kTarget = "desktop_lib::draw";

// A snapshot of the joined room. The shared pointers keep the view and connection alive if the
// room is left while a publish is being awaited.
struct SessionRoom {
  std::shared_ptr<room::RoomView> room;
  std::string identity;
  std::shared_ptr<room_connection::RoomConnection> connection;  // may be null
};

Result<SessionRoom> session_room(shell::Shell& shell) {
  auto session = shell.state().get<session::SessionState>();
  if (!session) return fail("session state is not available");
  auto room = session->read_joined([](const session::JoinedRoom* joined) -> std::optional<SessionRoom> {
    if (!joined || !joined->view) return std::nullopt;
    return SessionRoom{joined->view, joined->identity, joined->room};
  });
  if (!room) return fail("join a room before drawing on a shared window");
  return std::move(*room);
}

// The local identity when a room is joined.
std::optional<std::string> joined_identity(shell::Shell& shell) {
  auto session = shell.state().get<session::SessionState>();
  if (!session) return std::nullopt;
  auto joined = session->view_and_identity();
  if (!joined) return std::nullopt;
  return std::move(joined->second);
}

// Looks up owner and window id together, since ids from different participants can be equal.
std::optional<std::string> remote_surface_owner(std::uint32_t window_id, const std::string& owner) {
  if (compositor::has_window(compositor::WindowKey{owner, window_id})) return owner;
  return std::nullopt;
}

void journal(shell::Shell& shell, const std::string& text) {
  auto state = shell.state().get<diagnostics::DiagnosticsState>();
  if (!state) return;
  diagnostics::DiagnosticsApp app;
  app.state = state;
  app.events = &shell;
  diagnostics::journal_append(*state, app, "draw", text);
}

}  // namespace

// The JSON is pasted in as a script expression, so the page gets an object and not a string. The
// `&&` makes the call do nothing while the page has not defined its hook.
std::string page_script(const std::string& update_json) {
  return "window.__tavixDraw && window.__tavixDraw(" + update_json + ")";
}

// The ids can come from other participants, so they are neutralized before they reach the log and
// the journal. A missing stroke id shows as ''.
std::string delivered_stroke_message(const DrawUpdate& u, std::string_view overlay_label) {
  return fmt::format("draw: delivered {} stroke '{}' from '{}' to own shared window {} via sharer overlay '{}'",
                     type_title(u.type), logging::neutralize(u.stroke_id.value_or("")),
                     logging::neutralize(u.drawer_identity), u.window_id, overlay_label);
}

void deliver_update(shell::Shell& shell, const DrawUpdate& u) {
  const auto owner = logging::neutralize(u.owner_identity);
  // Tested before the overlay look-ups: an id from this value upwards is a synthetic camera
  // surface with no overlay of its own, so the update goes to all windows.
  if (u.window_id >= kCameraSurfaceBit) {
    TAVIX_DEBUG(kTarget, "draw: received camera-surface draw payload for owner '{}' synthetic window {}", owner,
                u.window_id);
    shell.emit_all("draw-update", u.to_json());  // the shell's emit to all windows cannot fail
    return;
  }
  std::string label;
  bool sharer = false;
  if (auto local = joined_identity(shell); local && *local == u.owner_identity) {
    auto labels = overlays::registry::overlay_labels(u.window_id);
    if (labels.empty()) {
      TAVIX_DEBUG(kTarget, "draw: no sharer overlay for local owner '{}' window {}", owner, u.window_id);
      return;
    }
    // Only the first label is used, so an update is shown in one overlay even when several are
    // listed.
    label = labels.front();
    sharer = true;
  } else {
    auto labels = compositor::pointer_overlay_labels(u.owner_identity, u.window_id);
    if (labels.empty()) {
      TAVIX_DEBUG(kTarget, "draw: no pointer overlay for owner '{}' window {}", owner, u.window_id);
      return;
    }
    label = labels.front();
  }
  // Handed to the GUI thread without waiting: a busy page never holds up the
  // receiver or the command.
  shell.post_to_gui([&shell, u, label, sharer, owner] {
    // The overlay may have closed between the choice of its label and this run on the GUI thread.
    if (!shell.has_window(label)) return;
    auto eval = shell.eval_script(label, page_script(u.serialize()));
    if (!eval) {
      TAVIX_WARN(kTarget, "draw: failed to eval update for window {} overlay '{}': {}", u.window_id, label,
                 eval.error());
      return;
    }
    TAVIX_TRACE(kTarget, "draw: delivered update for owner '{}' window {} to {} '{}'", owner, u.window_id,
                sharer ? "sharer overlay" : "remote pointer overlay", label);
    // Begin and end alone are journaled, so a stroke leaves two entries however many points
    // messages lie between them.
    if (sharer && (u.type == DrawMessageType::begin || u.type == DrawMessageType::end)) {
      auto text = delivered_stroke_message(u, label);
      TAVIX_INFO(kTarget, "{}", text);
      journal(shell, text);
    }
  });
}

Task<Result<void>> draw_send(shell::Shell& shell, DrawDraft draft) {
  auto room = session_room(shell);
  if (!room) co_return fail(room.error());

  // Both conditions are needed: a remote window can have the same number as a window shared here,
  // and such a draft must go through the remote check.
  bool own = false;
  if (auto session = shell.state().get<session::SessionState>())
    own = session->is_window_shared(draft.window_id) && draft.owner_identity == room->identity;
  if (!own && !remote_surface_owner(draft.window_id, draft.owner_identity))
    co_return fail("remote window " + std::to_string(draft.window_id) + " is not open");

  if (auto valid = validate_draft(draft); !valid) co_return fail(valid.error());

  // Copied first, because the next call moves the whole draft.
  std::string owner = draft.owner_identity;
  DrawWireMessage message = clamp_draft_points(std::move(draft), std::move(owner));
  // Built from the clamped message, so the local page shows the same points that the others
  // receive.
  DrawUpdate local = update_from(message, room->identity);
  if (room->connection) local.drawer_palette_index = room->connection->metadata.snapshot().identity_palette_index;

  room::DataPacket packet{message.serialize(), std::string(kTopic), room::DataPacketKind::Reliable, {}};
  auto sent = co_await room->room->publish_data(std::move(packet));
  if (!sent) co_return fail(sent.error().display());
  // Reached only after the publish succeeded; a failed send returns its error and draws nothing
  // locally.
  deliver_update(shell, local);
  co_return Result<void>{};
}

void spawn_receiver(shell::Shell& shell, room::RoomView& room, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                    std::uint64_t start_generation) {
  // Subscribing here and not inside the task means that events arriving before the task first runs
  // are not missed.
  auto events = room.subscribe();
  ReceiverContext context{&shell, std::move(generation), start_generation};
  shell.runtime().spawn("draw receiver", receive_loop(std::move(context), std::move(events)));
}

// Ends when the event channel closes or the room generation has moved. The generation is compared
// only when an event arrives, so a stale receiver stays suspended until then.
Task<void> receive_loop(ReceiverContext ctx, room::RoomEventReceiver events) {
  shell::Shell& shell = *ctx.shell;
  overlays::registry::FloodGuard guard(kSenderPacketsPerSecond, kSenderBurst, kTarget, "draw", *ctx.clocks);
  for (;;) {
    auto next = co_await events->receive();
    if (!next) co_return;
    if (ctx.generation->load() != ctx.start_generation) {
      TAVIX_DEBUG(kTarget, "draw: receiver exiting for stale room generation");
      co_return;
    }
    auto* data = std::get_if<room::room_event::DataReceived>(&*next);
    // Other topics are passed over before the flood guard, so they use up none of a sender's draw
    // allowance.
    if (!data || !data->topic || *data->topic != kTopic || !data->payload) continue;
    // Before decoding: a flood costs one bucket look-up a packet.
    if (data->participant && !guard.admit(data->participant->identity())) continue;

    auto message = decode_wire_message(*data->payload);
    if (!message) {
      TAVIX_WARN(kTarget, "draw: ignored malformed draw payload");
      continue;
    }
    if (auto valid = validate_wire_message(*message); !valid) {
      TAVIX_WARN(kTarget, "draw: ignored invalid draw payload: {}", valid.error());
      continue;
    }
    // The wire message has no drawer field, so without a participant there is nobody to name as
    // the drawer.
    if (!data->participant) {
      TAVIX_WARN(kTarget, "draw: ignored update without authenticated sender identity");
      continue;
    }
    const auto& sender = *data->participant;
    DrawUpdate update = update_from(*message, sender.identity());
    const std::string name = sender.name();
    // A blank name leaves the field unset, and the update's JSON then has no display name; " Ann "
    // becomes "Ann".
    if (auto trimmed = trim_white_space(name); !trimmed.empty()) update.drawer_display_name = std::string(trimmed);
    update.drawer_palette_index = presence::palette_index(sender.metadata());
    deliver_update(shell, update);
  }
}

}  // namespace tavix::draw
