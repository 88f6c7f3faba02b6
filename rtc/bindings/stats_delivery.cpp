#include "rtc/bindings/stats_delivery.hpp"

#include <string>

#include "logging/log.hpp"

namespace tavix::rtc {

void log_stats_faults(std::string_view request, const std::vector<StatsFault>& faults) {
  if (faults.empty() || !logging::level_enabled(logging::Level::debug)) return;
  const auto& first = faults.front();
  std::string message = std::string(request) + ": " + std::to_string(faults.size()) +
                        " statistics value(s) left at their defaults; first: " + first.type + " \"" + first.id + "\"";
  if (!first.key.empty()) message += " " + first.key;
  message += ": " + first.reason;
  TAVIX_DEBUG("tavix::rtc", "{}", message);
}

// g++ 12 loses track of which side of the result is live when it inlines
// the channel's moves, and warns that the error's string may be used
// uninitialised; the result built here always holds the report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void deliver_stats(ResultSender<StatsResult>& sender, std::string_view request, StatsReport report,
                   const std::vector<StatsFault>& faults) {
  log_stats_faults(request, faults);
  sender.send(StatsResult(tl::in_place, std::move(report)));
}
#pragma GCC diagnostic pop

}  // namespace tavix::rtc
