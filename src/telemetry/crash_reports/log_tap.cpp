/*
 * Filters breadcrumbs on their way into the crash client. A message passes three stages in order:
 * the decoder check, which may raise an event; the thinning, which may drop the crumb; then
 * redaction. What lasts between calls is one time per thinned pattern, guarded by a mutex.
 */
#include "telemetry/crash_reports/log_tap.hpp"

#include "logging/redact.hpp"
#include "telemetry/crash_reports/crash_report.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"

namespace tavix::crash_reports {

namespace {
// A pattern's position here is also its index into `last_let_through_`, so both arrays need the
// same length.
constexpr std::array<std::string_view, 3> kThinned = {"past the drop grace; recovering via", "creation watchdog fired",
                                                      "republish complete ("};
}

LogTap::LogTap(Clocks& clocks, Raise raise) : clocks_(clocks), raise_(std::move(raise)) {}

std::optional<crash_reports::Breadcrumb> LogTap::operator()(crash_reports::Breadcrumb crumb) {
  if (!crash_reports::sentry_enabled()) return std::nullopt;
  if (crumb.message) {
    const std::string& m = *crumb.message;
    // Runs before the thinning and outside the lock, so the event is raised even if the crumb is
    // then dropped.
    if (m.find("Failed to decode frame") != std::string::npos && m.find("-6662") != std::string::npos)
      raise_(make_diagnostic_event(DiagnosticKind::decoder_allocation_failed, {{"session_role", "receiver"}}));
    for (std::size_t slot = 0; slot < kThinned.size(); ++slot) {
      if (m.find(kThinned[slot]) == std::string::npos) continue;
      std::lock_guard lock(mutex_);
      MonoTime now = clocks_.mono_now();
      auto& last = last_let_through_[slot];
      // A dropped crumb leaves the stored time alone: after one passes at 0 s, those at 4 s and 9
      // s are dropped and one at 10 s passes.
      if (last && now - *last < std::chrono::seconds(10)) return std::nullopt;
      last = now;
      break;
    }
    crumb.message = logging::redact(m);
  }
  crumb.data = json::Json::object();
  return crumb;
}

std::optional<crash_reports::Breadcrumb> log_tap(crash_reports::Breadcrumb crumb) {
  // The client calls this hook outside its scope lock, so raising (which
  // captures an event) from here cannot deadlock.
  static LogTap tap(system_clocks(), [](const DiagnosticEvent& e) { emit_diagnostic_event(e); });
  return tap(std::move(crumb));
}

}  // namespace tavix::crash_reports
