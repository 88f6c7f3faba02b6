#pragma once
// The tests' one way to see log records: `LogCapture` installs a recorder as
// the process's logger while it lives (with the facade's maximum level set to
// `level`) and puts the previous logger and level back afterwards.
// `LogRecorder` is the recorder on its own, for tests that build a logger
// chain and want to see what comes out of its far end.
//
// With TAVIX_TEST_LOG set, every captured record is also written to standard
// error in the system's line format.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace tavix::test {

struct LogLine {
  logging::Level level = logging::Level::info;
  std::string target;
  std::string module_path;
  std::string message;
  // "LEVEL target message".
  std::string text() const;
};

class LogRecorder final : public logging::Logger {
 public:
  LogRecorder();
  bool enabled(logging::Level, std::string_view) override { return true; }
  void log(const logging::Record& record) override;
  void flush() override {}

  std::vector<LogLine> lines() const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
  };
  std::shared_ptr<Shared> shared_;
  bool echo_ = false;
  friend class LogCapture;
};

class LogCapture {
 public:
  explicit LogCapture(logging::LevelFilter level = logging::LevelFilter::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Messages in order: of one level, or of one target.
  std::vector<std::string> messages(logging::Level level) const;
  std::vector<std::string> messages(std::string_view target) const;
  // Messages that contain `needle`.
  std::vector<std::string> containing(std::string_view needle) const;
  // Lines whose `text()` contains `needle`.
  std::size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  void clear();
  // Changes the facade's maximum level while the capture lives.
  void set_max(logging::LevelFilter level);

 private:
  LogRecorder* recorder_;
  std::unique_ptr<logging::Logger> previous_;
  logging::LevelFilter previous_level_;
};

}  // namespace tavix::test
