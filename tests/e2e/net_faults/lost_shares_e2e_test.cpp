// What a lost connection does to the sharer's shares, seen by two real
// tavix processes through the test media server: the server ends Ann's
// session as a lost connection (a disconnect with a connection-timeout
// reason), and her meeting page rejoins. A share she had locked to remote
// control, at 15 frames a second with the pointer drawn, comes back locked
// and with those choices, as Viv's window of it and Ann's own share options
// say. And a rejoin whose last attempt outlasts the page's limit ends with
// the page and the core agreeing, after which "Try again" joins without
// sharing again what the loss stopped.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kLostShareTitle = "Figures of a share that was lost";
// The line each of the core's failed joins ends with.
constexpr const char* kJoinGaveUp = "failed after retries";
// The line of the core's own limit on a join.
constexpr const char* kJoinPastLimit = "the join took longer than its";

// POSTs `body` to the backend stand-in's control API at `/__control/<path>`;
// the status code, 0 when it could not be asked.
int backend_control(const std::string& url, const std::string& path, const std::string& body) {
  namespace http = boost::beast::http;
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return 0;
  const auto end = url.find('/', kScheme.size());
  const std::string authority = url.substr(kScheme.size(), end == std::string::npos ? end : end - kScheme.size());
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::beast::tcp_stream stream(io);
    stream.connect(resolver.resolve(authority.substr(0, colon), authority.substr(colon + 1)));
    http::request<http::string_body> req{http::verb::post, "/__control/" + path, 11};
    req.set(http::field::host, authority);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return static_cast<int>(res.result_int());
  } catch (const std::exception&) {
    return 0;
  }
}

class LostShares : public TwoDesktopTest<LostShares> {
 protected:
  // Ann joins with remote control of her shares allowed (asked each time).
  void SetUp() override { start_desktops(false, false, true); }

  // The server ends Ann's session as a lost connection would: her core
  // keeps her shares for the rejoin, and her page starts it.
  void lose_anns_connection() {
    ASSERT_EQ(servers_.sfu().admin(
                  "leave", {{"identity", ann_.identity}, {"action", "disconnect"}, {"reason", "CONNECTION_TIMEOUT"}}),
              200);
    ASSERT_TRUE(wait_for_log(ann_.log, "via forced_disconnect", 20s)) << ann_.report();
  }

  // Ann's shares as her core lists them.
  std::vector<std::uint32_t> anns_shares() {
    std::vector<std::uint32_t> out;
    // A read: the shares' tokens are the test's names for them, which no page shows.
    auto ids = ann_.invoke("shared_window_ids", Json::object(), 10000);
    if (ids && ids->is_array())
      for (const auto& id : *ids) out.push_back(id.get<std::uint32_t>());
    return out;
  }

  // The room Ann's core is in, "" for none.
  std::string anns_core_room() {
    // A read of the core's side of the rejoin, beside what the page shows.
    auto room = ann_.invoke("current_room", Json::object(), 10000);
    return room && room->is_string() ? room->get<std::string>() : std::string();
  }

  // What Viv's window of Ann's share says of it (its title, remote control
  // and mode), none while she has no such window.
  std::optional<std::map<std::string, std::string>> vivs_window_of_the_share() {
    auto out = viv_.remote_window_params();
    if (!out || (*out)["title"] != kLostShareTitle) return std::nullopt;
    return out;
  }

  // The title of the meeting page's state panel ("Connection lost",
  // "Couldn't reconnect", ...); "" when it shows none, as in a meeting.
  std::string anns_panel() {
    auto v = ann_.page->evaluate("document.querySelector('.panel[role=\"status\"] strong')?.textContent ?? ''", 5000);
    return v && v->is_string() ? v->get<std::string>() : std::string("<unreadable>");
  }
};

