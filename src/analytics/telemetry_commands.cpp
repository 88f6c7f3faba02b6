/*
 * Connects the command layer to the crash-report and analytics code. Two synchronous commands pass
 * their arguments on and turn the Result into a command reply, while a service object without
 * state of its own forwards to the analytics functions.
 */
#include "analytics/telemetry_commands.hpp"

#include "analytics/analytics.hpp"
#include "crash_reports/crash_report.hpp"

namespace tavix::telemetry {

namespace {

class ProcessAnalyticsService final : public services::Analytics {
 public:
  void init_anonymous_id(const std::filesystem::path& dir) override { analytics::init_anonymous_id(dir); }
  // The fields come from three separate calls, so together they are no snapshot of a single
  // instant.
  services::AnalyticsClientState client_state() override {
    services::AnalyticsClientState s;
    s.initialized = analytics::worker_ready();
    s.usage_choice = static_cast<std::uint8_t>(analytics::usage_choice());
    s.queued = analytics::pending_count();
    return s;
  }
};

// Success carries no value, so it becomes a null reply; a failure passes its error on unchanged.
commands::CommandReply reply(const Result<void>& r) {
  if (!r) return commands::reply_error(r.error());
  return commands::reply_null();
}

}  // namespace

void register_commands(commands::Dispatcher& d) {
  d.set_sync("set_sentry_enabled",
             [](const commands::Call& call) { return reply(crash_report::set_sentry_enabled_command(call.arguments())); });
  d.set_sync("set_usage_stats_enabled", [](const commands::Call& call) {
    return reply(analytics::set_usage_stats_enabled_command(call.arguments()));
  });
}

std::shared_ptr<services::Analytics> analytics_service() { return std::make_shared<ProcessAnalyticsService>(); }

}  // namespace tavix::telemetry
