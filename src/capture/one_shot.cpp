/*
 * Takes one still frame of whatever a share token stands for: a window, a whole display, or a
 * cropped region of a display. The token is resolved and its view registered first, because those
 * two results decide which X11 capture is opened and which rectangles are read. Reading then
 * repeats until a frame arrives, a lasting failure is reported or the timeout passes.
 */
#include "capture/one_shot.hpp"

#include <fmt/format.h>

#include <thread>

#include "platform/x11_capture/x11_capture.hpp"

namespace tavix::capture {

using platform::x11_capture::ReadFailure;
using platform::x11_capture::X11Capture;

// Each set-up failure returns at once with its own error; the timeout covers only the reading
// loop, not resolving, registering or opening the capture.
Result<CapturedFrame> capture_one_shot(std::uint32_t token, std::chrono::milliseconds timeout, CaptureEnvironment env) {
  auto target = resolve_target(token, env);
  if (!target) return fail(target.error());
  auto view = register_view_display(token, *target, std::nullopt, *env.desktop, *env.registry, *env.catalog);
  if (!view) return fail(view.error());
  // A token counts as a region when the catalog holds a record for it, even if its target is a
  // window. The region path dereferences the view below, so an empty view has to be refused here.
  const bool is_region = env.catalog->get(token).has_value();
  if (is_region && !*view) return fail("Tavix View has no overlap with its owning display");
  const char* display = env.display.empty() ? nullptr : env.display.c_str();
  const bool window = target->kind == TargetKind::Window && !is_region;
  auto cap = window ? X11Capture::open_window(static_cast<std::uint32_t>(target->key.handle), display)
                    : X11Capture::open_root(display);
  if (!cap) return fail(cap.error());
  Rect source, canvas;
  std::uint32_t dst_x = 0, dst_y = 0;
  if (is_region) {
    const auto& c = (*view)->crop;
    // The crop is relative to its display, while the source rectangle is in root coordinates. With
    // a display at x 1920 and crop_x 100, reading starts at root x 2020.
    source = Rect{(*view)->display.x + static_cast<std::int32_t>(c.crop_x),
                  (*view)->display.y + static_cast<std::int32_t>(c.crop_y), c.crop_width, c.crop_height};
    canvas = Rect{0, 0, c.canvas_width, c.canvas_height};
    dst_x = c.dst_x;
    dst_y = c.dst_y;
  } else if (!window) {
    bool found = false;
    // The bounds come from the capture's own connection. Source and canvas are equal here, so the
    // display is copied whole with a zero destination offset.
    for (const auto& m : (*cap)->monitors()) {
      if (m.handle == target->key.handle) {
        source = canvas = m.rect;
        found = true;
      }
    }
    if (!found) return fail("could not query the display bounds");
  }
  const bool cursor = env.cursor_in_video ? env.cursor_in_video(token) : false;
  // The deadline uses the monotonic clock, so changes to the wall clock cannot stretch or shorten
  // the wait.
  const auto deadline = env.clocks->mono_now() + timeout;
  for (;;) {
    // Only the root read is given the excluded windows, and the list is fetched again on each
    // attempt.
    auto image = window ? (*cap)->read_window(cursor)
                        : (*cap)->read_root(source, canvas.width, canvas.height, dst_x, dst_y, cursor,
                                            env.exclusions->windows());
    if (image) {
      CapturedFrame frame;
      frame.width = image->width;
      frame.height = image->height;
      frame.stride = image->width * 4;
      frame.bytes = std::move(image->bytes);
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(env.clocks->wall_now().time_since_epoch()).count();
      // A negative count, from a wall clock set before the epoch, becomes 0; cast directly, -1
      // would turn into the largest 64-bit value.
      frame.captured_at_us = us < 0 ? 0 : static_cast<std::uint64_t>(us);
      if (is_region) frame.region_generation = (*view)->generation;
      return frame;
    }
    // Only not_viewable and settling are worth another try. Other kinds end the capture at once.
    if (image.error().kind != ReadFailure::Kind::not_viewable && image.error().kind != ReadFailure::Kind::settling) {
      if (image.error().kind == ReadFailure::Kind::out_of_bounds && is_region)
        return fail("Tavix View ROI exceeds the display image");
      return fail(image.error().message);
    }
    // The deadline is tested after a read, so a timeout of 0 still gets one attempt.
    if (env.clocks->mono_now() >= deadline) break;
    (*cap)->wait(std::chrono::milliseconds(10));
  }
  return fail(fmt::format("no capture frame arrived within {}ms", timeout.count()));
}

}  // namespace tavix::capture
