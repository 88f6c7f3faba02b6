/*
 * Reads, settles and applies the control mode of a share. A change holds the session's share turn
 * throughout: it rewrites the share's entry in the joined room, then clears the window's
 * escalations, publishes the metadata and tells the pages. Without a room or a matching entry it
 * returns an error before any of those later steps. What they pass on is the settled mode, which
 * can differ from the requested one.
 */
#include "meeting/share_control_mode.hpp"

#include <algorithm>
#include <mutex>

#include "logging/log.hpp"
#include "share/publisher/source_metadata.hpp"

namespace tavix::meeting {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Blank text has to stop here, since substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

// The match is case-sensitive: " full-control " selects full control, while "Full-Control" falls
// back to cursor-preserving.
ShareControlMode control_mode_from_text(const std::optional<std::string>& text) {
  if (!text) return ShareControlMode::cursorPreserving;
  const auto t = trim(*text);
  return t == "full-control" || t == "fullControl" ? ShareControlMode::fullControl : ShareControlMode::cursorPreserving;
}

ShareControlMode effective_control_mode(publisher::ShareKind kind, ShareControlMode requested) {
  if (kind != publisher::ShareKind::window) return ShareControlMode::fullControl;
  return requested == ShareControlMode::fullControl ? ShareControlMode::fullControl
                                                    : ShareControlMode::cursorPreserving;
}

std::string_view control_mode_text(ShareControlMode mode) {
  return mode == ShareControlMode::fullControl ? "fullControl" : "cursorPreserving";
}

json::OrderedJson control_mode_payload(std::uint32_t window_id, ShareControlMode mode) {
  json::OrderedJson out = json::OrderedJson::object();
  out["controlMode"] = std::string(control_mode_text(mode));
  out["windowId"] = window_id;
  return out;
}

Task<expected<void, ShareError>> change_share_control_mode(std::shared_ptr<const MeetingApp> app,
                                                           std::shared_ptr<session::SessionState> session,
                                                           std::uint32_t window_id, ShareControlMode requested) {
  auto guard = co_await session->turn(session::Operation::share);
  // Copies the pointer out, so the connection stays alive across the awaits below even if the
  // session lets go of the room meanwhile.
  auto joined_room = session->read_joined(
      [](const session::JoinedRoom* joined) { return joined ? std::optional(joined->room) : std::nullopt; });
  if (!joined_room) co_return unexpected(ShareError::not_in_room());
  std::shared_ptr<session::RoomConnection> room = std::move(*joined_room);
  // The room may have gone between the two looks; then the share has too.
  auto change = [&](session::JoinedRoom* joined) -> std::optional<ShareControlMode> {
    if (!joined) return std::nullopt;
    auto& shares = joined->shares;
    auto it = std::find_if(shares.begin(), shares.end(), [&](const auto& s) { return s.window_id == window_id; });
    if (it == shares.end()) return std::nullopt;
    // The entry's kind decides, not the caller: asking for cursor-preserving on a display still
    // stores 1.
    const ShareControlMode mode = effective_control_mode(it->kind, requested);
    it->full_control = mode == ShareControlMode::fullControl ? 1 : 0;
    return mode;
  };
  // The lambda refers to this coroutine's parameters, which live in its frame until the await is
  // done.
  const auto changed = co_await session->in_state(std::move(change));
  // Empty both when the room has gone and when no entry has this id; the caller gets the same
  // error for either.
  if (!changed) co_return unexpected(ShareError::window_not_found(window_id));
  const ShareControlMode mode = *changed;
  if (app->hooks.share.clear_window_escalations) app->hooks.share.clear_window_escalations(window_id);
  if (room) {
    auto send = publisher::room_metadata_sender(room->room().local_participant());
    co_await room->metadata.publish_control_mode(send, window_id, mode);
  }
  app->emit("share-control-mode-changed", control_mode_payload(window_id, mode));
  TAVIX_INFO(kSessionTarget, "windows session: share control mode changed window={} mode={}", window_id,
             control_mode_text(mode));
  co_return expected<void, ShareError>{};
}

}  // namespace tavix::meeting
