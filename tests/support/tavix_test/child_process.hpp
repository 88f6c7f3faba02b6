#pragma once
// Helper programs of tests: started with pipes on their standard input and
// output, stopped with SIGTERM, and read a line at a time. `ChildProcess`
// is the one way the end-to-end harness starts a server, a daemon or a
// helper: its own environment and directory, its output piped or in a log
// file, and never outliving the test that started it.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tavix::test {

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

// The program `name` where PATH finds it; empty when it is not there.
inline std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string paths = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= paths.size()) {
    const std::size_t end = paths.find(':', start);
    const std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

struct ChildOptions {
  // The whole environment (KEY=VALUE); empty: this process's own.
  std::vector<std::string> env;
  // Entries added to (or replacing those of the same name in) the
  // environment above.
  std::vector<std::string> extra_env;
  std::filesystem::path dir;      // empty: this process's directory
  bool pipe_stdin = false;        // else `input`, or /dev/null
  std::filesystem::path input;    // its standard input read from this file
  bool pipe_stdout = false;       // else `output`, or this process's
  bool pipe_stderr = false;       // its standard error on a pipe of its own (`err`)
  bool stderr_to_stdout = false;  // its standard error where its output goes
  std::filesystem::path output;   // stdout and stderr appended here
  int priority = 0;               // a raised one where allowed (root)
  int stop_signal = SIGTERM;      // what `stop` sends first; 0: none (it ends by itself once its input closes)
  std::string netns;              // a network namespace's file (such as /proc/PID/ns/net) to run in
  // A process group of its own, which its signals reach whole: a program
  // whose helpers (render processes, say) must end with it.
  bool own_group = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const std::vector<std::string>& args, ChildOptions options) { start(args, std::move(options)); }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False (and `error()` says why) when the pipes or the fork failed; a
  // program that cannot be run exits 127 at once.
  bool start(const std::vector<std::string>& args, ChildOptions options) {
    stop();
    std::vector<std::string> env = options.env;
    if (env.empty())
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& e : options.extra_env) {
      const auto key = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& o) { return o.rfind(key, 0) == 0; });
      env.push_back(e);
    }
    int to[2] = {-1, -1}, from[2] = {-1, -1}, errs[2] = {-1, -1};
    if ((options.pipe_stdin && ::pipe2(to, O_CLOEXEC) != 0) || (options.pipe_stdout && ::pipe2(from, O_CLOEXEC) != 0) ||
        (options.pipe_stderr && ::pipe2(errs, O_CLOEXEC) != 0)) {
      error_ = "pipe failed";
      return false;
    }
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      error_ = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed test takes its children along
      if (::getppid() != parent) ::_exit(127);
      if (options.own_group) ::setpgid(0, 0);
      if (options.priority != 0) ::setpriority(PRIO_PROCESS, 0, options.priority);
      if (!options.netns.empty()) {
        const int ns = ::open(options.netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
      }
      if (options.pipe_stdin) ::dup2(to[0], 0);
      else if (int fd = ::open(options.input.empty() ? "/dev/null" : options.input.c_str(), O_RDONLY | O_CLOEXEC);
               fd >= 0)
        ::dup2(fd, 0);
      else ::_exit(127);
      if (options.pipe_stdout) ::dup2(from[1], 1);
      else if (!options.output.empty()) {
        const int fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
          ::dup2(fd, 1);
          ::dup2(fd, 2);
        }
      }
      if (options.pipe_stderr) ::dup2(errs[1], 2);
      else if (options.stderr_to_stdout) ::dup2(1, 2);
      if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ::_exit(127);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (options.own_group) ::setpgid(pid_, pid_);  // either side may run first; both set it
    group_ = options.own_group ? pid_ : -1;
    status_.reset();
    stop_signal_ = options.stop_signal;
    if (options.pipe_stdin) {
      ::close(to[0]);
      in_ = to[1];
    }
    if (options.pipe_stdout) {
      ::close(from[1]);
      out_ = from[0];
    }
    if (options.pipe_stderr) {
      ::close(errs[1]);
      err_ = errs[0];
    }
    return true;
  }

  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }
  // Hands its output's descriptor to the caller (a reader thread of its
  // own, which closes it), after which `read_line` and `stop` leave it be.
  int take_out() {
    const int fd = out_;
    out_ = -1;
    return fd;
  }
  // Closes its standard input (a server that ends with it then ends).
  void close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line of its output starting with `prefix`, within `limit`.
  std::optional<std::string> read_line(const std::string& prefix, std::chrono::milliseconds limit) {
    if (out_ < 0) return std::nullopt;
    return tavix::test::read_line(out_, buffer_, prefix, limit);
  }
  // Everything on its standard error until it closes (the process ended),
  // or what came within `limit`.
  std::string read_err(std::chrono::milliseconds limit) { return read_all(err_, {}, limit); }
  // Likewise of its output, when it is piped (what `read_line` took in but
  // did not hand out first).
  std::string read_out(std::chrono::milliseconds limit) { return read_all(out_, std::exchange(buffer_, {}), limit); }
  // Whether it still runs (not yet reaped).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Its wait status once reaped (by `running`, `wait_exit` or `stop`).
  std::optional<int> status() const { return status_; }
  // Its exit code once it ended by itself within `limit`; none while it
  // still runs or when a signal ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(20'000);
    }
    if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return std::nullopt;
  }
  // To the process, or to its whole group when it has one of its own.
  void signal(int sig) {
    if (group_ > 0) ::kill(-group_, sig);
    else if (pid_ > 0) ::kill(pid_, sig);
  }
  // Its stop signal, then SIGKILL after `grace`; reaped either way. With a
  // group of its own, what is left of the group gets SIGKILL at the end,
  // even when the process itself ended first.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    close_stdin();
    if (pid_ > 0) {
      if (stop_signal_ != 0) {
        signal(stop_signal_);
        signal(SIGCONT);  // a paused child cannot act on the signal
      }
      const auto deadline = std::chrono::steady_clock::now() + grace;
      int status = 0;
      pid_t reaped = 0;
      while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          signal(SIGKILL);
          reaped = ::waitpid(pid_, &status, 0);
          break;
        }
        ::usleep(5000);
      }
      if (reaped == pid_) status_ = status;
      pid_ = -1;
    }
    if (group_ > 0) ::kill(-group_, SIGKILL);
    group_ = -1;
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
    buffer_.clear();
  }

 private:
  static std::string read_all(int fd, std::string text, std::chrono::milliseconds limit) {
    if (fd < 0) return text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  pid_t group_ = -1;
  std::optional<int> status_;
  int in_ = -1, out_ = -1, err_ = -1;
  int stop_signal_ = SIGTERM;
  std::string buffer_;
  std::string error_;
};

// What a program run to its end gave: its exit code (none when a signal
// ended it, or when it outlived the limit and was killed) and its output.
struct Ran {
  std::optional<int> exit_code;
  std::string output;
  bool ok() const { return exit_code == 0; }
};

// Runs a program to its end within `limit`, its output (and, unless
// `options` say otherwise, its standard error) read as it goes.
inline Ran run_program(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(60),
                       ChildOptions options = {}) {
  options.pipe_stdout = true;
  if (!options.pipe_stderr) options.stderr_to_stdout = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ChildProcess child;
  Ran ran;
  if (!child.start(args, std::move(options))) return ran;
  ran.output = child.read_out(limit);
  ran.exit_code = child.wait_exit(
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())));
  return ran;
}

}  // namespace tavix::test
