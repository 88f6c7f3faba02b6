#include "room_connection/native_subscription.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::native_subscription {

std::optional<std::uint32_t> window_id_from_track_name(std::string_view name) {
  constexpr std::string_view kPrefix = "tavix-window-";
  if (name.size() < kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void apply_policy(room_model::RemoteTrackPublication& publication) {
  const std::string name = publication.name();
  if (publication.kind() != room_model::TrackKind::Video || window_id_from_track_name(name)) {
    publication.set_subscribed(true);
    return;
  }
  TAVIX_DEBUG(kLogTarget, "native subscription: declining '{}' (sid={}); the gallery bridge owns remote cameras",
              logging::neutralize_quotes(name), publication.sid());
}

void apply_policy_to_all(const room_model::Room& room) {
  for (auto& [identity, participant] : room.remote_participants())
    for (auto& [sid, publication] : participant.track_publications()) {
      auto copy = publication;
      apply_policy(copy);
    }
}

}  // namespace tavix::native_subscription
