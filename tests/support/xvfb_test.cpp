// The X server every display test starts. Test servers run side by side,
// some in private network namespaces where every display number looks free:
// each must still come up.
#include "tavix_test/xvfb.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavix_test/precondition.hpp"

namespace tavix::test {
namespace {

// Servers started at one moment, each from a process in a network namespace
// of its own, as the suites that run inside one start theirs. Taking their
// numbers from what the namespace shows gave them all :0, and one in seven
// then died setting up its keyboard (the servers of one number compile their
// keymap into one file).
TEST(Xvfb, ServersStartedAtOnceInPrivateNetworkNamespacesEachComeUp) {
  {
    const pid_t probe = ::fork();
    if (probe == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      TAVIX_PRECONDITION_MISSING("no private network namespace can be made here");
  }
  constexpr int kServers = 24;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kServers; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // every child starts its server once the gate opens
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
      Xvfb server(320, 240);
      ::_exit(server.ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  EXPECT_EQ(failed, 0) << failed << " of " << kServers << " servers did not come up";
}

}  // namespace
}  // namespace tavix::test
