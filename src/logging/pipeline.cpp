/*
 * Carries a log record inwards through chained loggers, each owning the one after it: the
 * crash-report bridge, the folding of repeated engine lines, and the dispatcher that writes to
 * standard output and the file sink. A flush follows the same path, so pending repeat counts are
 * written before the sink is flushed. The reporter lives in one process-wide slot behind a mutex,
 * with an atomic flag beside it that spares the lock while the slot is empty. The bridge may admit
 * more than the dispatcher wants, so the dispatcher checks again. The fold table's own mutex is
 * released before summaries or records are handed on.
 */
#include "logging/pipeline.hpp"

#include <unistd.h>

#include <random>

#include <fmt/format.h>

namespace tavix::logging {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Function-local statics are built on first use, so a log call during static initialisation
// elsewhere finds the mutex and the slot ready.
std::mutex& reporter_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<CrashReporter>& reporter_slot() {
  static std::shared_ptr<CrashReporter> slot;
  return slot;
}
// Mirrors whether the slot is filled. It is written under reporter_mutex and read without it.
std::atomic<bool> g_reporter_installed{false};
std::atomic<bool> g_sentry_enabled{true};

// Matches whole path segments: for the base "libwebrtc", "libwebrtc::audio" matches, but
// "libwebrtc_sys" does not, because the two characters after the base are "_s" and not "::".
bool target_is(std::string_view target, std::string_view base) {
  return target == base || (starts_with(target, base) && target.substr(base.size(), 2) == "::");
}

BreadcrumbLevel crumb_level(Level level) {
  switch (level) {
    case Level::error: return BreadcrumbLevel::error;
    case Level::warn: return BreadcrumbLevel::warning;
    case Level::info: return BreadcrumbLevel::info;
    default: return BreadcrumbLevel::debug;
  }
}

}  // namespace

// A filled slot refuses the call and keeps its reporter. A null reporter returns true but leaves
// slot and flag empty, so a later install still succeeds.
bool install_crash_reporter(std::shared_ptr<CrashReporter> reporter) {
  std::lock_guard lock(reporter_mutex());
  if (reporter_slot()) return false;
  reporter_slot() = std::move(reporter);
  g_reporter_installed.store(reporter_slot() != nullptr, std::memory_order_release);
  return true;
}

