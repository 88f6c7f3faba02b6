// Fatal-signal evidence and its report at the next start, and the kept copy
// of the telemetry choices.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/thread.hpp"
#include "crash_reports/build_settings.hpp"
#include "crash_reports/consent.hpp"
#include "crash_reports/crash_evidence.hpp"
#include "crash_reports/crash_report.hpp"
#include "stand_in.hpp"
#include "tavix_test/temp_dir.hpp"
#include "base/hash.hpp"
#include "logging/redact.hpp"

namespace tavix::crash_report {
namespace {

using namespace std::chrono_literals;
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The pointer itself is volatile, so the compiler has to load it at run time. With a null it could
// see, it might drop the write or replace it with a trap that raises another signal.
int* volatile g_nowhere = nullptr;

// Kept out of line so that the faulting write has a stack frame of its own.
[[gnu::noinline]] void crash_here() { *g_nowhere = 1; }

// Each case gets its own temporary directory. The forked child writes the evidence there and the
// parent reads it, so the file is all that passes between them.
class CrashEvidenceTest : public test::TempDirTest {
 protected:
  std::filesystem::path evidence() const { return dir() / "crash-evidence"; }

  // Crashes a forked child with SIGSEGV after installing the handlers (no
  // other thread runs in this test binary at that point).
  void crash_child() { crash_child(evidence()); }
  void crash_child(const std::filesystem::path& file) {
    // The fast style forks without starting the binary again, so the child keeps the parent's
    // state, including the path it must write to.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child has to die from SIGSEGV itself. Handlers that wrote the evidence and then exited
    // normally would fail here.
    EXPECT_EXIT(
        {
          set_current_thread_name("crash-probe");
          install_fatal_signal_handlers(file);
          crash_here();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
  }
};

// Follows one crash from the file on disk through the parser to the finished event.
TEST_F(CrashEvidenceTest, FatalSignalLeavesEvidenceThatBecomesOneEvent) {
  crash_child();
  ASSERT_TRUE(std::filesystem::exists(evidence()));
  struct stat st {};
  ASSERT_EQ(stat(evidence().c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto ev = parse_crash_evidence(test::read_text(evidence()));
  ASSERT_TRUE(ev) << ev.error();
  EXPECT_EQ(ev->signal, SIGSEGV);
  // The write goes through a null pointer, so the fault address is 0, which the event value below
  // shows as null-page.
  EXPECT_EQ(ev->address, 0u);
  EXPECT_EQ(ev->thread, "crash-probe");
  EXPECT_EQ(ev->build, telemetry::build_version());
  EXPECT_FALSE(ev->frames.empty());
  EXPECT_FALSE(ev->maps.empty());

  Event e = build_native_crash_event(*ev, {});
  ASSERT_EQ(e.exceptions.size(), 1u);
  const auto& x = e.exceptions[0];
  EXPECT_EQ(x.type, "SIGSEGV");
  EXPECT_EQ(x.value, "SIGSEGV SEGV_MAPERR null-page (fatal signal)");
  EXPECT_EQ(x.mechanism->type, "native_crash_report");
  // rfind with position 0 tests for a prefix. The frames after it depend on the build and are not
  // pinned.
  EXPECT_EQ(e.message->rfind("previous session crashed on build " + std::string(telemetry::build_version()) +
                                 ": SIGSEGV SEGV_MAPERR on thread crash-probe; frames: ",
                             0),
            0u)
      << *e.message;
  // The innermost frame is the test binary's own code.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(x.frames.back().package, self);
  // The fingerprint uses the signal and the module name and leaves out addresses, so crashes of
  // one module under one signal group together.
  EXPECT_EQ(e.fingerprint, (std::vector<std::string>{"native-crash-report", "SIGSEGV", self}));
  // Packages are bare file names; a slash would mean that a directory path got into the report.
  for (const auto& f : x.frames) EXPECT_EQ(f.package.find('/'), std::string::npos) << f.package;
  ASSERT_FALSE(e.debug_images.empty());
  for (const auto& img : e.debug_images) {
    EXPECT_EQ(img.code_file.find('/'), std::string::npos);
    EXPECT_GT(img.image_size, 0u);
  }
  EXPECT_EQ(e.tags.at("build_version"), telemetry::build_version());
}

TEST_F(CrashEvidenceTest, ReportedAtNextStartThenRemoved) {
  test::StandIn server("sentry", {"--project", "42", "--key", kKey});
  ASSERT_TRUE(server.ok()) << server.error();
  // Both crashes happen before the client's sending thread exists.
  crash_child();
  // A second crash, kept in its own file for the switched-off case at the end. It has to be made
  // now, while the process can still fork without other threads.
  auto second = dir() / "second-evidence";
  crash_child(second);
  restore_sentry_enabled(true);
  auto dsn = parse_dsn(std::string("http://") + kKey + "@127.0.0.1:" + std::to_string(server.port()) + "/42");
  testing::replace_client(std::make_unique<Client>(testing::client_options(*dsn)));
  set_scope_tags();
  // The newest log line of the previous session, with a room name and extra data that must both be
  // gone when the event arrives.
  Breadcrumb last_line;
  last_line.type = "log";
  last_line.message = "session: joined room 'Ops'";
  last_line.data = {{"k", "v"}};
  // True means the evidence became a report. The file is gone right after the call, before the
  // flush confirms delivery.
  EXPECT_TRUE(report_previous_crash(evidence(), {last_line}));
  EXPECT_FALSE(std::filesystem::exists(evidence()));
  // Sending happens on another thread, so wait for it before asking the server what it stored.
  ASSERT_TRUE(flush(2s));
  auto stored = server.wait_stored(1);
  ASSERT_EQ(stored.size(), 1u);
  const auto& ev = stored[0]["event"];
  EXPECT_EQ(ev["tags"]["error_category"], "native_crash_report");
  EXPECT_EQ(ev["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_FALSE(ev["exception"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(ev["fingerprint"][0], "native-crash-report");
  EXPECT_FALSE(ev["debug_meta"]["images"].empty());
  // The room name is replaced by its 32-bit FNV-1a hash, so lines about the same room can still be
  // matched.
  EXPECT_EQ(ev["breadcrumbs"]["values"].back()["message"],
            "session: joined room '<redacted:" + hex32(fnv1a_32("Ops")) + ">'");
  // The extra data is emptied rather than scrubbed field by field.
  EXPECT_EQ(ev["breadcrumbs"]["values"].back()["data"], json::Json::object());

  // Nothing left for the start after.
  EXPECT_FALSE(report_previous_crash(evidence()));

  // Crash reporting switched off: the evidence is dropped, nothing is sent.
  restore_sentry_enabled(false);
  // This evidence comes from a real crash like the first, so the switch is the reason for the
  // false result.
  EXPECT_FALSE(report_previous_crash(second));
  EXPECT_FALSE(std::filesystem::exists(second));
  restore_sentry_enabled(true);
  // Flushes before counting, so an event queued by mistake would have reached the server and
  // raised the count.
  EXPECT_TRUE(flush(2s));
  EXPECT_EQ(server.received().size(), 1u);
  // Removes the client while the server still runs, so later cases do not inherit one that points
  // at a closed port.
  testing::replace_client(nullptr);
}

TEST(CrashEvidenceParse, RefusesWhatIsNotEvidence) {
  EXPECT_FALSE(parse_crash_evidence(""));
  // Has a signal but lacks the header line; the next input has the header but no signal. Both are
  // required.
  EXPECT_FALSE(parse_crash_evidence("hello\nsignal 11\n"));
  EXPECT_FALSE(parse_crash_evidence("tavix-crash-evidence 1\ncode 1\n"));
  auto partial = parse_crash_evidence("tavix-crash-evidence 1\nsignal 6\ncode 0\nthread a b/c\nframe 0x10\nframe zz\n");
  ASSERT_TRUE(partial);
  // The unreadable frame line is skipped and the good one kept, so damaged evidence still gives a
  // report.
  EXPECT_EQ(partial->frames, std::vector<std::uint64_t>{0x10});
  // With no maps, the frame's module shows as "?" followed by the raw address, 0x10.
  Event e = build_native_crash_event(*partial, {});
  // An odd thread name and an unknown build never reach the message.
  EXPECT_EQ(*e.message, "previous session crashed on build unknown: SIGABRT SI_USER on thread ?; frames: ?+0x10");
  EXPECT_EQ(e.exceptions[0].value, "SIGABRT SI_USER (fatal signal)");
}

// Plays two starts of the program in one process: choices are made and written to the file, then
// memory is reset and the file read back.
TEST(TelemetryChoices, KeptAtomicallyPrivateAndAppliedAtStart) {
  test::TempDir dir;
  auto file = dir / telemetry::kChoicesFileName;
  // A file that does not exist yet is a success with no choices made, unlike the damaged file
  // below, which is an error.
  EXPECT_EQ(telemetry::read_choices(file).value(), telemetry::SavedChoices{});
  restore_sentry_enabled(true);
  // Loading also ties later changes to this file: the two calls that follow name no path, yet both
  // write here. It must therefore come first.
  telemetry::load_saved_choices(file);
  set_sentry_enabled(false);
  telemetry::remember_usage_stats_choice(true);
  // Both choices share one file, and saving the second must not lose the first.
  EXPECT_EQ(test::read_text(file), R"({"usageStatsEnabled":true,"crashReportsEnabled":false})");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start: crash reporting is off before anything can be sent.
  restore_sentry_enabled(true);
  // Memory was just set to true while the file still says false. Loading must let the file win.
  auto saved = telemetry::load_saved_choices(file);
  EXPECT_FALSE(sentry_enabled());
  EXPECT_EQ(saved.usage_stats, true);
  json::Json args = {{"enabled", true}};
  // The command changes the running state and also rewrites the file, as the next two checks show.
  ASSERT_TRUE(set_sentry_enabled_command(json::CommandArgs("set_sentry_enabled", &args)));
  EXPECT_TRUE(sentry_enabled());
  EXPECT_EQ(telemetry::read_choices(file)->crash_reports, true);
  json::Json bad = {{"enabled", "yes"}};
  // The string "yes" is refused, not converted to true.
  EXPECT_FALSE(set_sentry_enabled_command(json::CommandArgs("set_sentry_enabled", &bad)));

  // A damaged copy counts as no choice.
  test::write_text(file, "{\"usageStatsEnabled\":1}");
  EXPECT_FALSE(telemetry::read_choices(file));
  // Loading a damaged file returns empty choices and leaves the current setting as it was, so
  // crash reporting stays on here.
  EXPECT_EQ(telemetry::load_saved_choices(file), telemetry::SavedChoices{});
  EXPECT_TRUE(sentry_enabled());
}

}  // namespace
}  // namespace tavix::crash_report
