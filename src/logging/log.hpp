#pragma once
// The process's one logging facade.
//
// Every module logs through the macros below with an explicit target (its
// module path, e.g. "desktop_lib::transport::publisher") and a message that
// starts with the module's prefix ("publisher: "):
//
//   TAVIX_INFO("desktop_lib::logging", "logging: file sink initialized at {}", path);
//   TAVIX_WARN_EVERY_N(100, "desktop_lib::transport::publisher", "publisher: queue drop #{}", n);
//
// Messages are fmt format strings, checked at compile time; a message built
// beforehand goes in as an argument: TAVIX_INFO(target, "{}", text). A level that the global maximum excludes
// costs one relaxed atomic load and a compare: the arguments are not
// evaluated and nothing is formatted.
//
// Values from outside (names, identities, page strings) go through
// `logging::neutralize` (redact.hpp) before they are put between quotes.
//
// Until `logging::init` (or a test) installs a logger the maximum level is
// off and every record is dropped.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix::logging {

// From most to least severe. The values order the levels: a record passes a
// filter of level F when `record.level <= F`.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// A level filter: `off` admits nothing, `trace` everything.
enum class LevelFilter : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

constexpr bool admits(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}
constexpr LevelFilter to_filter(Level level) { return static_cast<LevelFilter>(level); }

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (and "OFF" for the filter).
std::string_view level_name(Level level);
std::string_view level_filter_name(LevelFilter filter);

// One log record. The views are valid only during the call that receives it.
struct Record {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;      // already rendered
  std::string_view module_path;  // may be empty
  std::string_view file;         // may be empty
  std::uint32_t line = 0;        // 0 when unknown
};

// The process-wide logger. Called from any thread; implementations carry
// their own synchronisation.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

namespace detail {
inline std::atomic<std::uint8_t> g_max_level{0};
}

// The facade's global maximum level.
inline LevelFilter max_level() { return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed)); }
void set_max_level(LevelFilter filter);

// True when the global maximum admits `level`; the macros test this first.
inline bool level_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Installs the process-wide logger once. A second call fails with a text and
// drops `logger`; the first one stays.
Result<void> set_logger(std::unique_ptr<Logger> logger);

// The installed logger or null. The logger lives until the process ends.
Logger* logger();

// Hands a record to the installed logger (after the global level check).
void log_record(const Record& record);
void flush();

// Test seam: replaces the installed logger (null removes it) and returns the
// previous one. Production code never calls it: the logger is fixed for the
// life of the process.
std::unique_ptr<Logger> replace_logger_for_testing(std::unique_ptr<Logger> logger);

namespace detail {
// Not `emit`: Qt defines that word as a macro, and the shell includes this
// header after Qt's.
void emit_text(Level level, std::string_view target, std::string_view file, std::uint32_t line,
               std::string_view message);

template <class... Args>
void emit_fmt(Level level, std::string_view target, std::string_view file, std::uint32_t line,
              fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view view = format;
  const std::string_view text(view.data(), view.size());
  if constexpr (sizeof...(Args) == 0) {
    // A plain text needs no formatting unless it escapes braces ("{{").
    if (text.find_first_of("{}") == std::string_view::npos) {
      emit_text(level, target, file, line, text);
      return;
    }
  }
  {
    fmt::memory_buffer buffer;
    fmt::vformat_to(std::back_inserter(buffer), format, fmt::make_format_args(args...));
    emit_text(level, target, file, line, std::string_view(buffer.data(), buffer.size()));
  }
}
}  // namespace detail

// Logs once on the first occurrence and then on every Nth: `tick()` is true
// for occurrences 1, N+1, 2N+1, ... `count()` is the number of ticks so far.
// One atomic increment per tick, safe from any thread.
class EveryNth {
 public:
  explicit constexpr EveryNth(std::uint64_t n) : n_(n == 0 ? 1 : n) {}
  bool tick() { return count_.fetch_add(1, std::memory_order_relaxed) % n_ == 0; }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t n_;
  std::atomic<std::uint64_t> count_{0};
};

// The strides the system uses for very frequent events.
inline constexpr std::uint64_t kQueueDropStride = 100;
inline constexpr std::uint64_t kCompositorRetryStride = 1000;
inline constexpr std::uint64_t kPointerSequenceStride = 120;

}  // namespace tavix::logging

// `level` is a tavix::logging::Level; `target` a string_view; the rest a fmt
// format string and its arguments.
#define TAVIX_LOG(level, target, ...)                                                         \
  do {                                                                                        \
    if (::tavix::logging::level_enabled(level)) [[unlikely]]                                  \
      ::tavix::logging::detail::emit_fmt((level), (target), __FILE__, __LINE__, __VA_ARGS__); \
  } while (false)

#define TAVIX_ERROR(target, ...) TAVIX_LOG(::tavix::logging::Level::error, target, __VA_ARGS__)
#define TAVIX_WARN(target, ...) TAVIX_LOG(::tavix::logging::Level::warn, target, __VA_ARGS__)
#define TAVIX_INFO(target, ...) TAVIX_LOG(::tavix::logging::Level::info, target, __VA_ARGS__)
#define TAVIX_DEBUG(target, ...) TAVIX_LOG(::tavix::logging::Level::debug, target, __VA_ARGS__)
#define TAVIX_TRACE(target, ...) TAVIX_LOG(::tavix::logging::Level::trace, target, __VA_ARGS__)

// First occurrence and then every Nth at this call site. The occurrence is
// counted even when the level is filtered out, so "every Nth" counts events,
// not lines.
#define TAVIX_LOG_EVERY_N(n, level, target, ...)                                              \
  do {                                                                                        \
    static ::tavix::logging::EveryNth tavix_every_nth_site_{(n)};                             \
    if (tavix_every_nth_site_.tick() && ::tavix::logging::level_enabled(level))               \
      ::tavix::logging::detail::emit_fmt((level), (target), __FILE__, __LINE__, __VA_ARGS__); \
  } while (false)

#define TAVIX_WARN_EVERY_N(n, target, ...) TAVIX_LOG_EVERY_N(n, ::tavix::logging::Level::warn, target, __VA_ARGS__)
#define TAVIX_INFO_EVERY_N(n, target, ...) TAVIX_LOG_EVERY_N(n, ::tavix::logging::Level::info, target, __VA_ARGS__)
#define TAVIX_DEBUG_EVERY_N(n, target, ...) TAVIX_LOG_EVERY_N(n, ::tavix::logging::Level::debug, target, __VA_ARGS__)
