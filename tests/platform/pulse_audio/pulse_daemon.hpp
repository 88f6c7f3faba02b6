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
#include "tavix_test/eventually.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/private_pulse.hpp"
#include "tavix_test/temp_dir.hpp"

extern char** environ;

namespace tavix::test {

// This process's connection to `daemon`, once its socket takes one (within
// 15 s); null when it never did.
inline std::unique_ptr<platform::pulse_audio::Connection> connect_once_up(PrivatePulse& daemon) {
  std::unique_ptr<platform::pulse_audio::Connection> connection;
  daemon.wait_until([&] {
    if (!std::filesystem::exists(daemon.socket())) return false;
    auto connected = platform::pulse_audio::Connection::connect("tavix-test", std::chrono::seconds(2));
    if (connected) connection = std::move(*connected);
    return connection != nullptr;
  });
  return connection;
}

class PulseDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = find_in_path("pulseaudio");
    if (binary.empty()) TAVIX_PRECONDITION_MISSING("the pulseaudio binary is not installed");
    ASSERT_TRUE(
        daemon_.start(binary, {"-L", "module-native-protocol-unix socket=" + daemon_.socket() + " auth-anonymous=1",
                               "-L", "module-null-sink sink_name=alpha sink_properties=device.description=Alpha", "-L",
                               "module-null-sink sink_name=beta sink_properties=device.description=Beta"}))
        << daemon_.error();

    ::setenv("PULSE_SERVER", ("unix:" + daemon_.socket()).c_str(), 1);
    std::filesystem::create_directories(temp_.path() / "client");
    ::setenv("PULSE_RUNTIME_PATH", (temp_.path() / "client").c_str(), 1);
    connection_ = connect_once_up(daemon_);
    ASSERT_NE(connection_, nullptr) << "the private pulseaudio did not come up";
  }

  void TearDown() override {
    connection_.reset();
    daemon_.stop();
    ::unsetenv("PULSE_SERVER");
  }

  platform::pulse_audio::Connection& connection() { return *connection_; }

  TempDir temp_;
  PrivatePulse daemon_{temp_.path()};
  std::unique_ptr<platform::pulse_audio::Connection> connection_;
};

}  // namespace tavix::test
