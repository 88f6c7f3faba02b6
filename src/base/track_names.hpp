#pragma once
// The one reader of window-share track names, for every layer that tells a
// shared window's track from the others: the subscription policy subscribes
// by it, the diagnostics name a share's window by it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavix {

// The window id of a window-share track name: "tavix-window-" followed by an
// optional '+' and one or more decimal digits (leading zeros allowed) whose
// value fits in 32 bits; nullopt for any other name.
std::optional<std::uint32_t> window_id_from_track_name(std::string_view name);

}  // namespace tavix
