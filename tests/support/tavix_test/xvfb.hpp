#pragma once
// A private X server for tests that need a display. Xvfb picks a free display
// number itself (-displayfd); the server dies with the fixture. It has no
// window manager: tests that need stacking or focus start one
// (`start_window_manager`).

#include <gtest/gtest.h>

#include <string>

#include "tavix_test/child_process.hpp"

namespace tavix::test {

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size. `ok()` is false (with
  // `error()` saying why) when it could not start.
  explicit Xvfb(int width = 1600, int height = 1000);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return server_.pid() > 0 && !display_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }  // ":N"

  // Starts openbox on this display; false if it is not installed (a test
  // that needs it says so with TAVIX_PRECONDITION_MISSING).
  bool start_window_manager();
  // Starts picom (X Render backend, no shadows or fades) so that ARGB
  // windows are composited over what lies beneath them; false if it is not
  // installed or did not take the compositing-manager selection. Its
  // output goes to `log`.
  bool start_compositor(const std::string& log = "/dev/null");
  // Stops the compositing manager (if one runs) and waits until its
  // selection has no owner any more.
  void stop_compositor();

 private:
  ChildProcess server_;
  ChildProcess window_manager_;
  ChildProcess compositor_;
  std::string display_;
  std::string error_;
};

// Fixture: one X server per test suite, with DISPLAY pointing at it. Without
// one, SetUp skips the test (fails it in CI); a derived SetUp returns early
// when `IsSkipped() || HasFatalFailure()`.
class XvfbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // For a suite whose windows need a larger screen: its own SetUpTestSuite
  // calls this instead.
  static void start_server(int width, int height);
  void SetUp() override;
  static Xvfb* xvfb_;
};

}  // namespace tavix::test
