#pragma once
// The pointer of a participant over a shared window, as it travels on the
// lossy topic "tavix.telepointer", and the record the receiver hands to the
// pages. Positions are fractions of the surface: x from the left edge, y from
// the top edge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::telepointer {

inline constexpr std::string_view kTopic = "tavix.telepointer";

enum class Activity : std::uint8_t { click, type };

struct PointerMessage {
  std::uint32_t window_id = 0;
  std::string user_id;  // as the sender states it; never trusted
  double x = 0;
  double y = 0;
  bool visible = false;
  std::optional<Activity> activity;
  std::optional<std::string> surface_owner_id;
};

// The writer's form: keys in their order, absent optional keys left out.
std::string serialize(const PointerMessage& m);
// Object or array form; keys in any order, unknown keys skipped.
Result<PointerMessage> decode_message(std::string_view payload);

struct TelepointerUpdate {
  std::uint32_t window_id = 0;
  std::string user_id;  // the authenticated sender, trimmed
  std::optional<std::string> surface_owner_id;
  std::optional<std::string> display_name;
  std::optional<std::uint8_t> palette_index;
  double x = 0;
  double y = 0;
  bool visible = false;
  std::optional<Activity> activity;
};

json::OrderedJson to_json(const TelepointerUpdate& u);

// None when the sender identity is absent or blank once trimmed; the
// message's own `userId` is discarded.
std::optional<TelepointerUpdate> authenticated_update(const PointerMessage& m,
                                                      const std::optional<std::string>& sender_identity,
                                                      std::optional<std::string> display_name,
                                                      std::optional<std::uint8_t> palette_index);

// A display name trimmed, none when that leaves nothing.
std::optional<std::string> trimmed_name(std::string_view name);

// A crop of the full window (fractions). The point re-mapped into it, or
// none when the crop is empty or the point falls outside it.
struct Crop {
  double x = 0, y = 0, width = 1, height = 1;
};
std::optional<std::pair<double, double>> remap_into_crop(double x, double y, const Crop& crop);

}  // namespace tavix::telepointer
