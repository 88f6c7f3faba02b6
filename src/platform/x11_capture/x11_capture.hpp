#pragma once
// Pixels of one X11 window, or of a rectangle of the screen, as packed BGRA.
//
// Each `X11Capture` owns its own connection to the X server and belongs to
// the one thread that opened it; only `wake()` may be called from another
// thread. A window capture redirects the window with XComposite (automatic
// redirection, so the server keeps drawing it on screen) and reads the
// window's own pixmap, which stays correct while other windows cover it. The
// pixmap is named again after every resize and every map. A screen capture
// reads the root window. Both read through one MIT-SHM segment, reused while
// the size stays, and fall back to XGetImage where MIT-SHM is missing. A
// window's segment keeps its picture between reads, so a read takes from the
// server only the rows damaged since the last one (all of them after a
// resize, a map or an error); a window's border is left out of its picture.
//
// XDamage events are the "frame arrived" signal: `wait()` returns once the
// server has reported new drawing, the window went away, or `wake()` was
// called. What the capture changes on the server (redirection, damage
// objects, the segment) is undone by the destructor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace tavix::platform::x11_capture {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Packed BGRA, 8 bits per channel, rows top to bottom, stride width × 4.
// Alpha is 255 wherever the source has no alpha of its own.
struct Image {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ReadFailure {
  enum class Kind {
    not_viewable,   // the window is unmapped (iconified or withdrawn)
    out_of_bounds,  // the rectangle no longer lies inside the screen
    closed,         // the window was destroyed
    // A composed read had to redirect windows first: their pixmaps fill as
    // they repaint, so this read gives nothing and the next damage brings
    // the picture.
    settling,
    failed,  // any other X error
  };
  Kind kind = Kind::failed;
  std::string message;
};

// What happened on the connection since the last `wait()`.
struct Events {
  // Damage reports: new drawing since the last wait (a window's come with
  // each growth of the box of what was drawn, so one drawing can bring more).
  std::uint64_t damage = 0;
  bool closed = false;   // DestroyNotify of the window
  bool resized = false;  // the window or the screen changed size
  bool woken = false;    // `wake()` was called
};

// A RandR 1.5 monitor. `handle` is its name atom, never 0.
struct Monitor {
  std::uint64_t handle = 0;
  std::string name;
  Rect rect;
  bool primary = false;
};

class X11Capture {
 public:
  // `display` null: $DISPLAY. Fails with a text when the server cannot be
  // reached, an extension is missing, or the window does not exist.
  static Result<std::unique_ptr<X11Capture>> open_window(std::uint32_t window, const char* display = nullptr);
  static Result<std::unique_ptr<X11Capture>> open_root(const char* display = nullptr);
  ~X11Capture();
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  // Blocks until an event arrives, `wake()` is called or `timeout` passes,
  // then handles every queued event.
  Events wait(std::chrono::milliseconds timeout);
  // Any thread: makes the current or next `wait()` return.
  void wake();

  // The window's current contents at its current size; with `cursor`, the
  // pointer's image blended where it lies over the window.
  expected<Image, ReadFailure> read_window(bool cursor);
  // `source` of the root (screen coordinates) placed at (dst_x, dst_y) on a
  // black canvas; `source` must lie inside the screen and inside the canvas.
  // When a viewable window of `excluded` (or the frame holding it) overlaps
  // `source`, the rectangle is composed on the server instead, with XRender,
  // from the XComposite pixmaps of the other top-level windows in stacking
  // order over black: the excluded windows are absent from it.
  expected<Image, ReadFailure> read_root(Rect source, std::uint32_t canvas_width, std::uint32_t canvas_height,
                                         std::uint32_t dst_x, std::uint32_t dst_y, bool cursor,
                                         const std::vector<std::uint32_t>& excluded = {});
  // Whether the last `read_root` was composed without excluded windows.
  bool last_read_composed() const;
  // A picture's bytes handed back once used: the next read of that many
  // bytes fills them instead of a new buffer (8 MB at 1920x1080, allocated
  // and cleared for every frame otherwise).
  void reuse(std::vector<std::uint8_t> bytes);

