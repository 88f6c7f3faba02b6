/*
 * Works out how the previous run of the app ended and reports it. Evidence comes from the newest
 * log's tail, the session marker and macOS crash reports; `judge_previous_session` weighs it and
 * returns log lines plus up to two events, and `analyze_previous_session` sends them out.
 * `secure_previous_evidence` has to run before this run calls `write_session_marker` or writes to
 * its own log, since the marker shares one file name and the log with the latest modification time
 * is taken as the previous one. The judge only returns results; the one state kept here is the
 * event sender behind its mutex.
 */
#include "logging/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "logging/files.hpp"
#include "logging/pipeline.hpp"

namespace tavix::logging {
namespace {

constexpr std::string_view kTarget = "desktop_lib::logging";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because `s.size() - p.size()` is unsigned and would wrap for a short
// `s`, making `substr` throw.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Modification time with its nanosecond part, so that files written within the same second still
// sort in order. Empty when `stat` fails, for instance because the file vanished after it was
// listed; callers then skip it.
std::optional<WallTime> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return WallTime{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

// A marker text with the target that writes it (empty: any target).
struct LineMarker {
  std::string_view text;
  std::string_view target;
};

// Lines that open a session. `judge_previous_session` also tests the first line of its slice
// against these, to tell a real start line from a tail that merely begins somewhere inside a
// session.
constexpr LineMarker kStartMarkers[] = {{"logging: file sink initialized at", "desktop_lib::logging"},
                                        {"tavix: app startup begin", ""}};
// Evidence that a meeting was running. The last such line in the session is the point from which
// an ending is looked for, so recurring lines move that point forward.
constexpr LineMarker kInMeeting[] = {{"session: joined room", ""},
                                     {"compositor feed:", "desktop_lib::transport::subscriber"},
                                     {"camera publish health", ""}};
// Looked for in the whole session, unlike `kMeetingOver`, which counts only from the last
// in-meeting line onwards. A "left room" followed by a new "session: joined room" therefore does
// not end the second meeting.
constexpr LineMarker kProcessExit[] = {{"quit: app exit", "desktop_lib::quit"}, {"quit: restart", "desktop_lib::quit"}};
constexpr LineMarker kMeetingOver[] = {{"left room", ""},
                                       {"quit: quit_app", "desktop_lib::quit"},
                                       {"quit: app exit", "desktop_lib::quit"},
                                       {"quit: restart", "desktop_lib::quit"},
                                       {"event journal loop stopped", "desktop_lib::diagnostics"}};
constexpr LineMarker kSleep{"screens did sleep", ""};
constexpr LineMarker kWake{"screens did wake", ""};

bool is_prefix_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
         c == '-' || c == ':';
}

// Accepts a marker in three places: at the start of the message, right after a short "prefix: ",
// or as the end of that prefix. Only the first ": " is considered, and the prefix may hold nothing
// but plain characters, so `chat "a: left room"` does not match: the quote before the colon rules
// it out.
bool message_has_marker(std::string_view message, std::string_view marker) {
  if (starts_with(message, marker)) return true;
  auto colon = message.find(": ");
  // The colon may sit at index 48 at most, which keeps a marker quoted deep inside a long sentence
  // from counting.
  if (colon == std::string_view::npos || colon > 48) return false;
  std::string_view prefix = message.substr(0, colon + 1);  // with the ':'
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return is_prefix_char(static_cast<unsigned char>(c)); }))
    return false;
  if (starts_with(message.substr(colon + 2), marker)) return true;
  // Can succeed only for markers that end in ':', because `prefix` does. In "windows compositor
  // feed: 30" the colon is at index 23, the rest is "30", and the prefix ends with the marker.
  return ends_with(prefix, marker);  // "windows compositor feed:" carries "compositor feed:"
}

// A line that `split_log_line` cannot take apart, such as the continuation of a multi-line
// message, carries no marker whatever its text says.
bool has(std::string_view line, const LineMarker& m) {
  auto parsed = split_log_line(line);
  if (!parsed) return false;
  if (!m.target.empty() && parsed->target != m.target) return false;
  return message_has_marker(parsed->message, m.text);
}

template <std::size_t N>
bool has_any(std::string_view line, const LineMarker (&markers)[N]) {
  for (const auto& m : markers)
    if (has(line, m)) return true;
  return false;
}

