// Reading a real Chromium's address bar over AT-SPI: a private X server, a
// private session bus with the accessibility bus launched on it, and
// Chromium showing a page from a loopback server.

#include "services/browser_url/window_url.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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

#include "tavix_test/accessibility_bus.hpp"
#include "tavix_test/http_server.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

extern char** environ;

namespace tavix::browser_url {
namespace {

using namespace std::chrono_literals;

// The mapped top-level window that the X server says `pid` created.
platform::window_info::WindowHandle window_of(pid_t pid) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  platform::window_info::WindowHandle found = 0;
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
      if (test::find_in_path(tool).empty() && !std::filesystem::exists(tool)) {
        skip_reason_ = std::string(tool) + " is not installed";
        return;
      }
    }
    dir_ = new test::TempDir();
    // Everything started from here, and the reader, find the accessibility
    // bus through this session bus (or the X root window's record of it).
    bus_ = new test::PrivateSessionBus(dir_->path(), true);
    if (!bus_->ok()) {
      skip_reason_ = "dbus-daemon could not run a private session bus";
      return;
    }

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
    // The basic password store: a desktop keyring on the session bus would
    // make Chromium wait on it.
    std::vector<std::string> args = {"chromium",
                                     "--user-data-dir=" + (dir_->path() / "profile").string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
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
    test::ChildOptions quiet;
    quiet.output = dir_->path() / "chromium.log";
    chromium_ = new test::ChildProcess();
    if (!chromium_->start(args, quiet)) chromium_->stop();
  }

  static void TearDownTestSuite() {
    delete chromium_;
    chromium_ = nullptr;
    delete bus_;
    bus_ = nullptr;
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
    ASSERT_TRUE(chromium_ != nullptr && chromium_->pid() > 0) << "chromium did not start";
  }

  // Chromium takes a few seconds to map its window and fill its tree.
  static std::optional<std::string> poll_url(platform::window_info::WindowHandle& window) {
    std::optional<std::string> url;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (!window) window = window_of(chromium_->pid());
      if (window && (url = read_window_url(window, static_cast<std::uint32_t>(chromium_->pid())))) break;
      std::this_thread::sleep_for(200ms);
    }
    return url;
  }

  static inline std::string skip_reason_;
  static inline test::TempDir* dir_ = nullptr;
  static inline test::LoopbackHttpServer* server_ = nullptr;
  static inline std::string page_;
  static inline test::PrivateSessionBus* bus_ = nullptr;
  static inline test::ChildProcess* chromium_ = nullptr;
};

TEST_F(BrowserWindowUrl, ReadsTheAddressBarWithoutQueryOrFragment) {
  platform::window_info::WindowHandle window = 0;
  auto url = poll_url(window);
  ASSERT_NE(window, 0u) << "no Chromium window appeared";
  // The bar shows the address without its scheme; the page's own address
  // completes it, and the query with its token never leaves.
  EXPECT_EQ(url, page_);

  EXPECT_TRUE(is_browser_process(static_cast<std::uint32_t>(chromium_->pid())));
  EXPECT_FALSE(is_browser_process(static_cast<std::uint32_t>(getpid())));
  EXPECT_FALSE(is_browser_process(0));
  // Not a browser, or no window: nothing is read.
  EXPECT_EQ(read_window_url(window, static_cast<std::uint32_t>(getpid())), std::nullopt);
  EXPECT_EQ(read_window_url(0, static_cast<std::uint32_t>(chromium_->pid())), std::nullopt);
}

}  // namespace
}  // namespace tavix::browser_url
