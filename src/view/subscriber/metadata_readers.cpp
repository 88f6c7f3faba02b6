/*
 * Turns a participant's metadata text into typed values for one window. Each reader parses the
 * whole document again through `entry`, takes the item filed under the window id and checks its
 * type itself; nothing is cached, so reading several values costs a parse for each, and
 * `metadata_full_control` costs two because it also asks `metadata_kind`. The list of announced
 * publications uses no metadata: it walks the room's remote participants and sorts what it finds.
 */
#include "view/subscriber/metadata_readers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/track_names.hpp"
#include "base/unicode.hpp"
#include "services/browser_url/browser_url.hpp"

namespace tavix::subscriber {
namespace {

using Json = nlohmann::json;

// The window's entry under `key`, or none for every way the document can
// fail to have one.
std::optional<Json> entry(std::string_view metadata, std::string_view key, std::uint32_t window_id) {
  // With exceptions off, malformed text gives a discarded value instead of a throw, which the next
  // line turns into "no entry".
  Json doc = Json::parse(metadata, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto member = doc.find(key);
  if (member == doc.end() || !member->is_object()) return std::nullopt;
  // JSON member names are strings, so window 42 is looked up as "42".
  auto item = member->find(std::to_string(window_id));
  if (item == member->end()) return std::nullopt;
  // The item lives inside the local document, so it is moved out; a reference to it would dangle
  // after the return.
  return std::move(*item);
}

// Text made only of white space counts as absent, so a blank title leads the caller to its
// fallback.
std::optional<std::string> trimmed_text(const std::optional<Json>& e) {
  if (!e || !e->is_string()) return std::nullopt;
  const auto& text = e->get_ref<const std::string&>();
  auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> metadata_title(std::string_view metadata, std::uint32_t window_id) {
  return trimmed_text(entry(metadata, "tavixWindowTitles", window_id));
}

std::optional<double> metadata_scale(std::string_view metadata, std::uint32_t window_id) {
  auto e = entry(metadata, "tavixWindowScales", window_id);
  // Integers and floats both pass, a quoted "1.5" does not. Zero and negative scales are refused
  // below, which matters beyond the value itself: `share_description` takes the mere presence of a
  // scale as a reason to offer remote control.
  if (!e || !e->is_number()) return std::nullopt;
  const double v = e->get<double>();
  if (!std::isfinite(v) || v <= 0) return std::nullopt;
  return v;
}

std::optional<std::string> metadata_url(std::string_view metadata, std::uint32_t window_id) {
  auto e = entry(metadata, "tavixWindowUrls", window_id);
  if (!e || !e->is_string()) return std::nullopt;
  return browser_url::strip_query_and_fragment(e->get_ref<const std::string&>());
}

publisher::ShareKind metadata_kind(std::string_view metadata, std::uint32_t window_id) {
  auto e = entry(metadata, "tavixWindowKinds", window_id);
  if (!e || !e->is_string()) return publisher::ShareKind::window;
  std::string text(trim_white_space(e->get_ref<const std::string&>()));
  // Lowers ASCII letters only, whatever the locale, so " Screen " ends up as "screen" and reads as
  // a display. An unknown word falls through to a plain window.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); });
  if (text == "display" || text == "screen") return publisher::ShareKind::display;
  if (text == "display_region" || text == "region") return publisher::ShareKind::display_region;
  return publisher::ShareKind::window;
}

std::optional<std::string> metadata_share_instance(std::string_view metadata, std::uint32_t window_id) {
  return trimmed_text(entry(metadata, "tavixWindowShareInstances", window_id));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> metadata_region_size(std::string_view metadata,
                                                                            std::uint32_t window_id) {
  auto e = entry(metadata, "tavixWindowRegions", window_id);
  if (!e || !e->is_object()) return std::nullopt;
  // Integers as written: 1920.0 parses as a float and is refused; a
  // negative number is a signed integer and is refused too.
  auto side = [&](const char* name) -> std::optional<std::uint32_t> {
    auto it = e->find(name);
    if (it == e->end() || !it->is_number_unsigned()) return std::nullopt;
    const auto v = it->get<std::uint64_t>();
    // The range is checked before the cast, which would otherwise wrap: 4294967297 would become a
    // side of 1.
    if (v == 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto w = side("physicalWidth");
  auto h = side("physicalHeight");
  if (!w || !h) return std::nullopt;
  return std::make_pair(*w, *h);
}

bool metadata_full_control(std::string_view metadata, std::uint32_t window_id) {
  // The kind decides whenever the mode is missing, not a string or not recognised. The mode is
  // compared with its case as written, so "FullControl" on a display still gives full control, but
  // only through this fallback.
  const bool fallback = metadata_kind(metadata, window_id) != publisher::ShareKind::window;
  auto e = entry(metadata, "tavixWindowControlModes", window_id);
  if (!e || !e->is_string()) return fallback;
  const auto text = trim_white_space(e->get_ref<const std::string&>());
  if (text == "fullControl" || text == "full-control") return true;
  if (text == "cursorPreserving" || text == "cursor-preserving") return false;
  return fallback;
}

bool metadata_remote_control(std::string_view metadata, std::uint32_t window_id) {
  auto e = entry(metadata, "tavixWindowRemoteControl", window_id);
  if (!e || !e->is_boolean()) return true;
  return e->get<bool>();
}

std::vector<AnnouncedWindowPublication> announced_window_publications(const room::RoomView& room) {
  std::vector<AnnouncedWindowPublication> out;
  for (const auto& [_, participant] : room.remote_participants()) {
    const std::string owner = participant.identity();
    for (const auto& [sid, publication] : participant.track_publications()) {
      if (publication.kind() != room::MediaKind::Video) continue;
      // Video tracks whose name carries no window id are not window shares and are left out.
      auto window_id = window_id_from_track_name(publication.name());
      if (!window_id) continue;
      out.push_back({owner, publication.sid(), *window_id, publication.is_subscribed()});
    }
  }
  // Sorting makes the result independent of the room's iteration order. The sid comes last to
  // settle the case where one owner has two publications of the same window.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.owner_identity != b.owner_identity) return a.owner_identity < b.owner_identity;
    if (a.window_id != b.window_id) return a.window_id < b.window_id;
    return a.sid < b.sid;
  });
  return out;
}

}  // namespace tavix::subscriber
