#pragma once
// The publisher's diagnostic events ("publish-drop-streak",
// "encoder-wedged", ...). They go to one process-wide sink, which the
// analytics start-up installs; without one they are dropped. Tests install
// a recorder.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tavix::publisher {

using DiagnosticSink = std::function<void(std::string_view name, const nlohmann::json& properties)>;

// Replaces the sink (an empty function removes it); answers the previous one.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);
void emit_diagnostic_event(std::string_view name, const nlohmann::json& properties);

}  // namespace tavix::publisher
