/*
 * Brings logging up at process start, in an order that matters. The instance holding the folder
 * lock first secures the previous session's evidence, and only then compresses and deletes old
 * logs. Next the filter, sink and logger chain are built and installed, followed by the panic
 * hook. Last come the analysis of the previous session and the new marker. An instance without the
 * lock gets no file sink and returns before the analysis.
 */
#include "logging/init.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "logging/files.hpp"
#include "logging/filter.hpp"
#include "logging/panic.hpp"
#include "logging/pipeline.hpp"
#include "logging/redact.hpp"
#include "logging/session.hpp"

namespace tavix::logging {
namespace {

constexpr std::string_view kTarget = "desktop_lib::logging";

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<std::string> read_first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::string_view t = trim_white_space(line);
  if (t.empty()) return std::nullopt;
  return to_valid_utf8(t);
}

// Holds the folder's instance lock; -1 when not held.
int g_lock_fd = -1;

// The descriptor stays open for the life of the process, and the kernel drops the lock when it
// ends, even after a crash, so a leftover lock file does not block the next start. Once the lock
// is held, later calls return true without looking at dir.
bool take_instance_lock(const std::filesystem::path& dir) {
  if (g_lock_fd >= 0) return true;
  // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep the
  // lock after this process is gone.
  int fd = ::open((dir / ".tavix-session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;  // cannot tell: behave as the only instance
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  g_lock_fd = fd;
  return true;
}

}  // namespace

// A vendor without a product name still gives "unknown".
std::string hardware_model() {
  auto vendor = read_first_line("/sys/class/dmi/id/sys_vendor");
  auto product = read_first_line("/sys/class/dmi/id/product_name");
  if (vendor && product) return neutralize(*vendor + " " + *product);
  if (product) return neutralize(*product);
  return "unknown";
}

std::string os_version_text() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // Removes one pair of matching quotes, single or double; the size test keeps a lone quote
    // character from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    if (!v.empty()) return neutralize(v);
  }
  return "unknown";
}

// Adds up the counts of all entries: values 2 and 3 give "5". A key without a readable number, or
// a sum that would overflow, makes the whole answer "unknown" instead of a partial total. A
// listing without the key is also "unknown", which keeps it apart from a real "0".
std::string gpu_recovery_count(const std::optional<std::string>& listing) {
  constexpr std::string_view kKey = "\"recoveryCount\"=";
  if (!listing) return "unknown";
  std::string_view rest = *listing;
  std::uint64_t sum = 0;
  bool any = false;
  for (auto at = rest.find(kKey); at != std::string_view::npos; at = rest.find(kKey)) {
    rest.remove_prefix(at + kKey.size());
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end == rest.data() || sum > UINT64_MAX - n) return "unknown";
    sum += n;
    any = true;
  }
  return any ? std::to_string(sum) : "unknown";
}

void compress_pass(const std::filesystem::path& dir, Clocks& clocks) {
  std::string today = today_stamp(clocks);
  std::error_code ec;
  // Paths are collected first because compressing creates and removes files in the folder being
  // walked.
  std::vector<std::filesystem::path> todo;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || ends_with(name, ".gz")) continue;
    auto date = dated_log_date(name);
    // The date test passes over today's file, which this session goes on appending to.
    if ((date && *date != today) || is_log_file_name(name)) todo.push_back(it->path());
  }
  for (const auto& p : todo) gzip_thread_main(p);
}

void delete_pass(const std::filesystem::path& dir, Clocks& clocks) {
  // 604800 seconds are seven days, and the comparison below is strict. On 2024-03-15 the cutoff is
  // 2024-03-08: a file of that day stays, one of 2024-03-07 goes.
  std::int64_t cutoff = day_number(clocks.local_date(clocks.wall_now() - std::chrono::seconds(604800)));
  std::string today = today_stamp(clocks);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  std::vector<std::filesystem::path> doomed;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (!dated_log_date(name) && !is_log_file_name(name)) continue;
    std::string_view stem = name;
    // With the suffix removed, a compressed file of today is spared as well.
    if (ends_with(stem, ".gz")) stem.remove_suffix(3);
    if (auto date = dated_log_date(stem); date && *date == today) continue;
    auto date = log_file_date(it->path(), clocks);
    // A file whose date cannot be told is kept.
    if (date && day_number(*date) < cutoff) doomed.push_back(it->path());
  }
  // The result is ignored: a file that cannot be removed is met again by the pass of a later
  // start.
  for (const auto& p : doomed) ::unlink(p.c_str());
}

