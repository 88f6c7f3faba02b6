#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "logging/files.hpp"
#include "logging/init.hpp"
#include "logging/session.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/file_times.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::logging {
namespace {

using test::date_at;
using test::set_mtime;
using namespace std::chrono;
using test::read_text;
using test::write_text;

// The helper program, run with pipes on its standard streams. Each test
// waits for it to end by itself and reads how it ended.
class Helper {
 public:
  Helper(const std::string& mode, const fs::path& logs, const fs::path& crashes) {
    test::ChildOptions options;
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    EXPECT_TRUE(process_.start({TAVIX_LOGGING_PANIC_HELPER, mode, logs.string(), crashes.string()}, options))
        << process_.error();
  }
  std::string first_line() { return process_.read_line("", 30s).value_or(""); }
  void close_stdin() { process_.close_stdin(); }
  void kill(int sig) { process_.signal(sig); }
  // Its wait status; one still running after a minute is killed.
  int wait() {
    process_.wait_exit(60s);
    if (process_.running()) process_.stop(0ms);
    return process_.status().value_or(-1);
  }
  std::string stderr_text() { return process_.read_err(10s); }

 private:
  test::ChildProcess process_;
};

class PanicHook : public test::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directory(logs());
    fs::create_directory(crashes());
  }
  fs::path logs() const { return dir() / "logs"; }
  fs::path crashes() const { return dir() / "crashes"; }
  std::string log_text() {
    std::string all;
    for (const auto& e : fs::directory_iterator(logs())) {
      std::string name = e.path().filename().string();
      if (name.rfind("tavix.log.", 0) == 0) all += read_text(e.path());
    }
    return all;
  }
  std::vector<fs::path> reports() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(crashes())) out.push_back(e.path());
    return out;
  }
  // Runs `mode` to its end and returns the wait status.
  int run(const std::string& mode, std::string* err = nullptr) {
    Helper h(mode, logs(), crashes());
    h.close_stdin();
    int status = h.wait();
    if (err) *err = h.stderr_text();
    return status;
  }
};

TEST_F(PanicHook, FailedCheckIsLoggedLeavesEvidenceAndTheNextStartAttributesIt) {
  std::string err;
  int status = run("check", &err);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::string log = log_text();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[ERROR\] \[tavix::panic_hook_internal\] PANIC at \S+panic_helper\.cpp:\d+: check failed: answer == 42: the answer drifted\n)")))
      << log;
  EXPECT_NE(log.find("[ERROR] [tavix::panic_hook_internal] PANIC: fatal signal SIGABRT\n"), std::string::npos);
  EXPECT_NE(err.find("check failed: answer == 42"), std::string::npos);
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("desktop-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto marker = decode_session_marker(read_text(logs() / "last-session.json"));
  ASSERT_TRUE(marker);

  // The next start judges the crash from the evidence and the marker.
  EXPECT_EQ(run("task"), 0);
  log = log_text();
  EXPECT_NE(log.find("[WARN] [desktop_lib::logging] previous session CRASHED (see " + files[0].string() +
                     "): EXC_CRASH SIGABRT on thread 0; frames: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("attributed to it: pid " + std::to_string(marker->pid) + " matches the previous session"),
            std::string::npos);
  // An escaped task exception is logged and the process goes on.
  EXPECT_NE(log.find("[ERROR] [tavix::runtime] runtime: task failing-task failed: task blew up"), std::string::npos);
}

TEST_F(PanicHook, PanicTerminateAndSegfault) {
  EXPECT_TRUE(WIFSIGNALED(run("panic")));
  EXPECT_TRUE(std::regex_search(log_text(), std::regex(R"(PANIC at \S+panic_helper\.cpp:\d+:\d+: boom 42\n)")));

  EXPECT_TRUE(WIFSIGNALED(run("terminate")));
  EXPECT_NE(log_text().find("PANIC at <terminate>: escaped from a thread\n"), std::string::npos);

#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer owns SIGSEGV in this build";
#endif
  for (const auto& f : reports()) fs::remove(f);
  int status = run("segv");
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_NE(log_text().find("PANIC: fatal signal SIGSEGV at address 0x0000000000000000\n"), std::string::npos);
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  DiagnosticReport report = parse_diagnostic_report(read_text(files[0]));
  EXPECT_EQ(report.exception_kind, "EXC_BAD_ACCESS");
  EXPECT_EQ(report.signal, "SIGSEGV");
  EXPECT_EQ(report.null_page, true);
  ASSERT_FALSE(report.frames.empty());
  // The frames name real images of the process, the helper among them.
  bool helper_frame = false;
  for (const auto& f : report.frames) helper_frame |= f.image == "tavix_logging_panic_helper";
  EXPECT_TRUE(helper_frame) << describe_frames(report.frames);
}

// A native crash report starts where the crash happened, not in the signal
// handler that wrote it: otherwise every crash would name the same frame.
TEST_F(PanicHook, NativeCrashReportStartsInTheFaultingFunction) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer owns SIGSEGV in this build";
#endif
  std::uint64_t address = 0, size = 0;
  {
    Helper h("segv-named", logs(), crashes());
    h.close_stdin();
    h.first_line();  // the log file
    std::istringstream in(h.first_line());
    in >> std::hex >> address >> size;
    int status = h.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  }
  ASSERT_NE(size, 0u) << "the helper could not look up its crash function";
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  DiagnosticReport report = parse_diagnostic_report(read_text(files[0]));
  ASSERT_GE(report.frames.size(), 2u);
  const CrashFrame& first = report.frames[0];
  EXPECT_EQ(first.image, "tavix_logging_panic_helper");
  ASSERT_TRUE(first.image_base.has_value());
  std::uint64_t pc = *first.image_base + first.image_offset;
  EXPECT_TRUE(pc >= address && pc < address + size)
      << "first frame at 0x" << std::hex << pc << ", crash function at 0x" << address << "+0x" << size << "; "
      << describe_frames(report.frames);
  // The caller follows: the helper's main, in the same image.
  EXPECT_EQ(report.frames[1].image, "tavix_logging_panic_helper");
}

