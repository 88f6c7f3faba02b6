#pragma once
// Small pure rules about track names and encoder names that the diagnostics
// read. The subscriber and the publisher own the same rules for their own
// work; these are kept identical to theirs.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavix::diagnostics {

// "tavix-window-" followed by an optional '+' and one or more decimal digits
// whose value fits in 32 bits; anything else gives no id.
std::optional<std::uint32_t> window_id_from_track_name(std::string_view name);

// True when the encoder looks like a software encoder. `power_efficient` is
// the engine's powerEfficientEncoder stat; an engine that does not report it
// passes nullopt, and then only the name decides (libvpx and OpenH264 still
// count as software, a name with a hardware marker does not).
bool classify_encoder_implementation(std::string_view implementation, std::optional<bool> power_efficient);

}  // namespace tavix::diagnostics
