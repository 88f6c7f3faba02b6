/*
 * Sends a log line to the first of three places that is ready: the installed sink, the logging
 * subsystem's logger, or stderr. `write` passes its text on as it is, so escaping with `log_safe`
 * is up to the caller.
 */
#include "shell/log.hpp"

#include <cstdio>
#include <mutex>

#include "logging/log.hpp"

namespace tavix::applog {

namespace {
std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}
Sink& sink_slot() {
  static Sink sink;
  return sink;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(sink);
}

void write(Level level, std::string_view target, std::string_view message) {
  Sink sink;
  {
    // Only the copy is made under the lock. The sink is called after it is released, so a sink may
    // itself log or replace the sink without a deadlock.
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    sink(level, target, message);
    return;
  }
  // Once the logging subsystem has a logger, lines go through its facade.
  if (logging::logger() != nullptr) {
    // The other enum counts one higher: error is 0 here and 1 there.
    auto l = static_cast<logging::Level>(static_cast<int>(level) + 1);
    if (!logging::level_enabled(l)) return;
    logging::Record record;
    record.level = l;
    record.target = target;
    record.message = message;
    logging::log_record(record);
    return;
  }
  std::string line;
  // The longest level name (5), a space, the colon and space, and the line end come to 9 bytes.
  line.reserve(message.size() + target.size() + 10);
  line.append(level_name(level)).append(" ").append(target).append(": ").append(message).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      // Byte 0x1b becomes `\x1b`. Bytes from 0x80 up never get here, so UTF-8 text stays as it
      // was.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace tavix::applog
