/*
 * Finds the log folder, writes log lines to one file per local day, and lists and reads those
 * files back. FileSink::write_record decides under its mutex whether the open file still fits. At
 * a change of day it closes the file and hands it to gzip_thread_main; past the size limit it
 * renames the file and hands the folder to prune_thread_main, both through the spawn option.
 * list_log_files and read_log_file accept the names these steps produce, plain or gzipped.
 * Failures in this path go to stderr, not to the logger.
 */
#include "logging/files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/error_text.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "logging/format.hpp"

extern char** environ;

namespace tavix::logging {
namespace {

// Descriptor of a FileSink's open log file, or -1 when there is none. It is atomic so that
// current_log_fd can read it without the sink's mutex.
std::atomic<int> g_current_fd{-1};

std::string errno_text(int err) { return tavix::system_error_text(err); }

// Fills `out` even when it returns false; callers use the name after a true result.
bool valid_name(const fs::path& path, std::string& out) {
  out = path.filename().string();
  return is_valid_utf8(out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<WallTime> modified_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

// write may accept just part of the data, so the loop drops what was taken and sends the rest. A
// signal that interrupts the call leads to a retry, not an error.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads from the current offset to end of file and leaves `fd` open for the caller to close. On an
// error the bytes read so far are dropped.
Result<std::string> read_fd(int fd) {
  std::string out;
  std::array<char, 65536> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Result<std::string> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  auto bytes = read_fd(fd);
  ::close(fd);
  return bytes;
}

// Decodes every gzip member of `bytes` in order through a 32 KiB buffer.
Result<std::string> gunzip_all(std::string_view bytes) {
  std::string out;
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("could not start the gzip decoder");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::array<char, 32768> buf;
  // Empty input skips the loop and gives an empty text, not an error. For other input the loop
  // ends through the break or one of the error returns.
  bool member_open = !bytes.empty();
  while (member_open) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = buf.size();
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // inflateReset keeps next_in and avail_in, so decoding goes on right behind the member that
      // just ended. gzip_thread_main appends members, so a .gz file may hold several.
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (rc == Z_OK) continue;
    // The output buffer is emptied on each round, so Z_BUF_ERROR with no input left means that the
    // data stops inside a member.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return fail("unexpected end of gzip stream");
    }
    std::string message = zs.msg ? zs.msg : "invalid gzip data";
    inflateEnd(&zs);
    return fail(message);
  }
  inflateEnd(&zs);
  return out;
}

// Lets one gzip job run at a time within the process, so two jobs cannot mix their appends to the
// same target.
std::mutex& gzip_mutex() {
  static std::mutex m;
  return m;
}
std::atomic<std::uint64_t> g_gzip_counter{0};

Result<void> gzip_to(int in_fd, int out_fd) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("could not start the gzip encoder");
  std::array<char, 8192> in;
  std::array<char, 16384> out;
  Result<void> result;
  bool done = false;
  while (!done && result) {
    ssize_t n = ::read(in_fd, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(errno_text(errno));
      break;
    }
    // A read of 0 bytes is end of file and switches to Z_FINISH, which writes the trailer. An
    // empty source thus still gives a complete gzip member.
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    // A full output buffer may mean that deflate has more to give, so it is called again until
    // some room is left. By then the whole input chunk has been used and `in` can be refilled.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = out.size();
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        result = fail("gzip encoder failed");
        break;
      }
      auto w = write_all(out_fd, std::string_view(out.data(), out.size() - zs.avail_out));
      if (!w) {
        result = w;
        break;
      }
      if (rc == Z_STREAM_END) done = true;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return result;
}

// Default for FileSink's spawn option. An exception while the thread is being started becomes
// `error` and false, so a log write does not throw for that reason.
bool spawn_detached(std::string_view name, std::function<void()> job, std::string& error) {
  try {
    NamedThread thread(NamedThread::Options{std::string(name)}, std::move(job));
    thread.detach();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Relative and empty values are passed over. With XDG_STATE_HOME unset and HOME=/home/u the result
// is /home/u/.local/state; with neither variable usable there is none.
std::optional<fs::path> state_home() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".local" / "state";
  return std::nullopt;
}

bool make_private_dirs(const fs::path& dir, std::string& error) {
  std::error_code ec;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    // Parents that exist already are the normal case. EEXIST also comes back for a plain file of
    // that name, which is why the stat below checks for a directory.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      error = errno_text(errno);
      return false;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a directory";
    return false;
  }
  // Just the last directory has its mode tightened, and just when this user owns it; the parents
  // keep the mode they had.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return true;
}

}  // namespace

// Writes directly to the descriptor because FileSink calls it with its mutex held, and a report
// sent through the logger could come back to that sink. Text and newline go out in one write call.
void report_to_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

