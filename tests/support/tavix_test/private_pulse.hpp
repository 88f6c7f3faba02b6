#pragma once
// A private PulseAudio daemon for one test: its home, runtime directory and
// socket (`native`) under one folder of the test's, no autospawn, no shared
// memory, never exiting while idle, errors only on its standard error, and
// never outliving the test. The devices it has are the caller's: the
// module lines (with the socket's own) or a script it loads after these
// settings. A test restarts it on the same socket with `stop` and `start`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavix_test/child_process.hpp"

namespace tavix::test {

class PrivatePulse {
 public:
  explicit PrivatePulse(std::filesystem::path root) : root_(std::move(root)), socket_((root_ / "native").string()) {}

  // The socket its module-native-protocol-unix line must name.
  const std::string& socket() const { return socket_; }

  // Starts `binary` (a path, or a name PATH finds) loading `devices`: pairs
  // of "-L" and a module line, or "-F" and a script. `output`: where its
  // standard error goes (empty: ours). False, with `error()`, when it could
  // not be started at all.
  bool start(const std::string& binary, const std::vector<std::string>& devices,
             const std::filesystem::path& output = {}) {
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "runtime");
    std::filesystem::remove(socket_);
    std::vector<std::string> args = {binary,
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=false",
                                     "--disable-shm=true",
                                     "-n",
                                     "--log-target=stderr",
                                     "--log-level=error"};
    args.insert(args.end(), devices.begin(), devices.end());
    ChildOptions options;
    // Running as root (CI) is allowed for a user-mode daemon; it only warns.
    options.env = {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + root_.string(),
                   "PULSE_RUNTIME_PATH=" + (root_ / "runtime").string(), "PATH=/usr/bin:/bin"};
    options.output = output;
    return daemon_.start(args, options);
  }

  // Asks `ready` every 20 ms until it holds: false once `limit` passed or
  // the daemon ended first (a missing module, a socket in use), when
  // waiting longer cannot help.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (!daemon_.running() || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool running() { return daemon_.running(); }
  void stop() { daemon_.stop(); }
  const std::string& error() const { return daemon_.error(); }

 private:
  std::filesystem::path root_;
  std::string socket_;
  ChildProcess daemon_;
};

}  // namespace tavix::test
