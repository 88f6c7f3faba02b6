#pragma once
// Runs the real tavix executable for a test: a private home, data and
// runtime directory, the test's X display, remote debugging on a loopback
// port, and its output in a log file the test can wait on.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavix_test/child_process.hpp"

namespace tavix::test {

struct AppEnvironment {
  std::filesystem::path root;  // home, data and runtime directories live here
  std::string display;
  int debug_port = 0;                // 0: no remote debugging
  std::vector<std::string> extra;    // more KEY=VALUE entries; one replaces a default of its name
  std::filesystem::path executable;  // empty: the tavix this build made
  std::vector<std::string> env() const;
};

class AppProcess {
 public:
  AppProcess(const AppEnvironment& env, const std::vector<std::string>& args, const std::filesystem::path& log);
  // Kills its whole process group; a sanitizer's report in the log fails
  // the running test.
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once it ended within `limit`; none if still running
  // (or killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();

 private:
  ChildProcess process_;
  pid_t pid_ = -1;  // kept once it is reaped
  std::filesystem::path log_;
};

// The first report AddressSanitizer, LeakSanitizer or UBSan wrote into
// `log_text` (from its first line on, at most `max_lines` lines); empty when
// there is none.
std::string sanitizer_report(const std::string& log_text, std::size_t max_lines = 80);

std::string read_log(const std::filesystem::path& log);
// What tavix left of the fatal signals it died of in the home under `root`
// (an AppEnvironment's root): each crash's signal and its stack, symbolised
// where the image has debug information. Empty when it left none.
std::string crash_evidence(const std::filesystem::path& root);
// Waits until the log holds `needle` `count` times.
bool wait_for_log(const std::filesystem::path& log, const std::string& needle, std::chrono::milliseconds limit,
                  int count = 1);
int count_in(const std::string& haystack, const std::string& needle);
// Waits until the main window's page has painted and the window is shown.
// Under load the start-up fallback may show the window before the page's
// first paint arrives; a test that drives the page needs both, by either path.
bool wait_for_main_window(const std::filesystem::path& log, std::chrono::milliseconds limit);

}  // namespace tavix::test
