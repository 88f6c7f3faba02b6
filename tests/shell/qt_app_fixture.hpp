#pragma once
// A real QApplication on a private X server, one for each suite, for the
// shell's Qt code that needs no web engine. A session bus of the suite's own
// keeps Qt's accessibility bridge from waiting on (or starting) one for the
// fresh display; it also points XDG_RUNTIME_DIR at a private directory.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "tavix_test/accessibility_bus.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {

class QtAppTest : public XvfbTest {
 protected:
  static void SetUpTestSuite() {
    XvfbTest::SetUpTestSuite();
    if (!xvfb_->ok()) return;
    bus_dir_ = new TempDir();
    bus_ = new PrivateSessionBus(bus_dir_->path(), false);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "tavix_shell_qt_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    delete bus_;
    bus_ = nullptr;
    delete bus_dir_;
    bus_dir_ = nullptr;
    XvfbTest::TearDownTestSuite();
  }
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (bus_ == nullptr || !bus_->ok()) TAVIX_PRECONDITION_MISSING("dbus-daemon could not run a private session bus");
  }
  // What a test left queued (deferred deletes, timers) runs before the next.
  void TearDown() override { spin_for(std::chrono::milliseconds(20)); }

  // Runs the event loop until `done` holds or `limit` passes.
  static bool spin_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
  }
  static void spin_for(std::chrono::milliseconds span) {
    spin_until([] { return false; }, span);
  }

  inline static QApplication* app_ = nullptr;

 private:
  inline static TempDir* bus_dir_ = nullptr;
  inline static PrivateSessionBus* bus_ = nullptr;
};

}  // namespace tavix::test
