/*
 * Runs one detached thread that sleeps in poll on an event descriptor, a timer and the root window
 * watch, and makes at most one placement pass per wake-up. A pass walks the registry's overlay
 * ids, resolves each to its capture target, probes the placement and applies it; the hover tab
 * follows afterwards. Passes and the stop flag share one mutex, so a pass that takes the lock
 * after a stop returns before it touches the shell.
 */
#include "overlays/sharer_overlay/tracker.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/thread.hpp"
#include "logging/log.hpp"
#include "overlays/hover_tab/native_tab.hpp"
#include "overlays/registry/placement.hpp"
#include "overlays/registry/registry.hpp"
#include "overlays/sharer_overlay/presentation.hpp"
#include "platform/pointer/pointer_query.hpp"
#include "platform/pointer/root_watch.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/target_catalog.hpp"

namespace tavix::sharer_overlay {
namespace {

constexpr std::string_view kTarget = "desktop_lib::windows_share_overlay";

// Nothing here sets the flag back to false, so a stop lasts for the rest of the process.
bool& stopped() {
  static bool s = false;  // under the reconciliation lock
  return s;
}

// The context is the address of the descriptor, not its value, so it must stay valid as long as
// the waker is installed. Posts made before the tracker reads add up in the eventfd counter and
// cost one wake-up.
bool post_wake(void* context) {
  const std::uint64_t one = 1;
  return ::write(*static_cast<int*>(context), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

std::atomic<HoverTabProbe>& hover_probe() {
  static std::atomic<HoverTabProbe> p{nullptr};
  return p;
}

// Whether any of a burst of window changes concerns an overlay, a source
// (client or frame) or the hover tab: one answer for the burst, so a burst
// costs one pass at most.
bool changes_matter(const std::vector<platform::pointer::RootChange>& changes, platform::pointer::PointerQuery* x) {
  if (changes.empty()) return false;
  std::optional<overlays::registry::HoverTabWindows> tab;
  if (auto probe = hover_probe().load()) tab = probe();
  // A source without a known frame gets 0 here.
  if (tab && x) tab->source_frame = x->frame_of(tab->source).value_or(0);
  overlays::registry::WatchList watch;
  for (auto id : overlays::registry::overlay_window_ids()) {
    auto overlay = overlays::registry::overlay_hwnd(id);
    if (!overlay) continue;
    watch.windows.push_back(*overlay);
    auto target = capture::capture_targets().resolve(id);
    // A display has no source window to watch, so its overlay alone goes on the list.
    if (!target || target->kind == platform::input::TargetKind::display) continue;
    const auto source = static_cast<overlays::registry::NativeWindow>(target->key.handle);
    watch.windows.push_back(source);
    // A window manager may wrap the client in a frame; dragging then moves the frame while the
    // client keeps its place inside it, so watching the client alone would miss the move.
    if (x)
      if (auto frame = x->frame_of(source)) watch.windows.push_back(*frame);
  }
  for (const auto& c : changes)
    if (overlays::registry::should_wake({c.kind, c.window}, tab, watch)) return true;
  return false;
}

}  // namespace

void set_hover_tab_probe(HoverTabProbe probe) { hover_probe().store(probe); }

std::mutex& reconciliation_lock() {
  static auto* m = new std::mutex;  // the detached thread may outlive every static
  return *m;
}

// Waits for a running pass to release the lock. The mutex is not recursive, so a caller that
// already holds it would deadlock.
void stop_tracker() {
  std::lock_guard lock(reconciliation_lock());
  stopped() = true;
}

namespace {
// The hover tab follows its source after each pass, unless the tracker was
// stopped: the shell its hooks post to may be gone.
void follow_with_hover_tab() {
  // The pass has released the lock by now and a stop may have come in between, hence the second
  // check.
  std::lock_guard lock(reconciliation_lock());
  if (stopped()) return;
  hover_tab::after_overlay_pass();
}
}  // namespace

void reconcile_all(shell::Shell& shell) {
  std::lock_guard lock(reconciliation_lock());
  if (stopped()) return;
  ShellOverlayWindows windows(shell);
  for (auto id : overlays::registry::overlay_window_ids()) {
    if (overlays::registry::indicator_off(id) || overlays::registry::passive_failure(id)) continue;
    auto overlay = overlays::registry::overlay_hwnd(id);
    if (!overlay) continue;
    const bool passive = overlays::registry::passive(id).value_or(false);
    auto target = capture::capture_targets().resolve(id);
    const bool display = target && target->kind == platform::input::TargetKind::display;
    const overlays::registry::NativeWindow source = target && !display ? static_cast<overlays::registry::NativeWindow>(
                                                                             target->key.handle)
                                                                       : 0;
    // Without a target there is nothing to probe, so a fixed probe result goes through the same
    // placement call instead of leaving the overlay as it was.
    if (!target) {
      overlays::registry::apply_placement(windows, id, *overlay, 0, false, false,
                                          overlays::registry::PlacementProbe{std::nullopt, false, true});
      continue;
    }
    const bool catalogued = capture::target_catalog().get(id).has_value();
    const auto frame = source_frame(id, display, source, catalogued);
    auto probe = overlays::registry::probe_placement(windows, *overlay, source, display, passive, frame);
    overlays::registry::apply_placement(windows, id, *overlay, source, display, passive, probe);
  }
  // Outside every registry lock: the switch takes the handle map's.
  for (auto id : windows.take_disables()) overlays::registry::disable_custom_indicator(windows, id);
}

void ensure_tracker_thread(shell::Shell& shell) {
  static std::atomic<bool> started{false};
  static int wake_fd = -1;
  // The exchange lets one caller through to the setup; the others go straight to the wake at the
  // end. The descriptor is static because both the waker and the thread use it after this call
  // returns.
  if (!started.exchange(true)) {
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (wake_fd < 0 || timer < 0) {
      TAVIX_ERROR(kTarget, "windows share overlay: tracker could not start: no event or timer descriptor");
      if (wake_fd >= 0) ::close(wake_fd);
      if (timer >= 0) ::close(timer);
      wake_fd = -1;
      // The next presentation tries again.
      started = false;
      return;
    }
    // First expiry and interval are both 250,000,000 ns, so about four passes a second. If arming
    // fails, passes still come from wakes and window changes.
    const itimerspec every{{0, 250'000'000}, {0, 250'000'000}};
    if (::timerfd_settime(timer, 0, &every, nullptr) != 0)
      TAVIX_WARN(kTarget, "windows share overlay: reconciliation timer could not be armed");
    overlays::registry::set_tracker_waker(post_wake, &wake_fd);
    NamedThread({"tavix-sharer-pointer-tracker"}, [&shell, timer] {
      auto watch = platform::pointer::RootWatch::open();
      auto query = platform::pointer::PointerQuery::open();
      for (;;) {
        // A broken watch is dropped and not reopened: its slot becomes -1, which poll ignores.
        if (watch && watch->broken()) watch.reset();
        if (query && query->broken()) query = platform::pointer::PointerQuery::open();
        pollfd fds[3] = {{wake_fd, POLLIN, 0}, {timer, POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        std::uint64_t count = 0;
        bool pass = false;
        // The counter is emptied before the pass, so a wake posted while the pass runs makes the
        // next poll return at once.
        if (fds[0].revents & POLLIN) {
          (void)::read(wake_fd, &count, sizeof count);
          overlays::registry::take_wake();
          pass = true;
        }
        if (fds[1].revents & POLLIN) {
          (void)::read(timer, &count, sizeof count);
          pass = true;
        }
        if (watch && (fds[2].revents & POLLIN)) {
          // Drained whatever the pass decision, so the descriptor quietens.
          const auto changes = watch->drain_changes();
          if (!pass && changes_matter(changes, query.get())) pass = true;
        }
        if (pass) {
          reconcile_all(shell);
          follow_with_hover_tab();
        }
      }
    }).detach();
  }
  // Also reached when the thread already runs, so the caller need not wait for the next timer
  // tick.
  overlays::registry::wake_tracker();
}

}  // namespace tavix::sharer_overlay
