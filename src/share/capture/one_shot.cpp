#include "share/capture/one_shot.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/log.hpp"
#include "platform/x11_capture/x11_capture.hpp"

namespace tavix::capture {
namespace {

using platform::x11_capture::ReadFailure;
using platform::x11_capture::X11Capture;

constexpr const char* kTarget = "desktop_lib::windows_screen_capture";

// Displays and regions are read from the root over one connection (and
// its shared-memory segment) kept for every thumbnail, under this lock from
// the first read to the last; it is opened again when the server went away
// or $DISPLAY names another one. Windows need a connection of their own
// each: the redirection that gives a window its pixmap belongs to the
// connection that asked for it.
struct RootCache {
  std::mutex mutex;
  std::unique_ptr<X11Capture> capture;
  std::string display;
};
// Made on first use, after the X layer's own process-wide records, so that
// it is torn down before them at exit.
RootCache& root_cache() {
  static RootCache cache;
  return cache;
}

std::string display_name(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr ? env : "";
}

}  // namespace

Result<CapturedFrame> capture_one_shot(std::uint32_t token, std::chrono::milliseconds timeout, CaptureEnvironment env) {
  auto target = resolve_target(token, env);
  if (!target) return fail(target.error());
  auto view = register_view_display(token, *target, std::nullopt, *env.desktop, *env.registry, *env.catalog);
  if (!view) return fail(view.error());
  const bool is_region = env.catalog->get(token).has_value();
  if (is_region && !*view) return fail("Tavix View has no overlap with its owning display");
  const char* display = env.display.empty() ? nullptr : env.display.c_str();
  const bool window = target->kind == platform::input::TargetKind::window && !is_region;
  std::unique_lock<std::mutex> root_lock;
  std::unique_ptr<X11Capture> own;
  X11Capture* capture = nullptr;
  if (window) {
    auto opened = X11Capture::open_window(static_cast<std::uint32_t>(target->key.handle), display);
    if (!opened) return fail(opened.error());
    own = std::move(*opened);
    capture = own.get();
  } else {
    auto& cache = root_cache();
    root_lock = std::unique_lock(cache.mutex);
    auto& root = cache.capture;
    auto& root_display = cache.display;
    const std::string name = display_name(env.display);
    // Reading what queued up since the last call finds a lost server now
    // rather than in the middle of the read.
    if (root) root->wait(std::chrono::milliseconds(0));
    if (root && (root->broken() || root_display != name)) {
      if (root->broken()) TAVIX_WARN(kTarget, "{}", "windows screen capture: one-shot X connection lost; reopening");
      root.reset();
    }
    if (!root) {
      auto opened = X11Capture::open_root(display);
      if (!opened) return fail(opened.error());
      root = std::move(*opened);
      root_display = name;
    }
    capture = root.get();
  }
  auto* cap = &capture;
  Rect source, canvas;
  std::uint32_t dst_x = 0, dst_y = 0;
  if (is_region) {
    const auto& c = (*view)->crop;
    source = Rect{(*view)->display.x + static_cast<std::int32_t>(c.crop_x),
                  (*view)->display.y + static_cast<std::int32_t>(c.crop_y), c.crop_width, c.crop_height};
    canvas = Rect{0, 0, c.canvas_width, c.canvas_height};
    dst_x = c.dst_x;
    dst_y = c.dst_y;
  } else if (!window) {
    bool found = false;
    for (const auto& m : (*cap)->monitors()) {
      if (m.handle == target->key.handle) {
        source = canvas = m.rect;
        found = true;
      }
    }
    if (!found) return fail("could not query the display bounds");
  }
  const bool cursor = env.cursor_in_video ? env.cursor_in_video(token) : false;
  const auto deadline = env.clocks->mono_now() + timeout;
  for (;;) {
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
      frame.captured_at_us = us < 0 ? 0 : static_cast<std::uint64_t>(us);
      if (is_region) frame.region_generation = (*view)->generation;
      return frame;
    }
    if (image.error().kind != ReadFailure::Kind::not_viewable && image.error().kind != ReadFailure::Kind::settling) {
      if (image.error().kind == ReadFailure::Kind::out_of_bounds && is_region)
        return fail("Tavix View ROI exceeds the display image");
      return fail(image.error().message);
    }
    if (env.clocks->mono_now() >= deadline) break;
    (*cap)->wait(std::chrono::milliseconds(10));
  }
  return fail(fmt::format("no capture frame arrived within {}ms", timeout.count()));
}

}  // namespace tavix::capture
