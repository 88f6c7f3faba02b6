#pragma once
// The displays and top-level windows that may be offered for sharing, each
// with its target token, as the window picker shows them. Enumerating and
// drawing icons costs enough that the list is cached for 2.5 s.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "platform/window_info/window_info.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::capture {

struct ShareableWindow {
  std::uint32_t window_id = 0;
  std::optional<std::string> title;
  std::string app_name;
  std::string app_bundle_id;
  std::int32_t app_pid = 0;
  std::optional<std::string> app_icon_base64;  // "data:image/png;base64,…" of a 32 × 32 PNG
  std::optional<std::string> kind;             // "window" or "display"
};
json::OrderedJson to_json(const ShareableWindow& w);

struct WindowSourceError {
  std::string kind = "other";  // "permissionDenied", "unsupportedPlatform" or "other"
  std::string message;
};

struct Classification {
  bool shareable = false;
  bool region_selector = false;
  friend bool operator==(const Classification&, const Classification&) = default;
};

// Pure: reads only the description.
Classification classify_window(const platform::window_info::WindowInfo& info);
// The desktop's own surfaces (desktop, dock, menu, tooltip, notification
// and splash window types): never offered.
bool is_excluded_system_window(const platform::window_info::WindowInfo& info);
// The re-check before a share starts: the window as it is now; a null or
// vanished window is excluded. `display` null: $DISPLAY.
Classification window_still_shareable(platform::window_info::WindowHandle window, std::uint32_t own_pid,
                                      const char* display = nullptr);

// What a listing reaches; the defaults are the process's own.
struct WindowSourceEnvironment {
  CaptureTargetRegistry* registry = &capture_targets();
  TargetCatalog* catalog = &target_catalog();
  Desktop* desktop = &x11_desktop();
  Clocks* clocks = &system_clocks();
  std::uint32_t own_pid = 0;  // 0: this process
  // Whether a served list starts the thumbnail prewarm.
  bool prewarm = true;
};

// A fresh enumeration: displays first, then windows top of the stack first.
expected<std::vector<ShareableWindow>, WindowSourceError> list_windows(WindowSourceEnvironment env = {});
// Served from the cache while it is at most 2.5 s old.
expected<std::vector<ShareableWindow>, WindowSourceError> list_cached(WindowSourceEnvironment env = {});
void invalidate_list_cache();

// A 32 × 32 (or any size) ARGB image as "data:image/png;base64,…".
std::optional<std::string> icon_data_url(const std::vector<std::uint32_t>& argb, std::uint32_t size);

}  // namespace tavix::capture
