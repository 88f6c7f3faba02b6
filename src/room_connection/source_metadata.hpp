#pragma once
// The local participant's metadata document as far as the join needs it:
// the identity colour beside the share keys, which stay empty until shares
// write them. The document is always rebuilt whole and sent whole.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tavix::room_connection {

inline constexpr std::uint8_t kPaletteSize = 6;

struct SourceMetadataState {
  std::optional<std::uint8_t> identity_palette;  // the chosen colour; none: the pages derive one
};

// Compact JSON with keys in ascending byte order: the palette index when one
// below 6 is stored, then the always-present share objects (empty) and an
// empty z-order.
std::string encode_source_metadata(const SourceMetadataState& state);

// Remembers the published palette so that later documents carry it. The
// caller holds the state's lock.
void store_identity_palette(SourceMetadataState& state, bool present, std::uint8_t index);

}  // namespace tavix::room_connection
