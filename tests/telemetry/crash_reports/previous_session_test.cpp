// The previous run's crash and verdict as reports, and the kept copy of the
// telemetry choices.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "logging/panic.hpp"
#include "logging/session.hpp"
#include "stand_in.hpp"
#include "tavix_test/temp_dir.hpp"
#include "telemetry/crash_reports/consent.hpp"
#include "telemetry/crash_reports/crash_report.hpp"
#include "telemetry/crash_reports/diagnostic_event.hpp"
#include "telemetry/settings/build_settings.hpp"

namespace tavix::crash_reports {
namespace {

using namespace std::chrono_literals;
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// An address in the never-mapped first page, but not null, so that the
// sanitizer builds let the fault happen instead of reporting a null store.
volatile std::uintptr_t g_nowhere = 16;

// Kept out of line so the fault has a frame of its own. The address is read from a volatile and
// the store is volatile too, so the compiler can neither foresee the bad address nor drop the
// write.
[[gnu::noinline]] void crash_here() { *reinterpret_cast<volatile int*>(g_nowhere) = 1; }

// The logging start-up leaves the evidence of a fatal signal; the next start
// finds it, attributes it to the previous run and hands the event to the
// crash reporter, which sends it.
class PreviousCrashTest : public test::TempDirTest {
 protected:
  // One server serves the whole suite, so events stored by an earlier test are still there until
  // reset() is called.
  static void SetUpTestSuite() { server_ = new test::StandIn("sentry", {"--project", "42", "--key", kKey}); }
  static void TearDownTestSuite() {
    // The client goes first, so that it cannot try to reach a server that has already been
    // deleted.
    testing::replace_client(nullptr);
    delete server_;
  }
  void SetUp() override { ASSERT_TRUE(server_->ok()) << server_->error(); }

  // Needs a running server, as the port goes into the DSN. The scope tags are set after the new
  // client is in place.
  void connect() {
    restore_sentry_enabled(true);
    auto dsn = parse_dsn(std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(server_->port()) + "/42");
    testing::replace_client(std::make_unique<Client>(testing::client_options(*dsn)));
    set_scope_tags();
  }

  // Builds a line in the log's own format, in UTC whatever the host's time zone. The milliseconds
  // are padded to three digits: 5007 ms becomes second 5 and ".007".
  static std::string utc_line(WallTime t, const std::string& text) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms % 1000));
    return std::string(out) + " [INFO] [desktop_lib::meeting_core] " + text;
  }

  static test::StandIn* server_;
};
test::StandIn* PreviousCrashTest::server_ = nullptr;

