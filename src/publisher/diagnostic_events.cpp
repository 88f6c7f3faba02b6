/*
 * Hands named events to whichever sink is installed, with a mutex guarding the swap.
 */
#include "publisher/diagnostic_events.hpp"

#include <mutex>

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
  // Copied out so the sink runs unlocked and may itself emit or replace the sink without deadlock.
  DiagnosticSink sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) sink(name, properties);
}

}  // namespace tavix::publisher