std::optional<fs::path> secure_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && *tmp == '/') ? fs::path(tmp) : fs::path("/tmp");
  // For user id 1000 and no TMPDIR this is /tmp/tavix-1000.
  fs::path dir = base / fmt::format("tavix-{}", ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // The base folder may be shared with other users, so an existing directory is not taken as it
  // is. Opening it without following a link and then using fstat and fchmod on the descriptor
  // makes the checks and the mode change apply to the same directory, even if the path is changed
  // meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // 077 covers the group and other bits: mode 0755 leaves 055, so it is reset to 0700, and a
  // failed reset rejects the folder.
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return dir;
}

fs::path log_dir() {
  // Gives an empty path when the temporary folder is refused as well.
  auto fallback = [] { return secure_temp_dir().value_or(fs::path()); };
  auto base = state_home();
  if (!base) {
    report_to_stderr("logging: could not resolve the platform log directory, falling back to a temp dir for tavix.log");
    return fallback();
  }
  fs::path candidate = *base / "Tavix" / "logs";
  std::string error;
  if (!make_private_dirs(candidate, error)) {
    report_to_stderr(fmt::format("logging: failed to create log directory {} ({}), falling back to temp dir",
                                 candidate.string(), error));
    return fallback();
  }
  return candidate;
}

// Unlike log_dir it has no temporary fallback and reports nothing; the caller just gets no folder.
std::optional<fs::path> crash_report_dir() {
  auto base = state_home();
  if (!base) return std::nullopt;
  fs::path dir = *base / "Tavix" / "crash-reports";
  std::string error;
  if (!make_private_dirs(dir, error)) return std::nullopt;
  return dir;
}

// The caller owns the returned descriptor. The size comes from the existing file, so a restart on
// the same day goes on counting towards the rotation limit where the last run stopped.
std::optional<OpenedFile> open_log_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    report_to_stderr(
        fmt::format("logging: failed to open log file {} ({}) -- file logging DISABLED this run, stdout only",
                    path.string(), errno_text(errno)));
    return std::nullopt;
  }
  struct stat st {};
  std::uint64_t size = 0;
  if (::fstat(fd, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      report_to_stderr(fmt::format(
          "logging: failed to open log file {} (not a regular file) -- file logging DISABLED this run, stdout only",
          path.string()));
      return std::nullopt;
    }
    size = static_cast<std::uint64_t>(st.st_size);
  }
  return OpenedFile{fd, size};
}

std::string today_stamp(Clocks& clocks) { return date_text(clocks.local_date(clocks.wall_now())); }

// Covers the undated names and the rotated pieces. Day files such as tavix.log.2024-05-01 are not
// matched here, so list_log_files asks dated_log_date as well.
bool is_log_file_name(std::string_view name) {
  if (name == "tavix.log" || name == "tavix.log.gz") return true;
  return starts_with(name, "tavix-") && (ends_with(name, ".log") || ends_with(name, ".log.gz"));
}

std::optional<std::string_view> dated_log_date(std::string_view name) {
  // "tavix.log." and a date of ten characters make 20; ".gz" makes it 23.
  if (!(name.size() == 20 || (name.size() == 23 && ends_with(name, ".gz")))) return std::nullopt;
  if (!starts_with(name, "tavix.log.")) return std::nullopt;
  std::string_view date = name.substr(10, 10);
  // Checks the shape, not the calendar: 2024-99-99 passes here and is left to parse_date_text. The
  // returned view points into `name`, so it must not outlive that text.
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (date[i] != '-') return std::nullopt;
    } else if (date[i] < '0' || date[i] > '9') {
      return std::nullopt;
    }
  }
  return date;
}

fs::path day_file_path(const fs::path& dir, std::string_view date) {
  return dir / (std::string("tavix.log.") + std::string(date));
}

// Counts days from 1970-01-01, so 1970-01-02 is 1. Plain subtraction then works across the ends of
// months and years.
std::int64_t day_number(LocalDate date) {
  using namespace std::chrono;
  return sys_days{year_month_day{year(date.year), month(date.month), day(date.day)}}.time_since_epoch().count();
}

