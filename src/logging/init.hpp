#pragma once
// Logging start-up: the first thing the process does.
//
// `logging::init` finds the log folder, secures the previous run's evidence,
// compresses finished day files and deletes logs older than 7 days, builds
// the environment filter (TAVIX_LOG), installs the record layers with the
// daily file sink as the process logger, installs the panic hook, judges the
// previous session and writes this run's marker. Nothing in it stops the
// program: failures fall back and are written to stderr as "logging: …".
//
// Only one running instance owns the log folder. `init` takes an exclusive
// lock (".tavix-session.lock" in the folder, held until the process ends)
// before it touches anything; a second launch, which only hands its
// arguments to the running instance, gets no lock and then neither analyses,
// compresses, deletes, writes the marker nor appends to the day's file: it
// logs to standard output only.

#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace tavix::logging {

struct InitOptions {
  Clocks* clocks = nullptr;                        // default: system clocks
  std::optional<std::filesystem::path> log_dir;    // default: log_dir()
  std::optional<std::filesystem::path> crash_dir;  // default: crash_report_dir()
  // The filter variable's value; default: the environment's TAVIX_LOG.
  std::optional<std::optional<std::string>> filter_variable;
  bool to_stdout = true;
  bool fatal_signals = true;
  bool hardware_lines = true;
};

struct InitResult {
  std::filesystem::path today_file;
  bool owns_log_dir = false;  // false for a second instance
};

// The path of today's log file, whether or not it could be opened.
std::filesystem::path init();
InitResult init(const InitOptions& options);

// The start-up passes, exposed for tests: compress every finished log file
// (not today's, not already ".gz"), then delete what is older than 7 days.
void compress_pass(const std::filesystem::path& dir, Clocks& clocks);
void delete_pass(const std::filesystem::path& dir, Clocks& clocks);

// Removes crash evidence files older than 7 days.
void prune_crash_evidence(const std::filesystem::path& dir, Clocks& clocks);

// "model=… arch=x86_64 os=…" facts of the machine, "unknown" where missing.
std::string hardware_model();
std::string os_version_text();

// The GPU recovery count of the start-up line: the sum of the numbers after
// every "\"recoveryCount\"=" in the accelerator listing, or "unknown" when
// there is no listing (the lister is absent on this system), no such entry,
// or an entry without a number that fits.
std::string gpu_recovery_count(const std::optional<std::string>& listing);

}  // namespace tavix::logging