TEST_F(PreviousCrashTest, FatalSignalIsReportedAtTheNextStart) {
  auto crash_dir = dir() / "crashes";
  std::filesystem::create_directories(crash_dir);
  const std::string exe = "/opt/tavix/bin/tavix";
  // The log's last lines and its modification time are set 5 s before the crash, so the evidence
  // file is newer than the log it is matched with.
  WallTime before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  // A forked child (no other thread runs yet) crashes with the hook installed.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The expected end is death by SIGSEGV itself, so the hook has to write its evidence and then
  // let the signal kill the process, not exit with a code.
  EXPECT_EXIT(
      {
        logging::PanicHookOptions o;
        o.crash_dir = crash_dir;
        o.executable = exe;
        o.build_version = std::string(telemetry::settings::build_version());
        logging::install_panic_hook(o);
        crash_here();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  std::filesystem::path report;
  for (const auto& entry : std::filesystem::directory_iterator(crash_dir)) report = entry.path();
  ASSERT_FALSE(report.empty()) << "no evidence file";
  // "desktop-<stamp>-<pid>.ips"
  std::string name = report.stem().string();
  // The number after the last dash is the pid of the crashed child, not of this process. The
  // marker below needs it, because the evidence has to be attributed to the session that left it.
  auto pid = static_cast<std::uint32_t>(std::stoul(name.substr(name.rfind('-') + 1)));

  connect();
  logging::AnalysisInput input;
  input.marker = logging::SessionMarker{pid, exe, {}, {}, std::string(telemetry::settings::build_version())};
  input.lines = {utc_line(before, "logging: file sink initialized at /tmp/x"),
                 utc_line(before, "session: joined room 'Ops'")};
  input.log_mtime = before;
  input.crash_dir = crash_dir;
  input.current_exe = exe;
  // Judging alone sends nothing: the server ends up with one event although the same input is
  // judged here and analyzed below. Checking the verdict first separates a failed attribution from
  // a failed delivery.
  auto verdict = logging::judge_previous_session(input);
  ASSERT_TRUE(verdict.crash_event) << "the evidence was not attributed";
  logging::analyze_previous_session(input);
  // Delivery does not have to be finished when the analysis returns, so the test waits for the
  // client before it asks the server.
  ASSERT_TRUE(flush(2s));
  auto stored = server_->wait_stored(1);
  ASSERT_EQ(stored.size(), 1u);
  const auto& ev = stored[0]["event"];
  EXPECT_EQ(ev["tags"]["error_category"], "native_crash_report");
  EXPECT_EQ(ev["tags"]["os_version"], telemetry::os_version());
  const auto& x = ev["exception"]["values"][0];
  EXPECT_EQ(x["type"], verdict.crash_event->exception_type);
  EXPECT_EQ(x["mechanism"]["type"], "native_crash_report");
  ASSERT_FALSE(x["stacktrace"]["frames"].empty());
  // Packages must be bare file names. A slash would mean that an install path, which can contain a
  // user's name, left the machine.
  for (const auto& f : x["stacktrace"]["frames"])
    EXPECT_EQ(f["package"].get<std::string>().find('/'), std::string::npos) << f.dump();
  EXPECT_FALSE(ev["debug_meta"]["images"].empty());
  EXPECT_EQ(ev["fingerprint"][0], "native-crash-report");
  // The previous log's lines travel redacted, without their data.
  bool saw_room = false;
  // The loop would pass on an empty list, so saw_room proves that the room line did arrive, with
  // the name itself replaced.
  for (const auto& b : ev["breadcrumbs"]["values"]) {
    std::string m = b.value("message", "");
    EXPECT_EQ(m.find("'Ops'"), std::string::npos) << m;
    saw_room = saw_room || m.find("joined room") != std::string::npos;
    EXPECT_EQ(b["data"], json::Json::object());
  }
  EXPECT_TRUE(saw_room);
}

TEST_F(PreviousCrashTest, VanishedSessionRaisesItsDiagnosticEvent) {
  connect();
  // Clears what the crash test stored, or the count of one below would depend on test order.
  server_->reset();
  logging::AnalysisInput input;
  // The marker's version differs from the running build, which gives previous_build "different".
  // With no executable in the marker and no crash directory in the input, the status becomes
  // "not_applicable".
  input.marker = logging::SessionMarker{77, {}, {}, {}, std::string("0.9.1")};
  WallTime before = std::chrono::system_clock::now() - std::chrono::seconds(60);
  input.lines = {utc_line(before, "session: joined room 'Ops'")};
  logging::analyze_previous_session(input);
  ASSERT_TRUE(flush(2s));
  auto stored = server_->wait_stored(1);
  ASSERT_EQ(stored.size(), 1u);
  const auto& tags = stored[0]["event"]["tags"];
  // Still 51 after the full trip through the client: the tags from set_scope_tags() add no extra
  // key, which the filter would answer by dropping the event.
  EXPECT_EQ(tags.size(), 51u);
  EXPECT_EQ(tags["event_name"], "previous-session-vanished");
  EXPECT_EQ(tags["crash_report_status"], "not_applicable");
  EXPECT_EQ(tags["previous_build"], "different");
  EXPECT_EQ(stored[0]["event"]["message"], "diagnostic: previous-session-vanished crash_report_status=not_applicable");
}

TEST(NativeCrashEvent, FramesOutermostFirstWithTheirImages) {
  logging::NativeCrashEvent crash;
  crash.message = "previous session crashed on build 0.9.38: EXC_BAD_ACCESS SIGSEGV on thread 0; frames: a+0x10";
  crash.exception_type = "EXC_BAD_ACCESS";
  crash.exception_value = "SIGSEGV invalid-address null-page (bug_type 309)";
  crash.frames = {{"a", 0x10, 0x1000}, {"b", 0x20, std::nullopt}};
  crash.debug_images = {{"a", std::nullopt, 0x1000, 0x500, "x86_64"}};
  crash.tags = {{"build_version", "0.9.38"}};
  crash.fingerprint = {"native-crash-report", "EXC_BAD_ACCESS", "a"};
  Event e = native_crash_event(crash);
  ASSERT_EQ(e.exceptions.size(), 1u);
  // The crash lists the innermost frame first, the event last. For "a" the address is image base
  // plus offset, 0x1000 + 0x10 = 0x1010. "b" has no known base, so its offset 0x20 gives no
  // address and the frame keeps just its name.
  EXPECT_EQ(e.exceptions[0].frames, (std::vector<Frame>{{"b", std::nullopt, std::nullopt}, {"a", 0x1000, 0x1010}}));
  EXPECT_EQ(e.exceptions[0].mechanism->type, "native_crash_report");
  EXPECT_EQ(e.debug_images, (std::vector<DebugImage>{{"a", std::nullopt, 0x1000, 0x500, "x86_64"}}));
  EXPECT_EQ(e.tags.at("build_version"), "0.9.38");
  EXPECT_EQ(e.message, crash.message);
}

TEST(TelemetryChoices, KeptAtomicallyPrivateAndAppliedAtStart) {
  test::TempDir dir;
  auto file = dir / telemetry::kChoicesFileName;
  // A file that does not exist is a success with no choices made, in contrast to the damaged file
  // further down, which is an error.
  EXPECT_EQ(telemetry::read_choices(file).value(), telemetry::SavedChoices{});
  restore_sentry_enabled(true);
  // Loading also sets where later choices are written: the two calls below name no path, yet end
  // up in this file. It has to come first.
  telemetry::load_saved_choices(file);
  set_sentry_enabled(false);
  telemetry::remember_usage_stats_choice(true);
  EXPECT_EQ(test::read_text(file), R"({"usageStatsEnabled":true,"crashReportsEnabled":false})");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask removes the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start: crash reporting is off before anything can be sent.
  restore_sentry_enabled(true);
  auto saved = telemetry::load_saved_choices(file);
  EXPECT_FALSE(sentry_enabled());
  EXPECT_EQ(saved.choices.usage_stats, true);
  EXPECT_EQ(saved.warning, std::nullopt);
  json::Json args = {{"enabled", true}};
  ASSERT_TRUE(set_sentry_enabled_command(json::CommandArgs("set_sentry_enabled", &args)));
  EXPECT_TRUE(sentry_enabled());
  EXPECT_EQ(telemetry::read_choices(file)->crash_reports, true);
  // The argument has to be a JSON boolean; the text "yes" is refused rather than converted.
  json::Json bad = {{"enabled", "yes"}};
  EXPECT_FALSE(set_sentry_enabled_command(json::CommandArgs("set_sentry_enabled", &bad)));

  // A damaged copy counts as no choice, and is set aside with a line to log
  // rather than overwritten by the next choice.
  test::write_text(file, "{\"usageStatsEnabled\":1}");
  EXPECT_FALSE(telemetry::read_choices(file));
  auto damaged = telemetry::load_saved_choices(file);
  EXPECT_EQ(damaged.choices, telemetry::SavedChoices{});
  // With no choice to apply, the switch stays as the command above left it.
  EXPECT_TRUE(sentry_enabled());
  ASSERT_TRUE(damaged.warning);
  EXPECT_NE(damaged.warning->find("ignoring unreadable telemetry choices"), std::string::npos) << *damaged.warning;
  EXPECT_FALSE(std::filesystem::exists(file));
  auto kept = test::set_aside_copies(dir.path(), telemetry::kChoicesFileName);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_text(kept[0]), "{\"usageStatsEnabled\":1}");
  EXPECT_NE(damaged.warning->find(kept[0].string()), std::string::npos) << *damaged.warning;
  // The new choice must not touch the copy set aside, which still holds the damaged text
  // unchanged.
  telemetry::remember_usage_stats_choice(false);
  EXPECT_EQ(test::read_text(kept[0]), "{\"usageStatsEnabled\":1}");
}

}  // namespace
}  // namespace tavix::crash_reports
