#include "rtc/native/engine_log.hpp"

#include <memory>
#include <mutex>

#include "rtc/native/webrtc.hpp"

namespace livekit_ffi {

std::string strip_line_end(std::string text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  else if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

tavix::logging::Level engine_log_level(LogSeverity severity) {
  using tavix::logging::Level;
  switch (severity) {
    case LogSeverity::Info: return Level::debug;
    case LogSeverity::Warning: return Level::warn;
    case LogSeverity::Error: return Level::error;
    default: return Level::trace;
  }
}

void log_sink_callback(std::string message, LogSeverity severity) {
  const auto level = engine_log_level(severity);
  if (!tavix::logging::level_enabled(level)) return;
  const std::string text = strip_line_end(std::move(message));
  tavix::logging::Record record;
  record.level = level;
  record.target = "libwebrtc";
  record.module_path = "libwebrtc::imp::peer_connection_factory";
  record.message = text;
  tavix::logging::log_record(record);
}

void route_engine_log() {
  static LogSink* sink = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives until the process ends: engine threads may log until the very
    // end, and the sink must not be unregistered under them.
    sink = new_log_sink(log_sink_callback).release();
  });
  // Verbose lines become TRACE records: while the facade drops those, the
  // engine is not asked to make them. They are not free to make: with them
  // on, the data channels' transport prints every packet in hex on the
  // network thread, which then has no time left for the packets (a byte
  // stream between two rooms of one process ran at half its rate). Checked
  // at every factory's creation, where the engine's transports are made.
  sink->set_lowest(tavix::logging::level_enabled(tavix::logging::Level::trace) ? LogSeverity::Verbose
                                                                               : LogSeverity::Info);
}

}  // namespace livekit_ffi