// The flag is a shortcut; the slot read under the lock decides, so a reset between the two steps
// yields null. The returned shared_ptr keeps the reporter alive for the caller even if the slot is
// cleared meanwhile.
std::shared_ptr<CrashReporter> crash_reporter() {
  if (!g_reporter_installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(reporter_mutex());
  return reporter_slot();
}

void reset_crash_reporter_for_testing() {
  std::lock_guard lock(reporter_mutex());
  reporter_slot().reset();
  g_reporter_installed.store(false, std::memory_order_release);
}

void set_sentry_enabled(bool enabled) { g_sentry_enabled.store(enabled, std::memory_order_relaxed); }
bool sentry_enabled() { return g_sentry_enabled.load(std::memory_order_relaxed); }

bool is_noise(std::string_view target, std::string_view message) {
  if (target_is(target, "livekit_api::signal_client")) {
    return starts_with(message, "failed to send pong message:") ||
           starts_with(message, "failed to send queued signal:") ||
           starts_with(message, "unhandled websocket message Err(");
  }
  // A failed negotiation counts as noise only together with the closed-state cause; with another
  // cause the record stays an error.
  if (target_is(target, "livekit::rtc_engine")) {
    return starts_with(message, "restarting connection failed:") ||
           starts_with(message, "resuming connection failed:") ||
           message.find("could not establish publisher connection: timeout") != std::string_view::npos ||
           starts_with(message, "failed to send dc_event buffer_amount_change:") ||
           (starts_with(message, "failed to negotiate the publisher:") &&
            message.find("Called in wrong state: closed") != std::string_view::npos);
  }
  return false;
}

bool is_engine_target(std::string_view target) { return target_is(target, "libwebrtc"); }

// The order of the checks matters. The two hook targets come first and are dropped here, since the
// panic hook sends its own crash report. Engine targets come before the level switch, so an engine
// error becomes a breadcrumb instead of an event, and engine debug lines become breadcrumbs too.
BridgeClass bridge_class(std::string_view target, Level level) {
  if (target == "tavix::panic_hook_internal" || target == "tavix::objc_exception_hook_internal")
    return BridgeClass::nothing;
  if (is_engine_target(target)) return BridgeClass::breadcrumb;
  switch (level) {
    case Level::error: return BridgeClass::event;
    case Level::warn:
    case Level::info: return BridgeClass::breadcrumb;
    default: return BridgeClass::nothing;
  }
}

CrashReportBridge::CrashReportBridge(std::unique_ptr<Logger> next, Clocks& clocks)
    : next_(std::move(next)), clocks_(clocks) {}

// Admits what the crash client wants even when the inner layers refuse it, so a quiet log level
// does not cost it breadcrumbs. Dispatcher::log drops such records later by its own check. A
// relaxed load is enough because bridge() fetches the reporter again.
bool CrashReportBridge::enabled(Level level, std::string_view target) {
  if (g_reporter_installed.load(std::memory_order_relaxed) && bridge_class(target, level) != BridgeClass::nothing)
    return true;
  return next_->enabled(level, target);
}

void CrashReportBridge::log(const Record& record) {
  // The size and prefix tests are cheap and keep most records away from the text searches of
  // is_noise.
  if (record.level == Level::error && record.target.size() > 6 && starts_with(record.target, "livekit") &&
      is_noise(record.target, record.message)) {
    Record demoted = record;
    // As a warning the record turns from an event into a breadcrumb, and the inner layers also see
    // the lower level.
    demoted.level = Level::warn;
    bridge(demoted);
    return;
  }
  bridge(record);
}

void CrashReportBridge::bridge(const Record& record) {
  if (auto reporter = crash_reporter()) {
    switch (bridge_class(record.target, record.level)) {
      case BridgeClass::breadcrumb: {
        Breadcrumb crumb;
        crumb.type = "log";
        crumb.category = std::string(record.target);
        crumb.level = crumb_level(record.level);
        crumb.message = std::string(record.message);
        crumb.timestamp = clocks_.wall_now();
        reporter->add_breadcrumb(std::move(crumb));
        break;
      }
      case BridgeClass::event: reporter->capture_log_event(record); break;
      case BridgeClass::nothing: break;
    }
  }
  // Runs for each bridge class and without a reporter, so bridging does not take a record away
  // from the log.
  next_->log(record);
}

void CrashReportBridge::flush() { next_->flush(); }

// For "(a.cc:10): lost 5" the site is "a.cc:10", so "(a.cc:10): lost 6" falls into the same row
// although its text differs.
std::string_view repeat_site(std::string_view message) {
  if (!message.empty() && message.front() == '(') {
    auto close = message.find("):", 1);
    if (close != std::string_view::npos) return message.substr(1, close - 1);
  }
  return message;
}

std::size_t RepeatSuppressor::KeyHash::operator()(const Key& k) const {
  std::uint64_t h = seed ^ static_cast<std::uint64_t>(k.level);
  h = h * 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(k.target);
  h = h * 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(k.site);
  return static_cast<std::size_t>(h ^ (h >> 29));
}

RepeatSuppressor::RepeatSuppressor(std::unique_ptr<Logger> next, Clocks& clocks,
                                   std::function<void(std::string_view)> on_engine_line)
    : next_(std::move(next)),
      clocks_(clocks),
      on_engine_line_(std::move(on_engine_line)),
      table_(16, KeyHash{(static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}()}) {}

// The count leaves out the first line, which was passed on when its row was created. Seconds are
// cut to whole numbers: 30.9 s prints as 30s.
RepeatSuppressor::Summary RepeatSuppressor::summary(const Key& key, const Entry& e, MonoTime now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - e.window_start).count();
  return Summary{key.level, key.target,
                 fmt::format("{} [repeated {}x in the last {}s from this site ({} text change(s))]", e.last_message,
                             e.repeats, secs, e.text_changes)};
}

// Hands summaries straight to the next layer; through log() they would be folded as engine lines
// themselves. Call it without holding mutex_.
void RepeatSuppressor::emit(const std::vector<Summary>& summaries) {
  for (const auto& s : summaries) {
    Record r{s.level, s.target, s.message, {}, {}, 0};
    next_->log(r);
  }
}

