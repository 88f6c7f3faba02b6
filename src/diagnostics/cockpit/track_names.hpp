#pragma once
// Small pure rules about track names and encoder names that the diagnostics
// read. The track-name reader is the one the subscription policy uses too.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/track_names.hpp"

namespace tavix::diagnostics {

using tavix::window_id_from_track_name;

// True when the encoder looks like a software encoder. `power_efficient` is
// the engine's powerEfficientEncoder stat; an engine that does not report it
// passes nullopt, and then only the name decides (libvpx and OpenH264 still
// count as software, a name with a hardware marker does not).
bool classify_encoder_implementation(std::string_view implementation, std::optional<bool> power_efficient);

}  // namespace tavix::diagnostics
