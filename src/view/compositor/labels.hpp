#pragma once
// The names and addresses of a remote window's web views: the three labels,
// the surface page's address and the owner's border colour.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input/control_mode.hpp"
#include "view/compositor/types.hpp"

namespace tavix::compositor {

// The owner identity as it stands in a label. ASCII letters, digits, '-',
// '/' and ':' stay; '_' and every other byte of the UTF-8 text become '_'
// and two lower-case hex digits. The encoding is injective, so two owners
// never share a label (a plain one-for-one replacement would let one
// participant's windows be closed or overdrawn by another's).
std::string label_owner(std::string_view owner_identity);

std::string remote_window_label(const WindowKey& key);    // tavix-remote-<owner>-<id>
std::string control_overlay_label(const WindowKey& key);  // tavix-control-<owner>-<id>
std::string pointer_overlay_label(const WindowKey& key);  // tavix-pointer-<owner>-<id>

// Keeps ASCII letters and digits; every other byte becomes %XX (upper case).
std::string percent_encode(std::string_view text);

// The participant palette, indices 0 to 5.
inline constexpr const char* kParticipantPalette[6] = {"#f06cc9", "#6e8bff", "#7ff0a3",
                                                       "#e8b84b", "#d6b8f0", "#8fa6b8"};

// The owner's colour: the palette entry of an index below 6, else the
// entry picked by a 31-multiplier hash over the UTF-16 units of the display
// name (the identity when the name is empty or only white space).
std::string owner_border_color(std::string_view display_name, std::string_view identity,
                               std::optional<std::uint8_t> palette_index);

struct SurfacePageParams {
  std::uint32_t window_id = 0;
  std::string owner_identity;
  std::string owner_display_name;
  std::string title;
  std::optional<std::string> source_url;
  publisher::ShareKind source_kind = publisher::ShareKind::window;
  bool remote_control = false;
  std::optional<std::string> share_instance_id;
  platform::input::ControlMode control_mode = platform::input::ControlMode::cursor_preserving;
  std::optional<std::uint8_t> palette_index;
};

// "compositor/surface.html?windowId=…", with ownerPaletteIndex (an index
// below 6) and url (the source URL without query and fragment, when its
// scheme is accepted) appended.
std::string surface_page_address(const SurfacePageParams& p);

std::string control_overlay_address(const WindowKey& key);
std::string pointer_overlay_address(const WindowKey& key);

}  // namespace tavix::compositor
