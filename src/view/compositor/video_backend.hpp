#pragma once
// What the compositor thread needs of the display, on its own connection:
// video children inside surface windows, a pixel buffer per child that is
// put on screen, and the stacking of the overlays. The X11 implementation
// lives beside the compositor (x11_backend.cpp); tests use a fake.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11_present/put.hpp"
#include "view/compositor/types.hpp"

namespace tavix::compositor {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct PixelBuffer {
  std::uint8_t* data = nullptr;  // BGRA rows; valid until the next call on this child
  std::size_t pitch = 0;
};

// A redirected overlay's pixels (see VideoBackend::overlay_pixels).
struct OverlayPixels {
  const std::uint8_t* data = nullptr;  // premultiplied B, G, R, A
  std::size_t pitch = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t version = 0;  // grows with every new reading
  // Grows when the display redirected the overlay anew (its window
  // manager's frame came or went): what lies beneath is to be put again.
  std::uint64_t holds = 0;
  // The rows [changed_first, changed_end) hold whatever differs from the
  // reading before (version - 1).
  std::int32_t changed_first = 0;
  std::int32_t changed_end = 0;
};

class VideoBackend {
 public:
  virtual ~VideoBackend() = default;

  // A descriptor to poll for input, or -1; `dispatch` reads what is there.
  virtual int fd() const = 0;
  virtual void dispatch() = 0;

  virtual std::optional<NativeWindow> create_child(NativeWindow surface, ScreenRect rect) = 0;
  virtual void destroy_child(NativeWindow child) = 0;
  virtual void show_child(NativeWindow child, bool shown) = 0;
  virtual void move_child(NativeWindow child, ScreenRect rect) = 0;
  // The child's rectangle in root coordinates.
  virtual std::optional<ScreenRect> root_rect(NativeWindow window) = 0;
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> client_size(NativeWindow window) = 0;
  // Mapped and viewable, and not minimised by the window manager.
  virtual bool is_shown(NativeWindow surface) = 0;

  // A buffer of width x height pixels for the child, then putting it. A
  // put may return before the display has read the buffer (`shown` then
  // means sent); `buffer` waits for the child's own last put, so the puts
  // of several children overlap.
  virtual std::optional<PixelBuffer> buffer(NativeWindow child, std::uint32_t width, std::uint32_t height) = 0;
  virtual platform::x11_present::Put put(NativeWindow child) = 0;
  // Puts only the rows [y, y + height) of the buffer; the rest of the child
  // keeps what the last put showed.
  virtual platform::x11_present::Put put_rows(NativeWindow child, std::uint32_t y, std::uint32_t height) {
    (void)y;
    (void)height;
    return put(child);
  }
  // Drops what the buffers hold so the next `buffer` makes them again.
  virtual void recover() = 0;
  // The children whose put, sent without waiting, was found lost since the
  // last call (as `Put::lost` tells of one that was waited for).
  virtual std::vector<NativeWindow> take_lost() { return {}; }
  // The children the display exposed since the last call: whatever they
  // showed there is gone, and the display does not draw it again.
  virtual std::vector<NativeWindow> take_exposed() { return {}; }

  // The top-level windows, bottom first, each named by its client window
  // (not the window manager's frame).
  virtual std::vector<NativeWindow> stacking_order() = 0;
  // Moves and sizes a top-level window to a root rectangle.
  virtual void place(NativeWindow window, ScreenRect rect) = 0;
  // Puts `window` directly above `sibling` in the stacking order.
  virtual void restack_above(NativeWindow window, NativeWindow sibling) = 0;
  virtual void flush() = 0;

  // Whether a compositing manager composes the screen. Where none does, the
  // overlays are redirected here: X stops drawing them (it would draw their
  // transparent pixels black), they still take the input where they lie,
  // and their pixels come back to be blended into the video. A display
  // that cannot tell, or cannot redirect, counts as composed.
  virtual bool compositing_manager() { return true; }
  // False when the display refuses (another client, a compositing manager,
  // redirects the window) or the window is gone.
  virtual bool redirect_overlay(NativeWindow window) {
    (void)window;
    return false;
  }
  virtual void release_overlay(NativeWindow window) { (void)window; }
  // The overlay's pixels, read again when it drew since the last reading;
  // none while it is unmapped or gone. Valid until the next call for the
  // window or its release.
  virtual std::optional<OverlayPixels> overlay_pixels(NativeWindow window) {
    (void)window;
    return std::nullopt;
  }
};

}  // namespace tavix::compositor
