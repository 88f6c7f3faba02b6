#pragma once
// Why a share could not start or stop, as the pages and the log see it.

#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace tavix::meeting {

struct MeetingApp;

struct ShareError {
  enum class Kind { not_in_room, window_not_found, capture, too_many_shares, unknown };
  Kind kind = Kind::unknown;
  std::string message;  // only kept for window_not_found, capture and unknown

  static ShareError not_in_room() { return {Kind::not_in_room, {}}; }
  static ShareError window_not_found(std::uint32_t window_id) {
    return {Kind::window_not_found, std::to_string(window_id)};
  }
  static ShareError capture(std::string m) { return {Kind::capture, std::move(m)}; }
  static ShareError too_many_shares() { return {Kind::too_many_shares, {}}; }
  static ShareError unknown(std::string m) { return {Kind::unknown, std::move(m)}; }

  // "notInRoom", "windowNotFound", "capture", "tooManyShares", "unknown".
  std::string_view kind_name() const;
  // "not in a room", "shared window 7 not found", "capture failed: ...", ...
  std::string display() const;
  // {kind, message}; message only for the kinds that carry one.
  json::OrderedJson to_json() const;
};

// "share-error" {windowId, wasStarting, error} to every window.
void emit_share_error(const MeetingApp& app, std::uint32_t window_id, bool was_starting, const ShareError& error);

}  // namespace tavix::meeting
