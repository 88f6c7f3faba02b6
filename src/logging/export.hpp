#pragma once
// The log export: the redacted logs of some days in one ZIP archive that the
// user can hand on. Nothing is uploaded.
//
// The archive "tavix-logs-<rotation stamp>-<pid>-<sequence>.zip" is made in
// the per-user private temporary folder (secure_temp_dir), created 0600 with
// an exclusive create. It holds README.txt and one entry per log file, oldest
// first, named without ".gz", with the decompressed text after full
// redaction; deflate level 6, mode 0600, time 1980-01-01 00:00:00. At most
// 100 MiB of log content (counted before redaction) go into one export.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/expected.hpp"

namespace tavix::logging {

inline constexpr std::uint64_t kExportCapBytes = 104857600;
extern const std::string_view kExportReadme;

struct LogExportResult {
  std::string archive_path;
  std::uint64_t file_count = 0;
  bool revealed = false;
};
// {"archivePath":…,"fileCount":…,"revealed":…}
std::string to_json(const LogExportResult& result);

struct ExportOptions {
  Clocks* clocks = nullptr;                      // default: system clocks
  std::optional<std::filesystem::path> out_dir;  // default: secure_temp_dir()
  std::uint64_t cap_bytes = kExportCapBytes;
  // Shows the archive to the user; default: the desktop's file manager.
  std::function<bool(const std::filesystem::path&)> reveal;
};

struct ExportedArchive {
  std::filesystem::path path;
  std::uint64_t file_count = 0;  // entries archived, README not counted
};

// Builds and writes the archive of the folder's logs within `day_limit`
// local days (none: every file).
Result<ExportedArchive> export_logs(const std::filesystem::path& log_dir, std::optional<std::uint32_t> day_limit,
                                    const ExportOptions& options = {});

// The body of the `export_logs` command: `days` absent means 2, 0 means all.
// Runs blocking work; call it on the runtime's blocking pool.
Result<LogExportResult> run_export(std::optional<std::uint32_t> days, const std::filesystem::path& log_dir,
                                   const ExportOptions& options = {});

// Opens the archive's folder in the desktop's file manager without waiting.
bool reveal_in_file_manager(const std::filesystem::path& path);

// EXPORT_SEQUENCE's next value (process-wide, from 0).
std::uint64_t next_export_sequence();

}  // namespace tavix::logging
