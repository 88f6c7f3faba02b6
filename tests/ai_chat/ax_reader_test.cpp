// The digest read over a private accessibility bus from a real Qt window in
// a program of its own: its button and text field are listed with the
// field's text, and its password field (whose program would hand out the
// text to anyone asking) shows neither a value nor its text anywhere.

#include "ai_chat/ax_reader.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/capture_target.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::ai_chat {
namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, int* in = nullptr, int* out = nullptr) {
  int to[2] = {-1, -1}, from[2] = {-1, -1};
  if (in != nullptr && pipe(to) != 0) return -1;
  if (out != nullptr && pipe(from) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (in != nullptr) dup2(to[0], 0);
    if (out != nullptr) dup2(from[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (in != nullptr) {
    close(to[0]);
    *in = to[1];
  }
  if (out != nullptr) {
    close(from[1]);
    *out = from[0];
  }
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::optional<std::string> read_line(int fd, const std::string& prefix, std::chrono::milliseconds limit) {
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.rfind(prefix, 0) == 0) return line;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
  return std::nullopt;
}

class AxReader : public test::XvfbTest {
 protected:
  void SetUp() override {
    test::XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
      TAVIX_PRECONDITION_MISSING("at-spi-bus-launcher is not installed");
    const std::string bus = "unix:path=" + (dir_.path() / "bus").string();
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + bus});
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_.path() / "bus"); ++i) std::this_thread::sleep_for(20ms);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    a11y_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    setenv("QT_ACCESSIBILITY", "1", 1);
  }
  void TearDown() override {
    if (window_in_ >= 0) close(window_in_);
    if (window_out_ >= 0) close(window_out_);
    stop(window_);
    stop(a11y_);
    stop(dbus_);
  }

  test::TempDir dir_;
  pid_t dbus_ = -1, a11y_ = -1, window_ = -1;
  int window_in_ = -1, window_out_ = -1;
};

TEST_F(AxReader, ADigestOfARealWindowListsItsControlsAndWithholdsThePassword) {
  window_ = spawn({TAVIX_TEST_AX_WINDOW}, &window_in_, &window_out_);
  auto ready = read_line(window_out_, "ready ", 20s);
  ASSERT_TRUE(ready) << "the test window did not start";
  const auto xid = std::stoull(ready->substr(6));
  auto token = capture::capture_targets().register_window(xid, static_cast<std::uint32_t>(window_));
  ASSERT_TRUE(token);

  const auto reader = accessibility_bus_reader();
  std::string text;
  // The window's program registers with the bus on its own time.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto read = reader(*token, [] { return false; });
    if (read.root) {
      text = render_digest(*read.root, 0).text;
      if (text.find("PIN") != std::string::npos) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(text.find("] Window \"digest window\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] Button \"Send\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] Edit \"Subject\" value=\"visible text\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] Edit \"PIN\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

  // The walk stops when asked to, keeping what it read.
  int asked = 0;
  auto cut = reader(*token, [&] { return ++asked > 2; });
  ASSERT_TRUE(cut.root);
  EXPECT_LE(asked, 4);

  // A token nobody registered: a silent failure.
  auto unknown = reader(*token + 1000, [] { return false; });
  EXPECT_FALSE(unknown.root);
  EXPECT_FALSE(unknown.failure);
}

}  // namespace
}  // namespace tavix::ai_chat
