/*
 * Puts the export on the blocking pool, turns a JSON level into a FrontendLogLevel and hands
 * updater messages to log_updater_event.
 */
#include "logging/commands.hpp"

#include "logging/files.hpp"

namespace tavix::logging {

Task<Result<LogExportResult>> export_logs_command(Runtime& runtime, std::optional<std::uint32_t> days) {
  try {
    co_return co_await run_blocking(runtime, [days]() -> Result<LogExportResult> {
      // Turns an exception thrown inside the job into an error result; the outer handler is for
      // what run_blocking or the co_await itself throws.
      try {
        return run_export(days, log_dir());
      } catch (const std::exception& e) {
        return fail(std::string("log export task failed: ") + e.what());
      }
    });
  } catch (const std::exception& e) {
    co_return fail(std::string("log export task failed: ") + e.what());
  }
}

Result<FrontendLogLevel> decode_frontend_log_level(const json::Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "one of `info`, `warn`, `error`"));
  // The type check above has to come first, since get_ref throws when the value is not a string.
  const auto& text = value.get_ref<const std::string&>();
  if (auto level = parse_frontend_log_level(text)) return *level;
  return fail("unknown variant `" + text + "`, expected one of `info`, `warn`, `error`");
}

void log_updater_event_command(FrontendLogLevel level, const std::string& message) {
  log_updater_event(level, message);
}

}  // namespace tavix::logging
