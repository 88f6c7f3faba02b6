#pragma once
// 8-bit RGBA PNG encoding for icons and thumbnails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavix::capture {

// `rgba` holds width × height × 4 bytes, rows top to bottom. None on any
// encoder error or a size that does not fit.
std::optional<std::string> encode_png_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                           std::uint32_t height);

}  // namespace tavix::capture
