#pragma once
// Starts tavix_test_x_client (see x_test_client_main.cpp) on $DISPLAY and
// talks to it: its window id, and commands on its stdin.

#include <sys/types.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tavix_test/child_process.hpp"

namespace tavix::test {

class XTestClient {
 public:
  // Starts the client and waits up to 10 s for its window to be exposed.
  XTestClient(int width, int height, int x = 0, int y = 0, const std::string& title = "tavix test client");
  ~XTestClient();
  XTestClient(const XTestClient&) = delete;
  XTestClient& operator=(const XTestClient&) = delete;

  bool ok() const { return window_ != 0; }
  std::uint32_t window() const { return window_; }
  pid_t pid() const { return pid_; }
  // "resize W H", "move X Y", "iconify", "restore", "destroy", "windows N MS",
  // "still", "animate", "bars", "noise", "burst GAP_US", "text GAP_US",
  // "undecorate", "maximize", "raise", "quit".
  void send(const std::string& command);
  // The next line it prints that starts with `prefix` ("painted 2"), once it
  // comes within `limit`.
  std::optional<std::string> read_line(const std::string& prefix, std::chrono::milliseconds limit) {
    return process_.read_line(prefix, limit);
  }

  // The expected colour (0xRRGGBB) of each quadrant: top left, top right,
  // bottom left, bottom right.
  static constexpr std::uint32_t kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
  // The same after `bursts` "burst" commands: each rotates them one step
  // through six colours.
  static std::array<std::uint32_t, 4> quadrants_after(std::uint32_t bursts) {
    constexpr std::uint32_t rotation[6] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF};
    return {rotation[bursts % 6], rotation[(bursts + 1) % 6], rotation[(bursts + 2) % 6], rotation[(bursts + 3) % 6]};
  }

 private:
  ChildProcess process_;
  pid_t pid_ = -1;  // kept once it is reaped
  std::uint32_t window_ = 0;
};

// Means of the four quadrants of a packed BGRA image, as 0xRRGGBB each,
// and whether each lies within `tolerance` per channel of `expected`.
struct QuadrantCheck {
  std::uint32_t means[4] = {};
  bool matches = false;
};
QuadrantCheck check_quadrants(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                              const std::uint32_t expected[4], int tolerance);

// The window manager's minimise, as a user's: asks it (ICCCM's
// WM_CHANGE_STATE to the root window) to iconify `window` of another
// client, again every 500 ms while it has not (a manager still settling a
// window can drop the request), until its WM_STATE says IconicState or
// `limit` passes. The test client's own "iconify" also unmaps the window,
// which withdraws it instead. True once iconic.
bool iconify_through_window_manager(std::uint32_t window,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
// Whether the window manager has put `window` in IconicState (its WM_STATE).
bool window_iconic(std::uint32_t window);

}  // namespace tavix::test
