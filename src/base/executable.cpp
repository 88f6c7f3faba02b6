/*
 * Remembers the path of the running binary and marks open descriptors close-on-exec, so that a
 * program started later does not inherit them. Marking tries one kernel call for the whole range,
 * then the descriptors listed in /proc, then each number up to a limit.
 */
#include "base/executable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace tavix {

// Resolved once and kept, because the link's text changes when the file is deleted or replaced.
// The path is empty if the link could not be read.
const std::filesystem::path& installed_executable() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
  }();
  return path;
}

namespace {

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return errno == EBADF;  // closed meanwhile: nothing to leak
  if (flags & FD_CLOEXEC) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0 || errno == EBADF;
}

// The open descriptors from `first` up, as /proc lists them; none when it
// cannot be read.
std::optional<std::vector<int>> listed_descriptors(int first) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this listing itself, which
    // closedir ends.
    if (end == e->d_name || *end != '\0' || n < first || n == ::dirfd(dir)) continue;
    fds.push_back(static_cast<int>(n));
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

bool mark_descriptors_close_on_exec(int first, CloseRangeCall close_range) {
  if (first < 0) first = 0;
  if (close_range == nullptr) close_range = ::close_range;
  if (close_range(static_cast<unsigned int>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  bool all = true;
  if (auto fds = listed_descriptors(first)) {
    // The call stands left of `&&` so that one failure does not keep the remaining descriptors
    // from being marked.
    for (int fd : *fds) all = set_close_on_exec(fd) && all;
    return all;
  }
  rlimit limit{};
  int last = 65536;
  // A finite limit is capped at 1048576 to bound the loop; an unlimited or unreadable one leaves
  // 65536.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  for (int fd = first; fd < last; ++fd) all = set_close_on_exec(fd) && all;
  return all;
}

namespace {
// Read while the process starts, before anything can have replaced the file.
[[maybe_unused]] const std::filesystem::path& g_read_at_start = installed_executable();
}  // namespace

}  // namespace tavix
