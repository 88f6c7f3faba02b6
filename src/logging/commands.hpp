#pragma once
// The bodies of the logging commands, for the command layer to call after it
// has decoded the arguments.
//
//   export_logs {days?: u32}           -> LogExportResult JSON, or an error text
//   log_updater_event {level, message} -> null
//   set_sentry_enabled {enabled}       -> null (pipeline.hpp: set_sentry_enabled)

#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "logging/export.hpp"
#include "logging/pipeline.hpp"

namespace tavix::logging {

// Runs the export on the runtime's blocking pool; a failure of the task
// itself becomes "log export task failed: <what>".
Task<Result<LogExportResult>> export_logs_command(Runtime& runtime, std::optional<std::uint32_t> days);

// Decodes a FrontendLogLevel; other values fail with the reader's
// enumeration error ("unknown variant `debug`, expected one of `info`,
// `warn`, `error`").
Result<FrontendLogLevel> decode_frontend_log_level(const json::Json& value);

// log_updater_event: logs through the facade and replies null.
void log_updater_event_command(FrontendLogLevel level, const std::string& message);

}  // namespace tavix::logging
