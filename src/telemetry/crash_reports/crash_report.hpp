#pragma once
// The process's crash reporting: the kept client (`SENTRY_GUARD`), the
// run-time switch (`SENTRY_ENABLED`, the one the logging pipeline keeps),
// start-up, and the crash reporter that the logging pipeline's crash-report
// bridge feeds (breadcrumbs, ERROR records, panics). Every text that leaves
// the machine goes through `logging::redact`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "logging/format.hpp"
#include "telemetry/crash_reports/client.hpp"

namespace tavix::logging {
struct NativeCrashEvent;
}

namespace tavix::crash_reports {
struct DiagnosticEvent;
}

namespace tavix::crash_reports {

// Start-up order (run_app):
//   1. telemetry::load_saved_choices(<app data dir>/telemetry-choices.json):
//      a saved crash-report opt-out holds from here on;
//   2. crash_reports::init(): the client, kept and connected to the logging
//      pipeline;
//   3. logging::init(): the previous run's crash and verdict reach the client;
//   4. analytics: apply_saved_choice(saved), then init_anonymous_id(dir).

// SENTRY_ENABLED (logging::sentry_enabled): on at start; read on any thread
// without a lock.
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
// tags, keeps it and installs it as the logging pipeline's crash reporter.
// Failures are written to standard error and leave crash reporting off for
// the run; an empty DSN (a build without one) leaves it off silently. True
// when a client was kept. Call before `logging::init`, so that start-up's own
// records already become breadcrumbs.
bool init(InitOptions options = {});

// `build_version` and `os_version` on the process scope.
void set_scope_tags();

// Waits up to `timeout` for queued reports to leave. True when none is left.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Captures a typed diagnostic event with an isolated scope (only
// `crash_reports::emit_diagnostic_event` calls this).
void capture_event(const crash_reports::DiagnosticEvent& event, std::string_view dedup_bucket);

// Captures a fully built event through the kept client (generic events such
// as the previous run's native crash). Nothing when no client is kept.
std::optional<std::string> capture(Event event);

// A breadcrumb of the logging pipeline (or of a previous log's line) in the
// client's form.
Breadcrumb from_logging(logging::Breadcrumb crumb);

// The previous run's attributed native crash, found by the logging
// start-up's previous-session analysis, as an event: one exception (its
// mechanism "native_crash_report") with the frames, the debug images, tags,
// fingerprint and the previous log's last lines as breadcrumbs.
Event native_crash_event(const logging::NativeCrashEvent& crash, Clocks& clocks = system_clocks());

// The before-send hook (event_filter.cpp).
std::optional<Event> before_send(Event event);

// A panic (a failed invariant check): an event with one exception of type
// "panic" and mechanism "panic", then a flush of at most 2 s. The message is
// redacted by the before-send hook like every generic event.
void capture_panic(std::string_view location, std::string_view message);

namespace testing {
// Replaces the kept client and the pipeline's crash reporter with one that
// feeds it (tests only; not safe against concurrent use).
std::unique_ptr<Client> replace_client(std::unique_ptr<Client> client);
// The options `init` gives a client for `dsn`.
ClientOptions client_options(const Dsn& dsn);
}  // namespace testing

}  // namespace tavix::crash_reports
