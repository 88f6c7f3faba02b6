// The window picker and its commands, over the fake shell and a real X
// server with the test X client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "commands/capture_commands.hpp"
#include "commands/windows.hpp"
#include "fake_shell.hpp"
#include "share/capture/thumbnails.hpp"
#include "share/capture/window_change_watcher.hpp"
#include "share/capture/window_source.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

class CaptureCommands : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    commands::register_commands(dispatcher_, services_);
    shell::WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(shell_.create_window(main));
  }
  void TearDown() override {
    // The watcher ends once the picker is gone.
    (void)shell_.close(window_picker::kLabel);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (capture::window_change_watcher_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  CallOutcome call(const std::string& name, const std::string& args = "{}") { return caller_.call(name, args, "main"); }
  std::vector<std::string> picker_events() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events())
      if (e.name.rfind("share-picker", 0) == 0) out.push_back(e.name + " " + e.text());
    return out;
  }
  FakeShell shell_;
  services::Services services_;
  commands::Dispatcher dispatcher_;
  Caller caller_{shell_, dispatcher_};
};

TEST_F(CaptureCommands, PickerOpensCentredShowsAgainAndToggles) {
  shell_.monitor_by_label["main"] = shell::Monitor{0, 0, 2560, 1440, 1.5};
  EXPECT_EQ(call("toggle_window_picker_window").value, "true");
  auto w = shell_.window("window-picker");
  EXPECT_EQ(w.spec.page, "window-picker.html");
  EXPECT_EQ(w.spec.title, "Tavix - Share a Window");
  EXPECT_EQ(w.spec.width, 820);
  EXPECT_EQ(w.spec.height, 700);
  EXPECT_EQ(w.spec.min_width, 560);
  EXPECT_EQ(w.spec.min_height, 460);
  EXPECT_FALSE(w.spec.visible) << "made hidden, then shown";
  EXPECT_FALSE(w.spec.decorations);
  EXPECT_TRUE(w.spec.transparent);
  EXPECT_TRUE(w.visible);
  // Logical 1706.67 × 960: the top-left at (443.33, 130).
  EXPECT_EQ(w.x, 443);
  EXPECT_EQ(w.y, 130);
  EXPECT_TRUE(capture::window_change_watcher_running());

  EXPECT_EQ(call("toggle_window_picker_window").value, "false");
  EXPECT_FALSE(shell_.window("window-picker").visible);
  EXPECT_EQ(call("open_window_picker_window", R"({"color": "#ff0000"})").value, "null");
  EXPECT_EQ(call("open_window_picker_window").value, "null");
  const auto ops = shell_.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "create window-picker"), 1);
  EXPECT_EQ(picker_events(), (std::vector<std::string>{
                                 "share-picker-opened null",
                                 "share-picker-visibility-changed {\"open\":true}",
                                 "share-picker-visibility-changed {\"open\":false}",
                                 "share-picker-opened null",
                                 "share-picker-visibility-changed {\"open\":true}",
                                 "share-picker-opened null",
                                 "share-picker-visibility-changed {\"open\":true}",
                             }));
  auto bad = call("open_window_picker_window", R"({"color": 7})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.find("color"), std::string::npos) << bad.value;
}

TEST_F(CaptureCommands, HidingAPickerNeverMadeEmitsNothing) {
  window_picker::hide(shell_);
  EXPECT_TRUE(picker_events().empty());
  // On a monitor smaller than the picker, its top-left is the monitor's.
  shell_.monitor_by_label["main"] = shell::Monitor{100, 50, 800, 600, 1.0};
  ASSERT_TRUE(window_picker::open(shell_));
  EXPECT_EQ(shell_.window("window-picker").x, 100);
  EXPECT_EQ(shell_.window("window-picker").y, 50);
}

TEST_F(CaptureCommands, ListAndThumbnailsOfTheDesktop) {
  XTestClient client(640, 480, 100, 100, "picked");
  ASSERT_TRUE(client.ok());
  capture::invalidate_list_cache();
  auto listed = call("list_shareable_windows");
  ASSERT_TRUE(listed.ok) << listed.value;
  auto list = json::Json::parse(listed.value);
  ASSERT_TRUE(list.is_array());
  std::optional<std::uint32_t> token;
  for (const auto& w : list)
    if (w["title"] == "picked") token = w["windowId"].get<std::uint32_t>();
  ASSERT_TRUE(token) << listed.value;
  EXPECT_EQ(list[0]["kind"], "display");

  // The listing started a thumbnail prewarm, whose captures may replace
  // cached pictures; the cache rules are watched once it is done.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (capture::thumbnail_prewarm_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(capture::thumbnail_prewarm_running());
  const std::string args = "{\"windowId\": " + std::to_string(*token) + "}";
  auto first = call("capture_window_thumbnail", args);
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value.rfind("\"data:image/png;base64,", 0), 0u);
  const auto captures = capture::thumbnail_capture_count();
  EXPECT_EQ(call("capture_window_thumbnail", args).value, first.value);
  EXPECT_EQ(capture::thumbnail_capture_count(), captures) << "served from the cache";
  auto forced = call("capture_window_thumbnail", "{\"windowId\": " + std::to_string(*token) + ", \"force\": true}");
  EXPECT_TRUE(forced.ok);
  EXPECT_EQ(capture::thumbnail_capture_count(), captures + 1);

  const struct {
    const char* args;
    const char* error;  // a part of the error text
  } bad[] = {
      {R"({"windowId": 4000000000})", "capture target is unknown or stale"},
      {R"({"windowId": -1})", "windowId"},
      {R"({"windowId": 1.5})", "windowId"},
      {R"({"windowId": 1, "force": "yes"})", "force"},
      {R"({})", "windowId"},
  };
  for (const auto& b : bad) {
    auto r = call("capture_window_thumbnail", b.args);
    EXPECT_FALSE(r.ok) << b.args;
    EXPECT_NE(r.value.find(b.error), std::string::npos) << b.args << ": " << r.value;
  }
}

}  // namespace
}  // namespace tavix::test
