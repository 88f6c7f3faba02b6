/*
 * Keeps each overlay on its source from one detached thread. The thread sleeps in poll on an
 * eventfd written by the registered waker, a 250 ms timer and the root-window watch, and runs a
 * full pass whichever of them fires. `reconcile_all` and `stop_tracker` take the same lock, so
 * once `stop_tracker` has returned no pass is under way and later ones return at once.
 */
#include "sharer_overlay/tracker.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/thread.hpp"
#include "capture/capture_target.hpp"
#include "hover_tab/native_tab.hpp"
#include "logging/log.hpp"
#include "overlays/placement.hpp"
#include "overlays/registry.hpp"
#include "platform/pointer/root_watch.hpp"
#include "sharer_overlay/presentation.hpp"

namespace tavix::sharer_overlay {
namespace {

constexpr std::string_view kTarget = "desktop_lib::windows_share_overlay";

bool& stopped() {
  static bool s = false;  // under the reconciliation lock
  return s;
}

// The eventfd adds up what is written, so several wakes before a read end in one return from poll.
bool post_wake(void* context) {
  const std::uint64_t one = 1;
  return ::write(*static_cast<int*>(context), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

}  // namespace

std::mutex& reconciliation_lock() {
  static auto* m = new std::mutex;  // the detached thread may outlive every static
  return *m;
}

void stop_tracker() {
  std::lock_guard lock(reconciliation_lock());
  stopped() = true;
}

void reconcile_all(shell::Shell& shell) {
  std::lock_guard lock(reconciliation_lock());
  if (stopped()) return;
  ShellOverlayWindows windows(shell);
  for (auto id : overlays::overlay_window_ids()) {
    if (overlays::indicator_off(id) || overlays::passive_failure(id)) continue;
    auto overlay = overlays::overlay_hwnd(id);
    if (!overlay) continue;
    const bool passive = overlays::passive(id).value_or(false);
    auto target = capture::capture_targets().resolve(id);
    const bool display = target && target->kind == capture::TargetKind::Display;
    // Only a window source has a handle to pass on; a display or an unresolved target passes 0.
    const overlays::NativeWindow source = target && !display ? static_cast<overlays::NativeWindow>(target->key.handle)
                                                             : 0;
    std::optional<overlays::Frame> frame;
    // A window's frame is read afresh in each pass, a display's is the one last applied, and an
    // unresolved target leaves it empty.
    if (target && !display) frame = windows.source_frame(source);
    else if (display) frame = overlays::applied_placement(id).value_or(overlays::AppliedPlacement{}).frame;
    auto probe = overlays::probe_placement(windows, *overlay, source, display, passive, frame);
    overlays::apply_placement(windows, id, *overlay, source, display, passive, probe);
  }
}

void ensure_tracker_thread(shell::Shell& shell) {
  static std::atomic<bool> started{false};
  static int wake_fd = -1;
  if (!started.exchange(true)) {
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (wake_fd < 0 || timer < 0) {
      TAVIX_ERROR(kTarget, "windows share overlay: tracker could not start: no event or timer descriptor");
      return;
    }
    // The first expiry and the period are both 250,000,000 ns; a zero first value would leave the
    // timer disarmed.
    const itimerspec every{{0, 250'000'000}, {0, 250'000'000}};
    ::timerfd_settime(timer, 0, &every, nullptr);
    // The waker keeps the address of `wake_fd` and reads it on later calls, so the variable has to
    // be static.
    overlays::set_tracker_waker(post_wake, &wake_fd);
    NamedThread({"tavix-sharer-pointer-tracker"}, [&shell, timer] {
      auto watch = platform::pointer::RootWatch::open();
      for (;;) {
        // Without a watch its slot below holds -1, which poll ignores; the timer and the wake-ups
        // carry on.
        if (watch && watch->broken()) watch.reset();
        pollfd fds[3] = {{wake_fd, POLLIN, 0}, {timer, POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        std::uint64_t count = 0;
        if (fds[0].revents & POLLIN) {
          (void)::read(wake_fd, &count, sizeof count);
          // The wake is taken before the pass, so a write made while the pass runs brings the next
          // poll back at once.
          overlays::take_wake();
        }
        if (fds[1].revents & POLLIN) (void)::read(timer, &count, sizeof count);
        if (watch && (fds[2].revents & POLLIN)) watch->drain();
        reconcile_all(shell);
        hover_tab::after_overlay_pass();  // the hover tab follows its source too
      }
    }).detach();
  }
  overlays::wake_tracker();
}

}  // namespace tavix::sharer_overlay
