/*
 * Swaps the process's logger for one that stores every record it receives, and puts the earlier
 * logger and level back when the capture ends. Logging threads append under a mutex, while the
 * query methods filter a copy of the lines. Captures may nest if they are destroyed in reverse
 * order, since each restores what it found.
 */
#include "tavix_test/log_capture.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "logging/format.hpp"

namespace tavix::test {

std::string LogLine::text() const { return std::string(logging::level_name(level)) + " " + target + " " + message; }

// The variable is read once, and its mere presence turns echoing on, even with an empty value.
LogRecorder::LogRecorder() : shared_(std::make_shared<Shared>()), echo_(std::getenv("TAVIX_TEST_LOG") != nullptr) {}

void LogRecorder::log(const logging::Record& r) {
  LogLine line{r.level, std::string(r.target), std::string(r.module_path), std::string(r.message)};
  if (echo_) {
    std::string shown = logging::format_line(r, std::chrono::system_clock::now()) + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stderr);
  }
  // Taken after the echo, so threads do not wait on stderr output; echoed and stored order can
  // therefore differ.
  std::lock_guard lock(shared_->mutex);
  shared_->lines.push_back(std::move(line));
}

std::vector<LogLine> LogRecorder::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

void LogRecorder::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->lines.clear();
}

LogCapture::LogCapture(logging::LevelFilter level) : previous_level_(logging::max_level()) {
  auto recorder = std::make_unique<LogRecorder>();
  // Ownership goes to the logging facade on the next line; this bare pointer stays usable because
  // retired recorders are never freed.
  recorder_ = recorder.get();
  previous_ = logging::replace_logger_for_testing(std::move(recorder));
  logging::set_max_level(level);
}

namespace {
// The facade hands its logger to every thread as a bare pointer, so a
// recorder taken out may still be inside `log()` on another thread: an engine
// thread logs at any moment. Taken-out recorders are kept, emptied, until the
// process ends, as the process's own logger is.
void retire(std::unique_ptr<logging::Logger> taken_out, LogRecorder* recorder) {
  // Allocated and never deleted, so that no static destructor frees them while threads still log
  // at exit.
  static auto* mutex = new std::mutex;
  static auto* retired = new std::vector<std::unique_ptr<logging::Logger>>;
  if (taken_out.get() == recorder) recorder->clear();
  std::lock_guard lock(*mutex);
  retired->push_back(std::move(taken_out));
}
}  // namespace

LogCapture::~LogCapture() {
  logging::set_max_level(previous_level_);
  retire(logging::replace_logger_for_testing(std::move(previous_)), recorder_);
}

std::vector<LogLine> LogCapture::lines() const { return recorder_->lines(); }

std::vector<std::string> LogCapture::messages(logging::Level level) const {
  std::vector<std::string> out;
  // lines() returns a copy, so moving messages out leaves the recorder intact.
  for (auto& l : lines())
    if (l.level == level) out.push_back(std::move(l.message));
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.target == target) out.push_back(std::move(l.message));
  return out;
}

std::vector<std::string> LogCapture::containing(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.message.find(needle) != std::string::npos) out.push_back(std::move(l.message));
  return out;
}

std::size_t LogCapture::count(std::string_view needle) const {
  std::size_t n = 0;
  // Counts matching lines, not occurrences, and searches level and target too: a needle found only
  // in the target counts here but is missed by containing().
  for (const auto& l : lines()) n += l.text().find(needle) != std::string::npos;
  return n;
}

void LogCapture::clear() { recorder_->clear(); }

void LogCapture::set_max(logging::LevelFilter level) { logging::set_max_level(level); }

}  // namespace tavix::test
