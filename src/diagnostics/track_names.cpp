/*
 * Reads meaning out of two kinds of text: a window id from a track name, and software or hardware
 * from an encoder name. Both functions are pure and share no state.
 */
#include "diagnostics/track_names.hpp"

#include <string>

#include "base/unicode.hpp"

namespace tavix::diagnostics {

std::optional<std::uint32_t> window_id_from_track_name(std::string_view name) {
  constexpr std::string_view prefix = "tavix-window-";
  if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  // Drops one plus only: "+42" gives 42, while "++42" fails at the second plus in the digit check.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from wrapping, however long the text: the
    // largest it can reach is 42949672959.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool classify_encoder_implementation(std::string_view implementation, std::optional<bool> power_efficient) {
  std::string name(trim_white_space(implementation));
  if (name.empty()) return false;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view needle) { return name.find(needle) != std::string::npos; };
  // Software markers are tested first, so they win over a hardware marker in the same name.
  if (has("software") || has("openh264") || has("libx264") || has("libaom")) return true;
  bool hardware_marker = has("videotoolbox") || has("hardware") || has("nvenc") || has("amf") || has("qsv") ||
                         has("vaapi") || has("v4l2");
  // An unrecognised name, such as libvpx, counts as software whatever the stat says.
  if (!hardware_marker) return true;
  return power_efficient.has_value() && !*power_efficient;
}

}  // namespace tavix::diagnostics
