#pragma once
// What a viewer sees of a remote window while its share runs: the screen
// (the root window, which with a compositing manager running holds the
// composited picture) read at the surface's video rectangle, against the
// colours the shared picture holds there. Our overlays lie over the video;
// one that shows an opaque frame (the page background of a page not yet
// styled, or a colour the engine kept) hides the picture on screen while
// the video child's own pixels stay right, so only the screen tells.
//
// The watch runs on a thread of its own with its own X connection. It
// waits for the video child to show the picture (the first frame), then
// samples the screen every `interval` for `duration`; a frame that is not
// the picture is followed closely, and one that lasts past `grace` fails
// the watch.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tavix_test/x_screen.hpp"

namespace tavix::test {

// The colour our overlays' pages paint before their styles say otherwise:
// the design's base background, #0A0A0B.
inline constexpr Rgb kOverlayBaseColour{10, 10, 11};

// A place of the shared picture, in fractions of the video's width and
// height, and the colour the picture holds there. Each is read as the mean
// of the 40 x 40 square around it (XScreen::screen_colour), so it lies well
// inside a flat area of the picture and clear of anything drawn over it.
struct VideoProbe {
  double x = 0.5;
  double y = 0.5;
  Rgb colour{};
  int tolerance = 45;
};

// The four quadrants of a picture painted in four flat colours (top left,
// top right, bottom left, bottom right), each probed below its middle: clear
// of a frame counter along the top edge, a moving bar along the bottom and a
// stroke drawn a quarter of the way down.
std::vector<VideoProbe> quadrant_probes(const std::array<Rgb, 4>& colours, int tolerance = 45);
// The same with the colours as 0xRRGGBB (XTestClient::kQuadrants).
std::vector<VideoProbe> quadrant_probes(const std::uint32_t (&rgb)[4], int tolerance = 45);

struct ScreenWatchOptions {
  std::chrono::milliseconds duration{10'000};
  // Between two samples while the screen shows the picture (at most 500 ms).
  std::chrono::milliseconds interval{100};
  // The longest a frame that is not the picture may stay on screen.
  std::chrono::milliseconds grace{200};
  // How long the video child may take to show the picture at all.
  std::chrono::milliseconds first_frame{30'000};
};

class ScreenWatch {
 public:
  // Starts watching the remote window whose surface (the client window
  // titled after the share) is `surface` on `display`.
  ScreenWatch(std::string display, XScreen::WindowId surface, std::vector<VideoProbe> probes,
              ScreenWatchOptions options = {});
  // Ends the watch early if it still runs.
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // Waits for the watch to end; empty when the screen showed the picture
  // from the first frame on, otherwise what it showed instead, when, and
  // what the video child itself held there.
  std::string verdict();

 private:
  void run();

  std::string display_;
  XScreen::WindowId surface_;
  std::vector<VideoProbe> probes_;
  ScreenWatchOptions options_;
  std::atomic<bool> stop_{false};
  std::string verdict_;
  std::thread thread_;
};

}  // namespace tavix::test
