#pragma once
// The sound server of one meeting member in an end-to-end test: a private
// PulseAudio daemon with a null sink "speaker" (the default playback
// device) and a null source "microphone" (the default capture device,
// digital silence), on a socket under the member's own directory. The
// member's tavix runs its real audio path against it: the microphone is
// opened and published, remote audio is played out. It lives as long as
// the object, across restarts of the member's tavix (the same user's sound
// server), and never outlives the test.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/tavix_test/child_process.hpp"

namespace tavix::test {

class MemberSound {
 public:
  explicit MemberSound(const std::filesystem::path& root) : root_(root / "pulse") {
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "runtime");
    socket_ = (root_ / "native").string();
    const auto script = root_ / "member.pa";
    {
      // The devices first, the socket last: once clients can connect, the
      // defaults are in place.
      std::ofstream pa(script);
      pa << "load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker\n"
            "load-module module-null-source source_name=microphone description=Microphone\n"
            "set-default-sink speaker\n"
            "set-default-source microphone\n"
            "load-module module-native-protocol-unix socket="
         << socket_ << " auth-anonymous=1\n";
    }
    ChildOptions options;
    options.env = {"HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + root_.string(),
                   "PULSE_RUNTIME_PATH=" + (root_ / "runtime").string(), "PATH=/usr/bin:/bin"};
    options.output = root_ / "pulseaudio.log";
    if (!daemon_.start(
            {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=false",
             "--disable-shm=true", "-n", "-F", script.string(), "--log-target=stderr", "--log-level=error"},
            options)) {
      error_ = daemon_.error();
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!accepts()) {
      if (!daemon_.running()) {
        error_ = "the member's pulseaudio ended at start (is it installed?): " + log();
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error_ = "the member's pulseaudio did not come up within 15 s: " + log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_ = true;
  }

  bool ok() const { return ready_; }
  const std::string& error() const { return error_; }
  // PULSE_SERVER's value for a client of this server.
  std::string server() const { return "unix:" + socket_; }
  // The environment entry that points a process at it.
  std::string env() const { return "PULSE_SERVER=" + server(); }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }
  std::string log() const {
    std::ifstream in(root_ / "pulseaudio.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
  std::string socket_;
  ChildProcess daemon_;
  bool ready_ = false;
  std::string error_;
};

}  // namespace tavix::test
