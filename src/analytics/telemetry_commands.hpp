#pragma once
// The page-facing side of crash reports and analytics for the command layer:
// the bodies of `set_sentry_enabled` and `set_usage_stats_enabled` (both
// also keep the on-disk copy of the choice), and the analytics service that
// the set-up hook and `quit_app` use.

#include <memory>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"

namespace tavix::telemetry {

void register_commands(commands::Dispatcher& dispatcher);

// Over the process analytics client (`analytics::process_analytics()`).
std::shared_ptr<services::Analytics> analytics_service();

}  // namespace tavix::telemetry
