// The home view in the real tavix executable under a private X server, with
// the backend stand-in on loopback: a meeting started from the join field
// reaches the room store as the page meant it, and the room list shows what
// the backend reports through the real occupancy client.
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.hpp"
#include "services/rooms/room_ids.hpp"
#include "services/transport/backend_http.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/services/transport/node_backend.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/page_helpers.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "tavix-app://localhost/";

class MainPageEndToEnd : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(backend_.ok()) << backend_.error();
    env_.root = dir_.path();
    env_.display = xvfb_->display();
    env_.debug_port = free_loopback_port();
    env_.extra = {"TAVIX_BACKEND_URL=" + backend_.url()};
    log_ = dir_.path() / "tavix.log";
  }

  // The main window's page, once the app has shown it.
  void start() {
    app_ = std::make_unique<AppProcess>(env_, std::vector<std::string>{}, log_);
    ASSERT_TRUE(wait_for_main_window(log_, 30s)) << read_log(log_);
    page_ = connect_main_page(env_.debug_port, kOrigin, 20s);
    ASSERT_NE(page_, nullptr) << read_log(log_);
  }

  // Evaluates `expression` until it yields true.
  bool wait_until(const std::string& expression, std::chrono::milliseconds limit) {
    return page_shows(*page_, expression, limit);
  }

  // Onboards as Ann on the first-start page, which opens the home view.
  void open_home() {
    std::string participant_id;
    onboard_from_first_start(*page_, "Ann", "blue", participant_id, [&] { return read_log(log_); });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until("document.querySelector('#meeting-code') && location.pathname.startsWith('/main')", 20s))
        << read_log(log_);
  }

  void control(const std::string& path, const std::string& body) {
    Runtime runtime{Runtime::Options{1, 1, "e2e-ctl"}};
    transport::backend_http::HttpClient client(std::nullopt, runtime);
    auto outcome = runtime.block_on(client.send({backend_.url() + path, body, false}, 5s, 3s));
    auto* reply = std::get_if<transport::backend_http::Reply>(&outcome);
    ASSERT_TRUE(reply && reply->status == 200) << path;
  }

  NodeBackend backend_;
  TempDir dir_;
  AppEnvironment env_;
  std::filesystem::path log_;
  std::unique_ptr<AppProcess> app_;
  std::unique_ptr<CdpPage> page_;
};

TEST_F(MainPageEndToEnd, ANamedMeetingIsStoredAndTheListShowsTheBackendsOccupancy) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(open_home());

  // Type a meeting name and press the button, as a user would.
  auto typed = page_->evaluate(R"js((() => {
    const field = document.querySelector('#meeting-code');
    field.value = 'Weekly sync';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return new Promise((r) => setTimeout(() => {
      const button = document.querySelector('form button[type="submit"]');
      const label = button.textContent.trim();
      button.click();
      r(label);
    }, 50));
  })())js");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(*typed, "Create");
  ASSERT_TRUE(wait_until("location.pathname.startsWith('/meeting/room-')", 15s)) << read_log(log_);

  const auto rooms_file = dir_.path() / "home/data/com.tavix.app/rooms.json";
  auto stored = json::Json::parse(read_text(rooms_file));
  ASSERT_EQ(stored["rooms"].size(), 1u) << stored.dump();
  const auto& room = stored["rooms"][0];
  EXPECT_EQ(room["displayName"], "Weekly sync");
  EXPECT_EQ(room["open"], true);
  const std::string code = room["accessCode"];
  const std::string credential = *rooms::room_id_for_code(code);
  EXPECT_EQ(room["name"], credential);
  auto path = page_->evaluate("location.pathname");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, "/meeting/" + credential);

  // Two people join on the backend's side; the list shows them on return.
  ASSERT_NO_FATAL_FAILURE(
      control("/__control/occupancy", R"({"room":")" + credential + R"(","participants":["Bea","Cy"]})"));
  auto back = page_->evaluate("location.assign('/main'); true");
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(wait_until("document.body.innerText.includes('2 people in the room')", 20s))
      << page_->evaluate("document.body.innerText").value_or(json::Json("?")).dump() << read_log(log_);
  auto row = page_->evaluate("document.querySelector('.rooms [role=\"group\"]').getAttribute('aria-label')");
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, "Join Weekly sync \xE2\x80\x94 Bea and Cy in this room");
  auto listed = page_->evaluate("document.querySelector('.rooms .code').textContent.trim()");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, code);
}

}  // namespace
}  // namespace tavix::test