// A stack overflow runs the crash handler on the thread's own signal stack,
// so the evidence is written whichever thread overflowed: one of our named
// threads, or one a library started with pthread_create.
TEST_F(PanicHook, StackOverflowOnAnyThreadLeavesEvidence) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer owns SIGSEGV in this build";
#endif
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer's runtime owns pthread_create there, so the thread-start
  // hook that gives a library's thread its signal stack is not linked
  // (base/thread_signal_stacks.cpp), and an overflow on such a thread dies
  // before the handler can run; our named threads still get theirs.
  for (const char* mode : {"overflow-worker"}) {
#else
  for (const char* mode : {"overflow-worker", "overflow-thread"}) {
#endif
    SCOPED_TRACE(mode);
    for (const auto& f : reports()) fs::remove(f);
    int status = run(mode);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    auto files = reports();
    ASSERT_EQ(files.size(), 1u) << log_text();
    DiagnosticReport report = parse_diagnostic_report(read_text(files[0]));
    EXPECT_EQ(report.signal, "SIGSEGV");
    EXPECT_EQ(report.null_page, false);  // the end of a stack, not address 0
    ASSERT_FALSE(report.frames.empty());
    EXPECT_EQ(report.frames[0].image, "tavix_logging_panic_helper") << describe_frames(report.frames);
  }
}

// The image table is taken at start-up; a library loaded afterwards is still
// named, and a crash inside it starts there.
TEST_F(PanicHook, ALibraryLoadedAfterStartUpIsNamedInTheEvidence) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer owns SIGSEGV in this build";
#endif
  std::string err;
  int status = run("segv-late-library", &err);
  ASSERT_TRUE(WIFSIGNALED(status)) << err;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  DiagnosticReport report = parse_diagnostic_report(read_text(files[0]));
  const std::string library = "libtavix_logging_late_library.so";
  ASSERT_FALSE(report.frames.empty());
  EXPECT_EQ(report.frames[0].image, library) << describe_frames(report.frames);
  const auto named = std::find_if(report.images.begin(), report.images.end(),
                                  [&](const CrashImage& image) { return image.name == library; });
  ASSERT_NE(named, report.images.end());
  ASSERT_TRUE(named->base && named->size);
  EXPECT_GT(*named->size, 0u);
  // The caller, in the helper, follows it.
  ASSERT_GE(report.frames.size(), 2u);
  EXPECT_EQ(report.frames[1].image, "tavix_logging_panic_helper") << describe_frames(report.frames);
}

TEST_F(PanicHook, FilterVariableAtStartUp) {
  struct Case {
    const char* value;
    bool parse_error, debug_line, quiet_info;
  };
  for (const Case& c : {Case{"info,foo=loud", true, false, false}, Case{"debug", false, true, false},
                        Case{"warn", false, false, false}, Case{"livekit=info,debug", false, true, true}}) {
    SCOPED_TRACE(c.value);
    for (const auto& e : fs::directory_iterator(logs())) fs::remove(e.path());
    ::setenv("TAVIX_LOG", c.value, 1);
    std::string err;
    EXPECT_EQ(run("envfilter", &err), 0);
    ::unsetenv("TAVIX_LOG");
    std::string log = log_text();
    std::string message = std::string("TAVIX_LOG=") + c.value + " failed to parse (";
    EXPECT_EQ(err.find("logging: " + message) != std::string::npos, c.parse_error) << err;
    EXPECT_EQ(log.find("[WARN] [desktop_lib::logging] logging: " + message) != std::string::npos, c.parse_error);
    EXPECT_EQ(log.find("helper: a debug line") != std::string::npos, c.debug_line) << log;
    EXPECT_EQ(log.find("helper: a quiet target at info") != std::string::npos, c.quiet_info);
    EXPECT_NE(log.find("helper: a quiet target at warn"), std::string::npos);
  }
}

