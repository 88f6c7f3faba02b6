#pragma once
// How did the previous run end? The session marker, the evidence of the
// previous run and the analysis that judges it at start-up.
//
// Evidence: "last-session.json" (the marker the previous run wrote at its
// start), the last 300 lines of the newest log file, and crash reports that
// can be tied to that run. On Linux the crash reports are the evidence files
// our own fatal-signal handler writes (panic.hpp) into the crash evidence
// folder, in the JSON report shape (a header line, then a body) the analysis
// reads.
//
// The markers in the log ("session: joined room", "quit: app exit", ...)
// count only on a line of our own format whose message starts with them,
// directly or after the module prefix, and, where the writer is known, only
// on that writer's target. Quoted names, identities and continuation lines
// (which the formatter indents) can therefore never forge a verdict.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/version.hpp"
#include "logging/format.hpp"
#include "logging/log.hpp"

namespace tavix::logging {

namespace fs = std::filesystem;

inline constexpr std::string_view kBuildVersion = tavix::kVersion;
inline constexpr std::string_view kSessionMarkerName = "last-session.json";
inline constexpr std::size_t kPreviousLogTailBytes = 262144;
inline constexpr std::size_t kPreviousLogLines = 300;

struct SessionMarker {
  std::uint32_t pid = 0;
  std::optional<std::string> executable;
  std::optional<std::uint64_t> started_unix;
  std::optional<std::int64_t> boot_time_epoch;
  std::optional<std::string> build_version;
  friend bool operator==(const SessionMarker&, const SessionMarker&) = default;
};

std::string encode_session_marker(const SessionMarker& marker);
std::optional<SessionMarker> decode_session_marker(std::string_view text);
// This run's marker (pid, executable, now, no boot time, build version).
SessionMarker current_session_marker(Clocks& clocks);
// Writes "last-session.json" via "last-session.json.tmp" and a rename.
// Failures are silent; the old marker then stays.
void write_session_marker(const fs::path& log_dir, const SessionMarker& marker);

// The path of the running executable as text (lossy), or nothing.
std::optional<std::string> current_exe_text();

// ---- Evidence -------------------------------------------------------------------
struct PreviousEvidence {
  std::optional<SessionMarker> marker;
  std::vector<std::string> lines;  // at most 300
  std::optional<WallTime> log_mtime;
  std::optional<fs::path> previous_log;
};

// The newest log of the folder (by modification time), its last lines, and
// the marker. Read before anything of this run touches the folder.
PreviousEvidence secure_previous_evidence(const fs::path& log_dir);

// Splits text into lines (LF; a trailing CR removed; no final empty piece)
// and keeps the last `keep`.
std::vector<std::string> last_lines(std::string_view text, std::size_t keep);

// Index of the line the session slice starts at (0 when no start marker).
std::size_t find_session_start(const std::vector<std::string>& lines);

// Whether `line` carries `marker` in the sense described above.
bool line_has_marker(std::string_view line, std::string_view marker);

// ---- Crash reports -----------------------------------------------------------------
struct CrashFrame {
  std::string image;  // "?" when unknown
  std::uint64_t image_offset = 0;
  std::optional<std::uint64_t> image_base;
};
struct CrashImage {
  std::string name;
  std::optional<std::string> uuid;
  std::optional<std::uint64_t> base;
  std::optional<std::uint64_t> size;
  std::optional<std::string> arch;
};
struct DiagnosticReport {
  std::optional<std::string> bug_type;
  std::optional<WallTime> time;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> proc_path;
  std::string exception_kind = "EXC_UNKNOWN";
  std::string signal = "SIG_UNKNOWN";
  std::optional<std::string> fault_kind;
  std::optional<bool> null_page;
  std::optional<std::string> os_build;
  std::optional<std::string> termination_indicator;
  std::optional<std::string> termination_reason;
  std::optional<std::uint64_t> faulting_thread;
  std::optional<std::string> app_version;
  std::vector<CrashFrame> frames;
  std::vector<CrashImage> images;
};
DiagnosticReport parse_diagnostic_report(std::string_view text);
std::optional<WallTime> parse_report_time(std::string_view text);
std::string describe_frames(const std::vector<CrashFrame>& frames);
bool is_plain_token(std::string_view text);
std::string format_gap(std::int64_t seconds);  // "59s", "1m01s", "1h01m"

// The crash-report event made of an attributed native crash.
struct NativeCrashEvent {
  std::string message;
  std::string exception_type;
  std::string exception_value;
  std::string mechanism = "native_crash_report";
  std::vector<CrashFrame> frames;
  std::vector<CrashImage> debug_images;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::string> fingerprint;
  std::vector<Breadcrumb> breadcrumbs;
};

// ---- The verdict -------------------------------------------------------------------
struct DiagnosticEventRequest {
  std::string kind;  // "previous-session-vanished"
  std::vector<std::pair<std::string, std::string>> dimensions;
};

struct SessionAnalysis {
  std::vector<std::pair<Level, std::string>> lines;  // on desktop_lib::logging
  std::optional<DiagnosticEventRequest> event;
  std::optional<NativeCrashEvent> crash_event;
};

struct AnalysisInput {
  std::optional<SessionMarker> marker;
  std::vector<std::string> lines;
  std::optional<WallTime> log_mtime;
  std::optional<fs::path> crash_dir;
  std::optional<std::string> current_exe;
};

// The pure judgement.
SessionAnalysis judge_previous_session(const AnalysisInput& input);

// Typed diagnostic events are sent by the analytics piece; until it installs
// a sender, requests are dropped.
using DiagnosticEventSender = std::function<void(const DiagnosticEventRequest&)>;
void set_diagnostic_event_sender(DiagnosticEventSender sender);
void emit_diagnostic_event(const DiagnosticEventRequest& request);

// Judges and reports: logs the lines, sends the event and the crash event.
void analyze_previous_session(const AnalysisInput& input);

}  // namespace tavix::logging
