/*
 * Sends each breadcrumb through one static LogTap, which passes it on or drops it. Events leave
 * through defer_, here raise_later, which emits them on a detached thread. g_event_in_flight
 * admits one such thread at a time.
 */
#include "logging/log_tap.hpp"

#include <atomic>
#include <string_view>

#include "base/thread.hpp"
#include "logging/pipeline.hpp"
#include "logging/redact.hpp"

namespace tavix::logging {
namespace {

// A text's index here is also its index in slots_, so both arrays and the loop in filter must keep
// the same length.
constexpr std::string_view kThinned[3] = {"past the drop grace; recovering via", "creation watchdog fired",
                                          "republish complete ("};

std::atomic<bool> g_event_in_flight{false};

void raise_later(DiagnosticEventRequest request) {
  // One event thread at a time; the emitter limits the event to once a
  // minute anyway, so a request that meets one in flight is not lost news.
  if (g_event_in_flight.exchange(true)) return;
  try {
    NamedThread thread(NamedThread::Options{"tavix-log-tap-event"}, [request = std::move(request)] {
      emit_diagnostic_event(request);
      g_event_in_flight.store(false);
    });
    thread.detach();
  } catch (...) {
    // Without this reset, a failed thread start would block every later event.
    g_event_in_flight.store(false);
  }
}

}  // namespace

LogTap::LogTap(Clocks& clocks, std::function<void(DiagnosticEventRequest)> defer)
    : clocks_(clocks), defer_(std::move(defer)) {}

std::optional<Breadcrumb> LogTap::filter(Breadcrumb crumb) {
  if (!sentry_enabled()) return std::nullopt;
  if (crumb.message) {
    const std::string& m = *crumb.message;
    // Runs before the thinning, so a crumb dropped below can still raise the event.
    if (m.find("Failed to decode frame") != std::string::npos && m.find("-6662") != std::string::npos && defer_) {
      defer_(DiagnosticEventRequest{"decoder-allocation-failed", {{"session_role", "receiver"}}});
    }
    for (int slot = 0; slot < 3; ++slot) {
      if (m.find(kThinned[slot]) == std::string::npos) continue;
      std::lock_guard lock(mutex_);
      MonoTime now = clocks_.mono_now();
      // Dropped crumbs leave the slot unchanged, so the window runs from the last one let through:
      // of hits at 0, 6 and 11 s, only the one at 6 s is dropped.
      if (slots_[slot] && now - *slots_[slot] < std::chrono::seconds(10)) return std::nullopt;
      slots_[slot] = now;
      break;
    }
    crumb.message = redact(m);
  }
  crumb.data.clear();
  return crumb;
}

std::optional<Breadcrumb> log_tap(Breadcrumb crumb) {
  static LogTap tap(system_clocks(), raise_later);
  return tap.filter(std::move(crumb));
}

}  // namespace tavix::logging
