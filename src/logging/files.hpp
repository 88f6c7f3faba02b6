#pragma once
// Everything the logging chain keeps on disk.
//
// Linux mapping: the log folder is "$XDG_STATE_HOME/Tavix/logs" (else
// "$HOME/.local/state/Tavix/logs"), mode 0700. When neither variable is set
// or the folder cannot be made, the fallback is a per-user folder
// "tavix-<uid>" in the temporary folder, 0700, opened with O_NOFOLLOW and
// accepted only when it is a directory owned by us.
//
// Files, all directly in the folder:
//   tavix.log.<local date>          the day's lines (FileSink)
//   tavix.log.<date>.gz             a finished day, gzip (one or more members)
//   tavix-<rotation stamp>.log      a day file moved aside above 10 MiB
//   tavix-<stamp>.log.gz            a compressed rotated piece
//   tavix.log, tavix.log.gz         never written, still recognised
//   .tavix-log-gzip-<pid>-<n>.tmp   scratch of one compression
//   last-session.json               the session marker (session.hpp)

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"

namespace tavix::logging {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kRotationLimitBytes = 10 * 1024 * 1024;  // rotation starts above this
inline constexpr std::size_t kRotatedKeep = 5;

// Writes "logging: ..." (already including the prefix) plus "\n" to stderr:
// the logging system reports its own failures there.
void report_to_stderr(std::string_view line);

// The per-user 0700 folder under the temporary folder, or nothing when it
// cannot be made safely (not ours, not a directory, a symlink).
std::optional<fs::path> secure_temp_dir();

// The log folder, created 0700; falls back as described above. Never fails:
// with no safe folder at all it returns an empty path, and every open fails.
fs::path log_dir();

// The crash evidence folder, a sibling of the log folder:
// "$XDG_STATE_HOME/Tavix/crash-reports" (created 0700), or nothing.
std::optional<fs::path> crash_report_dir();

// A file opened for appending (O_APPEND, 0600, created when missing).
struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
};
std::optional<OpenedFile> open_log_file(const fs::path& path);

std::string today_stamp(Clocks& clocks);

// Name rules.
bool is_log_file_name(std::string_view name);
std::optional<std::string_view> dated_log_date(std::string_view name);
fs::path day_file_path(const fs::path& dir, std::string_view date);  // dir / "tavix.log.<date>"

// The date of a log file: the date in a dated name (after a trailing ".gz"),
// else the local date of its modification time; none for a dated name that
// is not a real date or a name that is not UTF-8.
std::optional<LocalDate> log_file_date(const fs::path& path, Clocks& clocks);

// Days since 1970-01-01 of a calendar date, for comparing dates.
std::int64_t day_number(LocalDate date);
LocalDate date_from_day_number(std::int64_t days);

// Log files of the folder, oldest modification first (ties by path). With
// `days`, only those dated within the last `days` local days (0 and 1 mean
// today); files with no date stay. A huge `days` reaches back to the epoch.
std::vector<fs::path> list_log_files(const fs::path& dir, std::optional<std::uint32_t> days, Clocks& clocks);

// The file's bytes, gunzipped (every member, in order) when the name ends
// in ".gz". A corrupt member is an error.
Result<std::string> read_log_file(const fs::path& path);

// Compresses one log file to "<path>.gz" (appending a member when that
// exists), verifies it, then removes the source. The ".gz" keeps the
// source's modification time, so retention by age is not reset. All calls in
// the process are serialised. Failures go to stderr.
void gzip_thread_main(const fs::path& path);

// Keeps the newest `keep` rotated "tavix-*.log" files of the folder of `path`.
void prune_thread_main(const fs::path& path, std::size_t keep);

// Runs a program (found on PATH) and returns its trimmed standard output, or
// nothing when it cannot start, exits non-zero or prints only white space.
std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args);

// The daily file output at the end of the chain. One per process; every
// logging thread comes through `write_record`, under one mutex.
class FileSink {
 public:
  // Starts a background job on a named thread; false when it could not.
  using Spawner = std::function<bool(std::string_view thread_name, std::function<void()> job, std::string& error)>;

  struct Options {
    std::uint64_t rotation_limit = kRotationLimitBytes;
    std::size_t rotated_keep = kRotatedKeep;
    Spawner spawn;  // default: a detached tavix::NamedThread
  };

  FileSink(fs::path dir, std::string today, std::optional<OpenedFile> file, Clocks& clocks);
  FileSink(fs::path dir, std::string today, std::optional<OpenedFile> file, Clocks& clocks, Options options);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Appends `line` plus "\n" to the day's file, handling a day change and
  // rotation first.
  void write_record(std::string_view line);
  void flush();

  std::uint64_t byte_count();
  const fs::path& dir() const { return dir_; }

 private:
  void open_today(const std::string& date);
  void close_file();

  fs::path dir_;
  Clocks& clocks_;
  Options options_;
  std::mutex mutex_;
  int fd_ = -1;
  std::string date_;
  std::uint64_t bytes_ = 0;
};

// The descriptor of the day's file as last opened by the sink, for the fatal
// signal handler (which may only write to descriptors). -1 when none.
int current_log_fd();

}  // namespace tavix::logging
