#pragma once
// Region views: a region share captures the display that holds its selector
// and crops the display image to the selector's rectangle. `region_crop` is
// the arithmetic; `register_view_display` the bookkeeping around it, run at
// share start and about every 50 ms while a region share runs.

#include <cstdint>
#include <optional>

#include "base/expected.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::capture {

struct DisplayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1.0;
};

// Pixels of the display image. Widths and heights are even and at least 2.
struct RegionCrop {
  std::uint32_t crop_x = 0;
  std::uint32_t crop_y = 0;
  std::uint32_t crop_width = 0;
  std::uint32_t crop_height = 0;
  std::uint32_t canvas_width = 0;  // the whole region, even where it leaves the display
  std::uint32_t canvas_height = 0;
  std::uint32_t dst_x = 0;  // where the crop goes on the canvas
  std::uint32_t dst_y = 0;
  friend bool operator==(const RegionCrop&, const RegionCrop&) = default;
};

// None when the region does not overlap the display, is under 2 pixels, or
// its crop would not fit its canvas. Allocates nothing.
std::optional<RegionCrop> region_crop(const DisplayRect& display, const RegionFrame& region);

struct ViewGeometry {
  RegionCrop crop;
  NativeHandle monitor = 0;
  Rect display;  // the monitor's rectangle of the root when the view was made
  std::uint64_t generation = 0;
  friend bool operator==(const ViewGeometry&, const ViewGeometry&) = default;
};

// Refreshes the selector's frame and owning display in the catalog and
// computes the crop. None for a display, for a token without a record, and
// while the region lies off its display (which sets the record's off-display
// flag and logs once per change). `given_monitor` keeps a running capture on
// the display it started on.
Result<std::optional<ViewGeometry>> register_view_display(std::uint32_t token, const CaptureTarget& target,
                                                          std::optional<NativeHandle> given_monitor, Desktop& desktop,
                                                          CaptureTargetRegistry& registry, TargetCatalog& catalog);

}  // namespace tavix::capture
