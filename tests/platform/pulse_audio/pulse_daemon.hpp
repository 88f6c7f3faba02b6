#pragma once
// A private PulseAudio daemon for one test: its own runtime directory and
// socket, two null sinks ("alpha", the default, and "beta") whose monitors
// are the capture devices, no autospawn, and PULSE_SERVER pointing this
// process at it. Stopped (SIGTERM, then reaped) when the fixture goes.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio/pulse_audio.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/eventually.hpp"

extern char** environ;

namespace tavix::test {

class PulseDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = find_in_path("pulseaudio");
    if (binary.empty()) TAVIX_PRECONDITION_MISSING("the pulseaudio binary is not installed");
    const auto root = temp_.path();
    std::filesystem::create_directories(root / "home");
    std::filesystem::create_directories(root / "runtime");
    socket_ = (root / "native").string();

    std::vector<std::string> args = {binary,
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=false",
                                     "--disable-shm=true",
                                     "-n",
                                     "--log-target=stderr",
                                     "--log-level=error",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                                     "-L",
                                     "module-null-sink sink_name=alpha sink_properties=device.description=Alpha",
                                     "-L",
                                     "module-null-sink sink_name=beta sink_properties=device.description=Beta"};
    // Running as root (CI) is allowed for a user-mode daemon; it only warns.
    std::vector<std::string> env = {"HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + root.string(),
                                    "PULSE_RUNTIME_PATH=" + (root / "runtime").string(), "PATH=/usr/bin:/bin"};
    ChildOptions options;
    options.env = env;
    ASSERT_TRUE(daemon_.start(args, options)) << daemon_.error();

    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    std::filesystem::create_directories(root / "client");
    ::setenv("PULSE_RUNTIME_PATH", (root / "client").c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      if (std::filesystem::exists(socket_)) {
        auto connected = pulse_audio::Connection::connect("tavix-test", std::chrono::seconds(2));
        if (connected) {
          connection_ = std::move(*connected);
          break;
        }
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the private pulseaudio did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void TearDown() override {
    connection_.reset();
    daemon_.stop();
    ::unsetenv("PULSE_SERVER");
  }

  pulse_audio::Connection& connection() { return *connection_; }

  TempDir temp_;
  std::string socket_;
  ChildProcess daemon_;
  std::unique_ptr<pulse_audio::Connection> connection_;
};

}  // namespace tavix::test
