/*
 * Matches a fixed prefix, then reads the rest as a decimal number, so "tavix-window-+007" gives 7
 * and "tavix-window-+" gives nullopt.
 */
#include "base/track_names.hpp"

namespace tavix {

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
    // Checked after each digit, so value stays below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap, however long the input.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tavix
