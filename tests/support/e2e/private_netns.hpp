#pragma once
// End-to-end tests whose servers must listen where nothing else on the
// machine does run themselves again inside a namespace of their own: the
// outer run starts this executable once more, filtered to the current test,
// through a script that makes the namespace and sets TAVIX_NETNS_HOST in it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tavix_test/precondition.hpp"

namespace tavix::test {

// Runs the current test again through `launcher` (a script and the words it
// takes before the executable); its exit code, 77 when the script can make
// no namespace here.
inline int run_current_test_through(const std::string& launcher) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = launcher + " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=" + info->test_suite_name() + "." + info->name();
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The outer run's whole part: the test again inside a private network
// namespace made by `script`, whose outcome becomes this run's.
inline void rerun_inside_private_netns(const std::string& script) {
  const int code = run_current_test_through(script);
  if (code == 77) TAVIX_PRECONDITION_MISSING("no private network namespace can be made here");
  EXPECT_EQ(code, 0) << "the test inside its network namespace failed (its output is above)";
}

}  // namespace tavix::test
