#pragma once
// Single values out of another participant's metadata document, one reader
// per key, each taking the whole text and a window id. They never fail: a
// document, member or entry they cannot use gives the reader's default, so
// a sharer's bad update never takes a window down by itself.
//
// Also the list of window-share publications the room announces, which
// tells a window that is gone from one its metadata merely left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc/room/room.hpp"
#include "view/compositor/types.hpp"

namespace tavix::subscriber {

std::optional<std::string> metadata_title(std::string_view metadata, std::uint32_t window_id);
std::optional<double> metadata_scale(std::string_view metadata, std::uint32_t window_id);
// http(s) only, without query and fragment.
std::optional<std::string> metadata_url(std::string_view metadata, std::uint32_t window_id);
publisher::ShareKind metadata_kind(std::string_view metadata, std::uint32_t window_id);
std::optional<std::string> metadata_share_instance(std::string_view metadata, std::uint32_t window_id);
// The region's capture canvas (both sides non-zero integers below 2^32).
std::optional<std::pair<std::uint32_t, std::uint32_t>> metadata_region_size(std::string_view metadata,
                                                                            std::uint32_t window_id);
// True for full control; the default is full control for displays and
// regions, cursor-preserving for windows.
bool metadata_full_control(std::string_view metadata, std::uint32_t window_id);
// Remote control allowed; true unless the entry is the boolean false.
bool metadata_remote_control(std::string_view metadata, std::uint32_t window_id);

struct AnnouncedWindowPublication {
  std::string owner_identity;
  std::string sid;
  std::uint32_t window_id = 0;
  bool subscribed = false;
  friend bool operator==(const AnnouncedWindowPublication&, const AnnouncedWindowPublication&) = default;
};

// Every remote video publication with a window-share name, by owner (byte
// order), then window id, then sid.
std::vector<AnnouncedWindowPublication> announced_window_publications(const room::RoomView& room);

}  // namespace tavix::subscriber
