/*
 * Sorts encoder names into software and hardware by substring, in lower-case ASCII, and lets the
 * engine's power figure overrule a hardware name.
 */
#include "diagnostics/cockpit/track_names.hpp"

#include <string>

#include "base/unicode.hpp"

namespace tavix::diagnostics {

bool classify_encoder_implementation(std::string_view implementation, std::optional<bool> power_efficient) {
  std::string name(trim_white_space(implementation));
  if (name.empty()) return false;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view needle) { return name.find(needle) != std::string::npos; };
  // Tested first, so a name with both kinds of marker counts as software.
  if (has("software") || has("openh264") || has("libx264") || has("libaom")) return true;
  bool hardware_marker = has("videotoolbox") || has("hardware") || has("nvenc") || has("amf") || has("qsv") ||
                         has("vaapi") || has("v4l2");
  if (!hardware_marker) return true;
  // "NVENC" gives true with false, and false with true or nullopt.
  return power_efficient.has_value() && !*power_efficient;
}

}  // namespace tavix::diagnostics
