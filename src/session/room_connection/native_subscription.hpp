#pragma once
// Which remote publications this client subscribes. Automatic subscription
// is off, so without this nobody hears anyone: every non-video publication
// (microphones, shared audio) and every window share is subscribed; other
// video, remote cameras above all, is declined, since the pages' camera
// gallery joins with an identity of its own to show cameras.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/track_names.hpp"
#include "rtc/room/room.hpp"

namespace tavix::native_subscription {

inline constexpr std::string_view kLogTarget = "desktop_lib::transport::native_subscription";

// The window id of a window-share track name; none for any other name.
using tavix::window_id_from_track_name;

// Subscribes when the policy says so; a declined publication is only logged.
void apply_policy(room::RemoteTrackPublication& publication);
// Every publication of every remote participant, from a snapshot.
void apply_policy_to_all(const room::Room& room);

}  // namespace tavix::native_subscription
