#pragma once
// What passes between the core and the hover-tab page: the presentation
// ("hover-tab-update"), window frames, and the drag command's arguments.

#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "session/share_priority/hover_tab_side.hpp"

namespace tavix::hover_tab {

struct WindowFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

using share_priority::HoverTabSide;
enum class HoverTabAttachment : std::uint8_t { outside = 0, inset = 1 };
enum class HoverTabDragPhase : std::uint8_t { begin = 0, update = 1, commit = 2, cancel = 3 };

const char* side_name(HoverTabSide s);
const char* attachment_name(HoverTabAttachment a);

struct HoverTabUpdate {
  std::uint32_t window_id = 0;
  WindowFrame frame;  // logical pixels
  std::optional<std::uint32_t> source_owner_pid;
  double tab_x = 0;
  double tab_y = 0;
  double perimeter_position = 0;
  HoverTabSide side = HoverTabSide::top;
  HoverTabAttachment attachment = HoverTabAttachment::outside;
  double vertical_offset = 0;
  bool shared = false;
  bool display_like = false;
  std::uint64_t presentation_generation = 0;
};

json::OrderedJson to_json(const WindowFrame& f);
json::OrderedJson to_json(const HoverTabUpdate& u);

// "WindowFrame { x: 1, y: 2, width: 3, height: 4 }".
std::string describe(const WindowFrame& f);

// Object (four required keys, others ignored) or array of exactly four
// 32-bit signed integers.
Result<WindowFrame> decode_window_frame(const json::Json& value);
Result<HoverTabDragPhase> decode_phase(const json::Json& value);
// Any JSON number, integers converted.
Result<double> decode_perimeter_position(const json::Json& value);

// Equal placements: every field but the generation; numbers by value, so a
// NaN never compares equal.
bool hover_placement_eq(const HoverTabUpdate& a, const HoverTabUpdate& b);

}  // namespace tavix::hover_tab
