#pragma once
// The layers a record passes after the facade's level check, outermost first:
//   1. CrashReportBridge: noise demotion, then breadcrumbs and error events
//      for the crash-reporting client (when one is installed);
//   2. RepeatSuppressor: folds repeated engine lines ("libwebrtc" targets)
//      per call site into periodic summaries;
//   3. Dispatcher: per-target levels and the environment filter, then the
//      line format, standard output and the daily FileSink.
// A layer that changes a record hands the new one inwards, never back to the
// facade.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "logging/files.hpp"
#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/log.hpp"

namespace tavix::logging {

struct NativeCrashEvent;  // session.hpp

// ---- Crash-reporting seam ---------------------------------------------------
// The crash-reporting client (a later piece of this subsystem) plugs in here.
// Until one is installed breadcrumbs and events go nowhere.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  // A breadcrumb from a log record; the client runs it through its
  // before-breadcrumb hook (`log_tap`) before storing it.
  virtual void add_breadcrumb(Breadcrumb crumb) = 0;
  // An ERROR record of an ordinary target: a plain event, no exception.
  virtual void capture_log_event(const Record& record) = 0;
  // A panic (invariant failure, std::terminate) with its location text.
  virtual void capture_panic(std::string_view location, std::string_view message) = 0;
  // The previous run's attributed native crash (session.hpp).
  virtual void capture_native_crash(const NativeCrashEvent& event) = 0;
  // Waits at most `limit` for queued reports to leave.
  virtual void flush(std::chrono::milliseconds limit) = 0;
};

// SENTRY_GUARD: the once-only slot. A second install is refused (false).
bool install_crash_reporter(std::shared_ptr<CrashReporter> reporter);
std::shared_ptr<CrashReporter> crash_reporter();
void reset_crash_reporter_for_testing();

// SENTRY_ENABLED: the crash-reporting switch, initially on.
void set_sentry_enabled(bool enabled);
bool sentry_enabled();

// ---- Noise demotion and the bridge -----------------------------------------
bool is_noise(std::string_view target, std::string_view message);

enum class BridgeClass { nothing, breadcrumb, event };
BridgeClass bridge_class(std::string_view target, Level level);

bool is_engine_target(std::string_view target);  // "libwebrtc" or "libwebrtc::…"

class CrashReportBridge final : public Logger {
 public:
  CrashReportBridge(std::unique_ptr<Logger> next, Clocks& clocks);
  bool enabled(Level level, std::string_view target) override;
  void log(const Record& record) override;  // logging::demote_noise
  void flush() override;

 private:
  void bridge(const Record& record);
  std::unique_ptr<Logger> next_;
  Clocks& clocks_;
};

// ---- Repeat suppression -----------------------------------------------------
inline constexpr std::size_t kRepeatTableRows = 128;
inline constexpr std::chrono::seconds kRepeatWindow{30};

// The site of an engine line: the text between a leading "(" and the first
// "):", else the whole message.
std::string_view repeat_site(std::string_view message);

class RepeatSuppressor final : public Logger {
 public:
  // `on_engine_line` sees every engine message before folding (the encoder
  // failure counter of the publisher hooks in here).
  RepeatSuppressor(std::unique_ptr<Logger> next, Clocks& clocks,
                   std::function<void(std::string_view)> on_engine_line = {});
  bool enabled(Level level, std::string_view target) override { return next_->enabled(level, target); }
  void log(const Record& record) override;  // logging::suppress_repeats
  void flush() override;                    // logging::flush_repeat_summaries
  std::size_t rows();

 private:
  struct Key {
    Level level;
    std::string target;
    std::string site;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    std::string last_message;
    MonoTime window_start;
    MonoTime last_seen;
    std::uint64_t repeats = 0;
    std::uint64_t text_changes = 0;
    std::uint64_t order = 0;  // insertion order: ties of the eviction
  };
  struct Summary {
    Level level;
    std::string target;
    std::string message;
  };
  static Summary summary(const Key& key, const Entry& entry, MonoTime now);
  void emit(const std::vector<Summary>& summaries);

  std::unique_ptr<Logger> next_;
  Clocks& clocks_;
  std::function<void(std::string_view)> on_engine_line_;
  std::mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> table_;
  std::uint64_t next_order_ = 0;
};

// ---- Dispatcher ---------------------------------------------------------------
bool record_filter(const EnvFilter& filter, const Record& record);

class Dispatcher final : public Logger {
 public:
  struct Options {
    bool to_stdout = true;
  };
  Dispatcher(EnvFilter filter, std::unique_ptr<FileSink> sink, Clocks& clocks, Options options);
  bool enabled(Level level, std::string_view target) override;
  void log(const Record& record) override;
  void flush() override;
  FileSink* sink() { return sink_.get(); }

 private:
  EnvFilter filter_;
  LevelFilter default_level_;
  std::unique_ptr<FileSink> sink_;
  Clocks& clocks_;
  Options options_;
};

// ---- Updater lines --------------------------------------------------------------
enum class FrontendLogLevel { info, warn, error };
std::optional<FrontendLogLevel> parse_frontend_log_level(std::string_view text);
// Writes "updater: <message>" (line breaks as blanks) on desktop_lib::logging.
void log_updater_event(FrontendLogLevel level, std::string_view message);

}  // namespace tavix::logging
