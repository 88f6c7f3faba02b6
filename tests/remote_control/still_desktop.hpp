#pragma once
// The desktop the share-target lookups ask: the shared window stands where
// its share says, shown unless a test minimises it. A test may hold the
// first window lookup (the resolver's) until it lets it go.

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "capture/desktop.hpp"

namespace tavix::remote_control::rc_test {

class StillDesktop final : public capture::Desktop {
 public:
  StillDesktop() = default;
  explicit StillDesktop(std::function<void()> first_lookup) : first_lookup_(std::move(first_lookup)) {}

  std::vector<capture::Monitor> monitors() override { return {{0x77, "M", {0, 0, 1920, 1080}, true}}; }
  std::optional<capture::Rect> window_rect(capture::NativeHandle) override {
    if (first_lookup_ && !looked_up_.exchange(true)) first_lookup_();
    return capture::Rect{100, 50, 640, 480};
  }
  bool window_exists(capture::NativeHandle) override { return true; }
  Shown window_shown(capture::NativeHandle) override { return minimized ? Shown::hidden : Shown::shown; }

  std::atomic<bool> minimized{false};

 private:
  std::function<void()> first_lookup_;
  std::atomic<bool> looked_up_{false};
};

}  // namespace tavix::remote_control::rc_test
