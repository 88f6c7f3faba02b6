/*
 * Passes each log line to one process-wide sink, or to stderr while none is installed. A mutex
 * guards the sink itself, not the calls made to it.
 */
#include "rooms/log_line.hpp"

#include <cstdio>
#include <mutex>

namespace tavix::backend_log {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Sink& sink_slot() {
  static Sink sink;
  return sink;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
  }
  return "INFO";
}

}  // namespace

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  Sink previous = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return previous;
}

void write(Level level, std::string_view target, std::string_view message) {
  Sink sink;
  {
    // Copies the sink and calls it after unlocking, so a sink may log or call set_sink without
    // deadlock. A replaced sink can therefore still be running on another thread after set_sink
    // returns.
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    sink(level, target, message);
    return;
  }
  // Debug lines are dropped only on the stderr path; an installed sink receives them.
  if (level == Level::debug) return;
  std::fprintf(stderr, "%.*s %.*s: %.*s\n", static_cast<int>(level_name(level).size()), level_name(level).data(),
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()), message.data());
}

std::string neutralize_quotes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '"' || c == '\'') out += "\u2019";
    else out += c;
  }
  return out;
}

}  // namespace tavix::backend_log
