#include "session/session_state.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace tavix::session {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool looks_like_machine_id(std::string_view s) {
  if (is_hyphenated_id(s)) return true;
  if (s.size() == 40 && s.substr(0, 4) == "web-" && is_hyphenated_id(s.substr(4))) return true;
  return s.size() == 32 && std::all_of(s.begin(), s.end(), is_hex);
}

}  // namespace

SessionState::SessionState() : SessionState(process_runtime().executor()) {}

SessionState::SessionState(Executor executor)
    : join_lock(executor),
      mic_lock(executor),
      camera_lock(executor),
      share_lock(executor),
      share_audio_lock(executor),
      audio_device_lock(executor) {}

bool SessionState::is_mic_muted() {
  std::lock_guard lock(mutex);
  if (joined && joined->microphone) return joined->microphone->muted.load();
  return mic_muted.load();
}

std::vector<std::uint32_t> SessionState::shared_window_ids() {
  std::lock_guard lock(mutex);
  std::vector<std::uint32_t> out;
  if (!joined) return out;
  for (const auto& share : joined->shares) out.push_back(share.window_id);
  return out;
}

bool SessionState::is_window_shared(std::uint32_t window_id) {
  auto ids = shared_window_ids();
  return std::find(ids.begin(), ids.end(), window_id) != ids.end();
}

std::optional<CurrentRoom> SessionState::current_room() {
  std::lock_guard lock(mutex);
  if (!joined || !joined->room) return std::nullopt;
  return CurrentRoom{joined->room->room(), joined->participants, joined->record.name};
}

std::optional<std::string> SessionState::current_room_name() {
  std::lock_guard lock(mutex);
  if (!joined) return std::nullopt;
  return joined->record.name;
}

std::optional<std::pair<std::shared_ptr<RoomConnection>, std::string>> SessionState::room_and_identity() {
  std::lock_guard lock(mutex);
  if (!joined || !joined->room) return std::nullopt;
  return std::make_pair(joined->room, joined->identity);
}

std::string SessionState::participant_display_name(std::string_view identity) {
  std::string name;
  if (auto joined_room = room_and_identity()) {
    for (const auto& [key, participant] : joined_room->first->room().remote_participants())
      if (participant.identity() == identity) {
        name = participant.name();
        break;
      }
  }
  return display_name_for(name);
}

bool SessionState::is_joined_connection(const RoomConnection* connection) {
  std::lock_guard lock(mutex);
  return joined && joined->room.get() == connection;
}

std::string display_name_for(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty() || looks_like_machine_id(trimmed)) return "A participant";
  return std::string(trimmed);
}

}  // namespace tavix::session
