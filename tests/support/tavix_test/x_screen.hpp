#pragma once
// What a test reads back from an X server, as a user would see it: the
// client windows by title (looking through window-manager frames), their
// sizes, the video child a remote window's surface holds, and pixels.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Xlib's Display, without Xlib's macros.
struct _XDisplay;

namespace tavix::test {

using Rgb = std::array<int, 3>;

// Every channel within `tolerance` of the wanted one.
bool rgb_near(const Rgb& got, const Rgb& want, int tolerance);

class XScreen {
 public:
  using WindowId = unsigned long;  // an X window

  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // Viewable client windows (those with WM_STATE) whose title is `title`.
  std::vector<WindowId> windows_titled(const std::string& title);
  // Every top-level window (or a window-manager frame's child) titled
  // `title`, mapped or not, managed or not: windows that bypass the window
  // manager have no WM_STATE, and one not mapped yet has no frame.
  std::vector<WindowId> all_titled(const std::string& title);
  bool viewable(WindowId w);
  // The opacity a compositing manager gives the window, as a fraction: its
  // `_NET_WM_WINDOW_OPACITY`, read where the manager reads it (the
  // top-level window holding `w`, a window manager's frame if it has one);
  // 1 without one.
  double opacity(WindowId w);
  // The window's depth: 32 for an ARGB window, which a compositing manager
  // blends over what lies beneath it; 0 when it cannot be read.
  int depth(WindowId w);
  // Every client window's title, map state and size, for failure messages.
  std::string describe();
  // The viewable top-level windows over a point of the root window, the
  // topmost first: each one's title (or its client's), size, depth and an
  // opacity below 1. For failure messages.
  std::string windows_at(int root_x, int root_y);
  std::pair<int, int> size(WindowId w);
  // Where the window lies on the root window, and its size; none when it
  // cannot be read.
  struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Placement> root_rect(WindowId w);
  // The viewable child at (0, 44): the video child the compositor put there;
  // 0 when there is none.
  WindowId video_child(WindowId surface);
  // The pixels of a `w` x `h` rectangle of `win` at (x, y), row by row.
  std::optional<std::vector<Rgb>> pixels(WindowId win, int x, int y, int w, int h);
  // The average colour of a 40 x 40 square centred on (x, y) of `w`.
  std::optional<Rgb> colour(WindowId w, int x, int y);

  // What the screen shows: the same rectangles, given in `win`'s coordinates,
  // but read from the root window, so with a compositing manager running
  // they are the composited picture (every window stacked over `win`
  // included), not the contents of `win` alone.
  std::optional<std::vector<Rgb>> screen_pixels(WindowId win, int x, int y, int w, int h);
  std::optional<Rgb> screen_colour(WindowId win, int x, int y);

 private:
  _XDisplay* dpy_;
};

}  // namespace tavix::test
