#pragma once
// The process's crash reporting: the kept client (`SENTRY_GUARD`), the
// run-time switch (`SENTRY_ENABLED`), start-up, the crash-report bridge of the
// logging pipeline, panics, and the redaction that every text leaving the
// machine goes through.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "crash_reports/client.hpp"
#include "crash_reports/telemetry_log.hpp"

namespace tavix::analytics {
struct DiagnosticEvent;
}

namespace tavix::crash_report {

// SENTRY_ENABLED: on at start; read on any thread without a lock.
bool sentry_enabled();
// Stores the switch and keeps the on-disk copy of the choice (consent.hpp),
// so that an opt-out holds from the first line of the next start.
void set_sentry_enabled(bool enabled);
// Applies a saved choice at start without writing it again.
void restore_sentry_enabled(bool enabled);
// The command: argument `enabled` (boolean); replies with no value.
Result<void> set_sentry_enabled_command(const json::CommandArgs& args);

// SENTRY_GUARD: the client kept for the life of the process, or null.
Client* client();

struct InitOptions {
  std::shared_ptr<Transport> transport;  // the HTTP transport when null
  Clocks* clocks = nullptr;
};

// Chooses and parses the DSN, creates the client with the release, the
// environment "production", 50 breadcrumbs and both hooks, sets the scope
// tags and keeps it. Failures are written to standard error and leave crash
// reporting off for the run; an empty DSN (a build without one) leaves it
// off silently. True when a client was kept.
bool init(InitOptions options = {});

// `build_version` and `os_version` on the process scope.
void set_scope_tags();

// Waits up to `timeout` for queued reports to leave. True when none is left.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Captures a typed diagnostic event with an isolated scope (only
// `analytics::emit_diagnostic_event` calls this).
void capture_event(const analytics::DiagnosticEvent& event, std::string_view dedup_bucket);

// Captures a fully built event through the kept client (generic events such
// as the previous run's native crash). Nothing when no client is kept.
std::optional<std::string> capture(Event event);

// The before-send hook (event_filter.cpp).
std::optional<Event> before_send(Event event);

// Redaction of text that leaves the machine. Until the logging subsystem
// installs its full redaction, every such text is replaced by "<redacted>":
// nothing leaves in the clear.
using Redactor = std::function<std::string(std::string_view)>;
void set_redactor(Redactor redactor);
std::string redact(std::string_view text);

// What the crash-report bridge makes of a log record.
enum class BridgeAction { nothing, breadcrumb, event };
BridgeAction bridge_action(telemetry::LogLevel level, std::string_view target);

struct LogRecordView {
  telemetry::LogLevel level = telemetry::LogLevel::info;
  std::string_view target;
  std::string_view message;  // formatted, not yet redacted
  std::string_view module_path;
  std::string_view file;
  std::optional<std::uint32_t> line;
};

// Turns the record into a breadcrumb or an error event on the kept client.
// Does nothing without a client.
void bridge_record(const LogRecordView& record);

// A panic (a failed invariant check): an event with one exception of type
// "panic" and mechanism "panic", then a flush of at most 2 s. The message is
// redacted by the before-send hook like every generic event.
void capture_panic(std::string_view location, std::string_view message);

namespace testing {
// Replaces the kept client (tests only; not safe against concurrent use).
std::unique_ptr<Client> replace_client(std::unique_ptr<Client> client);
// The options `init` gives a client for `dsn`.
ClientOptions client_options(const Dsn& dsn);
}  // namespace testing

}  // namespace tavix::crash_report
