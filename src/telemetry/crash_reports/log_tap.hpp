#pragma once
// The log tap: the crash client's before-breadcrumb hook. It drops every
// breadcrumb while crash reporting is off, raises "decoder-allocation-failed"
// when the engine reports one, thins three noisy messages to one breadcrumb
// per 10 s each, redacts what it lets through and empties every data map.

#include <array>
#include <functional>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "telemetry/crash_reports/event.hpp"

namespace tavix::crash_reports {

struct DiagnosticEvent;

class LogTap {
 public:
  using Raise = std::function<void(const DiagnosticEvent& event)>;
  LogTap(Clocks& clocks, Raise raise);

  std::optional<crash_reports::Breadcrumb> operator()(crash_reports::Breadcrumb crumb);

 private:
  Clocks& clocks_;
  Raise raise_;
  std::mutex mutex_;  // taken only after a thinned pattern matched
  std::array<std::optional<MonoTime>, 3> last_let_through_{};
};

// The process tap, raising through `crash_reports::emit_diagnostic_event`.
std::optional<crash_reports::Breadcrumb> log_tap(crash_reports::Breadcrumb crumb);

}  // namespace tavix::crash_reports