LocalDate date_from_day_number(std::int64_t n) {
  using namespace std::chrono;
  year_month_day ymd{sys_days{days{n}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

std::optional<LocalDate> log_file_date(const fs::path& path, Clocks& clocks) {
  std::string name;
  if (!valid_name(path, name)) return std::nullopt;
  std::string_view stem = name;
  if (ends_with(stem, ".gz")) stem.remove_suffix(3);
  // The date in the name comes before the modification time, which a copy or a later write may
  // have changed. Rotated and undated files have no such date and fall through to the time.
  if (auto date = dated_log_date(stem)) return parse_date_text(*date);
  auto mtime = modified_time(path);
  if (!mtime) return std::nullopt;
  return clocks.local_date(*mtime);
}

std::vector<fs::path> list_log_files(const fs::path& dir, std::optional<std::uint32_t> days, Clocks& clocks) {
  struct Entry {
    fs::path path;
    WallTime mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  std::optional<std::int64_t> cutoff;
  if (days && *days > 1) {
    std::int64_t today = day_number(clocks.local_date(clocks.wall_now()));
    // Far enough back that no file can be older; avoids dates the calendar
    // cannot represent.
    std::int64_t back = std::min<std::int64_t>(static_cast<std::int64_t>(*days) - 1, 1'000'000);
    // Today counts as the first day: with today at 20000 and a limit of 3, the cutoff is 19998 and
    // three days remain. Limits of 1 and 0 both give today.
    cutoff = today - back;
  } else if (days) {
    cutoff = day_number(clocks.local_date(clocks.wall_now()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code, so that a file whose type cannot be read is skipped without ending
    // the listing.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name;
    if (!valid_name(it->path(), name)) continue;
    if (!is_log_file_name(name) && !dated_log_date(name)) continue;
    if (cutoff) {
      auto date = log_file_date(it->path(), clocks);
      // A file without a usable date is kept, and so is one dated after today, since the cutoff is
      // a lower bound.
      if (date && day_number(*date) < *cutoff) continue;
    }
    auto mtime = modified_time(it->path());
    if (!mtime) continue;
    entries.push_back({it->path(), *mtime});
  }
  // Oldest first; the path settles equal times, so the order does not depend on how the folder is
  // read.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    return a.path < b.path;
  });
  std::vector<fs::path> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.path));
  return out;
}

Result<std::string> read_log_file(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return bytes;
  if (ends_with(path.filename().string(), ".gz")) return gunzip_all(*bytes);
  return bytes;
}

// Compresses a closed day file into a temporary file, decodes that as a test, appends it to the
// .gz and then removes the source. For tavix.log.2024-05-01 the target is tavix.log.2024-05-01.gz.
// A failure before the append leaves both the source and an existing target as they were.
void gzip_thread_main(const fs::path& source) {
  std::lock_guard lock(gzip_mutex());
  struct stat src_st {};
  if (::stat(source.c_str(), &src_st) != 0) return;  // gone: nothing to do
  fs::path target = source;
  target += ".gz";
  // The leading dot and the .tmp ending keep this name out of list_log_files and
  // prune_thread_main.
  fs::path temp = source.parent_path() /
                  fmt::format(".tavix-log-gzip-{}-{}.tmp", ::getpid(), g_gzip_counter.fetch_add(1));

  auto run = [&]() -> Result<void> {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return fail(errno_text(errno));
    int tmp = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tmp < 0) {
      int err = errno;
      ::close(in);
      return fail(errno_text(err));
    }
    auto written = gzip_to(in, tmp);
    ::close(in);
    if (!written) {
      ::close(tmp);
      return written;
    }
    // gzip_to leaves the offset at the end. Without the rewind read_fd would return nothing,
    // gunzip_all would accept that as empty, and the source would be deleted with nothing saved.
    if (::lseek(tmp, 0, SEEK_SET) < 0) {
      int err = errno;
      ::close(tmp);
      return fail(errno_text(err));
    }
    auto member = read_fd(tmp);
    ::close(tmp);
    if (!member) return fail(member.error());
    // Verify by decoding the whole member before anything is replaced.
    auto check = gunzip_all(*member);
    if (!check) return fail(check.error());
    // Appends, because the target may already hold a member for that day; gunzip_all reads them in
    // order as one text.
    int out = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return fail(errno_text(errno));
    auto appended = write_all(out, *member);
    if (appended) {
      // Retention dates rotated pieces by modification time: keep the
      // source's, not the moment of compression.
      struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
      ::futimens(out, times);
    }
    ::close(out);
    return appended;
  };
  auto result = run();
  ::unlink(temp.c_str());
  if (!result) {
    report_to_stderr(
        fmt::format("logging: failed to gzip {} ({}) -- leaving it uncompressed", source.string(), result.error()));
    return;
  }
  if (::unlink(source.c_str()) != 0) {
    report_to_stderr(fmt::format("logging: gzip'd {} to {} but failed to remove the original ({})", source.string(),
                                 target.string(), errno_text(errno)));
  }
}

// `path` is the piece just rotated and serves to find the folder. Gzipped files and day files are
// not counted.
void prune_thread_main(const fs::path& path, std::size_t keep) {
  fs::path dir = path.parent_path();
  if (dir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (starts_with(name, "tavix-") && ends_with(name, ".log")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  if (names.size() <= keep) return;
  // The names are sorted, so the lowest ones go first: with 7 names and `keep` 5, indexes 0 and 1
  // are removed. Adding `keep` on the left avoids an unsigned subtraction.
  for (std::size_t i = 0; i + keep < names.size(); ++i) ::unlink((dir / names[i]).c_str());
}

std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args) {
  int pipefd[2];
  // Close-on-exec keeps the original pipe descriptors out of the started program; the copy that
  // adddup2 makes as its stdout stays open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }
  // The parent's write end has to be closed by now, or end of file would not arrive. Reading comes
  // before waitpid because a child with more output than the pipe holds would block and not exit.
  auto output = read_fd(pipefd[0]);
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!output || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::string text = to_valid_utf8(*output);
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The caller gets a number to use, not ownership: the sink still closes the descriptor.
int current_log_fd() { return g_current_fd.load(std::memory_order_relaxed); }

FileSink::FileSink(fs::path dir, std::string today, std::optional<OpenedFile> file, Clocks& clocks)
    : FileSink(std::move(dir), std::move(today), file, clocks, Options{}) {}

FileSink::FileSink(fs::path dir, std::string today, std::optional<OpenedFile> file, Clocks& clocks, Options options)
    : dir_(std::move(dir)), clocks_(clocks), options_(std::move(options)), date_(std::move(today)) {
  if (!options_.spawn) options_.spawn = spawn_detached;
  // Takes over the descriptor, which close_file later closes. Without a file the sink still works,
  // as write_record tries to open one.
  if (file) {
    fd_ = file->fd;
    bytes_ = file->size;
    g_current_fd.store(fd_, std::memory_order_relaxed);
  }
}

FileSink::~FileSink() {
  std::lock_guard lock(mutex_);
  close_file();
}

// Call with mutex_ held. The shared descriptor is cleared before the close, since the system may
// reuse the number at once, and just if it still holds this sink's value, so another sink's entry
// survives.
void FileSink::close_file() {
  if (fd_ >= 0) {
    int expected = fd_;
    g_current_fd.compare_exchange_strong(expected, -1);
    ::close(fd_);
    fd_ = -1;
  }
}

// Call with mutex_ held and no file open, since fd_ is overwritten. On failure fd_ stays as it was
// and write_record drops the record.
void FileSink::open_today(const std::string& date) {
  auto opened = open_log_file(day_file_path(dir_, date));
  if (opened) {
    fd_ = opened->fd;
    bytes_ = opened->size;
    g_current_fd.store(fd_, std::memory_order_relaxed);
  }
}

void FileSink::write_record(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');

  std::lock_guard lock(mutex_);
  std::string today = today_stamp(clocks_);
  bool need_open = false;
  // The change of day is tested before the size, so an oversized file at midnight is gzipped under
  // its own date, not renamed.
  if (today != date_) {
    std::string previous = std::exchange(date_, today);
    if (fd_ >= 0) {
      close_file();
      fs::path old_file = day_file_path(dir_, previous);
      std::string error;
      // The job may run after this call has returned, so it holds its own copy of the path. The
      // file is closed by then and gets no more lines from this sink.
      if (!options_.spawn(
              "tavix-log-gzip", [old_file] { gzip_thread_main(old_file); }, error)) {
        report_to_stderr(fmt::format("logging: failed to spawn the background log-gzip thread ({})", error));
      }
    }
    bytes_ = 0;
    need_open = true;
  } else if (bytes_ <= options_.rotation_limit) {
    need_open = fd_ < 0;
  } else {
    close_file();
    fs::path current = day_file_path(dir_, date_);
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0 && st.st_size > 0) {
      fs::path target = dir_ / fmt::format("tavix-{}.log", rotation_stamp(clocks_.wall_now()));
      if (::rename(current.c_str(), target.c_str()) == 0) {
        std::size_t keep = options_.rotated_keep;
        std::string error;
        if (!options_.spawn(
                "tavix-log-prune", [target, keep] { prune_thread_main(target, keep); }, error)) {
          report_to_stderr(fmt::format("logging: failed to spawn the background log-prune thread ({})", error));
        }
      } else {
        report_to_stderr(fmt::format("logging: failed to rotate oversized log {} -> {} ({})", current.string(),
                                     target.string(), errno_text(errno)));
      }
    }
    // open_today replaces this with the real size. If the open fails, 0 sends the next record to
    // the branch that merely retries the open.
    bytes_ = 0;
    need_open = true;
  }
  if (need_open) {
    open_today(date_);
    if (fd_ < 0) return;
  }
  auto written = write_all(fd_, text);
  if (written) {
    bytes_ += text.size();
  } else {
    report_to_stderr(fmt::format("logging: failed to write to log file ({})", written.error()));
  }
}

// Lines go straight to the descriptor with no buffer in between, so taking the lock is enough to
// wait for a record that is being written.
void FileSink::flush() { std::lock_guard lock(mutex_); }

std::uint64_t FileSink::byte_count() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tavix::logging
