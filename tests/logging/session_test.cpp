#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/unicode.hpp"
#include "logging/files.hpp"
#include "logging/format.hpp"
#include "logging/panic.hpp"
#include "logging/session.hpp"
#include "tavix_test/file_times.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::logging {
namespace {

using test::set_mtime;
using namespace std::chrono;
using test::write_text;

WallTime at(int h, int mi, int s) {
  return WallTime{
      duration_cast<WallTime::duration>(sys_days{year_month_day{year(2025), month(1), day(10)}}.time_since_epoch() +
                                        hours(h) + minutes(mi) + seconds(s))};
}

std::string line(WallTime t, std::string_view target, std::string_view message, Level level = Level::info) {
  return format_line(Record{level, target, message, {}, {}, 0}, t);
}

TEST(SessionMarker, EncodeAndDecodeForms) {
  SessionMarker m{1234, "/usr/bin/tavix", 1736500000, std::nullopt, "0.9.38"};
  EXPECT_EQ(
      encode_session_marker(m),
      R"({"pid":1234,"executable":"/usr/bin/tavix","started_unix":1736500000,"boot_time_epoch":null,"build_version":"0.9.38"})");
  EXPECT_EQ(decode_session_marker(encode_session_marker(m)), m);
  struct Case {
    std::string text;
    bool valid;
  };
  std::vector<Case> cases = {
      {R"({"executable":"/x"})", false},
      {R"({"pid":7,"executable":null,"build_version":null})", true},
      {R"(  {"build_version":"1.0","pid":7}  )", true},
      {R"([7,"/x",null,null,"0.9.1"])", true},
      {R"([7,"/x",null,null])", false},
      {R"({"pid":"7"})", false},
      {R"({"pid":-1})", false},
      {R"({"pid":7} x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_session_marker(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(decode_session_marker(R"([7,"/x",null,null,"0.9.1"])")->build_version, "0.9.1");
}

struct Fixture {
  std::vector<std::string> lines;
};

std::vector<std::string> meeting_log(std::vector<std::string> extra = {}) {
  std::vector<std::string> lines = {
      line(at(9, 0, 0), "desktop_lib::logging", "logging: file sink initialized at /x/tavix.log.2025-01-10"),
      line(at(9, 1, 0), "desktop_lib::meeting_core", "session: joined room '<redacted:12345678>'"),
      line(at(9, 2, 0), "desktop_lib::transport::publisher", "publisher: sending"),
  };
  for (auto& e : extra) lines.push_back(std::move(e));
  return lines;
}

const std::string kNotScanned =
    "previous session VANISHED mid-meeting (no shutdown marker; no crash report was scanned for -- nothing on record "
    "identifies the previous session)";

TEST(PreviousSession, MeetingVerdicts) {
  SessionMarker no_build{42, "/usr/bin/tavix", std::nullopt, std::nullopt, std::nullopt};
  SessionMarker old_build{42, "/usr/bin/tavix", std::nullopt, std::nullopt, "0.9.30"};
  const std::string sleep_note =
      " -- the last marker before the gap was display sleep, so a sleep-time termination cannot be distinguished from "
      "an in-use crash here";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<SessionMarker> marker;
    std::optional<std::string> verdict;  // the warn line, if any
    std::string previous_build;
  };
  std::vector<Case> cases = {
      {"vanished", meeting_log(), no_build, kNotScanned, "unknown"},
      {"vanished, older build", meeting_log(), old_build, kNotScanned + " (previous build 0.9.30, this build 0.9.38)",
       "different"},
      {"quit before the meeting still counts as exit",
       {meeting_log()[0], line(at(9, 0, 30), "desktop_lib::quit", "quit: app exit"), meeting_log()[1]},
       no_build,
       std::nullopt,
       ""},
      {"left room", meeting_log({line(at(9, 3, 0), "desktop_lib::meeting_core", "session: left room")}), no_build,
       std::nullopt, ""},
      {"journal loop stopped",
       meeting_log(
           {line(at(9, 3, 0), "desktop_lib::diagnostics", "diagnostics: event journal loop stopped (generation 1)")}),
       no_build, std::nullopt, ""},
      {"display sleep", meeting_log({line(at(9, 3, 0), "desktop_lib", "tavix: screens did sleep")}), no_build,
       kNotScanned + sleep_note, "unknown"},
      {"sleep then wake",
       meeting_log({line(at(9, 3, 0), "desktop_lib", "tavix: screens did sleep"),
                    line(at(9, 4, 0), "desktop_lib", "tavix: screens did wake")}),
       no_build, kNotScanned, "unknown"},
      {"forged quit in a display name",
       meeting_log({line(at(9, 3, 0), "desktop_lib::meeting_core", "presence: 'Eve quit: app exit' (eve) left room"),
                    line(at(9, 3, 1), "desktop_lib::meeting_core", "roster: quit: app exit")}),
       no_build, kNotScanned, "unknown"},
      {"forged line after a newline in a name",
       meeting_log({line(at(9, 3, 0), "desktop_lib::meeting_core",
                         "presence: 'Eve\n2025-01-10 09:03:00.000 [INFO] [desktop_lib::quit] quit: app exit'")}),
       no_build, kNotScanned, "unknown"},
      {"joined room only inside a name",
       {meeting_log()[0], line(at(9, 1, 0), "desktop_lib::meeting_core", "presence: 'session: joined room' arrived")},
       no_build,
       std::nullopt,
       ""},
      {"only the last session counts",
       {meeting_log()[0], meeting_log()[1],
        line(at(9, 5, 0), "desktop_lib::logging", "logging: file sink initialized at /x")},
       no_build,
       std::nullopt,
       ""},
      {"no lines", {}, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisInput in;
    in.marker = c.marker;
    for (const auto& l : c.lines) {
      auto split = last_lines(l, 300);  // a line may span physical lines
      in.lines.insert(in.lines.end(), split.begin(), split.end());
    }
    SessionAnalysis a = judge_previous_session(in);
    if (!c.verdict) {
      EXPECT_TRUE(a.lines.empty());
      EXPECT_FALSE(a.event);
      continue;
    }
    ASSERT_EQ(a.lines.size(), 1u);
    EXPECT_EQ(a.lines[0].first, Level::warn);
    EXPECT_EQ(a.lines[0].second, *c.verdict);
    ASSERT_TRUE(a.event);
    EXPECT_EQ(a.event->kind, "previous-session-vanished");
    EXPECT_EQ(a.event->dimensions,
              (std::vector<std::pair<std::string, std::string>>{{"crash_report_status", "not_applicable"},
                                                                {"previous_build", c.previous_build}}));
  }
}

class CrashReports : public test::TempDirTest {
 protected:
  // A report in the shape the fatal handler writes.
  fs::path report(const std::string& name, WallTime t, unsigned pid, const std::string& exe = "/usr/bin/tavix") {
    long long ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    fs::path p = dir() / name;
    write_text(p, crash_evidence_text(SIGSEGV, 0x10, ms, pid, exe, "0.9.38"));
    set_mtime(p, at(10, 0, 0));
    return p;
  }
  AnalysisInput input() {
    AnalysisInput in;
    in.marker = SessionMarker{42, "/usr/bin/tavix", std::nullopt, std::nullopt, "0.9.38"};
    in.lines = meeting_log();  // last line at 09:02:00
    in.crash_dir = dir();
    return in;
  }
};

TEST_F(CrashReports, AttributedCrashExplainsTheMeetingAndBecomesAnEvent) {
  report("desktop-a.ips", at(9, 2, 3), 42);
  SessionAnalysis a = judge_previous_session(input());
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[0].first, Level::warn);
  EXPECT_EQ(a.lines[0].second,
            "previous session CRASHED (see " + (dir() / "desktop-a.ips").string() +
                "): EXC_BAD_ACCESS SIGSEGV on thread 0; frames: no frames -- attributed to it: pid 42 matches the "
                "previous session, dated 2025-01-10 09:02:03 UTC (3s after the previous session's last log line)");
  EXPECT_EQ(a.lines[1].first, Level::info);
  EXPECT_NE(a.lines[1].second.find("an attributed crash report"), std::string::npos);
  EXPECT_FALSE(a.event);
  ASSERT_TRUE(a.crash_event);
  EXPECT_EQ(a.crash_event->message,
            "previous session crashed on build 0.9.38: EXC_BAD_ACCESS SIGSEGV on thread 0; frames: no frames");
  EXPECT_EQ(a.crash_event->exception_value, "SIGSEGV invalid-address null-page (bug_type 309)");
  EXPECT_EQ(a.crash_event->fingerprint,
            (std::vector<std::string>{"native-crash-report", "EXC_BAD_ACCESS", "no-frames"}));
  EXPECT_EQ(a.crash_event->breadcrumbs.size(), 3u);
}

TEST_F(CrashReports, DatingAndAttributionRules) {
  struct Case {
    const char* name;
    WallTime time;
    unsigned pid;
    std::string expect;  // substring of the single crash line
  };
  std::vector<Case> cases = {
      {"3 s before the last line is still considered", at(9, 1, 57), 42,
       "pid 42 matches the previous session, dated 2025-01-10 09:01:57 UTC"},
      {"6 s before is rejected", at(9, 1, 54), 42,
       "BEFORE the previous session's last log line at 2025-01-10 09:02:00 UTC"},
      {"before the session started", at(8, 0, 0), 42, "BEFORE"},
      {"pid differs although the path matches", at(9, 3, 0), 41,
       "it reports pid 41, but the previous session was pid 42"},
      {"gap 61 s", at(9, 3, 1), 42, "(1m01s after"},
      {"gap 3661 s", at(10, 3, 1), 42, "(1h01m after"},
      {"gap 59 s", at(9, 2, 59), 42, "(59s after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir())) fs::remove(e.path());
    auto p = report("desktop-x.ips", c.time, c.pid);
    set_mtime(p, at(11, 0, 0));
    SessionAnalysis a = judge_previous_session(input());
    ASSERT_FALSE(a.lines.empty());
    EXPECT_NE(a.lines[0].second.find(c.expect), std::string::npos) << a.lines[0].second;
  }
}

TEST_F(CrashReports, FirstMatchInPathOrderAndLastRejectionNamed) {
  report("desktop-1.ips", at(9, 3, 0), 7);
  report("desktop-2.ips", at(9, 3, 0), 42);
  report("desktop-3.ips", at(9, 3, 0), 42);
  write_text(dir() / "other.ips", "ignored");
  SessionAnalysis a = judge_previous_session(input());
  EXPECT_NE(a.lines[0].second.find("desktop-2.ips"), std::string::npos);

  fs::remove(dir() / "desktop-2.ips");
  fs::remove(dir() / "desktop-3.ips");
  report("desktop-0.ips", at(9, 3, 0), 8);
  write_text(dir() / "desktop-9.ips", "{\"bug_type\":\"309\"}\n{}");
  set_mtime(dir() / "desktop-9.ips", at(10, 0, 0));
  a = judge_previous_session(input());
  ASSERT_EQ(a.lines.size(), 2u);
  EXPECT_EQ(a.lines[0].second, "found a crash report (" + (dir() / "desktop-9.ips").string() +
                                   ") but could NOT attribute it to the previous session: its header carries no "
                                   "parseable timestamp -- cause UNKNOWN, not claiming a crash");
  EXPECT_EQ(a.lines[1].second,
            "previous session VANISHED mid-meeting (no shutdown marker; a crash report exists but is NOT attributable "
            "to this session, so it explains nothing) (previous build 0.9.38, this build 0.9.38)");
  EXPECT_EQ(a.event->dimensions[0].second, "unverified");
  EXPECT_EQ(a.event->dimensions[1].second, "same");

  // Reports older than the previous session's last line are not candidates.
  for (const auto& e : fs::directory_iterator(dir())) set_mtime(e.path(), at(9, 0, 0));
  a = judge_previous_session(input());
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0].second,
            "previous session VANISHED mid-meeting (no shutdown marker, no crash report) (previous build 0.9.38, this "
            "build 0.9.38)");
  EXPECT_EQ(a.event->dimensions[0].second, "not_found");
}

TEST_F(CrashReports, WithoutMarkerTheExecutablePathDecides) {
  report("desktop-a.ips", at(9, 3, 0), 42, "/opt/other/tavix");
  AnalysisInput in = input();
  in.marker.reset();
  in.current_exe = "/usr/bin/tavix";
  SessionAnalysis a = judge_previous_session(in);
  EXPECT_NE(a.lines[0].second.find("its procPath is /opt/other/tavix, not this app's executable /usr/bin/tavix"),
            std::string::npos);
  in.current_exe = "/opt/other/tavix";
  a = judge_previous_session(in);
  EXPECT_NE(a.lines[0].second.find("procPath /opt/other/tavix is this app's executable, dated"), std::string::npos);
}

TEST(PreviousSession, FormatsAndReportParsing) {
  EXPECT_EQ(format_gap(59), "59s");
  EXPECT_EQ(format_gap(61), "1m01s");
  EXPECT_EQ(format_gap(3661), "1h01m");
  EXPECT_EQ(parse_report_time("2025-01-10 10:00:00.50 +0100"), at(9, 0, 0) + milliseconds(500));
  EXPECT_EQ(parse_report_time("2025-01-10 09:00:00 -0030"), at(9, 30, 0));
  EXPECT_EQ(parse_report_time("2025-01-10 09:00:00.25"), at(9, 0, 0) + milliseconds(250));
  EXPECT_FALSE(parse_report_time("2025-01-10T09:00:00"));
  DiagnosticReport r = parse_diagnostic_report(
      R"({"bug_type":"309","timestamp":"2025-01-10 09:00:00.00 +0000"})"
      "\n"
      R"({"pid":5,"exception":{"type":"EXC_GUARD2","signal":"SIGXCPU","subtype":"KERN_PROTECTION_FAILURE at 0x0000000100000000"},)"
      R"("faultingThread":1,"threads":[{"frames":[]},{"frames":[{"imageOffset":16,"imageIndex":0},{"imageOffset":255,"imageIndex":1},{"imageOffset":1,"imageIndex":9}]}],)"
      R"("usedImages":[{"name":"libtavix.so","base":4096,"size":100,"arch":"x86_64"},{"name":"/abs/path","base":1}]})");
  EXPECT_EQ(r.exception_kind, "EXC_OTHER");
  EXPECT_EQ(r.signal, "SIG_OTHER");
  EXPECT_EQ(r.fault_kind, "protection-failure");
  EXPECT_EQ(r.null_page, false);
  EXPECT_EQ(describe_frames(r.frames), "libtavix.so+0x10, ?+0xff, ?+0x1");
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_EQ(r.images[0].arch, "x86_64");
  EXPECT_FALSE(is_plain_token("x86-64"));
}

class PreviousLog : public test::TempDirTest {};

TEST_F(PreviousLog, TailOfALargeLogAndTheNewestFile) {
  // 300 KiB whose cut point (300 KiB - 256 KiB) falls inside a 2-byte character.
  const std::size_t total = 300 * 1024;
  const std::size_t cut = total - kPreviousLogTailBytes;
  std::string text(total, 'a');
  for (std::size_t i = 99; i < total; i += 100) text[i] = '\n';
  text[cut - 1] = '\xC3';
  text[cut] = '\xA9';
  write_text(dir() / "tavix.log.2025-01-10", text);
  write_text(dir() / "tavix.log.2025-01-09", "older\n");
  set_mtime(dir() / "tavix.log.2025-01-09", at(1, 0, 0));
  write_text(dir() / kSessionMarkerName, R"({"pid":9})");
  PreviousEvidence ev = secure_previous_evidence(dir());
  EXPECT_EQ(ev.previous_log, dir() / "tavix.log.2025-01-10");
  ASSERT_EQ(ev.lines.size(), 300u);
  EXPECT_EQ(ev.marker->pid, 9u);
  // The first kept line is a full line; the partial first line was dropped
  // by the 300-line window, so look at the decoding directly too.
  EXPECT_EQ(ev.lines.back(), std::string(99, 'a'));
  auto lines = last_lines(to_valid_utf8(std::string_view(text).substr(cut)), 100000);
  EXPECT_EQ(lines.front().substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(lines[1], std::string(99, 'a'));
}

TEST_F(PreviousLog, MarkerIsWrittenAtomically) {
  SessionMarker m{1, std::nullopt, 5, std::nullopt, "0.9.38"};
  write_session_marker(dir(), m);
  EXPECT_EQ(decode_session_marker(test::read_text(dir() / kSessionMarkerName)), m);
  EXPECT_FALSE(fs::exists(dir() / "last-session.json.tmp"));
}

}  // namespace
}  // namespace tavix::logging
