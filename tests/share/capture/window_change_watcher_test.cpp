// The window-change watcher against a real X server, with and without a
// window manager.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "share/capture/window_change_watcher.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::XTestClient;

// The change events, each with the instant it was emitted.
class TimedEvents final : public shell::UiEvents {
 public:
  void emit_all(std::string_view event, const json::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    if (event == kDesktopWindowsChanged && payload.is_null()) times_.push_back(Clock::now());
  }
  Result<void> emit_to(std::string_view, std::string_view, const json::OrderedJson&) override { return {}; }
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::size_t count() { return times().size(); }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

using test::eventually;

struct Watch {
  TimedEvents events;
  std::atomic<bool> visible{true};
  explicit Watch(std::uint32_t own_pid) {
    EXPECT_TRUE(eventually([] { return !window_change_watcher_running(); }));
    WatcherHost host;
    host.events = &events;
    host.picker_visible = [this] { return visible.load(); };
    host.own_pid = own_pid;
    EXPECT_TRUE(start_window_change_watcher(host));
    // A picker opened again while the watcher runs starts no second one.
    EXPECT_FALSE(start_window_change_watcher(host));
    // The start refreshes the list at once, before any window changed.
    EXPECT_TRUE(eventually([&] { return events.count() == 1; }, 1s));
  }
  ~Watch() {
    visible = false;
    EXPECT_TRUE(eventually([] { return !window_change_watcher_running(); }));
  }
  // Waits long enough for any pending burst to settle.
  std::size_t settled() {
    std::this_thread::sleep_for(700ms);
    return events.count();
  }
};

void burst_and_state_changes() {
  XTestClient other(200, 200, 100, 100, "other");
  XTestClient ours(200, 200, 400, 100, "ours");
  ASSERT_TRUE(other.ok() && ours.ok());
  Watch watch(static_cast<std::uint32_t>(ours.pid()));

  // Ten windows within 270 ms: one refresh, 400 ms after the last.
  const auto sent = Clock::now();
  other.send("windows 10 30");
  ASSERT_TRUE(eventually([&] { return watch.events.count() >= 2; }));
  EXPECT_EQ(watch.settled(), 2u);
  EXPECT_GE(watch.events.times()[1] - sent, 270ms + 400ms);

  // Our own windows coming and going wake nobody.
  ours.send("windows 3 10");
  ours.send("destroy");
  EXPECT_EQ(watch.settled(), 2u);

  // Iconifying and restoring a foreign window each refresh once.
  other.send("iconify");
  EXPECT_EQ(watch.settled(), 3u);
  other.send("restore");
  EXPECT_EQ(watch.settled(), 4u);

  // Hiding the picker ends the watcher within about half a second.
  test::LogCapture logs;
  watch.visible = false;
  EXPECT_TRUE(eventually([] { return !window_change_watcher_running(); }, 1500ms));
  EXPECT_TRUE(logs.contains("window_change_watcher: stopped (picker no longer visible)"));
}

class WatcherBareTest : public test::XvfbTest {};
class WatcherManagedTest : public test::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static bool started = xvfb_->start_window_manager();
    if (!started) TAVIX_PRECONDITION_MISSING("openbox is not installed");
  }
};

TEST_F(WatcherBareTest, BurstsFoldOwnWindowsAreIgnoredAndAHiddenPickerEndsIt) { burst_and_state_changes(); }
TEST_F(WatcherManagedTest, BurstsFoldOwnWindowsAreIgnoredAndAHiddenPickerEndsIt) { burst_and_state_changes(); }

}  // namespace
}  // namespace tavix::capture