  // A window capture's window in root coordinates (without its border),
  // as the last structure event left it: read again from the server only
  // after the window or a top-level window was configured, reparented or
  // mapped, or 500 ms on. None for a screen capture, or once it is gone.
  std::optional<Rect> window_rect();

  bool viewable() const;
  // The server went away; every call now fails or returns at once.
  bool broken() const;
  bool uses_shm() const;
  Rect root_rect() const;  // (0, 0, screen size) as last reported
  std::vector<Monitor> monitors();

  struct Impl;

 private:
  explicit X11Capture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A connection for short queries from any thread (one lock around it).
class X11Query {
 public:
  static Result<std::unique_ptr<X11Query>> open(const char* display = nullptr);
  ~X11Query();
  X11Query(const X11Query&) = delete;
  X11Query& operator=(const X11Query&) = delete;

  // RandR 1.5 monitors; a server without them answers one monitor covering
  // the root, with the root window's id as its handle.
  std::vector<Monitor> monitors();
  bool broken();  // the server went away: open a new one
  bool window_exists(std::uint32_t window);
  // The window's rectangle in root coordinates (without decorations).
  std::optional<Rect> window_rect(std::uint32_t window);

  struct Impl;

 private:
  explicit X11Query(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The stand-in for a system capture border, which X11 does not draw: a
// ring-shaped (X Shape) override-redirect window round the target, just
// above it in the stacking order. Its input shape is empty, so clicks reach
// what lies beneath; captures leave it out by listing its window as
// excluded. Owns its own connection; one thread at a time.
class BorderRing {
 public:
  static Result<std::unique_ptr<BorderRing>> open(std::uint32_t thickness, std::uint32_t rgb,
                                                  const char* display = nullptr);
  ~BorderRing();
  BorderRing(const BorderRing&) = delete;
  BorderRing& operator=(const BorderRing&) = delete;

  // Shows the ring round `around` (root coordinates), or along its inner
  // edge with `inside` (a whole display), stacked just above the top-level
  // window holding `above` (0: above everything).
  void place(Rect around, bool inside, std::uint32_t above);
  void hide();
  std::uint32_t window() const;

  struct Impl;

 private:
  explicit BorderRing(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a window placement under the pointer polls: where the pointer is,
// its buttons, and Escape.
struct PointerState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool left = false;
  bool right = false;
  bool escape = false;
};

// Pointer and keyboard polls and window moves on a connection of its own;
// one thread at a time.
class DesktopInput {
 public:
  static Result<std::unique_ptr<DesktopInput>> open(const char* display = nullptr);
  ~DesktopInput();
  DesktopInput(const DesktopInput&) = delete;
  DesktopInput& operator=(const DesktopInput&) = delete;

  // XQueryPointer's position and button mask, XQueryKeymap's Escape key.
  std::optional<PointerState> poll();
  // The window's rectangle in root coordinates; none once it is gone.
  std::optional<Rect> window_rect(std::uint32_t window);
  void move_window(std::uint32_t window, std::int32_t x, std::int32_t y);

  struct Impl;

 private:
  explicit DesktopInput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The pointer's image: premultiplied ARGB words, its hotspot inside it.
struct CursorImage {
  std::vector<std::uint32_t> argb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

// Blends `cursor` onto `image` with its hotspot at (x, y) of the image;
// clips at the image's edges.
void blend_cursor(Image& image, const CursorImage& cursor, std::int32_t x, std::int32_t y);

// Copies `count` pixels from `src` to `dst`, with their alpha set to opaque
// when `opaque` (a window of a 24-bit visual leaves that byte undefined).
// Any alignment of either; the two must not overlap.
void copy_pixel_row(std::uint32_t* dst, const std::uint32_t* src, std::size_t count, bool opaque);

}  // namespace tavix::platform::x11_capture
