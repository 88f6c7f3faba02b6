/*
 * Passes named events to one replaceable process-wide sink, and supplies a sink that turns them
 * into typed crash-report events. The mutex guards only the sink variable, so several threads can
 * be inside the sink at the same time.
 */
#include "share/publisher/diagnostic_events.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"

namespace tavix::publisher {

namespace {
std::mutex g_mutex;
DiagnosticSink g_sink;
}  // namespace

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_sink, std::move(sink));
}

void emit_diagnostic_event(std::string_view name, const nlohmann::json& properties) {
  // Calling a copy after the lock is released lets a sink emit or install another sink itself
  // without deadlocking on the non-recursive mutex.
  DiagnosticSink sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) sink(name, properties);
}

DiagnosticSink crash_report_sink() {
  return [](std::string_view name, const nlohmann::json& properties) {
    std::vector<std::pair<std::string, std::string>> dimensions;
    if (properties.is_object()) {
      for (const auto& [key, value] : properties.items()) {
        if (!value.is_string()) {
          // One value that is not text drops the whole event, not just that dimension.
          TAVIX_WARN("desktop_lib::transport::publisher", "publisher: dropped diagnostic event {}: {} is not a text",
                     name, key);
          return;
        }
        dimensions.emplace_back(key, value.get<std::string>());
      }
    }
    auto event = crash_reports::diagnostic_event_from(name, dimensions);
    if (!event) {
      TAVIX_WARN("desktop_lib::transport::publisher", "publisher: dropped diagnostic event {}: {}", name,
                 event.error());
      return;
    }
    crash_reports::emit_diagnostic_event(*event);
  };
}

}  // namespace tavix::publisher
