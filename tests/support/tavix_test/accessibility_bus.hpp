#pragma once
// A private session bus, and under it, when asked, an accessibility bus of
// its own, for tests that start real Qt or Chromium programs: without a bus
// of the test's own they wait on (or start) one for the fresh X display.
// While it lives this process's environment (and so every program the test
// starts afterwards) points at these buses.
//
// Fixture `AccessibilityBusTest`: a private X server with both buses, for
// tests that reach a real Qt program's widgets over AT-SPI; its SetUp also
// turns Qt's accessibility bridge on. A derived TearDown stops the programs
// it started, then calls this one's.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {

class PrivateSessionBus {
 public:
  // The bus's socket (and the accessibility bus's, under XDG_RUNTIME_DIR)
  // go in `dir`, which must outlive the object.
  PrivateSessionBus(const std::filesystem::path& dir, bool accessibility) {
    const auto socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    ChildOptions quiet;
    quiet.output = dir / "bus.log";
    if (!dbus_.start({"dbus-daemon", "--session", "--nofork", "--address=" + address_}, quiet)) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket)) {
      if (!dbus_.running() || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // The launcher puts the accessibility bus's socket under the runtime dir.
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    if (accessibility && !a11y_.start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, quiet)) return;
    ok_ = true;
  }
  // The accessibility bus first: it is a client of the session bus.
  ~PrivateSessionBus() {
    a11y_.stop();
    dbus_.stop();
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Whether the session bus came up (and the accessibility bus started).
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  ChildProcess dbus_, a11y_;
  bool ok_ = false;
};

class AccessibilityBusTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
      TAVIX_PRECONDITION_MISSING("at-spi-bus-launcher is not installed");
    bus_ = std::make_unique<PrivateSessionBus>(bus_dir_.path(), true);
    if (!bus_->ok()) TAVIX_PRECONDITION_MISSING("dbus-daemon could not run a private session bus");
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    setenv("QT_ACCESSIBILITY", "1", 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  TempDir bus_dir_;
  std::unique_ptr<PrivateSessionBus> bus_;
};

}  // namespace tavix::test