// Empty for a non-object, a missing key or a value of another type, so the report parser can chain
// lookups through malformed input without exceptions.
std::optional<std::string> json_string(const json::Json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// The pointer refers into `j` and is valid only while that document lives unchanged.
const json::Json* json_child(const json::Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  return it == j.end() ? nullptr : &*it;
}
// Takes a null pointer so that it can wrap `json_child` directly. Negative numbers, fractions and
// numeric strings give no value; a signed integer that is not negative is accepted as well.
std::optional<std::uint64_t> json_u64(const json::Json* j) {
  if (!j || !j->is_number_unsigned()) {
    if (j && j->is_number_integer() && j->get<std::int64_t>() >= 0) return j->get<std::uint64_t>();
    return std::nullopt;
  }
  return j->get<std::uint64_t>();
}

// Counts Unicode scalars rather than bytes, so the cut cannot land inside a multi-byte character.
std::string cut_chars(std::string_view s, std::size_t n) { return std::string(truncate_scalars(s, n)); }

// Accepts the 8-4-4-4-12 form in either letter case, with dashes at indexes 8, 13, 18 and 23.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Digit groups of one to five digits separated by single dots: "1.12.3" and "7" pass, while
// "1..2", ".1", "1." and "123456" fail. The last test catches a trailing dot, which leaves `run`
// at 0.
bool is_dotted_version(std::string_view v) {
  if (v.empty()) return false;
  std::size_t run = 0;
  for (char c : v) {
    if (c == '.') {
      if (run == 0) return false;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      if (++run > 5) return false;
    } else {
      return false;
    }
  }
  return run > 0;
}

struct Attributed {
  DiagnosticReport report;
  fs::path path;
  std::string reason;
};
struct Rejected {
  fs::path path;
  std::string reason;
};
// `not_scanned` means there was no crash directory or no time to compare reports with;
// `none_found` means the scan ran and no report was recent enough. The two lead to different
// wording and a different event status, so they must not be merged.
enum class ScanKind { not_scanned, none_found, not_attributable, attributed };
// `kind` decides which member to read. `rejected` holds the latest refusal and can still be filled
// when a later report was attributed.
struct ScanOutcome {
  ScanKind kind = ScanKind::not_scanned;
  std::optional<Attributed> attributed;
  std::optional<Rejected> rejected;
};

// Function-local statics are built on first use, so a sender may be installed or called during
// static initialisation of another source file.
std::mutex& sender_mutex() {
  static std::mutex m;
  return m;
}
DiagnosticEventSender& sender_slot() {
  static DiagnosticEventSender s;
  return s;
}

}  // namespace

// ---- Marker ------------------------------------------------------------------------

std::string encode_session_marker(const SessionMarker& m) {
  json::OrderedJson j;
  j["pid"] = m.pid;
  j["executable"] = m.executable ? json::OrderedJson(*m.executable) : json::OrderedJson(nullptr);
  j["started_unix"] = m.started_unix ? json::OrderedJson(*m.started_unix) : json::OrderedJson(nullptr);
  j["boot_time_epoch"] = m.boot_time_epoch ? json::OrderedJson(*m.boot_time_epoch) : json::OrderedJson(nullptr);
  j["build_version"] = m.build_version ? json::OrderedJson(*m.build_version) : json::OrderedJson(nullptr);
  return json::dump(j);
}

// Reads the marker as an object or as an array of exactly five values in `kKeys` order. Only the
// pid is required; the others may be missing or null. A value of the wrong type discards the whole
// marker, so a damaged file does not yield a half-trusted pid.
std::optional<SessionMarker> decode_session_marker(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  const json::Json& j = *parsed;
  static constexpr std::string_view kKeys[] = {"pid", "executable", "started_unix", "boot_time_epoch", "build_version"};
  const json::Json* values[5] = {};
  json::Json null_value;
  if (j.is_object()) {
    for (int i = 0; i < 5; ++i) values[i] = json_child(j, kKeys[i]);
  } else if (j.is_array() && j.size() == 5) {
    for (int i = 0; i < 5; ++i) values[i] = &j[static_cast<std::size_t>(i)];
  } else {
    return std::nullopt;
  }
  if (!values[0]) return std::nullopt;
  auto pid = json::decode<std::uint32_t>(*values[0]);
  if (!pid) return std::nullopt;
  SessionMarker m;
  m.pid = *pid;
  // Returns false only for a value that is present but cannot be decoded. Absence leaves `out`
  // empty and counts as success.
  auto opt = [&](int i, auto& out) -> bool {
    using T = typename std::decay_t<decltype(out)>::value_type;
    if (!values[i] || values[i]->is_null()) return true;
    auto v = json::decode<T>(*values[i]);
    if (!v) return false;
    out = *v;
    return true;
  };
  if (!opt(1, m.executable) || !opt(2, m.started_unix) || !opt(3, m.boot_time_epoch) || !opt(4, m.build_version))
    return std::nullopt;
  return m;
}

// `readlink` adds no terminating zero, hence the explicit length. A result that fills the buffer
// may have been cut off, and a shortened path would later fail the comparison with a report's
// procPath, so it is dropped.
std::optional<std::string> current_exe_text() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buf)) return std::nullopt;
  return to_valid_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
}

