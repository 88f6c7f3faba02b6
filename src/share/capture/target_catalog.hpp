#pragma once
// The records of region selectors: the region windows of this application
// whose title begins with "Tavix View" and which mark a rectangle of the
// screen to share. A token with a record is a region share; ordinary windows
// and displays have none.
//
// One process-wide map behind one lock; reads hand out copies.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavix::capture {

// Root-relative pixels.
struct RegionFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct DisplayPlacement {
  double display_x = 0;
  double display_y = 0;
  double display_width = 0;
  double display_height = 0;
  double scale = 1.0;  // always 1.0 on X11
  std::uint32_t display_token = 0;
  friend bool operator==(const DisplayPlacement&, const DisplayPlacement&) = default;
};

struct TargetRecord {
  std::optional<DisplayPlacement> placement;  // absent until the capture placed the region
  std::string title;
  RegionFrame frame;
  std::uint64_t generation = 1;  // grows on every change of frame or placement
  std::uint32_t token = 0;
  std::uint32_t owner_pid = 0;
  bool shared = false;
  bool off_display = false;
};

class TargetCatalog {
 public:
  std::optional<TargetRecord> get(std::uint32_t token) const;
  // Inserts, or updates title, owner and frame in place (keeping placement,
  // flags and generation). Any other record whose title names the same
  // region window is removed first.
  void upsert(const TargetRecord& record);
  std::optional<TargetRecord> remove(std::uint32_t token);
  bool update_frame(std::uint32_t token, const RegionFrame& frame);
  bool update_placement(std::uint32_t token, const std::optional<DisplayPlacement>& placement);
  bool set_share_flags(std::uint32_t token, bool shared);
  // The new value, only when the token has a record and the flag changed.
  std::optional<bool> set_off_display(std::uint32_t token, bool off_display);
  std::pair<bool, std::uint32_t> find_by_selector_label(std::string_view label) const;
  // Whether any record's frame holds the point (half-open rectangles).
  bool hit_test(double x, double y) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, TargetRecord> records_;
};

// The process-wide catalog, created empty on first use.
TargetCatalog& target_catalog();

// "Tavix View: Ann #12" names "region-window-12": the text after the last
// '#', trimmed, must be an unsigned 32-bit decimal with an optional '+'.
std::optional<std::string> label_for_selector(std::string_view title);

}  // namespace tavix::capture
