/*
 * Answers questions about monitors and windows from the X server, and picks the monitor a
 * rectangle belongs to. Two connections are opened lazily and replaced once broken: one serves
 * monitors, rectangles and existence, the other serves frames and visibility, under its own lock
 * for the whole call. Lookups on the first connection run up to twice, because a lost server is
 * noticed only when a request fails. Choosing a monitor is plain arithmetic on the rectangles it
 * is given.
 */
#include "share/capture/desktop.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/window_info/window_info.hpp"

namespace tavix::capture {
namespace {

class X11Desktop final : public Desktop {
 public:
  std::vector<Monitor> monitors() override {
    // A server that went away since the last call shows only now; the
    // second round runs on a new connection.
    for (int round = 0; round < 2; ++round) {
      auto* q = query();
      if (q == nullptr) return {};
      auto out = q->monitors();
      // An empty list from a working connection is a real answer; only one from a broken
      // connection is worth a second round.
      if (!out.empty() || !q->broken()) return out;
    }
    return {};
  }
  std::optional<Rect> window_rect(NativeHandle window) override {
    // X ids have 32 bits; without this check the cast below would cut a larger handle down to the
    // id of some other window.
    if (window > 0xFFFFFFFFu) return std::nullopt;
    for (int round = 0; round < 2; ++round) {
      auto* q = query();
      if (q == nullptr) return std::nullopt;
      auto out = q->window_rect(static_cast<std::uint32_t>(window));
      if (out || !q->broken()) return out;
    }
    return std::nullopt;
  }
  bool window_exists(NativeHandle window) override {
    if (window > 0xFFFFFFFFu) return false;
    for (int round = 0; round < 2; ++round) {
      auto* q = query();
      if (q == nullptr) return false;
      if (q->window_exists(static_cast<std::uint32_t>(window))) return true;
      // A "no" counts only while the connection still works; otherwise the window is looked up
      // again on a new one.
      if (!q->broken()) return false;
    }
    return false;
  }
  std::optional<Rect> window_frame(NativeHandle window) override {
    if (window == 0 || window > 0xFFFFFFFFu) return std::nullopt;
    std::lock_guard lock(info_mutex_);
    auto* x = info();
    if (x == nullptr) return std::nullopt;
    auto frame = platform::window_info::window_frame(*x, static_cast<std::uint32_t>(window));
    if (!frame) return std::nullopt;
    return Rect{frame->x, frame->y, static_cast<std::uint32_t>(frame->width),
                static_cast<std::uint32_t>(frame->height)};
  }
  // Without a server the answer is gone, the same as for a window that does not exist.
  Shown window_shown(NativeHandle window) override {
    if (window == 0 || window > 0xFFFFFFFFu) return Shown::gone;
    std::lock_guard lock(info_mutex_);
    auto* x = info();
    if (x == nullptr) return Shown::gone;
    auto shown = platform::window_info::window_shown(*x, static_cast<std::uint32_t>(window));
    if (!shown) return Shown::gone;
    return shown->viewable && !shown->minimized ? Shown::shown : Shown::hidden;
  }

 private:
  // Under `info_mutex_`: the window-facts connection, opened on first use.
  platform::window_info::X11Connection* info() {
    if (info_ && info_->broken()) info_.reset();  // reopened below
    // A failed open leaves the pointer null, so the next call tries again.
    if (!info_) info_ = platform::window_info::X11Connection::open();
    return info_.get();
  }
  platform::x11_capture::X11Query* query() {
    std::lock_guard lock(mutex_);
    if (query_ && query_->broken()) query_.reset();  // reopened below
    if (!query_) {
      if (auto q = platform::x11_capture::X11Query::open()) query_ = std::move(*q);
    }
    return query_.get();
  }
  std::mutex mutex_;
  std::unique_ptr<platform::x11_capture::X11Query> query_;
  std::mutex info_mutex_;
  std::unique_ptr<platform::window_info::X11Connection> info_;
};

// Length shared by two half-open ranges: 1800–2200 and 0–1920 share 120, and ranges that only
// touch share 0.
std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
  return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

std::int64_t gap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
  if (a1 <= b0) return b0 - a1;
  if (b1 <= a0) return a0 - b1;
  return 0;
}

}  // namespace

Desktop& x11_desktop() {
  static X11Desktop desktop;
  return desktop;
}

// Sums are 64-bit, as a position plus a width can pass the 32-bit range. With monitors at x 0–1920
// and 1920–3840, a frame at x 1800–2200 that is 300 high inside both covers 36000 and 84000
// pixels, so the second wins. On a tie the earlier monitor stays. The result points into
// `monitors` and is valid only as long as that vector is unchanged.
const Monitor* choose_monitor(const std::vector<Monitor>& monitors, const Rect& frame) {
  const Monitor* best = nullptr;
  std::int64_t best_area = 0;
  const std::int64_t fx0 = frame.x, fx1 = fx0 + frame.width, fy0 = frame.y, fy1 = fy0 + frame.height;
  for (const auto& m : monitors) {
    const std::int64_t mx0 = m.rect.x, mx1 = mx0 + m.rect.width, my0 = m.rect.y, my1 = my0 + m.rect.height;
    const std::int64_t area = overlap(fx0, fx1, mx0, mx1) * overlap(fy0, fy1, my0, my1);
    if (area > best_area) {
      best = &m;
      best_area = area;
    }
  }
  // Reached with no shared area, which includes a frame of zero width or height; one lying inside
  // a monitor has distance 0 to it. Squared distances order the same as real ones, so no root is
  // needed.
  if (best != nullptr) return best;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (const auto& m : monitors) {
    const std::int64_t mx0 = m.rect.x, mx1 = mx0 + m.rect.width, my0 = m.rect.y, my1 = my0 + m.rect.height;
    const std::int64_t dx = gap(fx0, fx1, mx0, mx1), dy = gap(fy0, fy1, my0, my1);
    const std::int64_t d = dx * dx + dy * dy;
    if (d < best_distance) {
      best = &m;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace tavix::capture
