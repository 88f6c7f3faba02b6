#pragma once
// The engine's own log lines in the core's log: every line the engine logs
// becomes a record of the logging facade with the target "libwebrtc", so it
// passes the repeat suppression, the filter and the day's file like any
// other line.

#include <string>

#include "logging/log.hpp"
#include "rtc/native/bridge.hpp"

namespace livekit_ffi {

// One trailing line end is stripped: "\r\n" whole, else "\n"; a lone "\r"
// stays.
std::string strip_line_end(std::string text);

// info -> DEBUG, warning -> WARN, error -> ERROR, anything else -> TRACE.
tavix::logging::Level engine_log_level(LogSeverity severity);

// One engine line into the facade (target "libwebrtc", module path
// "libwebrtc::imp::peer_connection_factory"). A level the facade's maximum
// excludes costs a compare.
void log_sink_callback(std::string message, LogSeverity severity);

// Registers the engine log sink that feeds `log_sink_callback`, once per
// process and for good; every call (later ones too) lets the engine make
// verbose lines only while the facade keeps TRACE records. Thread-safe.
void route_engine_log();

}  // namespace livekit_ffi
