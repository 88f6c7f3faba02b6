#pragma once
// End-to-end tests whose servers must listen where nothing else on the
// machine does run themselves again inside a namespace of their own: the
// outer run starts this executable once more, filtered to the current test,
// through a script that makes the namespace and sets TAVIX_NETNS_HOST in it.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {

// Runs the current test again through `launcher` (a script and the words it
// takes before the executable), its output where ours goes; its exit code,
// 77 when the script can make no namespace here. The test's own time limit
// (CTest's) bounds the wait: a killed outer run takes the inner one along.
inline int run_current_test_through(std::vector<std::string> launcher) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  launcher.push_back("/proc/" + std::to_string(getpid()) + "/exe");
  launcher.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  ChildProcess inner;
  if (!inner.start(launcher, {})) return -1;
  return inner.wait_exit(std::chrono::hours(24)).value_or(-1);
}

// The outer run's whole part: the test again inside a private network
// namespace made by `script`, whose outcome becomes this run's.
inline void rerun_inside_private_netns(const std::string& script) {
  const int code = run_current_test_through({script});
  if (code == 77) TAVIX_PRECONDITION_MISSING("no private network namespace can be made here");
  EXPECT_EQ(code, 0) << "the test inside its network namespace failed (its output is above)";
}

// The address our end of the namespace's link holds, which the test's
// servers listen on; empty in the outer run, which only runs the test again
// inside.
inline std::string private_netns_host() {
  const char* host = std::getenv("TAVIX_NETNS_HOST");
  return host ? host : "";
}

// A suite on the shared X server whose every test runs itself again inside
// a private network namespace: each test's body starts with
// `if (host_.empty()) return rerun_inside_private_netns(...)`, and the
// suite's own SetUp calls this one and goes on only where `inside()`: in the
// namespace, with the X server (and, unless the suite turned it off, openbox)
// up.
class PrivateNetnsXvfbTest : public XvfbTest {
 protected:
  void SetUp() override {
    host_ = private_netns_host();
    if (host_.empty()) return;  // the test runs itself again inside a namespace
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (with_window_manager_ && !xvfb_->start_window_manager()) TAVIX_PRECONDITION_MISSING("openbox is not installed");
  }
  bool inside() const { return !host_.empty() && !IsSkipped() && !HasFatalFailure(); }

  bool with_window_manager_ = true;
  std::string host_;
};

// The script's veth pair: our end keeps 10.98.0.1, the other end can move
// into a namespace of the media server's own (`MediaNamespace`), so that
// what passes between the clients and the server crosses a real link, which
// can go down or be shaped, instead of the namespace's loopback.
inline constexpr const char* kOurLink = "tvx0";
inline constexpr const char* kMediaLink = "tvx1";
inline constexpr const char* kMediaHost = "10.98.0.2";

// A tool run to its end, which must end well; what it said goes to our
// output when it did not.
inline bool run_tool(const std::vector<std::string>& args) {
  const auto ran = run_program(args, std::chrono::seconds(30));
  if (!ran.ok()) std::fprintf(stderr, "%s failed: %s\n", args[0].c_str(), ran.output.c_str());
  return ran.ok();
}

// A network namespace held open by a child that only waits, with the far
// end of the veth pair moved into it and addressed.
class MediaNamespace {
 public:
  MediaNamespace() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!write(ready[1], &ok, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    if (ok != '1') return;
    const std::string pid = std::to_string(pid_);
    const std::vector<std::string> inside = {"nsenter", "-t", pid, "-n", "ip"};
    const auto in_it = [&](std::vector<std::string> args) {
      args.insert(args.begin(), inside.begin(), inside.end());
      return run_tool(args);
    };
    ok_ = run_tool({"ip", "link", "set", kMediaLink, "netns", pid}) && in_it({"link", "set", "lo", "up"}) &&
          in_it({"addr", "add", std::string(kMediaHost) + "/24", "dev", kMediaLink}) &&
          in_it({"link", "set", kMediaLink, "up"});
  }
  ~MediaNamespace() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  MediaNamespace(const MediaNamespace&) = delete;
  MediaNamespace& operator=(const MediaNamespace&) = delete;

  bool ok() const { return ok_; }
  std::string file() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace tavix::test
