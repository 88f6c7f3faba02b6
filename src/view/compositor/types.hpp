#pragma once
// The records the compositor shares with the threads around it: the key of
// a remote window, what its sharer shares, a decoded picture on its way to
// the screen, a window's on-screen place, and the registry's entry.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "share/publisher/share_kind.hpp"

namespace tavix::compositor {

// A remote window: the sharer's capture-target token and participant
// identity. Identities compare byte for byte.
struct WindowKey {
  std::string owner_identity;
  std::uint32_t window_id = 0;
  friend bool operator==(const WindowKey&, const WindowKey&) = default;
};

struct WindowKeyHash {
  std::size_t operator()(const WindowKey& k) const noexcept;
};

// Written in log lines as ("owner", 7).
std::string format_key(const WindowKey& key);

// The registry's JSON form: "window", "display", "displayregion".
const char* source_kind_json(publisher::ShareKind kind);

// One decoded picture in I420 layout, owned by whoever holds it. Chroma
// planes are half the size, the larger half for odd sizes.
struct DecodedFrame {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;
  std::size_t stride_y = 0;
  std::size_t stride_u = 0;
  std::size_t stride_v = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The sharer's capture time from the packet trailer (wall-clock
  // microseconds), when the frame carried one: what glass-to-glass latency
  // is measured from.
  std::optional<std::uint64_t> user_timestamp_us;
};

// Native window ids are X11 ids here.
using NativeWindow = std::uint32_t;

// The two web views a remote window has over its video.
enum class Overlay { pointer, control };

// The on-screen place of one shown remote window, for the telepointer.
struct ContentFrame {
  std::string owner_identity;
  std::vector<NativeWindow> handles;  // surface, then pointer overlay, then control overlay
  std::int32_t x = 0;                 // root coordinates of the video child's top-left corner
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t window_id = 0;
};

// Fractions of the decoded frame's width (x, width) and height (y, height).
struct ContentCrop {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
  friend bool operator==(const ContentCrop&, const ContentCrop&) = default;
};

struct RemoteWindowEntry {
  std::uint32_t window_id = 0;
  std::string owner_identity;
  std::string owner_display_name;  // the identity: the compositor keeps no display name
  std::string source_title;
  bool hidden = false;
  publisher::ShareKind source_kind = publisher::ShareKind::window;
  std::optional<std::string> share_instance_id;
  std::optional<ContentCrop> content_crop;
};

}  // namespace tavix::compositor
