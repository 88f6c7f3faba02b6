#pragma once
// The records of drawing on shared windows: the draft a page hands to
// `draw_send`, the message on the reliable topic "tavix.draw", and the update
// handed back to the pages; with every rule they are checked by. The core
// carries drawings; what they look like is the pages' business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::draw {

inline constexpr std::string_view kTopic = "tavix.draw";
inline constexpr std::size_t kMaxPoints = 128;
inline constexpr std::size_t kMaxTextScalars = 256;
// Ids with the top bit set name a camera surface of the meeting page.
inline constexpr std::uint32_t kCameraSurfaceBit = 0x80000000u;

enum class DrawMessageType : std::uint8_t { begin = 0, points = 1, end = 2, clear = 3, text = 4 };

// "begin", ...; for log lines "Begin", ...
const char* type_name(DrawMessageType t);
const char* type_title(DrawMessageType t);

struct DrawPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const DrawPoint&, const DrawPoint&) = default;
};

struct DrawDraft {
  DrawMessageType type = DrawMessageType::begin;
  std::uint32_t window_id = 0;
  std::string owner_identity;
  std::optional<std::string> stroke_id;
  std::uint64_t seq = 0;
  std::vector<DrawPoint> points;
  std::optional<std::string> text;
};

struct DrawWireMessage {
  std::uint8_t v = 1;
  DrawMessageType type = DrawMessageType::begin;
  std::uint32_t window_id = 0;
  std::string owner_identity;
  std::optional<std::string> stroke_id;
  std::uint64_t seq = 0;
  std::vector<DrawPoint> points;
  std::optional<std::string> text;

  std::string serialize() const;
};

struct DrawUpdate {
  DrawMessageType type = DrawMessageType::begin;
  std::uint32_t window_id = 0;
  std::string owner_identity;
  std::string drawer_identity;
  std::optional<std::string> drawer_display_name;
  std::optional<std::uint8_t> drawer_palette_index;
  std::optional<std::string> stroke_id;
  std::uint64_t seq = 0;
  std::vector<DrawPoint> points;  // at most kMaxPoints
  std::optional<std::string> text;

  json::OrderedJson to_json() const;
  std::string serialize() const;
};

// The `draft` argument, object or array form.
Result<DrawDraft> decode_draft(const json::Json& value);
// A data packet's payload; a failure means a malformed payload.
Result<DrawWireMessage> decode_wire_message(std::string_view payload);

// Each answers the first rule broken, as its fixed text.
Result<void> validate_text(const std::optional<std::string>& text);
Result<void> validate_draft(const DrawDraft& draft);
Result<void> validate_wire_message(const DrawWireMessage& message);

// The outgoing message of a draft that passed validation: version 1, the
// checked owner, coordinates clamped into [0, 1], at most kMaxPoints points.
DrawWireMessage clamp_draft_points(DrawDraft draft, std::string owner_identity);

// The update of a message (type, ids, stroke, sequence, points, text); the
// drawer fields are the caller's.
DrawUpdate update_from(const DrawWireMessage& message, std::string drawer_identity);

}  // namespace tavix::draw
