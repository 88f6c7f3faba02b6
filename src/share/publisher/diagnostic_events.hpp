#pragma once
// The publisher's diagnostic events ("publish-drop-streak",
// "encoder-wedged", ...), named and filled as the typed diagnostic events'
// schema names them (dimension key -> value text). They go to one
// process-wide sink, which the app installs at start-up (`crash_report_sink`);
// without one they are dropped. Tests install a recorder.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tavix::publisher {

using DiagnosticSink = std::function<void(std::string_view name, const nlohmann::json& properties)>;

// Replaces the sink (an empty function removes it); answers the previous one.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);
void emit_diagnostic_event(std::string_view name, const nlohmann::json& properties);

// The sink that turns each event into a typed diagnostic event and raises it
// (crash reporting's rate limit and switch apply). An event that does not
// fit the schema is logged and dropped.
DiagnosticSink crash_report_sink();

}  // namespace tavix::publisher
