// The window picker in the real tavix executable under a private X server:
// opened from the main window, its page lists the test client's window with
// the window's title and the icon the client set.
#include <gtest/gtest.h>

#include <thread>

#include "tavix_test/temp_dir.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/page_helpers.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "tavix-app://localhost/";

class WindowPickerEndToEnd : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.root = dir_.path();
    env_.display = xvfb_->display();
    env_.debug_port = free_loopback_port();
    log_ = dir_.path() / "tavix.log";
  }

  // The first page whose address contains `part`, with its bridge up.
  std::unique_ptr<CdpPage> page_at(const std::string& part, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto targets = list_targets(env_.debug_port)) {
        for (const auto& t : *targets) {
          if (t.type != "page" || t.url.rfind(kOrigin, 0) != 0 || t.url.find(part) == std::string::npos) continue;
          if (auto page = CdpPage::connect(env_.debug_port, t.ws_url)) return std::move(*page);
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return nullptr;
  }

  bool wait_until(CdpPage& page, const std::string& expression, std::chrono::milliseconds limit) {
    return page_shows(page, expression, limit);
  }

  TempDir dir_;
  AppEnvironment env_;
  std::filesystem::path log_;
  std::unique_ptr<AppProcess> app_;
};

TEST_F(WindowPickerEndToEnd, ListsTheTestClientsWindowWithItsTitleAndIcon) {
  XTestClient client(800, 500, 40, 40, "Quarterly figures");
  ASSERT_TRUE(client.ok());
  app_ = std::make_unique<AppProcess>(env_, std::vector<std::string>{}, log_);
  ASSERT_TRUE(wait_for_main_window(log_, 30s)) << read_log(log_);
  // The main window's page asks the core, as the meeting page does.
  auto main = connect_bridge_page(env_.debug_port, kOrigin, 40s);
  ASSERT_NE(main, nullptr) << read_log(log_);
  auto shown = main->evaluate("window.__tavixInvoke('open_window_picker_window', {})", 10000);
  ASSERT_TRUE(shown) << shown.error() << read_log(log_);

  auto picker = page_at("window-picker", 20s);
  ASSERT_NE(picker, nullptr) << read_log(log_);
  const std::string card =
      "[...document.querySelectorAll('[aria-label=\"Shareable windows\"] .card')].find(c => "
      "c.querySelector('.card-title')?.textContent.trim() === 'Quarterly figures')";
  ASSERT_TRUE(wait_until(*picker, card, 20s)) << read_log(log_);
  auto app_name = picker->evaluate("(" + card + ").querySelector('.app-name').textContent.trim()");
  ASSERT_TRUE(app_name);
  EXPECT_EQ(*app_name, "tavix_test_x_client");
  // The icon is the client's 64 × 64 magenta, made a 32 × 32 PNG.
  auto icon = picker->evaluate(
      "new Promise((resolve) => { const img = (" + card +
          ").querySelector('img.icon'); if (!img) return resolve('no icon'); const check = () => {"
          " const c = document.createElement('canvas'); c.width = img.naturalWidth; c.height ="
          " img.naturalHeight; const g = c.getContext('2d'); g.drawImage(img, 0, 0); const p ="
          " g.getImageData(16, 16, 1, 1).data; resolve([img.src.slice(0, 22), img.naturalWidth,"
          " p[0], p[1], p[2], p[3]].join(' ')); }; img.complete ? check() : (img.onload = check);"
          " })",
      10000);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(*icon, "data:image/png;base64, 32 255 0 255 255");
  // The listing left its memory marks, with the process's private bytes.
  const auto log = read_log(log_);
  EXPECT_NE(log.find("window_source: picker memory mark -- stage=list_done phys_footprint_mb="), std::string::npos);
  EXPECT_EQ(log.find("phys_footprint_mb=unknown"), std::string::npos);
  // Its thumbnail arrives too.
  EXPECT_TRUE(wait_until(*picker, "(" + card + ").querySelector('img.thumb')?.src.startsWith('data:image/png')", 20s))
      << read_log(log_);
}

TEST_F(WindowPickerEndToEnd, ARegionWindowOpensAsASelectorAndClosesFromItsPage) {
  app_ = std::make_unique<AppProcess>(env_, std::vector<std::string>{}, log_);
  ASSERT_TRUE(wait_for_main_window(log_, 30s)) << read_log(log_);
  auto main = connect_bridge_page(env_.debug_port, kOrigin, 40s);
  ASSERT_NE(main, nullptr) << read_log(log_);
  auto label = main->evaluate("window.__tavixInvoke('open_region_window', {userName: ' Ann\\nLee '})", 10000);
  ASSERT_TRUE(label) << label.error() << read_log(log_);
  ASSERT_TRUE(label->is_string()) << label->dump();
  const std::string l = *label;
  const std::string n = l.substr(std::string("region-window-").size());
  // Registered under the shell window's X id, with its title.
  EXPECT_TRUE(wait_for_log(log_, "region window: registered native identity label=Tavix View: Ann Lee #" + n, 5s))
      << read_log(log_);

  auto region = page_at("region-window", 20s);
  ASSERT_NE(region, nullptr) << read_log(log_);
  EXPECT_TRUE(
      wait_until(*region, "document.querySelector('.title')?.textContent === 'Tavix View: Ann Lee #" + n + "'", 20s))
      << read_log(log_);
  // The page knows its label, and its toolbar state comes from the core.
  EXPECT_TRUE(wait_until(*region, "document.querySelector('main')?.dataset.windowLabel === '" + l + "'", 20s));
  auto options = main->evaluate("window.__tavixInvoke('region_view_options_state', {windowLabel: '" + l + "'})", 10000);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ((*options)["shareActive"], false);
  // Its sharing is not built yet: the toggle fails quietly and the button
  // stays as it was, ready again.
  ASSERT_TRUE(region->evaluate("document.querySelector('button.share').click(); true"));
  EXPECT_TRUE(wait_until(*region,
                         "document.querySelector('main').dataset.sharePending === 'false' && "
                         "document.querySelector('button.share').getAttribute('aria-label') === 'Share Tavix View'",
                         10s));
  auto sync = main->evaluate("window.__tavixInvoke('sync_region_window_frame', {windowLabel: '" + l + "'})", 10000);
  EXPECT_TRUE(sync) << sync.error();

  // The close button closes it and ends its registration. The click comes
  // after the reply, which a closing page might otherwise never send.
  ASSERT_TRUE(region->evaluate("setTimeout(() => document.querySelector('button.close').click(), 0); true"));
  EXPECT_TRUE(wait_for_log(log_, "region window: invalidated selector token", 10s)) << read_log(log_);
  const bool gone = page_answer(
                        *main,
                        "window.__tavixInvoke('sync_region_window_frame', {windowLabel: '" + l +
                            "'}).then(() => 'open', (e) => String(e))",
                        [](const json::Json& again) {
                          return again.is_string() &&
                                 again.get<std::string>().find("no longer open") != std::string::npos;
                        },
                        10s)
                        .has_value();
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tavix::test