// `boot_time_epoch` stays unset here and is encoded as null. A clock set before 1970 leaves
// `started_unix` empty too, because the cast to unsigned would turn it into a huge number.
SessionMarker current_session_marker(Clocks& clocks) {
  SessionMarker m;
  m.pid = static_cast<std::uint32_t>(::getpid());
  m.executable = current_exe_text();
  auto since = clocks.wall_now().time_since_epoch();
  if (since.count() >= 0)
    m.started_unix = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  m.build_version = std::string(kBuildVersion);
  return m;
}

// Writes beside the target, flushes, then renames over it, so a reader finds either the old marker
// or the complete new one. Failures are silent: the old marker stays in place and startup goes on.
void write_session_marker(const fs::path& log_dir, const SessionMarker& marker) {
  fs::path tmp = log_dir / "last-session.json.tmp";
  std::string bytes = encode_session_marker(marker);
  // `O_TRUNC` clears what an interrupted earlier write left behind, and `O_NOFOLLOW` makes the
  // open fail if the temporary name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // `fsync` stands before `&& ok` so that it runs even after a short write. Without the flush, a
  // power loss after the rename could leave an empty marker under the final name.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) return;
  ::rename(tmp.c_str(), (log_dir / kSessionMarkerName).c_str());
}

// ---- Evidence -------------------------------------------------------------------------

std::vector<std::string> last_lines(std::string_view text, std::size_t keep) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  return lines;
}

// Gathers what the last run left on disk, filling the result step by step and returning whatever
// it has at the first obstacle. An unreadable log still yields its path and modification time, and
// the latter can stand in for the last line's time in the judgement.
PreviousEvidence secure_previous_evidence(const fs::path& log_dir) {
  PreviousEvidence ev;
  struct Candidate {
    fs::path path;
    WallTime mtime;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!is_valid_utf8(name)) continue;
      if (!dated_log_date(name) && !is_log_file_name(name)) continue;
      auto mtime = mtime_of(it->path());
      if (!mtime) continue;
      candidates.push_back({it->path(), *mtime});
    }
  }
  // Oldest first, so the newest log ends up at the back. Logs with equal times keep the order in
  // which the directory listed them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  // Read before the test for candidates, so the marker is still returned when no log is left.
  if (auto marker = read_log_file(log_dir / kSessionMarkerName)) ev.marker = decode_session_marker(*marker);
  if (candidates.empty()) return ev;
  const Candidate& newest = candidates.back();
  ev.previous_log = newest.path;
  ev.log_mtime = newest.mtime;
  std::string text;
  // A compressed log is read whole, since a byte offset from the end of compressed data does not
  // lead to its last lines.
  if (ends_with(newest.path.filename().string(), ".gz")) {
    auto bytes = read_log_file(newest.path);
    if (!bytes) return ev;
    text = to_valid_utf8(*bytes);
  } else {
    int fd = ::open(newest.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ev;
    struct stat st {};
    off_t start = 0;
    // Starts reading so that the buffer ends at the end of the file. For a file smaller than the
    // buffer, `start` stays 0 and the string is shrunk to the bytes read.
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kPreviousLogTailBytes))
      start = st.st_size - static_cast<off_t>(kPreviousLogTailBytes);
    std::string bytes(kPreviousLogTailBytes, '\0');
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), start);
    ::close(fd);
    if (n < 0) return ev;
    bytes.resize(static_cast<std::size_t>(n));
    // The offset may fall inside a multi-byte character, and a crash can leave broken bytes at the
    // end; both are repaired before the text is split.
    text = to_valid_utf8(bytes);
  }
  ev.lines = last_lines(text, kPreviousLogLines);
  return ev;
}

bool line_has_marker(std::string_view line, std::string_view marker) { return has(line, LineMarker{marker, ""}); }

std::size_t find_session_start(const std::vector<std::string>& lines) {
  for (std::size_t i = lines.size(); i > 0; --i) {
    if (has_any(lines[i - 1], kStartMarkers)) return i - 1;
  }
  return 0;
}

// ---- Reports ---------------------------------------------------------------------------