TEST_F(LostShares, ALockedShareComesBackFromTheRejoinLockedAtItsFrameRateWithThePointer) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
  XTestClient client(480, 360, 200, 200, kLostShareTitle);
  ASSERT_TRUE(client.ok());
  const auto token = ann_.token_of(kLostShareTitle);
  ASSERT_TRUE(token) << ann_.report();
  // The share's options before it starts, in the window's hover tab menu,
  // then the share from the picker, then "Allow remote control" unticked in
  // the hover tab's menu again.
  auto fps = ann_.set_frame_rate_from_hover_tab(*token, 15);
  ASSERT_TRUE(fps) << fps.error() << ann_.report();
  auto pointer = ann_.show_cursor_from_hover_tab(*token, true);
  ASSERT_TRUE(pointer) << pointer.error() << ann_.report();
  auto shared = ann_.share_from_picker(*token);
  ASSERT_TRUE(shared) << shared.error();
  auto locked = ann_.choose_in_hover_tab_menu(*token, "Allow remote control");
  ASSERT_TRUE(locked) << locked.error() << ann_.report();
  std::optional<std::map<std::string, std::string>> seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = vivs_window_of_the_share();
        return seen && (*seen)["remoteControl"] == "0";
      },
      30s))
      << "Viv's window of the share never showed it locked" << report();
  const auto before = *seen;

  lose_anns_connection();
  if (HasFatalFailure()) return;
  const auto lost = std::chrono::steady_clock::now();
  // The page rejoins and the core shares the window again, under a new id.
  std::uint32_t again = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto ids = anns_shares();
        if (ids.size() != 1 || ids[0] == *token) return false;
        again = ids[0];
        return true;
      },
      30s))
      << "the share never came back" << report();
  std::printf("the share back %.1f s after the loss\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count());

  // Ann's own view of it: still locked, at 15 fps with the pointer, in the
  // mode it had.
  // Reads of what her hover tab's menu would show checked.
  auto allowed = ann_.invoke("share_remote_control_allowed", {{"windowId", again}});
  EXPECT_TRUE(allowed && *allowed == false) << (allowed ? allowed->dump() : allowed.error());
  auto options = ann_.invoke("share_capture_options", {{"windowId", again}});
  ASSERT_TRUE(options && options->is_object()) << (options ? options->dump() : options.error());
  EXPECT_EQ((*options)["selectedFps"], 15) << options->dump();
  EXPECT_EQ((*options)["cursorInVideo"], true) << options->dump();
  // Viv's window of it says what it said before the loss, and keeps saying
  // it: it never offers control of the locked share.
  EXPECT_TRUE(eventually(
      [&] {
        seen = vivs_window_of_the_share();
        return seen && (*seen)["remoteControl"] == before.at("remoteControl") &&
               (*seen)["controlMode"] == before.at("controlMode");
      },
      30s))
      << "Viv's window of the share: " << (seen ? Json(*seen).dump() : std::string("none")) << report();
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    seen = vivs_window_of_the_share();
    ASSERT_TRUE(!seen || (*seen)["remoteControl"] == "0")
        << "the locked share was offered for control: " << Json(*seen).dump();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

// The rejoin's first three attempts are refused; the fourth meets a join
// that would outlast the page's 45 s (a slow registration, a token that
// comes only at its fourth try, two connects never answered): the core gives it
// up inside the page's limit, and the page's "Couldn't reconnect" is what
// the core says too, also once that join would have finished. Then "Try
// again" joins the room without sharing again what the loss had stopped.
TEST_F(LostShares, ALastAttemptPastItsLimitEndsAsTheCoreHasItAndTryAgainSharesNothingOfTheLoss) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
  XTestClient client(480, 360, 200, 200, kLostShareTitle);
  ASSERT_TRUE(client.ok());
  const auto token = ann_.share_from_picker(kLostShareTitle);
  ASSERT_TRUE(token) << report();
  ASSERT_TRUE(eventually([&] { return vivs_window_of_the_share().has_value(); }, 30s)) << report();
  const std::string room = anns_core_room();
  ASSERT_FALSE(room.empty());
  // A room with a name of its own is registered with the backend before
  // each join, under a limit of its own.
  auto renamed = ann_.rename_room_from_meeting_page("Figures weekly");
  ASSERT_TRUE(renamed) << renamed.error() << ann_.report();

  ASSERT_EQ(servers_.sfu().admin("faults", {{"identity", ann_.identity}, {"refuseJoins", 403}}), 200);
  const int failed_before = count_in(ann_.report(), kJoinGaveUp);
  lose_anns_connection();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_for_log(ann_.log, kJoinGaveUp, 60s, failed_before + 3))
      << "three refused attempts never came" << ann_.report();
  // In the 15 s before the fourth attempt: joins are taken again, but
  // slowly. The registration runs into its 8 s, the token comes at its
  // fourth try (about 21 s), and the first seven signal joins are never
  // answered: the engine tries each connect's join four times, 5 s each,
  // and goes on after the core's 10 s, so these are every join of the
  // first two connects (23 s); the third is answered. Some 53 s to a join,
  // past the page's 45.
  ASSERT_EQ(
      backend_control(servers_.url(), "script", R"({"path":"/api/rooms","responses":[{"delayMs":7500,"times":3}]})"),
      200);
  ASSERT_EQ(backend_control(servers_.url(), "script",
                            R"({"path":"/api/token","responses":[{"delayMs":6000,"times":3},{"delayMs":4000}]})"),
            200);
  ASSERT_EQ(servers_.sfu().admin("faults", {{"identity", ann_.identity}, {"silentJoins", 7}}), 200);
  const auto scripted = std::chrono::steady_clock::now();

  // The page's last word on the rejoin.
  std::string word;
  ASSERT_TRUE(eventually(
      [&] {
        word = anns_panel();
        return word != "Connection lost" && word != "<unreadable>";
      },
      90s))
      << ann_.report();
  std::printf("the page's last word, \"%s\", %.1f s after the fourth attempt's faults\n", word.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - scripted).count());
  // Until well after the fourth join would have come through without a
  // limit of its own, and its shares started behind it: after giving up,
  // Ann is never in the room again, not even for a moment.
  bool back_after_giving_up = false;
  while (std::chrono::steady_clock::now() < scripted + 15s + 65s) {
    if (word == "Couldn't reconnect" && servers_.sfu().connected(ann_.identity) != 0) back_after_giving_up = true;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(back_after_giving_up) << "the core joined the room after the page had given it up" << ann_.report();
  const std::string core_room = anns_core_room();
  const auto shares = anns_shares();
  if (word == "Couldn't reconnect") {
    EXPECT_EQ(core_room, "") << "the page gave up while the core is in the room";
    EXPECT_TRUE(shares.empty()) << "the page gave up while the core shares again";
    EXPECT_EQ(servers_.sfu().connected(ann_.identity), 0) << servers_.sfu().state().dump();
  } else {
    EXPECT_EQ(word, "") << "the page is neither in the meeting nor said it gave up";
    EXPECT_EQ(core_room, room) << "the page is in the meeting while the core is not";
  }
  EXPECT_NE(ann_.report().find(kJoinPastLimit), std::string::npos)
      << "the core's join did not end at its own limit" << ann_.report();
  if (HasFailure()) return;
  ASSERT_EQ(word, "Couldn't reconnect") << "the core gives its join up inside the page's limit";

  // "Try again", with the server taking joins as it should.
  ASSERT_EQ(backend_control(servers_.url(), "reset", "{}"), 200);
  ASSERT_EQ(servers_.sfu().admin("faults", {{"identity", ann_.identity}}), 200);
  auto retried = ann_.click(*ann_.page,
                            "[...document.querySelectorAll('.panel[role=\"status\"] button')].find(b => "
                            "b.textContent.trim() === 'Try again')");
  ASSERT_TRUE(retried) << retried.error() << ann_.text();
  ASSERT_TRUE(eventually([&] { return anns_panel().empty() && anns_core_room() == room; }, 30s))
      << ann_.text() << ann_.report();
  ASSERT_TRUE(eventually([&] { return servers_.sfu().connected(ann_.identity) == 1; }, 20s))
      << servers_.sfu().state().dump();
  // Given the time a share start takes (a start after a join begins at
  // once, and is on the server within about two seconds): nothing.
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(anns_shares().empty()) << "the windows of the lost connection were shared again";
  EXPECT_FALSE(vivs_window_of_the_share()) << "Viv sees the share of the lost connection again";
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
}

}  // namespace
}  // namespace tavix::test
