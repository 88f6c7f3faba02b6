#pragma once
// Fixture: a private X server, a private session bus and an accessibility
// bus of its own, for tests that reach a real Qt program's widgets over
// AT-SPI. SetUp points this process's environment (and so every program the
// test starts afterwards) at these buses and turns Qt's accessibility bridge
// on. A derived TearDown stops the programs it started, then calls this one's.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {

class AccessibilityBusTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
      TAVIX_PRECONDITION_MISSING("at-spi-bus-launcher is not installed");
    const auto socket = bus_dir_.path() / "bus";
    const std::string bus = "unix:path=" + socket.string();
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + bus});
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", bus_dir_.path().c_str(), 1);
    a11y_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    setenv("QT_ACCESSIBILITY", "1", 1);
  }
  void TearDown() override {
    stop(a11y_);
    stop(dbus_);
  }

 private:
  TempDir bus_dir_;
  pid_t dbus_ = -1, a11y_ = -1;
};

}  // namespace tavix::test