bool is_plain_token(std::string_view text) {
  if (text.size() > 16) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<WallTime> parse_report_time(std::string_view s) {
  // "YYYY-MM-DD HH:MM:SS" [".fraction"] [" ±HHMM"]; without a zone, UTC.
  if (s.size() < 19) return std::nullopt;
  // Adds a zero fraction to give `parse_line_time` the shape it reads; the real fraction and the
  // zone are applied by hand below.
  std::string probe = std::string(s.substr(0, 19)) + ".000";
  auto base = parse_line_time(probe);
  if (!base) return std::nullopt;
  std::string_view rest = s.substr(19);
  std::chrono::nanoseconds frac{0};
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t n = 0;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000 ns. After
    // nine digits `scale` is 0 and further digits are consumed without effect.
    long long scale = 100'000'000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      frac += std::chrono::nanoseconds((rest[n] - '0') * scale);
      scale /= 10;
      ++n;
    }
    rest.remove_prefix(n);
  }
  std::chrono::seconds offset{0};
  if (!rest.empty()) {
    // Anything after the time other than one space, a sign and four digits makes the whole time
    // invalid, rather than being read as UTC and shifting the report by hours.
    if (rest.size() != 6 || rest[0] != ' ' || (rest[1] != '+' && rest[1] != '-')) return std::nullopt;
    for (int i = 2; i < 6; ++i)
      if (rest[static_cast<std::size_t>(i)] < '0' || rest[static_cast<std::size_t>(i)] > '9') return std::nullopt;
    int hh = (rest[2] - '0') * 10 + (rest[3] - '0');
    int mm = (rest[4] - '0') * 10 + (rest[5] - '0');
    offset = std::chrono::seconds((hh * 3600 + mm * 60) * (rest[1] == '-' ? -1 : 1));
  }
  // The zone offset is subtracted to reach UTC: "12:00:00.50 +0200" has an offset of 7200 s and
  // becomes 10:00:00.5.
  return *base + std::chrono::duration_cast<WallTime::duration>(frac) - offset;
}

