// Before a restart execs the program anew, every descriptor from 3 up is
// marked close-on-exec: with close_range where the kernel has it, and one by
// one where that call fails (kernels before 5.11). A descriptor that leaked
// would keep the old process's sockets and files open in the new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/executable.hpp"

namespace tavix {
namespace {

int g_refused_calls = 0;
int refusing_close_range(unsigned int, unsigned int, int) {
  ++g_refused_calls;
  errno = ENOSYS;
  return -1;
}

// Which of `fds` a freshly exec'd shell still holds (it looks at its own
// descriptor table without opening anything).
std::set<int> held_after_exec(const std::vector<int>& fds) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> args = {"sh", "-c", "for n in \"$@\"; do [ -e /proc/$$/fd/$n ] && echo $n; done; true",
                                   "sh"};
  for (int fd : fds) args.push_back(std::to_string(fd));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/bin/sh", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<int> held;
  std::istringstream in(text);
  for (int fd; in >> fd;) held.insert(fd);
  return held;
}

TEST(ExecDescriptors, NothingFromThreeUpReachesTheNextProgram) {
  struct Case {
    const char* name;
    CloseRangeCall close_range;
  };
  for (const Case& c : {Case{"close_range", nullptr}, Case{"close_range refused", refusing_close_range}}) {
    SCOPED_TRACE(c.name);
    // Open without close-on-exec, with a gap below the last one.
    const int a = ::open("/dev/null", O_RDONLY);
    const int b = ::dup(a);
    const int high = ::fcntl(a, F_DUPFD, 300);
    ASSERT_GE(a, 3);
    ASSERT_GE(high, 300);
    for (int fd : {a, b, high}) ASSERT_FALSE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(held_after_exec({a, b, high}).size(), 3u) << "before the marking, all three reach the next program";

    g_refused_calls = 0;
    EXPECT_TRUE(mark_descriptors_close_on_exec(3, c.close_range));
    if (c.close_range) {
      EXPECT_EQ(g_refused_calls, 1);
    }
    for (int fd : {a, b, high}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    EXPECT_TRUE(held_after_exec({a, b, high}).empty());
    // The standard streams stay.
    EXPECT_EQ(held_after_exec({0, 1, 2}).size(), 3u);
    for (int fd : {a, b, high}) ::close(fd);
  }
}

}  // namespace
}  // namespace tavix