// Unlike the logs, evidence is judged by its exact modification time and not by local calendar
// day.
void prune_crash_evidence(const std::filesystem::path& dir, Clocks& clocks) {
  WallTime cutoff = clocks.wall_now() - std::chrono::seconds(604800);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  std::vector<std::filesystem::path> doomed;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("desktop-", 0) != 0 || !ends_with(name, ".ips")) continue;
    auto time = std::filesystem::last_write_time(it->path(), ec);
    if (ec) {
      // The loop condition tests the same ec, so without this one unreadable entry would end the
      // whole scan.
      ec.clear();
      continue;
    }
    // File times may count from another epoch than the system clock, so they are converted before
    // the comparison.
    auto wall = std::chrono::file_clock::to_sys(time);
    if (wall < cutoff) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) ::unlink(p.c_str());
}

std::filesystem::path init() { return init(InitOptions{}).today_file; }

InitResult init(const InitOptions& options) {
  Clocks& clocks = options.clocks ? *options.clocks : system_clocks();
  InitResult result;

  // The crash-reporting client is started by its own piece, which installs
  // itself with install_crash_reporter() before or after this call.

  std::filesystem::path dir = options.log_dir ? *options.log_dir : log_dir();
  // The empty path is tested first; joined with the lock's name it would put the lock file in the
  // working directory.
  result.owns_log_dir = !dir.empty() && take_instance_lock(dir);

  PreviousEvidence evidence;
  if (result.owns_log_dir) {
    // Must run before the two passes, which compress and remove the files it reads from.
    evidence = secure_previous_evidence(dir);
    compress_pass(dir, clocks);
    delete_pass(dir, clocks);
  }

  std::optional<std::string> variable;
  if (options.filter_variable) {
    variable = *options.filter_variable;
  } else if (const char* v = std::getenv(std::string(kLogFilterVariable).c_str())) {
    variable = std::string(v);
  }
  BuiltFilter built = build_log_filter(variable);
  // No logger is installed yet, so the message goes to stderr here and is logged again once the
  // chain stands.
  if (built.parse_message) report_to_stderr("logging: " + *built.parse_message);
  // Read now because the filter is moved into the dispatcher below.
  LevelFilter max = built.filter.max_level();

  std::string today = today_stamp(clocks);
  result.today_file = day_file_path(dir, today);
  std::unique_ptr<FileSink> sink;
  if (result.owns_log_dir) {
    if (auto trial = open_log_file(result.today_file)) {
      ::close(trial->fd);
      // The date is read again so that the sink's date and the name of its file come from one
      // reading, even when midnight falls after the trial.
      std::string fresh = today_stamp(clocks);
      sink = std::make_unique<FileSink>(dir, fresh, open_log_file(day_file_path(dir, fresh)), clocks);
    }
  }

  // Built from the inside out, each stage owning the next: a record enters at the bridge, then
  // passes the suppressor, the dispatcher and the sink.
  auto dispatcher = std::make_unique<Dispatcher>(std::move(built.filter), std::move(sink), clocks,
                                                 Dispatcher::Options{options.to_stdout});
  auto suppressor = std::make_unique<RepeatSuppressor>(std::move(dispatcher), clocks);
  auto bridge = std::make_unique<CrashReportBridge>(std::move(suppressor), clocks);
  // A refused logger is reported, but start-up goes on.
  if (auto installed = set_logger(std::move(bridge)); !installed) {
    report_to_stderr("logging: logging::set_logger failed (logger already installed?): " + installed.error());
  }
  set_max_level(max);

  auto exe = current_exe_text();
  install_panic_hook(PanicHookOptions{options.crash_dir ? options.crash_dir : crash_report_dir(), exe.value_or(""),
                                      std::string(kBuildVersion), options.fatal_signals});

  TAVIX_INFO(kTarget, "logging: file sink initialized at {}", result.today_file.string());
  if (built.parse_message) TAVIX_WARN(kTarget, "logging: {}", *built.parse_message);
  // Returning here leaves the session marker to the instance that owns the folder.
  if (!result.owns_log_dir) {
    TAVIX_INFO(kTarget, "logging: another instance owns {}; this one logs to standard output only", dir.string());
    return result;
  }

  AnalysisInput input;
  input.marker = evidence.marker;
  input.lines = std::move(evidence.lines);
  input.log_mtime = evidence.log_mtime;
  input.crash_dir = options.crash_dir ? options.crash_dir : crash_report_dir();
  input.current_exe = exe;
  analyze_previous_session(input);
  // Crash evidence is kept as long as the logs it explains.
  if (input.crash_dir) prune_crash_evidence(*input.crash_dir, clocks);

  // Replaces the previous session's marker, so it has to come after secure_previous_evidence has
  // read the old one.
  write_session_marker(dir, current_session_marker(clocks));

  if (options.hardware_lines) {
    TAVIX_INFO(kTarget, "startup: hardware model={} arch={} os={}", hardware_model(), "x86_64", os_version_text());
    // When the program cannot be started, command_output returns nothing and the count is logged
    // as "unknown".
    TAVIX_INFO(kTarget, "startup: gpu recoveryCount={}",
               gpu_recovery_count(command_output("/usr/sbin/ioreg", {"-r", "-c", "IOAccelerator", "-d", "1"})));
  }
  return result;
}

}  // namespace tavix::logging
