// The digest read over a private accessibility bus from a real Qt window in
// a program of its own: its button and text field are listed with the
// field's text, and its password field (whose program would hand out the
// text to anyone asking) shows neither a value nor its text anywhere.

#include "ai_chat/ax_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "share/capture/capture_target.hpp"
#include "tavix_test/accessibility_bus.hpp"
#include "tavix_test/child_process.hpp"

namespace tavix::ai_chat {
namespace {

using namespace std::chrono_literals;

class AxReader : public test::AccessibilityBusTest {
 protected:
  void TearDown() override {
    window_.stop();
    test::AccessibilityBusTest::TearDown();
  }

  test::ChildProcess window_;
};

TEST_F(AxReader, ADigestOfARealWindowListsItsControlsAndWithholdsThePassword) {
  test::ChildOptions options;
  options.pipe_stdin = true;  // it stays until its input closes
  options.pipe_stdout = true;
  ASSERT_TRUE(window_.start({TAVIX_TEST_AX_WINDOW}, std::move(options))) << window_.error();
  auto ready = window_.read_line("ready ", 20s);
  ASSERT_TRUE(ready) << "the test window did not start";
  const auto xid = std::stoull(ready->substr(6));
  auto token = capture::capture_targets().register_window(xid, static_cast<std::uint32_t>(window_.pid()));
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
