#pragma once
// Helper programs of tests: started with pipes on their standard input and
// output, stopped with SIGTERM, and read a line at a time.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavix::test {

inline pid_t spawn(const std::vector<std::string>& args, int* in = nullptr, int* out = nullptr) {
  int to[2] = {-1, -1}, from[2] = {-1, -1};
  if (in != nullptr && pipe(to) != 0) return -1;
  if (out != nullptr && pipe(from) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (in != nullptr) dup2(to[0], 0);
    if (out != nullptr) dup2(from[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (in != nullptr) {
    close(to[0]);
    *in = to[1];
  }
  if (out != nullptr) {
    close(from[1]);
    *out = from[0];
  }
  return pid;
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// A line starting with `prefix` from the fd, within the limit.
inline std::optional<std::string> read_line(int fd, std::string& buffer, const std::string& prefix,
                                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[1024];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
  return std::nullopt;
}

}  // namespace tavix::test
