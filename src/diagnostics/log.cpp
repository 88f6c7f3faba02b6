#include "diagnostics/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tavix::diagnostics::log {

namespace {

class StderrSink final : public Sink {
 public:
  Level max_level() const override { return Level::Info; }
  bool enabled(Level level, std::string_view) const override { return level <= Level::Info; }
  void write(Level level, std::string_view target, std::string_view message) override {
    static const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    std::fprintf(stderr, "%s %.*s: %.*s\n", names[static_cast<int>(level)], static_cast<int>(target.size()),
                 target.data(), static_cast<int>(message.size()), message.data());
  }
};

std::mutex sink_mutex;
std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

std::shared_ptr<Sink> current() {
  std::lock_guard lock(sink_mutex);
  return sink_slot();
}

}  // namespace

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex);
  sink_slot() = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

bool max_level_admits(Level level) { return level <= current()->max_level(); }

bool enabled(Level level, std::string_view target) {
  auto s = current();
  return level <= s->max_level() && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto s = current();
  if (level <= s->max_level() && s->enabled(level, target)) s->write(level, target, message);
}

std::string neutralize_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '\'') out += "\xE2\x80\x99";
    else out.push_back(c);
  }
  return out;
}

}  // namespace tavix::diagnostics::log
