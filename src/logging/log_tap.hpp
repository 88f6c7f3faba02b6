#pragma once
// The log tap: the crash-reporting client's before-breadcrumb hook.
//
// Every breadcrumb made of a log record passes it before it is stored:
//   - nothing is stored while crash reporting is switched off;
//   - an engine decode failure with -6662 raises "decoder-allocation-failed"
//     (session_role "receiver"), deferred so that it is never captured from
//     inside the client's scope lock;
//   - three noisy messages are thinned to one breadcrumb per 10 s each;
//   - the message is fully redacted and the data map emptied.
// The client (a later piece) calls `log_tap` from its hook; nothing else here
// depends on it.

#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "logging/format.hpp"
#include "logging/session.hpp"

namespace tavix::logging {

class LogTap {
 public:
  // `defer` receives events to raise after the hook returns.
  LogTap(Clocks& clocks, std::function<void(DiagnosticEventRequest)> defer);
  std::optional<Breadcrumb> filter(Breadcrumb crumb);

 private:
  Clocks& clocks_;
  std::function<void(DiagnosticEventRequest)> defer_;
  std::mutex mutex_;  // BREADCRUMB_PATTERN_LIMITS; taken after the client's scope lock
  std::optional<MonoTime> slots_[3];
};

// The process-wide tap (system clocks; events raised on a short-lived
// "tavix-log-tap-event" thread through emit_diagnostic_event).
std::optional<Breadcrumb> log_tap(Breadcrumb crumb);

}  // namespace tavix::logging
