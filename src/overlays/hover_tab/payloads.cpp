/*
 * Turns the tab's presentation and window frames into JSON, and reads frames and drag arguments
 * back out of it. The encoders write keys in a fixed order and cannot fail, while the decoders
 * check the JSON type before reading and return an error text at the first mismatch. The equality
 * at the end tells whether two presentations would put and draw the tab alike.
 */
#include "overlays/hover_tab/payloads.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tavix::hover_tab {
namespace {

// JSON has no NaN or infinity, so such a value goes out as null and its key stays present.
json::OrderedJson number(double v) { return std::isfinite(v) ? json::OrderedJson(v) : json::OrderedJson(nullptr); }

// Accepts only numbers stored as integers: 3 passes, while 3.0 is refused even though its value is
// whole.
Result<std::int32_t> frame_value(const json::Json& v) {
  if (!v.is_number_integer()) return fail(json::invalid_type(v, "i32"));
  return json::decode<std::int32_t>(v);
}

}  // namespace

const char* side_name(HoverTabSide s) {
  switch (s) {
    case HoverTabSide::top: return "top";
    case HoverTabSide::right: return "right";
    case HoverTabSide::bottom: return "bottom";
    case HoverTabSide::left: return "left";
  }
  // Reached only by a value outside the four enumerators, which a cast from an integer could
  // produce.
  return "top";
}

const char* attachment_name(HoverTabAttachment a) { return a == HoverTabAttachment::inset ? "inset" : "outside"; }

json::OrderedJson to_json(const WindowFrame& f) {
  json::OrderedJson o;
  o["x"] = f.x;
  o["y"] = f.y;
  o["width"] = f.width;
  o["height"] = f.height;
  return o;
}

json::OrderedJson to_json(const HoverTabUpdate& u) {
  json::OrderedJson o;
  o["windowId"] = u.window_id;
  o["frame"] = to_json(u.frame);
  // An unknown owner is written as null instead of leaving the key out.
  o["sourceOwnerPid"] = u.source_owner_pid ? json::OrderedJson(*u.source_owner_pid) : json::OrderedJson(nullptr);
  o["tabX"] = number(u.tab_x);
  o["tabY"] = number(u.tab_y);
  o["perimeterPosition"] = number(u.perimeter_position);
  o["side"] = side_name(u.side);
  o["attachment"] = attachment_name(u.attachment);
  o["verticalOffset"] = number(u.vertical_offset);
  o["shared"] = u.shared;
  o["displayLike"] = u.display_like;
  o["presentationGeneration"] = u.presentation_generation;
  return o;
}

std::string describe(const WindowFrame& f) {
  // The doubled braces are fmt's escape for literal ones.
  return fmt::format("WindowFrame {{ x: {}, y: {}, width: {}, height: {} }}", f.x, f.y, f.width, f.height);
}

Result<WindowFrame> decode_window_frame(const json::Json& value) {
  WindowFrame f;
  // The order here must match both the array form and `keys` below, since one index serves all
  // three.
  std::int32_t* fields[] = {&f.x, &f.y, &f.width, &f.height};
  if (value.is_array()) {
    if (value.size() < 4)
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct WindowFrame with 4 elements");
    if (value.size() > 4) return fail("trailing characters: fewer elements in array");
    // The size was checked above, so indexing stays within the array.
    for (std::size_t i = 0; i < 4; ++i) {
      auto v = frame_value(value[i]);
      if (!v) return fail(v.error());
      *fields[i] = *v;
    }
    return f;
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct WindowFrame"));
  const char* keys[] = {"x", "y", "width", "height"};
  // Fields are checked in key order, so with both `y` and `height` missing the error names `y`.
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = value.find(keys[i]);
    if (it == value.end()) return fail(std::string("missing field `") + keys[i] + "`");
    auto v = frame_value(*it);
    if (!v) return fail(v.error());
    *fields[i] = *v;
  }
  return f;
}

Result<HoverTabDragPhase> decode_phase(const json::Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "enum HoverTabDragPhase"));
  const auto& s = value.get_ref<const std::string&>();
  // The match is exact, so "Begin" is an unknown variant.
  if (s == "begin") return HoverTabDragPhase::begin;
  if (s == "update") return HoverTabDragPhase::update;
  if (s == "commit") return HoverTabDragPhase::commit;
  if (s == "cancel") return HoverTabDragPhase::cancel;
  return fail("unknown variant `" + s + "`, expected one of `begin`, `update`, `commit`, `cancel`");
}

Result<double> decode_perimeter_position(const json::Json& value) {
  // No range is enforced: 1.25 is returned as it is, and normalize_perimeter would fold it to
  // 0.25.
  if (!value.is_number()) return fail(json::invalid_type(value, "f64"));
  return value.get<double>();
}

// Doubles are compared exactly, without a tolerance. A field added to HoverTabUpdate must be added
// here too, or a change in it alone goes unnoticed.
bool hover_placement_eq(const HoverTabUpdate& a, const HoverTabUpdate& b) {
  return a.frame == b.frame && a.window_id == b.window_id && a.shared == b.shared && a.display_like == b.display_like &&
         a.tab_x == b.tab_x && a.tab_y == b.tab_y && a.vertical_offset == b.vertical_offset &&
         a.perimeter_position == b.perimeter_position && a.side == b.side && a.attachment == b.attachment &&
         a.source_owner_pid == b.source_owner_pid;
}

}  // namespace tavix::hover_tab
