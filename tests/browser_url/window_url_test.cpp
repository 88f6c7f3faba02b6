// Reading a real Chromium's address bar over AT-SPI: a private X server, a
// private session bus with the accessibility bus launched on it, and
// Chromium showing a page from a loopback server.

#include "browser_url/window_url.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tavix_test/http_server.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

extern char** environ;

namespace tavix::browser_url {
namespace {

using namespace std::chrono_literals;

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool on_path(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The mapped top-level window that the X server says `pid` created.
platform::windows::WindowHandle window_of(pid_t pid) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  platform::windows::WindowHandle found = 0;
  if (!xcb_connection_has_error(c)) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (tree) {
      xcb_window_t* kids = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr);
        bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attrs);
        if (!viewable) continue;
        xcb_res_client_id_spec_t spec{kids[i], XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        auto* ids = xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr);
        if (ids) {
          for (auto it = xcb_res_query_client_ids_ids_iterator(ids); it.rem; xcb_res_client_id_value_next(&it)) {
            if (xcb_res_client_id_value_value_length(it.data) >= 1 &&
                static_cast<pid_t>(*xcb_res_client_id_value_value(it.data)) == pid)
              found = kids[i];
          }
          free(ids);
        }
      }
      free(tree);
    }
  }
  xcb_disconnect(c);
  return found;
}

class BrowserWindowUrl : public test::XvfbTest {
 protected:
  static void SetUpTestSuite() {
    test::XvfbTest::SetUpTestSuite();
    for (const char* tool : {"dbus-daemon", "chromium", "/usr/libexec/at-spi-bus-launcher"}) {
      if (!on_path(tool) && !std::filesystem::exists(tool)) {
        skip_reason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    dir_ = new test::TempDir();
    const std::string bus = "unix:path=" + (dir_->path() / "bus").string();
    dbus_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + bus});
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_->path() / "bus"); ++i) std::this_thread::sleep_for(20ms);
    // Everything started from here, and the reader, find the accessibility
    // bus through this session bus (or the X root window's record of it).
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // The launcher puts the accessibility bus's socket under the runtime dir.
    setenv("XDG_RUNTIME_DIR", dir_->path().c_str(), 1);
    a11y_ = spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});

    server_ = new test::LoopbackHttpServer([](const test::HttpRequest&) {
      test::HttpResponse r;
      r.content_type = "text/html";
      // A field inside the page dressed up as the address bar must not win.
      r.body =
          "<!doctype html><title>Report</title><p>Quarterly report</p>"
          "<input aria-label=\"Address and search bar\" value=\"https://decoy.example/phish\">";
      return r;
    });
    page_ = server_->origin() + "/docs/report.html";
    // Chromium registers with the accessibility bus when told accessibility
    // is on (as a screen reader would have it).
    setenv("ACCESSIBILITY_ENABLED", "1", 1);
    std::vector<std::string> args = {"chromium",
                                     "--user-data-dir=" + (dir_->path() / "profile").string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     // A keyring on the session bus would make Chromium wait on it.
                                     "--password-store=basic",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-gpu",
                                     "--disable-crash-reporter",
                                     "--force-renderer-accessibility",
                                     "--window-size=1100,700",
                                     page_ + "?token=secret#section"};
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    chromium_ = spawn(args);
  }

  static void TearDownTestSuite() {
    stop(chromium_);
    stop(a11y_);
    stop(dbus_);
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    test::XvfbTest::TearDownTestSuite();
  }

  void SetUp() override {
    test::XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!skip_reason_.empty()) TAVIX_PRECONDITION_MISSING(skip_reason_);
    ASSERT_GT(chromium_, 0) << "chromium did not start";
  }

  // Chromium takes a few seconds to map its window and fill its tree.
  static std::optional<std::string> poll_url(platform::windows::WindowHandle& window) {
    std::optional<std::string> url;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (!window) window = window_of(chromium_);
      if (window && (url = read_window_url(window, static_cast<std::uint32_t>(chromium_)))) break;
      std::this_thread::sleep_for(200ms);
    }
    return url;
  }

  static inline std::string skip_reason_;
  static inline test::TempDir* dir_ = nullptr;
  static inline test::LoopbackHttpServer* server_ = nullptr;
  static inline std::string page_;
  static inline pid_t dbus_ = -1, a11y_ = -1, chromium_ = -1;
};

TEST_F(BrowserWindowUrl, ReadsTheAddressBarWithoutQueryOrFragment) {
  platform::windows::WindowHandle window = 0;
  auto url = poll_url(window);
  ASSERT_NE(window, 0u) << "no Chromium window appeared";
  // The bar shows the address without its scheme; the page's own address
  // completes it, and the query with its token never leaves.
  EXPECT_EQ(url, page_);

  EXPECT_TRUE(is_browser_process(static_cast<std::uint32_t>(chromium_)));
  EXPECT_FALSE(is_browser_process(static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(is_browser_process(0));
  // Not a browser, or no window: nothing is read.
  EXPECT_EQ(read_window_url(window, static_cast<std::uint32_t>(getpid())), std::nullopt);
  EXPECT_EQ(read_window_url(0, static_cast<std::uint32_t>(chromium_)), std::nullopt);
}

}  // namespace
}  // namespace tavix::browser_url
