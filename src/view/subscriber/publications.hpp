#pragma once
// What every part of the receiving side shares about remote window shares:
// the window id read back from a window-share track name, the table of the
// publication held for each remote window, and the frame counter one feed
// shares with the streams it starts.
//
// Every entry of the table carries the room generation of the feed whose
// subscription stored it. A feed that ends removes only its own entries:
// an old feed ending late must not wipe the next room's, or that room's
// quality calls would do nothing and its real unpublishes would count as
// stale.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/track_names.hpp"
#include "rtc/room/room.hpp"
#include "view/compositor/types.hpp"

namespace tavix::subscriber {

using compositor::WindowKey;
using tavix::window_id_from_track_name;

// The room generation of `SessionState`, shared by every per-room task.
using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;
// Added to by each window stream for each frame it hands the compositor;
// read and reset by the feed every 5 s.
using FramesDispatched = std::shared_ptr<std::atomic<std::uint64_t>>;

// Inserts or replaces the key's publication, tagged with `generation`.
void store_window_publication(const WindowKey& key, room::RemoteTrackPublication publication, std::uint64_t generation);
// A copy of the key's publication handle; call it only after this returns.
std::optional<room::RemoteTrackPublication> window_publication(const WindowKey& key);
std::optional<std::string> window_publication_sid(const WindowKey& key);
// Removes the key's entry while its publication still has this sid.
bool remove_window_publication_if_sid(const WindowKey& key, std::string_view sid);
// Removes the entries stored under `generation`, and no others.
void clear_window_publications(std::uint64_t generation);
// Removes the owner's entries stored under `generation` (owners compare
// byte for byte: "a" never matches "ab").
void forget_owner_publications(std::string_view owner_identity, std::uint64_t generation);
std::size_t window_publication_count();
void reset_window_publications_for_test();

}  // namespace tavix::subscriber
