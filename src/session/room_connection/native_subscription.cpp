#include "session/room_connection/native_subscription.hpp"

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::native_subscription {

void apply_policy(room::RemoteTrackPublication& publication) {
  const std::string name = publication.name();
  if (publication.kind() != room::MediaKind::Video || window_id_from_track_name(name)) {
    publication.set_subscribed(true);
    return;
  }
  TAVIX_DEBUG(kLogTarget, "native subscription: declining '{}' (sid={}); the gallery bridge owns remote cameras",
              logging::neutralize_quotes(name), publication.sid());
}

void apply_policy_to_all(const room::Room& room) {
  for (auto& [identity, participant] : room.remote_participants())
    for (auto& [sid, publication] : participant.track_publications()) {
      auto copy = publication;
      apply_policy(copy);
    }
}

}  // namespace tavix::native_subscription
