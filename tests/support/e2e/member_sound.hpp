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

#include "tests/support/tavix_test/private_pulse.hpp"

namespace tavix::test {

class MemberSound {
 public:
  explicit MemberSound(const std::filesystem::path& root) : root_(root / "pulse"), daemon_(root_) {
    std::filesystem::create_directories(root_);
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
         << daemon_.socket() << " auth-anonymous=1\n";
    }
    if (!daemon_.start("pulseaudio", {"-F", script.string()}, root_ / "pulseaudio.log")) {
      error_ = daemon_.error();
      return;
    }
    if (!daemon_.wait_until([&] { return accepts(); })) {
      error_ = daemon_.running() ? "the member's pulseaudio did not come up within 15 s: " + log()
                                 : "the member's pulseaudio ended at start (is it installed?): " + log();
      return;
    }
    ready_ = true;
  }

  bool ok() const { return ready_; }
  const std::string& error() const { return error_; }
  // PULSE_SERVER's value for a client of this server.
  std::string server() const { return "unix:" + daemon_.socket(); }
  // The environment entry that points a process at it.
  std::string env() const { return "PULSE_SERVER=" + server(); }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, daemon_.socket().c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }
  std::string log() const {
    std::ifstream in(root_ / "pulseaudio.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
  PrivatePulse daemon_;
  bool ready_ = false;
  std::string error_;
};

}  // namespace tavix::test
