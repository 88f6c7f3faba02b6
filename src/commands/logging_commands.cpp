/*
 * Registers four commands that decode their arguments, pass them to the logging, crash-report or
 * analytics code, and turn the result into a reply. Only the log export runs as a task; the other
 * three answer within the call.
 */
#include "commands/logging_commands.hpp"

#include "logging/commands.hpp"
#include "telemetry/analytics/analytics.hpp"
#include "telemetry/crash_reports/crash_report.hpp"

namespace tavix::logging_commands {

using commands::Call;
using commands::CommandReply;

void register_commands(commands::Dispatcher& d) {
  d.set_async("export_logs", [](Call call) -> Task<CommandReply> {
    // Decoded inside the task, so a bad value is answered from there. Without the key, an empty
    // optional goes on to the export.
    TAVIX_CO_ARG(days, call.arguments().optional<std::uint32_t>("days"));
    auto result = co_await logging::export_logs_command(call.shell->runtime(), days);
    if (!result) co_return commands::reply_error(result.error());
    // to_json yields JSON text; parsing it makes the page receive a structured value and not one
    // long string.
    co_return json::OrderedJson::parse(logging::to_json(*result));
  });

  d.set_sync("log_updater_event", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    // The level decodes with the reader's own enumeration texts.
    TAVIX_ARG(level_value, args.required<json::Json>("level"));
    auto level = logging::decode_frontend_log_level(level_value);
    if (!level) return commands::reply_error(args.error_text("level", level.error()));
    TAVIX_ARG(message, args.required<std::string>("message"));
    logging::log_updater_event_command(*level, message);
    return commands::reply_null();
  });

  // The crash-report switch also keeps its on-disk copy of the choice.
  d.set_sync("set_sentry_enabled", [](const Call& call) -> CommandReply {
    // The whole argument set is handed over, so decoding errors and failures of the switch come
    // back the same way, as ready text.
    auto done = crash_reports::set_sentry_enabled_command(call.arguments());
    if (!done) return commands::reply_error(done.error());
    return commands::reply_null();
  });

  d.set_sync("set_usage_stats_enabled", [](const Call& call) -> CommandReply {
    auto done = analytics::set_usage_stats_enabled_command(call.arguments());
    if (!done) return commands::reply_error(done.error());
    return commands::reply_null();
  });
}

}  // namespace tavix::logging_commands
