#pragma once
// End-to-end tests whose servers must listen where nothing else on the
// machine does run themselves again inside a namespace of their own: the
// outer run starts this executable once more, filtered to the current test,
// through a script that makes the namespace and sets TAVIX_NETNS_HOST in it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"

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

}  // namespace tavix::test
