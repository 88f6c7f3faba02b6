/*
 * Carries out what the pages ask of remote windows. A window id and an optional owner are resolved
 * to a key, the key gives the label of a web view, and the shell is called with that label.
 * Geometry and dragging stay with the shell, while hiding, activating and switching drawing or
 * control also send a command to the compositor. The drawing and control switches are stored
 * before the overlay is touched, so that documents loaded later can be told of them.
 */
#include "view/compositor/page_commands.hpp"

#include <algorithm>
#include <cmath>

#include "platform/x11_present/x11_present.hpp"
#include "shell/shell.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/log.hpp"
#include "view/compositor/page_state.hpp"
#include "view/compositor/registry.hpp"

namespace tavix::compositor {
namespace {

// JSON has no number for NaN or infinity, so such a value is written as null.
json::OrderedJson number_or_null(double v) {
  return std::isfinite(v) ? json::OrderedJson(v) : json::OrderedJson(nullptr);
}

std::string not_open(std::uint32_t id) { return fmt::format("remote window {} is not open", id); }

// The surface of a resolved key, when its web view exists.
std::optional<std::pair<WindowKey, std::string>> surface_of(shell::Shell& shell, std::uint32_t window_id,
                                                            const std::optional<std::string>& owner) {
  auto key = resolve_window_key(window_id, owner);
  if (!key) return std::nullopt;
  auto label = remote_window_label(*key);
  // An unknown key and a key without a web view both come out as nullopt, so callers treat them
  // alike.
  if (!shell.has_window(label)) return std::nullopt;
  return std::make_pair(std::move(*key), std::move(label));
}

// Rounds to the nearest whole pixel, halves away from zero: 2.5 becomes 3 and -2.5 becomes -3,
// where a plain cast would cut both to 2.
int logical(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// The page gets the frame as it is now; resize_window takes such a frame back as its start,
// together with the pointer's offsets, and keeps no state between calls.
Result<json::OrderedJson> begin_resize(shell::Shell& shell, std::uint32_t window_id,
                                       const std::optional<std::string>& owner) {
  auto surface = surface_of(shell, window_id, owner);
  if (!surface) return fail(not_open(window_id));
  auto frame = shell.window_frame(surface->second);
  if (!frame) return fail("read remote window position: the window's frame cannot be read");
  json::OrderedJson j = json::OrderedJson::object();
  j["x"] = number_or_null(frame->x);
  j["y"] = number_or_null(frame->y);
  j["width"] = number_or_null(frame->width);
  j["height"] = number_or_null(frame->height);
  return j;
}

Result<void> resize_window(shell::Shell& shell, const ResizeRequest& r) {
  // The direction is checked before the window is looked up, so a bad direction is reported even
  // for a window that is not open.
  auto direction = parse_resize_direction(r.direction);
  if (!direction) return fail(fmt::format("invalid resize direction '{}'", r.direction));
  auto surface = surface_of(shell, r.window_id, r.owner);
  if (!surface) return fail(not_open(r.window_id));
  // The frame is worked out from the start frame and the total offset, not from the window's
  // present size, so rounding does not add up over a drag. The source size may be absent and is
  // passed on as it is.
  const auto frame = resize_frame(*direction, r.start, r.dx, r.dy, canonical_source_size(surface->first));
  // Size first, then position; when sizing fails the position is left untouched and the error
  // names the step.
  if (auto sized = shell.set_size(surface->second, logical(frame.width), logical(frame.height)); !sized)
    return fail("resize remote window: " + sized.error());
  if (auto moved = shell.set_position(surface->second, logical(frame.x), logical(frame.y)); !moved)
    return fail("position remote window after resize: " + moved.error());
  return {};
}

void fit_to_source(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner) {
  auto surface = surface_of(shell, window_id, owner);
  if (!surface) return;
  // The source size covers the picture alone, so the header's height is added: a source of 800 x
  // 600 asks for 800 x (600 + kHeaderHeight). While no source size is known the window keeps its
  // size.
  if (auto size = canonical_source_size(surface->first))
    (void)shell.set_size(surface->second, static_cast<int>(size->first),
                         static_cast<int>(size->second) + kHeaderHeight);
}

void start_drag(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner) {
  auto surface = surface_of(shell, window_id, owner);
  if (!surface) return;
  // The caller gets no result, so a refused drag shows up in the log alone.
  if (auto dragged = shell.start_dragging(surface->second); !dragged)
    TAVIX_WARN(kLogTarget, "windows compositor: start_dragging failed for window {}: {}", window_id, dragged.error());
}

void hide_window(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner) {
  auto key = resolve_window_key(window_id, owner);
  if (!key) return;
  const auto label = remote_window_label(*key);
  if (shell.has_window(label)) (void)shell.hide(label);
  // Sent even when the web view is absent: a resolved key is enough for the compositor to mark the
  // window hidden.
  send_command(command::SetHidden{*key, true});
}

void activate_window(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner) {
  auto key = resolve_window_key(window_id, owner);
  if (!key) return;
  const auto label = remote_window_label(*key);
  if (shell.has_window(label)) {
    (void)shell.show(label);
    (void)shell.focus(label);
  }
  // As with hiding, this needs only the key; the web view is shown and focused before the command
  // goes out, if it exists.
  send_command(command::Activate{*key});
}

// Drawing is switched in the control overlay, not in the surface page. The state is stored before
// the overlay is looked up, so a call that fails because the overlay is not open still leaves its
// value for the next document.
Result<void> set_draw_active(shell::Shell& shell, std::uint32_t window_id, const std::optional<std::string>& owner,
                             bool active) {
  auto key = resolve_window_key(window_id, owner);
  if (!key) return fail(not_open(window_id));
  // The header switched drawing itself; its next document is told again,
  // as the control page's is.
  remember_draw_active(*key, active);
  const auto label = control_overlay_label(*key);
  if (!shell.has_window(label)) return fail(fmt::format("control overlay for window {} is not open", window_id));
  // The "?." makes the script do nothing in a page that has not defined the function, instead of
  // throwing. For active = true it reads window.__tavixDrawSetActive?.(true);
  if (auto run = shell.eval_script(label, fmt::format("window.__tavixDrawSetActive?.({});", active)); !run)
    return fail("draw control eval failed: " + run.error());
  // Reached only once the shell has taken the script. The reply is an empty one, as the outcome is
  // not used here.
  send_command(command::SyncPointerOverlay{Reply<bool>{}, *key});
  return {};
}

// Follows the same order as set_draw_active: store, find the overlay, run the script, then sync
// the pointer overlay.
Result<void> set_pending_remote_control_active(shell::Shell& shell, std::uint32_t window_id,
                                               const std::optional<std::string>& owner, bool active) {
  auto key = resolve_window_key(window_id, owner);
  if (!key) return fail(not_open(window_id));
  // The header follows control through the status events, which a document
  // loaded after them has not seen: the next documents of both pages are
  // told again.
  remember_control_active(*key, active);
  const auto label = control_overlay_label(*key);
  if (!shell.has_window(label)) return fail(fmt::format("control overlay for window {} is not open", window_id));
  // The value is also left on window, where it stands even if the function is not defined yet.
  // Both {0} take the same flag; restore_scripts builds the same text, so a change here belongs
  // there too.
  const auto script = fmt::format(
      "window.__tavixPendingRemoteControlActive = {0}; window.__tavixRemoteControlSetActive?.({0});", active);
  if (auto run = shell.eval_script(label, script); !run) return fail("control eval failed: " + run.error());
  send_command(command::SyncPointerOverlay{Reply<bool>{}, *key});
  return {};
}

void raise_participant_windows(shell::Shell& shell, const std::string& owner) {
  std::vector<WindowKey> keys;
  for (const auto& e : list_windows())
    if (e.owner_identity == owner) keys.push_back(WindowKey{e.owner_identity, e.window_id});
  const auto who = logging::neutralize(owner);
  if (keys.empty()) {
    TAVIX_INFO(kLogTarget, "windows compositor: raise-participant-windows requested for '{}' with no windows", who);
    return;
  }
  // The window raised last ends on top: ids 7, 3, 5 are raised as 3, 5, 7, which leaves 7
  // uppermost. Sorting also makes the result independent of the registry's order.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.window_id < b.window_id; });
  std::unique_ptr<platform::x11_present::X11Present> x;
  for (const auto& key : keys) {
    const auto label = remote_window_label(key);
    if (!shell.has_window(label)) {
      TAVIX_WARN(kLogTarget, "windows compositor: raise-participant-windows missing window {} for '{}'", key.window_id,
                 who);
      // One window without a web view does not keep the owner's others from being raised.
      continue;
    }
    // Goes out before the X window id is read, so the compositor hears of the window even when the
    // restacking below is skipped.
    send_command(command::Activate{key});
    (void)shell.show(label);
    auto handle = shell.x_window_id(label);
    if (!handle) {
      TAVIX_WARN(kLogTarget, "windows compositor: raise-participant-windows no hwnd for window {} ('{}')",
                 key.window_id, who);
      continue;
    }
    // The connection is opened for the first window that has an X id and is shared by the rest; if
    // opening fails, the next window tries again.
    if (!x)
      if (auto opened = platform::x11_present::X11Present::open(); opened) x = std::move(*opened);
    // Restacked through the window manager: raised without taking focus.
    if (x) x->raise(*handle);
  }
  // One flush sends the raises of the whole loop, before x is let go at the end of the function.
  if (x) x->flush();
  TAVIX_INFO(kLogTarget, "windows compositor: raised {} window(s) for participant '{}' (no focus steal)", keys.size(),
             who);
}

void toggle_debug_panel(std::uint32_t window_id, const std::optional<std::string>& owner) {
  TAVIX_INFO(kLogTarget, "windows compositor: debug panel not implemented on Windows (window {}, owner {})", window_id,
             owner ? logging::neutralize(*owner) : std::string("None"));
}

json::OrderedJson window_debug_stats(shell::Shell& shell, std::uint32_t window_id,
                                     const std::optional<std::string>& owner) {
  auto surface = surface_of(shell, window_id, owner);
  // Becomes a JSON null, which tells the page that there is no record.
  if (!surface) return nullptr;
  const auto& key = surface->first;
  // 800 x 600 stands in until a source size is known, so the size fields are numbers in either
  // case.
  const auto size = canonical_source_size(key).value_or(std::make_pair(800u, 600u));
  double scale = 1;
  // The scale is at least 1: an unreadable frame leaves the initial 1, and a reported 0.5 is
  // lifted to 1.
  if (auto frame = shell.window_frame(surface->second)) scale = std::max(frame->scale, 1.0);
  std::optional<RemoteWindowEntry> entry;
  for (auto& e : list_windows())
    if (e.window_id == window_id) {
      entry = std::move(e);
      break;
    }
  json::OrderedJson j = json::OrderedJson::object();
  j["windowId"] = window_id;
  j["ownerIdentity"] = key.owner_identity;
  j["ownerDisplayName"] = key.owner_identity;
  j["sourceTitle"] = entry ? entry->source_title : "";
  // This null, like the nulls and zeros further down, is a constant that keeps its key in the
  // record; framesReceived = 0 does not mean that no frame came.
  j["sourceUrl"] = nullptr;
  j["contentWidth"] = size.first;
  j["contentHeight"] = size.second;
  j["receiverScale"] = scale;
  j["displayPixelWidth"] = size.first;
  j["displayPixelHeight"] = size.second;
  j["sourcePixelWidth"] = nullptr;
  j["sourcePixelHeight"] = nullptr;
  j["lastFrameReceivedMs"] = nullptr;
  j["framesReceived"] = 0;
  j["lastDisplayEnqueuedMs"] = nullptr;
  j["framesDisplayEnqueued"] = 0;
  // False both without a registry entry and for an entry that has no share instance id.
  j["remoteControlAvailable"] = entry && entry->share_instance_id.has_value();
  return j;
}

}  // namespace tavix::compositor
