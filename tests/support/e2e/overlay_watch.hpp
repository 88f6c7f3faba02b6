#pragma once
// What a viewer sees beside what one of our overlays draws over a remote
// window's video: the overlay composed by the compositing manager, its
// drawing on the screen, and the video everywhere else, for as long as the
// drawing stays. A watch that starts before the overlay draws, or runs on
// after its drawing went, says nothing about an overlay composed over the
// video; this one checks both ends.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavix_test/eventually.hpp"
#include "tavix_test/screen_watch.hpp"
#include "tavix_test/x_screen.hpp"
#include "tests/support/e2e/cdp_client.hpp"

namespace tavix::test {

// Where the element `selector` finds lies in its page, in the page's pixels
// ({left, top, width, height}), once it is there. The overlays' pages lie
// at their video child's place and size, so these are the video's pixels too.
inline std::optional<std::array<double, 4>> element_rect(CdpPage& page, const std::string& selector,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<std::array<double, 4>> out;
  eventually(
      [&] {
        auto r = page.evaluate("(() => { const e = document.querySelector(" + json::Json(selector).dump() +
                               "); if (!e) return null; const r = e.getBoundingClientRect();"
                               " return [r.left, r.top, r.width, r.height]; })()");
        if (!r || !r->is_array()) return false;
        out = std::array<double, 4>{(*r)[0].get<double>(), (*r)[1].get<double>(), (*r)[2].get<double>(),
                                    (*r)[3].get<double>()};
        return true;
      },
      limit);
  return out;
}

// The one viewable window titled `title` (an overlay: "Tavix Control",
// "Tavix Pointer"), once there is exactly one; 0 when there is not.
inline XScreen::WindowId viewable_window(XScreen& screen, const std::string& title,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  XScreen::WindowId found = 0;
  eventually(
      [&] {
        auto all = screen.all_titled(title);
        if (all.size() != 1 || !screen.viewable(all[0])) return false;
        found = all[0];
        return true;
      },
      limit);
  return found;
}

// Whether the compositing manager composes `overlay` (an opacity above 0)
// within `limit`.
inline bool composed(XScreen& screen, XScreen::WindowId overlay, std::chrono::milliseconds limit) {
  return eventually([&] { return screen.opacity(overlay) > 0; }, limit);
}

// Whether, within `limit`, the screen shows something other than the video
// child's own pixels somewhere in the 3 x 3 square around (x, y) of `video`:
// what an overlay draws there.
inline bool drawn_on_screen(XScreen& screen, XScreen::WindowId video, double x, double y,
                            std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        auto shown = screen.screen_pixels(video, int(x) - 1, int(y) - 1, 3, 3);
        auto under = screen.pixels(video, int(x) - 1, int(y) - 1, 3, 3);
        if (!shown || !under) return false;
        for (std::size_t i = 0; i < shown->size(); ++i)
          if (!rgb_near((*shown)[i], (*under)[i], 40)) return true;
        return false;
      },
      limit);
}

// The probes whose 40 x 40 square lies clear of `drawn` (a rectangle of the
// video's pixels, grown by a margin), for a video child of `size`: where the
// screen must still show the video while an overlay draws.
inline std::vector<VideoProbe> probes_clear_of(const std::vector<VideoProbe>& probes, std::array<double, 4> drawn,
                                               std::pair<int, int> size) {
  constexpr double kMargin = 30;
  std::vector<VideoProbe> out;
  for (const auto& p : probes) {
    const double x = p.x * size.first, y = p.y * size.second;
    const bool overlaps = x + 20 + kMargin > drawn[0] && x - 20 - kMargin < drawn[0] + drawn[2] &&
                          y + 20 + kMargin > drawn[1] && y - 20 - kMargin < drawn[1] + drawn[3];
    if (!overlaps) out.push_back(p);
  }
  return out;
}

// What an overlay draws over the video, for `watch_beside_drawing`.
struct OverlayDrawing {
  XScreen::WindowId overlay = 0;   // the overlay window that draws it
  std::array<double, 4> rect{};    // where, in the video's pixels
  std::pair<double, double> mark;  // a point of it, in the video's pixels, that the screen shows drawn
  // From when the drawing may leave the screen by itself (a banner's own
  // time, a stroke's hold): the watch ends 250 ms before. None when it
  // stays until taken away.
  std::optional<std::chrono::steady_clock::time_point> may_go_at;
};

// The control page's banner at `banner` (in the video's pixels) in the
// overlay window `overlay`, shown at `shown_at` for its own 3 s, marked 12 px
// inside its left edge at half its height (where its text starts).
inline OverlayDrawing control_banner(XScreen::WindowId overlay, const std::array<double, 4>& banner,
                                     std::chrono::steady_clock::time_point shown_at) {
  return {.overlay = overlay,
          .rect = banner,
          .mark = {banner[0] + 12, banner[1] + banner[3] / 2},
          .may_go_at = shown_at + std::chrono::seconds(3)};
}

// Watches the screen beside `drawing` while it is drawn: once its overlay
// is composed and the screen shows the drawing at its mark, the probes of
// the remote window `surface` clear of it are watched for `duration` (less
// where the drawing may go sooner, 500 ms at least); at the end the
// drawing must still be on the screen. Empty when all of it held, otherwise
// what did not.
inline std::string watch_beside_drawing(const std::string& display, XScreen& screen, XScreen::WindowId surface,
                                        const std::vector<VideoProbe>& probes, const OverlayDrawing& drawing,
                                        std::chrono::milliseconds duration) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const auto video = screen.video_child(surface);
  if (video == 0) return "the remote window has no video child";
  const auto overlay_at = screen.root_rect(drawing.overlay), video_at = screen.root_rect(video);
  if (!overlay_at || !video_at) return "the overlay's or the video's place cannot be read";
  if (overlay_at->x != video_at->x || overlay_at->y != video_at->y)
    return "the overlay does not lie at the video's place";
  if (!composed(screen, drawing.overlay, 5s)) return "the overlay is left out while it draws (opacity 0)";
  const auto [mx, my] = drawing.mark;
  char at[64];
  std::snprintf(at, sizeof at, " at (%.0f, %.0f)", mx, my);
  if (!drawn_on_screen(screen, video, mx, my, 5s)) return std::string("the drawing is not on the screen") + at;
  const auto clear = probes_clear_of(probes, drawing.rect, screen.size(video));
  if (clear.size() < 2) return "too few probes clear of the drawing";
  auto watched = duration;
  if (drawing.may_go_at) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drawing.may_go_at - 250ms - Clock::now());
    if (left < 500ms)
      return "the drawing came on the screen with only " + std::to_string(left.count() + 250) +
             " ms of its own time left: too late to watch the screen while it shows";
    watched = std::min(watched, left);
  }
  {
    ScreenWatch watch(display, surface, clear, {.duration = watched, .first_frame = 5s});
    if (auto verdict = watch.verdict(); !verdict.empty()) return verdict;
  }
  // The watch ran while the drawing showed: it is on the screen still.
  if (!drawn_on_screen(screen, video, mx, my, 0ms))
    return std::string("the drawing had left the screen") + at + " before the watch of " +
           std::to_string(watched.count()) + " ms ended";
  return "";
}

}  // namespace tavix::test
