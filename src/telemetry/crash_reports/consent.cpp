/*
 * Keeps the two telemetry choices in a small JSON file and in one process-wide Store guarded by
 * its mutex. load_saved_choices reads the file, fills the Store and applies a saved opt-out. After
 * that, remember changes one choice in the Store and rewrites the file from it; before that it
 * does nothing, because no file is named yet.
 */
#include "telemetry/crash_reports/consent.hpp"

#include <mutex>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "logging/log.hpp"
#include "telemetry/crash_reports/crash_report.hpp"

namespace tavix::telemetry {

namespace {

struct Store {
  std::mutex mutex;
  std::optional<std::filesystem::path> file;
  SavedChoices choices;
};

Store& store() {
  static Store s;
  return s;
}

void remember(std::optional<bool> SavedChoices::*field, bool enabled) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (!s.file) return;
  // An unset choice differs from both true and false, so a first answer of either kind is written
  // and a repeated one is not.
  if (s.choices.*field == enabled) return;
  s.choices.*field = enabled;
  // Written under the lock, so two switches changed at the same moment cannot put an older copy
  // over a newer one.
  if (auto w = write_choices(*s.file, s.choices); !w)
    TAVIX_WARN("desktop_lib::logging", "{}", "logging: could not keep a copy of the telemetry choices: " + w.error());
}

}  // namespace

Result<SavedChoices> read_choices(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return SavedChoices{};
  auto text = read_file(file);
  if (!text) return fail(text.error());
  auto doc = json::parse_strict(*text);
  if (!doc) return fail(doc.error());
  SavedChoices c;
  auto usage = json::field<std::optional<bool>>(*doc, "usageStatsEnabled");
  if (!usage) return fail(usage.error());
  auto crash = json::field<std::optional<bool>>(*doc, "crashReportsEnabled");
  if (!crash) return fail(crash.error());
  c.usage_stats = *usage;
  c.crash_reports = *crash;
  return c;
}

Result<void> write_choices(const std::filesystem::path& file, const SavedChoices& c) {
  json::OrderedJson doc = json::OrderedJson::object();
  // null keeps "never answered" distinct from false.
  doc["usageStatsEnabled"] = c.usage_stats ? json::OrderedJson(*c.usage_stats) : json::OrderedJson(nullptr);
  doc["crashReportsEnabled"] = c.crash_reports ? json::OrderedJson(*c.crash_reports) : json::OrderedJson(nullptr);
  AtomicWriteOptions options;
  options.file_mode = 0600;
  return write_file_atomic(file, json::dump(doc), options);
}

LoadedChoices load_saved_choices(const std::filesystem::path& file) {
  LoadedChoices loaded;
  SavedChoices& c = loaded.choices;
  if (auto r = read_choices(file)) {
    c = *r;
  } else {
    // c stays empty on this path, so the Store below starts without choices.
    auto aside = set_aside_unreadable(file);
    loaded.warning = "logging: ignoring unreadable telemetry choices (" + r.error() + "); " +
                     (aside ? "kept the file as " + aside->string()
                            : "it could not be moved aside (" + aside.error() + ")");
  }
  {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.file = file;
    s.choices = c;
  }
  // True only for a saved false: an unset choice or a saved true leaves the switch as it is.
  if (c.crash_reports == false) crash_reports::restore_sentry_enabled(false);
  return loaded;
}

void remember_crash_reports_choice(bool enabled) { remember(&SavedChoices::crash_reports, enabled); }
void remember_usage_stats_choice(bool enabled) { remember(&SavedChoices::usage_stats, enabled); }

}  // namespace tavix::telemetry