TEST_F(PanicHook, KilledMidMeetingIsJudgedVanishedAtTheNextStart) {
  {
    Helper h("meeting", logs(), crashes());
    h.first_line();
    EXPECT_EQ(h.first_line(), "in meeting");
    h.kill(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(h.wait()));
  }
  EXPECT_EQ(run("task"), 0);
  EXPECT_NE(log_text().find("[WARN] [desktop_lib::logging] previous session VANISHED mid-meeting (no shutdown "
                            "marker, no crash report) (previous build 0.9.38, this build 0.9.38)\n"),
            std::string::npos)
      << log_text();
  // That run quit cleanly, so the one after finds nothing to report.
  EXPECT_EQ(run("task"), 0);
  EXPECT_EQ(log_text().find("previous session", log_text().rfind("logging: file sink initialized")), std::string::npos);
}

TEST_F(PanicHook, SecondInitKeepsTheFirstLogger) {
  std::string err;
  EXPECT_EQ(run("twice", &err), 0);
  EXPECT_NE(err.find("logging: logging::set_logger failed (logger already installed?): "), std::string::npos) << err;
}

TEST_F(PanicHook, SecondInstanceLeavesTheRunningSessionAlone) {
  Helper first("hold", logs(), crashes());
  std::string line = first.first_line();
  ASSERT_EQ(line.substr(line.size() - 2), " 1");
  std::string marker = read_text(logs() / "last-session.json");
  std::string before = log_text();

  Helper second("hold", logs(), crashes());
  line = second.first_line();
  EXPECT_EQ(line.substr(line.size() - 2), " 0");
  second.close_stdin();
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(read_text(logs() / "last-session.json"), marker);
  EXPECT_EQ(log_text(), before);

  first.close_stdin();
  EXPECT_EQ(first.wait(), 0);
}

class StartupPasses : public test::TempDirTest {};

TEST_F(StartupPasses, CompressThenDeleteByAge) {
  ManualClocks clocks(date_at(2025, 1, 10));
  write_text(dir() / "tavix.log.2025-01-09", "yesterday\n");
  write_text(dir() / "tavix.log.2025-01-10", "today\n");
  write_text(dir() / "tavix.log.2025-01-02.gz", "x");
  write_text(dir() / "tavix.log.2025-01-03.gz", "x");
  write_text(dir() / "tavix.log.2025-13-45", "no real date\n");
  write_text(dir() / "tavix-20241201-000000000.log.gz", "x");
  write_text(dir() / "tavix-20250105-000000000.log", "rotated\n");
  write_text(dir() / "unrelated.txt", "x");
  set_mtime(dir() / "tavix-20241201-000000000.log.gz", date_at(2024, 12, 1));
  set_mtime(dir() / "tavix-20250105-000000000.log", date_at(2025, 1, 5));
  set_mtime(dir() / "tavix.log.2025-13-45", date_at(2024, 1, 1));

  compress_pass(dir(), clocks);
  delete_pass(dir(), clocks);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tavix-20250105-000000000.log.gz", "tavix.log.2025-01-03.gz",
                                             "tavix.log.2025-01-09.gz", "tavix.log.2025-01-10",
                                             "tavix.log.2025-13-45.gz", "unrelated.txt"}));
  EXPECT_EQ(*read_log_file(dir() / "tavix.log.2025-01-09.gz"), "yesterday\n");
  write_text(dir() / "desktop-old.ips", "x");
  write_text(dir() / "desktop-new.ips", "x");
  set_mtime(dir() / "desktop-old.ips", date_at(2025, 1, 2));
  set_mtime(dir() / "desktop-new.ips", date_at(2025, 1, 4));
  prune_crash_evidence(dir(), clocks);
  EXPECT_FALSE(fs::exists(dir() / "desktop-old.ips"));
  EXPECT_TRUE(fs::exists(dir() / "desktop-new.ips"));
  // The compressed rotated piece kept its age, so it is judged by it.
  EXPECT_EQ(log_file_date(dir() / "tavix-20250105-000000000.log.gz", clocks), (LocalDate{2025, 1, 5}));
}

// The start-up GPU line: the recovery counts of every accelerator summed, or
// "unknown" where the lister is missing (as on this system) or says nothing
// usable.
TEST(StartupLines, GpuRecoveryCount) {
  struct Case {
    std::optional<std::string> listing;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "unknown"},
      {"+-o AGXAccelerator  <class AGXAccelerator>", "unknown"},
      {R"(| "recoveryCount"=0)", "0"},
      {R"("recoveryCount"=2 ... "recoveryCount"=3)", "5"},
      {R"("recoveryCount"=2 ... "recoveryCount"=x)", "unknown"},
      {R"("recoveryCount"=-1)", "unknown"},
      {R"("recoveryCount"=18446744073709551615 "recoveryCount"=1)", "unknown"},
      {R"("recoveryCount"=99999999999999999999)", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_recovery_count(c.listing), c.expected) << c.listing.value_or("<none>");
  EXPECT_EQ(gpu_recovery_count(command_output("/usr/sbin/ioreg", {"-r", "-c", "IOAccelerator", "-d", "1"})), "unknown");
}

}  // namespace
}  // namespace tavix::logging
