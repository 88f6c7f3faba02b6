#include "tavix_test/screen_watch.hpp"

#include <algorithm>
#include <cstdio>

namespace tavix::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string text(const Rgb& c) {
  char out[16];
  std::snprintf(out, sizeof out, "#%02X%02X%02X", c[0] & 0xFF, c[1] & 0xFF, c[2] & 0xFF);
  return out;
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// One reading of every probe: from the screen, or from the video child's
// own pixels.
struct Reading {
  bool ok = false;        // every probe read
  bool picture = false;   // and every one near its colour
  std::string first_off;  // the first probe that is not, described
};

}  // namespace

std::vector<VideoProbe> quadrant_probes(const std::array<Rgb, 4>& colours, int tolerance) {
  return {{0.25, 0.35, colours[0], tolerance},
          {0.75, 0.35, colours[1], tolerance},
          {0.25, 0.8, colours[2], tolerance},
          {0.75, 0.8, colours[3], tolerance}};
}

std::vector<VideoProbe> quadrant_probes(const std::uint32_t (&rgb)[4], int tolerance) {
  std::array<Rgb, 4> colours{};
  for (int q = 0; q < 4; ++q)
    colours[q] = {static_cast<int>(rgb[q] >> 16), static_cast<int>((rgb[q] >> 8) & 0xFF),
                  static_cast<int>(rgb[q] & 0xFF)};
  return quadrant_probes(colours, tolerance);
}

ScreenWatch::ScreenWatch(std::string display, XScreen::WindowId surface, std::vector<VideoProbe> probes,
                         ScreenWatchOptions options)
    : display_(std::move(display)), surface_(surface), probes_(std::move(probes)), options_(options) {
  options_.interval = std::min(options_.interval, std::chrono::milliseconds(500));
  thread_ = std::thread([this] { run(); });
}

ScreenWatch::~ScreenWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ScreenWatch::verdict() {
  if (thread_.joinable()) thread_.join();
  return verdict_;
}

void ScreenWatch::run() {
  XScreen screen(display_);
  if (!screen.ok()) {
    verdict_ = "the screen watch could not open display " + display_;
    return;
  }
  // Reads every probe of the video child `video` (its size `size`), from
  // the screen or from the child itself.
  auto read = [&](XScreen::WindowId video, std::pair<int, int> size, bool from_screen) {
    Reading r;
    r.ok = true;
    r.picture = true;
    for (const auto& p : probes_) {
      const int x = static_cast<int>(p.x * size.first), y = static_cast<int>(p.y * size.second);
      const auto c = from_screen ? screen.screen_colour(video, x, y) : screen.colour(video, x, y);
      if (!c) {
        r.ok = r.picture = false;
        return r;
      }
      if (!rgb_near(*c, p.colour, p.tolerance) && r.picture) {
        r.picture = false;
        char where[64];
        std::snprintf(where, sizeof where, "(%.2f, %.2f)", p.x, p.y);
        r.first_off = text(*c) + " at " + where + " where the picture holds " + text(p.colour);
        if (rgb_near(*c, kOverlayBaseColour, 3)) r.first_off += " (the overlay pages' base background)";
      }
    }
    return r;
  };
  auto video_of = [&]() -> std::pair<XScreen::WindowId, std::pair<int, int>> {
    const auto video = screen.video_child(surface_);
    if (video == 0) return {0, {0, 0}};
    return {video, screen.size(video)};
  };

  // The first frame: the video child itself shows the picture.
  const auto asked = Clock::now();
  std::string child_seen = "no video child";
  for (;;) {
    if (stop_) return;
    const auto [video, size] = video_of();
    if (video != 0 && size.first > 0 && size.second > 0) {
      const auto own = read(video, size, false);
      if (own.picture) break;
      child_seen = own.ok ? own.first_off : "unreadable";
    }
    if (Clock::now() - asked > options_.first_frame) {
      verdict_ = "the video child never showed the picture within " + std::to_string(ms(options_.first_frame)) +
                 " ms: " + child_seen;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // From then on, the screen.
  const auto first = Clock::now();
  // The samples in a row, since `off_since`, that did not show the picture.
  int off = 0;
  Clock::time_point off_since;
  std::string off_seen;
  std::size_t samples = 0;
  Clock::duration longest_gap{};
  auto last = first;
  while (!stop_ && Clock::now() - first < options_.duration) {
    const auto [video, size] = video_of();
    const auto now = Clock::now();
    longest_gap = std::max(longest_gap, now - last);
    last = now;
    if (video == 0) {
      verdict_ = "the remote window's video child went away " + std::to_string(ms(now - first)) +
                 " ms after the first frame, before the watch ended";
      return;
    }
    const auto shown = read(video, size, true);
    ++samples;
    if (shown.picture) {
      off = 0;
    } else {
      if (off++ == 0) {
        off_since = now;
        off_seen = shown.ok ? shown.first_off : "the screen could not be read";
        if (shown.ok) {
          // What the video child itself holds there tells an overlay's frame
          // from a picture that is wrong in the first place.
          const auto own = read(video, size, false);
          off_seen += own.picture ? "; the video child itself shows the picture"
                                  : "; the video child itself shows " + (own.ok ? own.first_off : "nothing readable");
        }
      }
      // Three samples at least: a sampler held up by a loaded machine must
      // not take two short glitches for one long one.
      if (off >= 3 && now - off_since > options_.grace) {
        verdict_ = "the screen did not show the picture for over " + std::to_string(ms(options_.grace)) + " ms, from " +
                   std::to_string(ms(off_since - first)) + " ms after the first frame: " + off_seen + " (video " +
                   std::to_string(size.first) + "x" + std::to_string(size.second) + ")";
        return;
      }
    }
    std::this_thread::sleep_for(off > 0 ? std::chrono::milliseconds(20) : options_.interval);
  }
  if (stop_) return;
  // Sampled often enough to see a frame that lasts: about one sample every
  // interval, and never fewer than one every 500 ms on the whole.
  if (samples < static_cast<std::size_t>(options_.duration / std::chrono::milliseconds(500)))
    verdict_ = "the screen was read only " + std::to_string(samples) + " times in " +
               std::to_string(ms(options_.duration)) + " ms (longest gap " + std::to_string(ms(longest_gap)) + " ms)";
}

}  // namespace tavix::test
