#pragma once
// The core's own copy of the user's two telemetry choices. The pages own the
// choices and send them after they load, which is late: crash reporting is
// on from the first line of start-up and usage events are held until the
// page speaks. So whenever a choice is set, the core also writes it to a
// small file (replaced atomically, mode 0600), and the next start applies
// the copy before anything can be reported.
//
// File: {"usageStatsEnabled":true|false|null,"crashReportsEnabled":true|false|null}

#include <filesystem>
#include <optional>
#include <string>

#include "base/expected.hpp"

namespace tavix::telemetry {

inline constexpr const char* kChoicesFileName = "telemetry-choices.json";

struct SavedChoices {
  std::optional<bool> usage_stats;
  std::optional<bool> crash_reports;
  friend bool operator==(const SavedChoices&, const SavedChoices&) = default;
};

// A missing file gives no choices; a malformed one is an error.
Result<SavedChoices> read_choices(const std::filesystem::path& file);
Result<void> write_choices(const std::filesystem::path& file, const SavedChoices& choices);

// Sets where the copy is kept and reads it. A saved crash-report opt-out
// switches crash reporting off at once; the usage choice is returned for
// analytics to apply. A malformed or unreadable copy counts as no choice and
// is set aside as "<name>.corrupt-<ms>", so the next choice does not replace
// it without a trace. This runs before the log exists: the line to log about
// it comes back in `warning`, for the caller to write once the log is up.
struct LoadedChoices {
  SavedChoices choices;
  std::optional<std::string> warning;
};
LoadedChoices load_saved_choices(const std::filesystem::path& file);

// Called by the two switches; write failures are logged, never fatal.
// Nothing is written before `load_saved_choices` named the file.
void remember_crash_reports_choice(bool enabled);
void remember_usage_stats_choice(bool enabled);

}  // namespace tavix::telemetry