void RepeatSuppressor::log(const Record& record) {
  if (!is_engine_target(record.target)) {
    next_->log(record);
    return;
  }
  MonoTime now = clocks_.mono_now();
  // Runs before the lock is taken, so the callback may take its time or log without blocking on
  // mutex_.
  if (on_engine_line_) on_engine_line_(record.message);
  Key key{record.level, std::string(record.target), std::string(repeat_site(record.message))};
  std::vector<Summary> pending;
  bool passes = false;
  {
    std::lock_guard lock(mutex_);
    for (auto it = table_.begin(); it != table_.end();) {
      // The current key is spared even when its row has expired. With lines at 0 s and 40 s and
      // nothing between, the second is reported as "repeated 1x in the last 40s". Had another
      // engine line come at 35 s, the row would be gone and the line at 40 s would pass as new.
      if (!(it->first == key) && now - it->second.last_seen >= kRepeatWindow) {
        if (it->second.repeats > 0) pending.push_back(summary(it->first, it->second, now));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
    auto found = table_.find(key);
    if (found != table_.end()) {
      Entry& e = found->second;
      ++e.repeats;
      e.last_seen = now;
      // Compares with the previous text, not the first one, so the texts A, B, A count as two
      // changes.
      if (e.last_message != record.message) {
        ++e.text_changes;
        e.last_message = std::string(record.message);
      }
      // The row stays after its summary and a new window opens, so a steady stream gives about one
      // summary per window.
      if (now - e.window_start >= kRepeatWindow) {
        pending.push_back(summary(found->first, e, now));
        e.repeats = 0;
        e.text_changes = 0;
        e.window_start = now;
      }
    } else {
      if (table_.size() >= kRepeatTableRows) {
        auto oldest = table_.begin();
        // Evicts the row seen longest ago. Insertion order breaks ties, because the iteration
        // order of the hash table is arbitrary.
        for (auto it = table_.begin(); it != table_.end(); ++it) {
          if (it->second.last_seen < oldest->second.last_seen ||
              (it->second.last_seen == oldest->second.last_seen && it->second.order < oldest->second.order))
            oldest = it;
        }
        if (oldest->second.repeats > 0) pending.push_back(summary(oldest->first, oldest->second, now));
        table_.erase(oldest);
      }
      table_.emplace(std::move(key), Entry{std::string(record.message), now, now, 0, 0, next_order_++});
      passes = true;
    }
  }
  // Summaries go out ahead of the new record, since they describe earlier lines.
  emit(pending);
  if (passes) next_->log(record);
}

void RepeatSuppressor::flush() {
  MonoTime now = clocks_.mono_now();
  std::vector<Summary> pending;
  {
    std::lock_guard lock(mutex_);
    // Rows survive a flush with their counts cleared, so the same repeats are not reported twice
    // and the next identical line is still folded.
    for (auto& [key, e] : table_) {
      if (e.repeats == 0) continue;
      pending.push_back(summary(key, e, now));
      e.repeats = 0;
      e.text_changes = 0;
      e.window_start = now;
    }
  }
  emit(pending);
  next_->flush();
}

std::size_t RepeatSuppressor::rows() {
  std::lock_guard lock(mutex_);
  return table_.size();
}

// The shutdown target passes whatever the environment filter says; Dispatcher::enabled still
// limits it to info.
bool record_filter(const EnvFilter& filter, const Record& record) {
  if (record.target == "tavix::shutdown") return true;
  return filter.matches(record);
}

Dispatcher::Dispatcher(EnvFilter filter, std::unique_ptr<FileSink> sink, Clocks& clocks, Options options)
    : filter_(std::move(filter)),
      default_level_(filter_.max_level()),
      sink_(std::move(sink)),
      clocks_(clocks),
      options_(options) {}

bool Dispatcher::enabled(Level level, std::string_view target) {
  LevelFilter limit = target_is(target, "tavix::shutdown") ? LevelFilter::info : default_level_;
  return admits(limit, level);
}

void Dispatcher::log(const Record& record) {
  if (!enabled(record.level, record.target)) return;
  if (!record_filter(filter_, record)) return;
  std::string line = format_line(record, clocks_.wall_now());
  if (options_.to_stdout) {
    // Line and newline go out in one write call, so another thread cannot print between them.
    std::string out = line;
    out.push_back('\n');
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
  }
  if (sink_) sink_->write_record(line);
}

void Dispatcher::flush() {
  if (sink_) sink_->flush();
}

std::optional<FrontendLogLevel> parse_frontend_log_level(std::string_view text) {
  if (text == "info") return FrontendLogLevel::info;
  if (text == "warn") return FrontendLogLevel::warn;
  if (text == "error") return FrontendLogLevel::error;
  return std::nullopt;
}

// Each line break character becomes one blank, so "\r\n" gives two, and the message cannot start a
// line of its own in the log.
void log_updater_event(FrontendLogLevel level, std::string_view message) {
  Level l = level == FrontendLogLevel::error  ? Level::error
            : level == FrontendLogLevel::warn ? Level::warn
                                              : Level::info;
  if (!level_enabled(l)) return;
  std::string cleaned(message);
  for (char& c : cleaned)
    if (c == '\r' || c == '\n') c = ' ';
  detail::emit_text(l, "desktop_lib::logging", __FILE__, __LINE__, "updater: " + cleaned);
}

}  // namespace tavix::logging
