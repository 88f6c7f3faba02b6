#pragma once
// The desktop the share-target lookups ask: the shared window stands where
// its share says, shown unless a test minimises it. A test may hold the
// first window lookup (the resolver's) until it lets it go. And the share
// the service tests control: window 7 in a joined room.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/state/session_state.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/target_catalog.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::remote_control::sessions::rc_test {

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

// Window 7, a window of process 4242 in `registry`, shared as "share-1"
// (remote control allowed, at 100,50 640x480) in the room `view` that
// `session` has joined as "host"; the share-target lookups ask `registry`,
// `catalog` and `desktop`.
inline void share_window_seven(session::SessionState& session, capture::CaptureTargetRegistry& registry,
                               capture::TargetCatalog& catalog, capture::Desktop& desktop,
                               std::shared_ptr<room::RoomView> view, std::string title = {}) {
  registry.set_next_token_for_testing(7);
  ASSERT_EQ(registry.register_window(0x4001, 4242).value(), 7u);
  session.share_target_sources = {&registry, &catalog, &desktop};
  session::JoinedRoom joined;
  joined.identity = "host";
  joined.view = std::move(view);
  session::ShareEntry share;
  share.window_id = 7;
  share.title = std::move(title);
  share.share_instance = "share-1";
  share.remote_control_allowed->store(1);
  share.screen_rect->set({100, 50, 640, 480});
  joined.shares.push_back(share);
  test::state_step(session, session.set_joined(std::move(joined)));
}

}  // namespace tavix::remote_control::sessions::rc_test
