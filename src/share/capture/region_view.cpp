#include "share/capture/region_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/log.hpp"

namespace tavix::capture {
namespace {

constexpr const char* kTarget = "desktop_lib::windows_screen_capture";

// Clamped to the u32 range (NaN gives 0), fraction dropped.
std::uint32_t u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

bool finite(double v) { return std::isfinite(v); }

}  // namespace

std::optional<RegionCrop> region_crop(const DisplayRect& d, const RegionFrame& r) {
  const double left = std::isnan(r.x) ? d.x : std::max(d.x, r.x);
  const double top = std::isnan(r.y) ? d.y : std::max(d.y, r.y);
  const double r_right = r.x + r.width, r_bottom = r.y + r.height;
  const double right = std::isnan(r_right) ? d.x + d.width : std::min(d.x + d.width, r_right);
  const double bottom = std::isnan(r_bottom) ? d.y + d.height : std::min(d.y + d.height, r_bottom);
  const double iw = right - left, ih = bottom - top;
  if (!(iw > 0 && ih > 0) || !finite(left) || !finite(top) || !finite(iw) || !finite(ih)) return std::nullopt;
  const double s = d.scale >= 0.01 ? d.scale : 0.01;  // a NaN scale too
  const std::uint32_t full_w = u32(std::ceil(r.width * s)), full_h = u32(std::ceil(r.height * s));
  RegionCrop c;
  c.canvas_width = full_w & ~1u;
  c.canvas_height = full_h & ~1u;
  c.crop_x = u32(std::floor((left - d.x) * s));
  c.crop_y = u32(std::floor((top - d.y) * s));
  const std::uint32_t right_px = u32(std::max(std::ceil((left + iw - d.x) * s), static_cast<double>(c.crop_x)));
  const std::uint32_t bottom_px = u32(std::max(std::ceil((top + ih - d.y) * s), static_cast<double>(c.crop_y)));
  const std::uint32_t raw_w = right_px > c.crop_x ? right_px - c.crop_x : 0;
  const std::uint32_t raw_h = bottom_px > c.crop_y ? bottom_px - c.crop_y : 0;
  c.crop_width = raw_w & ~1u;
  c.crop_height = raw_h & ~1u;
  c.dst_x = u32(std::floor((left - r.x) * s));
  c.dst_y = u32(std::floor((top - r.y) * s));
  if (full_w < 2 || full_h < 2 || raw_w < 2 || raw_h < 2) return std::nullopt;
  if (sat_add(c.dst_x, c.crop_width) > c.canvas_width || sat_add(c.dst_y, c.crop_height) > c.canvas_height)
    return std::nullopt;
  return c;
}

Result<std::optional<ViewGeometry>> register_view_display(std::uint32_t token, const CaptureTarget& target,
                                                          std::optional<NativeHandle> given_monitor, Desktop& desktop,
                                                          CaptureTargetRegistry& registry, TargetCatalog& catalog) {
  if (target.kind == platform::input::TargetKind::display) return std::optional<ViewGeometry>{};
  if (target.key.handle != 0) {
    if (auto rect = desktop.window_rect(target.key.handle); rect && rect->width > 0 && rect->height > 0)
      catalog.update_frame(token, RegionFrame{static_cast<double>(rect->x), static_cast<double>(rect->y),
                                              static_cast<double>(rect->width), static_cast<double>(rect->height)});
  }
  auto record = catalog.get(token);
  if (!record) return std::optional<ViewGeometry>{};

  const auto monitors = desktop.monitors();
  const Monitor* monitor = nullptr;
  if (given_monitor) {
    auto it = std::find_if(monitors.begin(), monitors.end(),
                           [&](const Monitor& m) { return m.handle == *given_monitor; });
    if (it == monitors.end()) return fail("could not query the Tavix View display bounds");
    monitor = &*it;
  } else {
    const auto& f = record->frame;
    const Rect frame{static_cast<std::int32_t>(std::clamp(f.x, -2147483648.0, 2147483647.0)),
                     static_cast<std::int32_t>(std::clamp(f.y, -2147483648.0, 2147483647.0)), u32(f.width),
                     u32(f.height)};
    monitor = choose_monitor(monitors, frame);
    if (monitor == nullptr) return fail("Tavix View selector has no containing display");
  }
  auto display_token = registry.register_display(monitor->handle);
  if (!display_token) return fail("could not register the Tavix View display: " + display_token.error().text());

  const DisplayPlacement placement{static_cast<double>(monitor->rect.x),
                                   static_cast<double>(monitor->rect.y),
                                   static_cast<double>(monitor->rect.width),
                                   static_cast<double>(monitor->rect.height),
                                   1.0,
                                   *display_token};
  catalog.update_placement(token, placement);
  const auto crop = region_crop(DisplayRect{placement.display_x, placement.display_y, placement.display_width,
                                            placement.display_height, placement.scale},
                                record->frame);
  if (auto changed = catalog.set_off_display(token, !crop)) {
    if (*changed)
      TAVIX_WARN(kTarget,
                 "windows screen capture: Tavix View {} is outside its owning display; holding the last good frame",
                 token);
    else TAVIX_INFO(kTarget, "windows screen capture: Tavix View {} returned to its owning display", token);
  }
  if (!crop) return std::optional<ViewGeometry>{};
  const auto now = catalog.get(token);
  return std::optional<ViewGeometry>(
      ViewGeometry{*crop, monitor->handle, monitor->rect, now ? now->generation : record->generation});
}

}  // namespace tavix::capture
