/*
 * Turns window change notices from the X server into cache drops and page events on one detached
 * thread. start_window_change_watcher claims g_running and moves the host into run, which
 * refreshes once and then loops over poll until the picker is hidden or the connection breaks. The
 * first refresh and the debounced ones both go through on_desktop_windows_changed. The thread is
 * never joined, so whatever the host points to must outlive it.
 */
#include "share/capture/window_change_watcher.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/thread.hpp"
#include "logging/log.hpp"
#include "platform/window_info/window_events.hpp"
#include "share/capture/window_source.hpp"

namespace tavix::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "desktop_lib::window_change_watcher";
constexpr auto kDebounce = 400ms;
constexpr auto kPickerCheck = 500ms;

std::atomic<bool> g_running{false};

void run(WatcherHost host) {
  const std::uint32_t own_pid = host.own_pid != 0 ? host.own_pid : static_cast<std::uint32_t>(::getpid());
  auto events = platform::window_info::WindowChangeEvents::open(own_pid,
                                                                host.display.empty() ? nullptr : host.display.c_str());
  if (!events) {
    TAVIX_ERROR(kTarget, "window_change_watcher: cannot reach the X server; watcher disabled");
    g_running.store(false, std::memory_order_release);
    return;
  }
  TAVIX_DEBUG(kTarget, "window_change_watcher: initial refresh on watcher start");
  // Covers changes made before the connection was open, which bring no notice.
  on_desktop_windows_changed(*host.events);
  bool armed = false;  // the debounce timer
  Clock::time_point settle{};
  auto next_check = Clock::now() + kPickerCheck;
  for (;;) {
    const auto now = Clock::now();
    auto until = next_check;
    if (armed && settle < until) until = settle;
    // Rounded up: with 0.3 ms left, truncation would give poll a timeout of 0 and the loop would
    // spin until the deadline.
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{events->fd(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(wait_ms < 0 ? 0 : wait_ms));
    // Re-arming on every notice folds a burst into one refresh after its last.
    if (events->drain() > 0) {
      armed = true;
      // Notices at 0 and 300 ms move the refresh from 400 to 700 ms.
      settle = Clock::now() + kDebounce;
    }
    if (events->broken()) {
      TAVIX_WARN(kTarget, "window_change_watcher: lost the X server connection");
      break;
    }
    const auto t = Clock::now();
    if (armed && t >= settle) {
      armed = false;
      on_desktop_windows_changed(*host.events);
    }
    if (t >= next_check) {
      next_check = t + kPickerCheck;
      // A refresh due in this pass has already gone out; one still pending when the loop ends is
      // dropped. An empty picker_visible counts as hidden.
      if (!host.picker_visible || !host.picker_visible()) break;
    }
  }
  TAVIX_INFO(kTarget, "window_change_watcher: stopped (picker no longer visible)");
  g_running.store(false, std::memory_order_release);
}

}  // namespace

bool start_window_change_watcher(WatcherHost host) {
  // The null test comes first so that a refused call leaves the flag unclaimed.
  if (host.events == nullptr || g_running.exchange(true)) return false;
  try {
    std::thread([host = std::move(host)]() mutable {
      set_current_thread_name("tavix-window-change-watcher");
      run(std::move(host));
    }).detach();
  } catch (const std::exception&) {
    TAVIX_WARN(kTarget, "window_change_watcher: failed to spawn watcher thread");
    g_running.store(false, std::memory_order_release);
    return false;
  }
  TAVIX_INFO(kTarget, "window_change_watcher: started (picker visible)");
  return true;
}

bool window_change_watcher_running() { return g_running.load(std::memory_order_acquire); }

void on_desktop_windows_changed(shell::UiEvents& events) {
  // Dropped before the event goes out, so that a page asking for the list in response is not
  // served the one cached earlier.
  invalidate_list_cache();
  events.emit_all(kDesktopWindowsChanged, json::OrderedJson(nullptr));
  TAVIX_DEBUG(kTarget, "window_change_watcher: desktop window change -> invalidated list cache, emitted {}",
              kDesktopWindowsChanged);
}

}  // namespace tavix::capture
