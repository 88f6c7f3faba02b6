/*
 * Collects the log files of the chosen days, redacts their text and writes them as one ZIP
 * archive. run_export maps the day argument, calls export_logs, then tries to show the folder and
 * logs the outcome. export_logs reads and redacts the files first, builds the archive in a memory
 * buffer through add_entry, and creates the file on disk last, so a failure before that point
 * leaves no file behind. libzip reads the entry texts as late as zip_close, so they must stay
 * alive and in place until then.
 */
#include "logging/export.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/error_text.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "logging/files.hpp"
#include "logging/format.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

extern char** environ;

namespace tavix::logging {

// Says what redaction does, and no more.
const std::string_view kExportReadme =
    "Tavix local log export. Invite codes, room credentials, tokens, quoted room names and identities, participant "
    "names, e-mail addresses and user names in home paths are replaced by <redacted:...> tokens before export; other "
    "text is unchanged, so read it before you share it.\n"
    "No data was sent off this machine.\n";

namespace {

// Counts up within the process; together with the pid in the archive name it keeps two exports
// with an equal time stamp apart.
std::atomic<std::uint64_t> g_export_sequence{0};

std::string zip_error_text(zip_t* za) { return zip_strerror(za); }

// The DOS time 1980-01-01 00:00:00 as libzip derives it through localtime.
time_t dos_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  // -1 lets mktime work out daylight saving for that date, so the result maps back to midnight in
  // local time.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

Result<void> add_entry(zip_t* za, const std::string& name, const std::string& text, bool readme) {
  // The final 0 tells libzip not to free the data. The source merely points at `text`, which the
  // caller must keep unchanged until zip_close.
  zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
  if (!src) {
    return fail(readme ? fmt::format("could not add README.txt to archive: {}", zip_error_text(za))
                       : fmt::format("could not add {} to archive: {}", name, zip_error_text(za)));
  }
  zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // The archive takes the source over when the add succeeds; after a failure it is still ours to
    // free.
    zip_source_free(src);
    return fail(readme ? fmt::format("could not add README.txt to archive: {}", zip_error_text(za))
                       : fmt::format("could not add {} to archive: {}", name, zip_error_text(za)));
  }
  auto i = static_cast<zip_uint64_t>(index);
  // The Unix mode sits in the upper 16 bits of the external attributes: 0100600 is a regular file
  // (0100000) with permissions 0600.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(0100600) << 16) != 0 ||
      zip_file_set_mtime(za, i, dos_epoch(), 0) != 0) {
    return fail(readme ? fmt::format("could not write README.txt to archive: {}", zip_error_text(za))
                       : fmt::format("could not write {} to archive: {}", name, zip_error_text(za)));
  }
  return {};
}

}  // namespace

std::uint64_t next_export_sequence() { return g_export_sequence.fetch_add(1); }

std::string to_json(const LogExportResult& r) {
  json::OrderedJson j;
  j["archivePath"] = r.archive_path;
  j["fileCount"] = r.file_count;
  j["revealed"] = r.revealed;
  return json::dump(j);
}

