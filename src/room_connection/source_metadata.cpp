/*
 * Builds the metadata JSON by appending text in a fixed key order and keeps the palette index that
 * goes into it.
 */
#include "room_connection/source_metadata.hpp"

namespace tavix::room_connection {

std::string encode_source_metadata(const SourceMetadataState& state) {
  std::string out = "{";
  // Storing does no range check, so an index of 6 or more is left out here. The trailing comma is
  // valid because the share keys follow in every case.
  if (state.identity_palette && *state.identity_palette < kPaletteSize)
    out += "\"tavixIdentityPaletteIndex\":" + std::to_string(*state.identity_palette) + ",";
  out +=
      "\"tavixWindowColorProfiles\":{},\"tavixWindowControlModes\":{},\"tavixWindowKinds\":{},"
      "\"tavixWindowRegions\":{},\"tavixWindowScales\":{},\"tavixWindowShareInstances\":{},"
      "\"tavixWindowTitles\":{},\"tavixWindowUrls\":{},\"tavixWindowZOrder\":[]}";
  return out;
}

void store_identity_palette(SourceMetadataState& state, bool present, std::uint8_t index) {
  if (present) state.identity_palette = index;
  else state.identity_palette.reset();
}

}  // namespace tavix::room_connection