// A report is two JSON documents: the first line is the header, the rest the body. Bad input does
// not fail the call; each field that is missing, mistyped or out of bounds keeps its default, and
// the judge decides whether enough is left to attribute the report.
DiagnosticReport parse_diagnostic_report(std::string_view raw) {
  DiagnosticReport r;
  std::string text = to_valid_utf8(raw);
  std::string_view all = text;
  auto nl = all.find('\n');
  std::string_view header_text = trim_white_space(all.substr(0, nl));
  // Guarded because `npos + 1` is 0, which would hand the header in again as the body.
  std::string_view body_text = nl == std::string_view::npos ? std::string_view() : trim_white_space(all.substr(nl + 1));
  json::Json header = json::Json::parse(header_text.begin(), header_text.end(), nullptr, false);
  json::Json body = json::Json::parse(body_text.begin(), body_text.end(), nullptr, false);
  // A discarded parse result becomes plain null, on which the lookups below simply find nothing.
  if (header.is_discarded()) header = json::Json();
  if (body.is_discarded()) body = json::Json();

  if (auto bug = json_string(header, "bug_type"); bug && !bug->empty() && bug->size() <= 8) r.bug_type = bug;
  if (auto ts = json_string(header, "timestamp")) r.time = parse_report_time(*ts);
  if (!r.time) {
    if (auto ts = json_string(body, "captureTime")) r.time = parse_report_time(*ts);
  }
  // A larger number is dropped instead of being narrowed, since its low 32 bits could happen to
  // equal the previous session's pid.
  if (auto pid = json_u64(json_child(body, "pid")); pid && *pid <= 0xFFFFFFFFu)
    r.pid = static_cast<std::uint32_t>(*pid);
  r.proc_path = json_string(body, "procPath");
  if (const json::Json* ex = json_child(body, "exception")) {
    static constexpr std::string_view kKinds[] = {"EXC_BAD_ACCESS",      "EXC_CRASH",      "EXC_BREAKPOINT",
                                                  "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC", "EXC_GUARD",
                                                  "EXC_RESOURCE"};
    static constexpr std::string_view kSignals[] = {"SIGSEGV", "SIGABRT", "SIGBUS", "SIGILL",
                                                    "SIGTRAP", "SIGKILL", "SIGFPE"};
    if (auto type = json_string(*ex, "type")) {
      // Names outside the list collapse to a fixed word, so text from the report does not flow
      // freely into the log line, the event and its fingerprint.
      r.exception_kind = "EXC_OTHER";
      for (auto k : kKinds)
        if (*type == k) r.exception_kind = std::string(k);
    }
    if (auto sig = json_string(*ex, "signal")) {
      r.signal = "SIG_OTHER";
      for (auto k : kSignals)
        if (*sig == k) r.signal = std::string(k);
    }
    if (auto sub = json_string(*ex, "subtype")) {
      r.fault_kind = starts_with(*sub, "KERN_INVALID_ADDRESS")      ? "invalid-address"
                     : starts_with(*sub, "KERN_PROTECTION_FAILURE") ? "protection-failure"
                                                                    : "other-fault";
      auto at = sub->find(" at 0x");
      if (at != std::string::npos) {
        // Skips the six characters of " at 0x". For "KERN_INVALID_ADDRESS at 0x0000000000000010"
        // the digits give 16, below 4096, so `null_page` is true; 0x1000 is exactly 4096 and gives
        // false.
        std::string_view hex = std::string_view(*sub).substr(at + 6);
        auto end = hex.find_first_of(" \t\r\n");
        hex = hex.substr(0, end);
        std::uint64_t v = 0;
        bool ok = !hex.empty() && hex.size() <= 16;
        for (char c : hex) {
          if (!std::isxdigit(static_cast<unsigned char>(c))) ok = false;
          v = v * 16 + static_cast<std::uint64_t>(
                           std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
        }
        // More than 16 digits would overflow `v`, and other characters make it meaningless. In
        // both cases `ok` is false and `null_page` stays unset, which is different from false.
        if (ok) r.null_page = v < 4096;
      }
    }
  }
  if (const json::Json* os = json_child(body, "osVersion")) {
    if (auto build = json_string(*os, "build");
        build && build->size() >= 4 && build->size() <= 12 &&
        std::all_of(build->begin(), build->end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      r.os_build = build;
  }
  if (const json::Json* term = json_child(body, "termination")) {
    if (auto ind = json_string(*term, "indicator")) r.termination_indicator = cut_chars(*ind, 128);
    if (const json::Json* reasons = json_child(*term, "reasons"); reasons && reasons->is_array()) {
      // Keeps the first string and skips entries of other types before it.
      for (const auto& v : *reasons) {
        if (v.is_string()) {
          r.termination_reason = cut_chars(v.get<std::string>(), 128);
          break;
        }
      }
    }
  }
  r.faulting_thread = json_u64(json_child(body, "faultingThread"));
  if (const json::Json* bundle = json_child(body, "bundleInfo"))
    r.app_version = json_string(*bundle, "CFBundleShortVersionString");

  const json::Json* images = json_child(body, "usedImages");
  const json::Json* threads = json_child(body, "threads");
  // `faultingThread` is an index into `threads` and comes from the file, so it is checked against
  // the array size before use.
  if (r.faulting_thread && threads && threads->is_array() && *r.faulting_thread < threads->size()) {
    const json::Json* frames = json_child((*threads)[static_cast<std::size_t>(*r.faulting_thread)], "frames");
    if (frames && frames->is_array()) {
      std::vector<std::uint64_t> seen;
      for (std::size_t i = 0; i < frames->size() && r.frames.size() < 32; ++i) {
        const json::Json& f = (*frames)[i];
        CrashFrame frame;
        // An image that cannot be resolved leaves "?" but the frame is still added, so the
        // positions in the stack stay right.
        frame.image = "?";
        frame.image_offset = json_u64(json_child(f, "imageOffset")).value_or(0);
        auto index = json_u64(json_child(f, "imageIndex"));
        if (index && images && images->is_array() && *index < images->size()) {
          const json::Json& img = (*images)[static_cast<std::size_t>(*index)];
          auto name = json_string(img, "name");
          // A name containing a slash is a path, which could reveal a user's folder, so the frame
          // keeps "?" and no image is recorded.
          if (name && !name->empty() && name->find('/') == std::string::npos) {
            frame.image = cut_chars(*name, 64);
            frame.image_base = json_u64(json_child(img, "base"));
            // Each image is listed once, in order of first use: frames with indexes 3, 0, 3 give
            // images 3 and 0. Images that no kept frame refers to are left out.
            if (std::find(seen.begin(), seen.end(), *index) == seen.end()) {
              seen.push_back(*index);
              CrashImage ci;
              ci.name = frame.image;
              if (auto uuid = json_string(img, "uuid"); uuid && is_uuid(*uuid)) ci.uuid = uuid;
              ci.base = frame.image_base;
              ci.size = json_u64(json_child(img, "size"));
              if (auto arch = json_string(img, "arch"); arch && is_plain_token(*arch)) ci.arch = arch;
              r.images.push_back(std::move(ci));
            }
          }
        }
        r.frames.push_back(std::move(frame));
      }
    }
  }
  return r;
}

// Names at most the first three frames, with offsets in hexadecimal: image "core" at offset 4660
// becomes "core+0x1234".
std::string describe_frames(const std::vector<CrashFrame>& frames) {
  if (frames.empty()) return "no frames";
  std::string out;
  for (std::size_t i = 0; i < frames.size() && i < 3; ++i) {
    if (i > 0) out.append(", ");
    out.append(fmt::format("{}+0x{:x}", frames[i].image, frames[i].image_offset));
  }
  return out;
}

// Shows two units at most and drops the rest: 59 gives "59s", 75 gives "1m15s" and 3725 gives
// "1h02m". The caller passes only gaps of zero or more.
std::string format_gap(std::int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
}

// ---- Judgement ----------------------------------------------------------------------

SessionAnalysis judge_previous_session(const AnalysisInput& in) {
  using std::chrono::seconds;
  SessionAnalysis out;
  std::size_t start = in.lines.empty() ? 0 : find_session_start(in.lines);
  std::vector<std::string> slice(in.lines.begin() + static_cast<std::ptrdiff_t>(std::min(start, in.lines.size())),
                                 in.lines.end());
  std::optional<WallTime> last_time;
  // The last line may be a continuation without a timestamp, so the search goes back to the
  // nearest line that has one.
  for (auto it = slice.rbegin(); it != slice.rend(); ++it) {
    if ((last_time = parse_line_time(*it))) break;
  }
  std::optional<WallTime> start_time;
  // `find_session_start` also returns 0 when it found nothing, so the first line is tested again
  // before its time is taken as the start. The marker's start time is the fallback.
  if (!slice.empty() && has_any(slice.front(), kStartMarkers)) start_time = parse_line_time(slice.front());
  if (!start_time && in.marker && in.marker->started_unix)
    start_time = WallTime{std::chrono::duration_cast<WallTime::duration>(seconds(*in.marker->started_unix))};

  // Crash-report scan.
  ScanOutcome scan;
  // Without a timed line the log's modification time sets the lower bound. With neither, any old
  // report could look recent, so no scan takes place.
  std::optional<WallTime> reference = last_time ? last_time : in.log_mtime;
  std::error_code ec;
  if (in.crash_dir && fs::is_directory(*in.crash_dir, ec) && reference) {
    scan.kind = ScanKind::none_found;
    std::vector<fs::path> candidates;
    fs::directory_iterator it(*in.crash_dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!is_valid_utf8(name) || !starts_with(name, "desktop-") || !ends_with(name, ".ips")) continue;
      auto mtime = mtime_of(it->path());
      // File times come from the kernel's coarse clock, a few milliseconds
      // behind the clock that stamped the last line; our own handler writes
      // its report in that same millisecond. Allow 2 s of slack: the dating
      // rules below still reject reports from before the last line.
      if (!mtime || *mtime + std::chrono::seconds(2) <= *reference) continue;
      candidates.push_back(it->path());
    }
    // Directory order is unspecified; sorting by path makes the choice repeatable. At most eight
    // reports are read, rejected ones included, and the first that fits ends the search.
    std::sort(candidates.begin(), candidates.end());
    for (std::size_t i = 0; i < candidates.size() && i < 8; ++i) {
      const fs::path& path = candidates[i];
      std::string raw;
      // A report that cannot be opened, or is a symbolic link, leaves `raw` empty and is then
      // rejected for want of a timestamp. Reading stops at 8 MiB; a longer file has a cut-off body
      // that no longer parses, so only its header counts.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        raw.resize(8 * 1024 * 1024);
        ssize_t n = ::read(fd, raw.data(), raw.size());
        raw.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        ::close(fd);
      }
      DiagnosticReport report = parse_diagnostic_report(raw);
      std::string dating;
      std::optional<std::string> rejection;
      if (!report.time) {
        rejection = "its header carries no parseable timestamp";
      } else if (last_time) {
        // Allows the report to be up to 5 s older than the last line. With a last line at
        // 12:00:10, a report from 12:00:04 is rejected, while one from 12:00:06 passes and is
        // described without a gap.
        if (*report.time + seconds(5) < *last_time) {
          rejection = fmt::format(
              "it is dated {}, BEFORE the previous session's last log line at {} -- that session was still logging "
              "afterwards",
              utc_stamp(*report.time), utc_stamp(*last_time));
        } else if (start_time && *report.time < *start_time) {
          rejection = fmt::format("it is dated {}, before the previous session even started at {}",
                                  utc_stamp(*report.time), utc_stamp(*start_time));
        } else if (*report.time >= *last_time) {
          auto gap = std::chrono::duration_cast<seconds>(*report.time - *last_time).count();
          dating = fmt::format("dated {} ({} after the previous session's last log line)", utc_stamp(*report.time),
                               format_gap(gap));
        } else {
          dating = fmt::format("dated {}", utc_stamp(*report.time));
        }
      } else if (start_time && *report.time < *start_time) {
        rejection = fmt::format("it is dated {}, before the previous session even started at {}",
                                utc_stamp(*report.time), utc_stamp(*start_time));
      } else {
        dating = fmt::format("dated {}", utc_stamp(*report.time));
      }
      std::optional<std::string> reason;
      if (!rejection) {
        // When both pids are known they alone decide. A different pid rejects the report even if
        // the executable path is the same, as it may belong to another run of this app.
        if (in.marker && report.pid) {
          if (*report.pid == in.marker->pid) {
            reason = fmt::format("pid {} matches the previous session, {}", *report.pid, dating);
          } else {
            rejection = fmt::format("it reports pid {}, but the previous session was pid {}", *report.pid,
                                    in.marker->pid);
          }
        } else {
          // Falls back to the executable of the running process when the marker names none.
          std::optional<std::string> exe = in.marker && in.marker->executable ? in.marker->executable : in.current_exe;
          if (!exe || !report.proc_path) {
            // A redacted path would never equal the real one, so it gets its own explanation
            // instead of being reported as another app's path.
            rejection = "it carries no pid or procPath that can be matched against the previous session";
          } else if (report.proc_path->find('*') != std::string::npos ||
                     report.proc_path->find("/USER/") != std::string::npos) {
            rejection = fmt::format(
                "its procPath is redacted by macOS ({}) and it carries no pid to match against the previous session "
                "(pid {}, executable {})",
                *report.proc_path, in.marker ? std::to_string(in.marker->pid) : std::string("<absent>"), *exe);
          } else if (*report.proc_path == *exe) {
            reason = fmt::format("procPath {} is this app's executable, {}", *report.proc_path, dating);
          } else {
            rejection = fmt::format("its procPath is {}, not this app's executable {}", *report.proc_path, *exe);
          }
        }
      }
      // Exactly one of `reason` and `rejection` is set by now, which is why `rejection` can be
      // dereferenced below without a test.
      if (reason) {
        scan.kind = ScanKind::attributed;
        scan.attributed = Attributed{std::move(report), path, *reason};
        break;
      }
      scan.kind = ScanKind::not_attributable;
      scan.rejected = Rejected{path, *rejection};
    }
  }

  // Crash-report line.
  if (scan.kind == ScanKind::attributed) {
    const auto& a = *scan.attributed;
    // Only bug_type 309 is called a crash. Any other attributed report is mentioned with the
    // statement that no crash is claimed, and it produces no `crash_event`.
    if (a.report.bug_type == "309") {
      std::string thread = a.report.faulting_thread ? std::to_string(*a.report.faulting_thread) : "?";
      std::string summary = fmt::format("{} {} on thread {}", a.report.exception_kind, a.report.signal, thread);
      if (a.report.termination_indicator) summary += fmt::format(" ({})", *a.report.termination_indicator);
      if (a.report.termination_reason) summary += fmt::format(" [{}]", *a.report.termination_reason);
      summary += "; frames: " + describe_frames(a.report.frames);
      out.lines.emplace_back(Level::warn, fmt::format("previous session CRASHED (see {}): {} -- attributed to it: {}",
                                                      a.path.string(), summary, a.reason));
    } else {
      out.lines.emplace_back(
          Level::warn,
          fmt::format("previous session left a diagnostic report that is NOT a crash report (bug_type {}, see {}) -- "
                      "attributed to it: {}; not claiming a crash",
                      a.report.bug_type.value_or("absent"), a.path.string(), a.reason));
    }
  } else if (scan.kind == ScanKind::not_attributable) {
    out.lines.emplace_back(
        Level::warn, fmt::format("found a crash report ({}) but could NOT attribute it to the previous session: {} -- "
                                 "cause UNKNOWN, not claiming a crash",
                                 scan.rejected->path.string(), scan.rejected->reason));
  }

  // Meeting state.
  std::optional<std::size_t> in_meeting;
  for (std::size_t i = slice.size(); i > 0; --i) {
    if (has_any(slice[i - 1], kInMeeting)) {
      in_meeting = i - 1;
      break;
    }
  }
  bool vanished = false;
  bool display_sleep = false;
  // A session that ended outside a meeting is not examined further; the user lost nothing that
  // needs a "vanished" line.
  if (in_meeting) {
    bool exited = std::any_of(slice.begin(), slice.end(),
                              [](const std::string& l) { return has_any(l, kProcessExit); });
    bool over = std::any_of(slice.begin() + static_cast<std::ptrdiff_t>(*in_meeting), slice.end(),
                            [](const std::string& l) { return has_any(l, kMeetingOver); });
    // Vanished means that neither an exit anywhere in the session nor an end after the last
    // in-meeting line was logged.
    vanished = !exited && !over;
    if (vanished) {
      std::optional<std::size_t> sleep_at;
      for (std::size_t i = *in_meeting + 1; i < slice.size(); ++i)
        if (has(slice[i], kSleep)) sleep_at = i;
      if (sleep_at) {
        display_sleep = true;
        // Only a wake after the last sleep clears the flag. Sleep at 50, wake at 60 and sleep at
        // 70 leave it set, because nothing follows 70.
        for (std::size_t i = *sleep_at + 1; i < slice.size(); ++i)
          if (has(slice[i], kWake)) display_sleep = false;
      }
    }
  }
  if (vanished) {
    std::string sleep_note = display_sleep
                                 ? " -- the last marker before the gap was display sleep, so a sleep-time termination "
                                   "cannot be distinguished from an in-use crash here"
                                 : "";
    std::string build_note = in.marker && in.marker->build_version
                                 ? fmt::format(" (previous build {}, this build {})", *in.marker->build_version,
                                               kBuildVersion)
                                 : "";
    switch (scan.kind) {
      case ScanKind::attributed:
        out.lines.emplace_back(Level::info,
                               fmt::format("previous session ended mid-meeting and an attributed crash report ({}) "
                                           "explains it -- see the CRASHED line above{}",
                                           scan.attributed->path.string(), sleep_note));
        break;
      case ScanKind::none_found:
        out.lines.emplace_back(Level::warn, fmt::format("previous session VANISHED mid-meeting (no shutdown marker, no "
                                                        "crash report){}{}",
                                                        sleep_note, build_note));
        break;
      case ScanKind::not_attributable:
        out.lines.emplace_back(
            Level::warn, fmt::format("previous session VANISHED mid-meeting (no shutdown marker; a crash report "
                                     "exists but is NOT attributable to this session, so it explains nothing){}{}",
                                     sleep_note, build_note));
        break;
      case ScanKind::not_scanned:
        out.lines.emplace_back(Level::warn,
                               fmt::format("previous session VANISHED mid-meeting (no shutdown marker; no crash report "
                                           "was scanned for -- nothing on record identifies the previous session){}{}",
                                           sleep_note, build_note));
        break;
    }
    // An attributed report already accounts for the ending, so the event is kept for endings that
    // remain unexplained.
    if (scan.kind != ScanKind::attributed) {
      std::string status = scan.kind == ScanKind::none_found         ? "not_found"
                           : scan.kind == ScanKind::not_attributable ? "unverified"
                                                                     : "not_applicable";
      std::string previous = !in.marker || !in.marker->build_version      ? "unknown"
                             : *in.marker->build_version == kBuildVersion ? "same"
                                                                          : "different";
      out.event = DiagnosticEventRequest{"previous-session-vanished",
                                         {{"crash_report_status", status}, {"previous_build", previous}}};
    }
  }

  // Native crash event.
  if (scan.kind == ScanKind::attributed && scan.attributed->report.bug_type == "309") {
    const DiagnosticReport& r = scan.attributed->report;
    NativeCrashEvent ev;
    // The version comes from the report's body, so anything but a plain dotted number is sent as
    // "unknown".
    std::string version = r.app_version && is_dotted_version(*r.app_version) ? *r.app_version : "unknown";
    std::string thread = r.faulting_thread ? std::to_string(*r.faulting_thread) : "?";
    ev.message = std::string(
        truncate_bytes(fmt::format("previous session crashed on build {}: {} {} on thread {}; frames: {}", version,
                                   r.exception_kind, r.signal, thread, describe_frames(r.frames)),
                       512));
    ev.exception_type = r.exception_kind;
    ev.exception_value = r.signal;
    // Builds up texts such as "SIGSEGV invalid-address null-page (bug_type 309)"; the middle parts
    // are left out when the report did not supply them.
    if (r.fault_kind) ev.exception_value += " " + *r.fault_kind;
    if (r.null_page) ev.exception_value += *r.null_page ? " null-page" : " non-null";
    ev.exception_value += " (bug_type 309)";
    ev.frames = r.frames;
    ev.debug_images = r.images;
    ev.tags.emplace_back("build_version", version);
    if (r.os_build) ev.tags.emplace_back("os_build", *r.os_build);
    // Leaves out the offset and the version, so crashes of the same kind in the same top image
    // share a fingerprint across builds.
    ev.fingerprint = {"native-crash-report", r.exception_kind, r.frames.empty() ? "no-frames" : r.frames.front().image};
    // The last 40 lines of the session, or all of them if there are fewer: of 100 lines, those
    // from index 60 on.
    std::vector<std::string> tail(slice.size() > 40 ? slice.end() - 40 : slice.begin(), slice.end());
    ev.breadcrumbs = parse_log_lines(tail);
    out.crash_event = std::move(ev);
  }
  return out;
}

void set_diagnostic_event_sender(DiagnosticEventSender sender) {
  std::lock_guard lock(sender_mutex());
  sender_slot() = std::move(sender);
}

// Copies the sender under the lock and calls it after release. A sender that installs another one
// would otherwise deadlock on the non-recursive mutex. A call already under way may still reach
// the sender that was just replaced. Without a sender the event is dropped.
void emit_diagnostic_event(const DiagnosticEventRequest& request) {
  DiagnosticEventSender sender;
  {
    std::lock_guard lock(sender_mutex());
    sender = sender_slot();
  }
  if (sender) sender(request);
}

void analyze_previous_session(const AnalysisInput& input) {
  SessionAnalysis result = judge_previous_session(input);
  for (const auto& [level, text] : result.lines) {
    // The level filter applies to the log lines only; both events below are handled whatever the
    // log level is.
    if (level_enabled(level)) detail::emit_text(level, kTarget, __FILE__, __LINE__, text);
  }
  if (result.event) emit_diagnostic_event(*result.event);
  if (result.crash_event) {
    // The crash event needs both a registered reporter and reporting switched on; otherwise it is
    // dropped and only the log line remains.
    if (auto reporter = crash_reporter(); reporter && sentry_enabled())
      reporter->capture_native_crash(*result.crash_event);
  }
}

}  // namespace tavix::logging