Result<ExportedArchive> export_logs(const std::filesystem::path& log_dir, std::optional<std::uint32_t> day_limit,
                                    const ExportOptions& options) {
  Clocks& clocks = options.clocks ? *options.clocks : system_clocks();
  auto files = list_log_files(log_dir, day_limit, clocks);
  if (files.empty()) return fail(fmt::format("no Tavix log files found in {}", log_dir.string()));

  std::uint64_t sequence = next_export_sequence();
  std::optional<std::filesystem::path> out_dir = options.out_dir ? options.out_dir : secure_temp_dir();
  if (!out_dir) return fail("could not write the archive: no private temporary folder");
  std::filesystem::path archive = *out_dir / fmt::format("tavix-logs-{}-{}-{}.zip", rotation_stamp(clocks.wall_now()),
                                                         ::getpid(), sequence);

  struct Entry {
    std::string name;
    std::string text;
  };
  // Holds the redacted texts until the archive is closed. The vector is filled completely before
  // the first add_entry takes a pointer into it, because growth could move the strings.
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (const auto& path : files) {
    std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return fail(fmt::format("invalid log file name: {}", path.string()));
    if (name.size() > 3 && name.substr(name.size() - 3) == ".gz") name.resize(name.size() - 3);
    auto bytes = read_log_file(path);
    if (!bytes) return fail(fmt::format("could not read {}: {}", path.string(), bytes.error()));
    // Reaching the cap is allowed, passing it is not: with a cap of 100, files of 60 and 40 bytes
    // go through, while 60 and 41 give 101 and stop the export. The sizes are those after
    // decompression, so a small .gz can use up much of the cap.
    total += bytes->size();
    if (total > options.cap_bytes) {
      return fail(fmt::format(
          "selected logs are too large to export at once ({} bytes > {} byte cap) -- choose a shorter date range",
          total, options.cap_bytes));
    }
    std::string text = redact(to_valid_utf8(*bytes));
    bytes->clear();
    bytes->shrink_to_fit();
    entries.push_back({std::move(name), std::move(text)});
  }

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) return fail(fmt::format("could not finalize zip: {}", zip_error_strerror(&error)));
  // zip_close and zip_discard release the archive's own reference to the buffer; this extra one
  // keeps it alive for reading the bytes back.
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!za) {
    zip_source_free(buffer);
    return fail(fmt::format("could not finalize zip: {}", zip_error_strerror(&error)));
  }
  // A named copy, because add_entry leaves libzip with a pointer to the text and a temporary would
  // be gone before zip_close.
  const std::string readme(kExportReadme);
  // `text` is passed by value, so a message taken from `za` is complete before zip_discard
  // destroys the archive. The zip_source_free drops the reference kept above.
  auto fail_with = [&](std::string text) -> Result<ExportedArchive> {
    zip_discard(za);
    zip_source_free(buffer);
    return fail(std::move(text));
  };
  if (auto r = add_entry(za, "README.txt", readme, true); !r) return fail_with(r.error());
  for (const auto& e : entries) {
    if (auto r = add_entry(za, e.name, e.text, false); !r) return fail_with(r.error());
  }
  // A failed zip_close leaves the archive open, which is why fail_with still has to discard it.
  if (zip_close(za) != 0) return fail_with(fmt::format("could not finalize zip: {}", zip_error_text(za)));

  std::string bytes;
  // The buffer now holds the finished archive. A failed open, a size of zero or a failed read
  // leaves `bytes` empty, and the check after this block turns that into an error.
  if (zip_source_open(buffer) == 0) {
    zip_source_seek(buffer, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    if (size > 0) {
      bytes.resize(static_cast<std::size_t>(size));
      zip_int64_t n = zip_source_read(buffer, bytes.data(), static_cast<zip_uint64_t>(size));
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  if (bytes.empty()) return fail("could not finalize zip: empty archive");

  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("could not write {}: {}", archive.string(), tavix::system_error_text(errno)));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may change errno.
      int err = errno;
      ::close(fd);
      ::unlink(archive.c_str());
      return fail(fmt::format("could not write {}: {}", archive.string(), tavix::system_error_text(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ExportedArchive{archive, entries.size()};
}

bool reveal_in_file_manager(const std::filesystem::path& path) {
  std::string folder = path.parent_path().string();
  // The argument array points into `folder`, which must therefore stay alive until posix_spawnp
  // has returned.
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), folder.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // True means that xdg-open was started, not that a window appeared; its exit status is dropped.
  if (rc != 0) return false;
  // Not waited for; reaped in the background so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

Result<LogExportResult> run_export(std::optional<std::uint32_t> days, const std::filesystem::path& log_dir,
                                   const ExportOptions& options) {
  // No limit is how export_logs is told to take all files, so 0 has to become nullopt here: passed
  // on as 0, list_log_files would treat it like 1 and pick today's files. Other values go through
  // unchanged, so 7 stays 7.
  std::optional<std::uint32_t> limit = !days ? std::optional<std::uint32_t>(2) : *days == 0 ? std::nullopt : days;
  auto archive = export_logs(log_dir, limit, options);
  if (!archive) return tl::unexpected(archive.error());
  // A failed reveal shows up in the result and the log line but does not fail the export, since
  // the archive is already written.
  bool revealed = options.reveal ? options.reveal(archive->path) : reveal_in_file_manager(archive->path);
  TAVIX_INFO("desktop_lib::logging", "logging: exported {} log file(s) to {}{}", archive->file_count,
             archive->path.string(), revealed ? " and revealed it" : " (reveal unavailable)");
  return LogExportResult{archive->path.string(), archive->file_count, revealed};
}

}  // namespace tavix::logging
