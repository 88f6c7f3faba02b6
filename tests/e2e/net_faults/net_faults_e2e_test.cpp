// Two real tavix processes in a meeting while the network between them and
// the media server fails. Ann shares a test-pattern window from the window
// picker; Viv watches it on a desktop with openbox and picom. The media
// server lives in a network namespace of its own behind a veth pair, so
// that its link can really go down. Three faults in turn: the server
// stopped (SIGSTOP) for 10 s and let go on, killed and started again on
// its port, and the link down for 5 s. While each lasts, both type a chat
// message. After each: both are in the room again, Viv's window of the
// share has the title and the remote-control state it had before, the
// screen shows the shared picture through the compositor, each chat shows
// the other's message, and neither process aborted. And an outage longer
// than the engines' own attempts to get the connection back: both lose the
// room, the meeting pages rejoin once the link is back, Ann's share comes
// back with its metadata, and a grant of control injects Viv's click.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/proc_memory.hpp"
#include "tavix_test/screen_watch.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/tavix_member.hpp"
// Xlib's macros come after every other header.
#include "tests/platform/input/input_client.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kSharedTitle = "Figures under a failing network";

std::string js(const std::string& text) { return json::dump(Json(text)); }

using tavix::test::anonymous_kib;

// Our end of the link, down and up again. Down drops the routes through
// it; up brings back the subnet's, and the default route is put back by
// hand (the engine's network discovery asks for one).
bool set_link(bool up) {
  if (!up) return run_tool({"ip", "link", "set", kOurLink, "down"});
  return run_tool({"ip", "link", "set", kOurLink, "up"}) &&
         run_tool({"ip", "route", "replace", "default", "via", kMediaHost, "dev", kOurLink});
}

class NetworkFaults : public TwoDesktopTest<NetworkFaults> {
 public:
  static constexpr std::pair<int, int> kSharerSize{1600, 1000};
  static constexpr std::pair<int, int> kViewerSize{1600, 1000};

 protected:
  // Whether Ann joins with remote control allowed and starts her share in
  // full control with its command (no page starts a share in that mode),
  // rather than from the picker as the chat cases have her.
  explicit NetworkFaults(bool sharer_by_commands = false) : sharer_by_commands_(sharer_by_commands) {
    // The pages' console lines (the chat's sends and what it holds for the
    // connection among them) go into the logs, for a failure to explain.
    for (auto* m : {&ann_, &viv_}) m->extra_env.push_back("TAVIX_LOG=info,desktop_lib::webview=debug");
  }

  void SetUp() override {
    if (private_netns_host().empty()) return;  // the test runs itself again inside a namespace
    media_ns_.emplace();
    if (!media_ns_->ok()) TAVIX_PRECONDITION_MISSING("no namespace for the media server can be made here");
    prepare_desktops(false, true);
    if (IsSkipped() || HasFatalFailure()) return;
    servers_.start(kMediaHost, media_ns_->file());
    if (HasFatalFailure()) return;
    start(ann_, *sharer_display_, "Ann");
    if (HasFatalFailure()) return;
    start(viv_, *viewer_display_, "Viv");
  }

  // Starts the member's tavix, onboarded, joins the meeting from the home
  // view and opens the chat drawer.
  void start(TavixMember& m, const Xvfb& display, const std::string& name) {
    m.launch(display.display(), servers_.url());
    if (HasFatalFailure()) return;
    if (&m == &ann_ && sharer_by_commands_) {
      m.join(name, 2, true);
      return;
    }
    m.onboard(name, "amber");
    if (HasFatalFailure()) return;
    join_from_home(*m.page, kMeetingCode, [&] { return m.report(); });
    if (HasFatalFailure()) return;
    m.open_chat();
  }

  // Ann shares the test client from her window picker (or with her
  // command, in full control).
  void share() {
    ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
    client_.emplace(480, 360, 200, 200, kSharedTitle);
    ASSERT_TRUE(client_->ok());
    if (sharer_by_commands_) {
      const auto token = ann_.token_of(kSharedTitle);
      ASSERT_TRUE(token) << ann_.report();
      token_ = *token;
      // No page starts a share in full control: the picker starts it cursor-preserving.
      auto shared = ann_.invoke("share_window", {{"windowId", *token}, {"controlMode", "fullControl"}});
      ASSERT_TRUE(shared && *shared == true) << (shared ? shared->dump() : shared.error()) << ann_.report();
      return;
    }
    ASSERT_TRUE(ann_.page->click("button[data-control=\"screenshare\"]"));
    auto picker = ann_.page_at("window-picker", 20s);
    ASSERT_NE(picker, nullptr) << ann_.report();
    const std::string tile =
        "[...document.querySelectorAll('[aria-label=\"Shareable windows\"] button.card')].find(c => "
        "c.querySelector('.card-title')?.textContent.trim() === " +
        js(kSharedTitle) + ")";
    ASSERT_TRUE(ann_.shows(*picker, tile, 20s)) << ann_.report();
    ASSERT_TRUE(picker->evaluate("(" + tile + ").setAttribute('data-e2e-target', ''); true"));
    ASSERT_TRUE(picker->click("[data-e2e-target]"));
  }

  // What Viv's window of the share says once it shows the share's title.
  void shown_share(std::map<std::string, std::string>& out) {
    ASSERT_TRUE(eventually(
        [&] {
          auto p = viv_.remote_window_params();
          if (!p || p->count("title") == 0 || (*p)["title"] != kSharedTitle) return false;
          out = *p;
          return true;
        },
        30s))
        << report();
  }

  // What Viv's screen shows of the share: the client's quadrants, read
  // through the compositor on her window of the share (found anew, since
  // a rejoin may open it again). Empty when it shows the picture.
  std::string screen_verdict() {
    XScreen viewer(viewer_display_->display());
    if (!viewer.ok()) return "no connection to the viewer's X server";
    std::vector<XScreen::WindowId> surfaces;
    if (!eventually([&] { return (surfaces = viewer.windows_titled(kSharedTitle)).size() == 1; }, 30s))
      return "the viewer has " + std::to_string(surfaces.size()) + " windows of the share:\n" + viewer.describe();
    ScreenWatchOptions options;
    options.duration = 2s;
    options.grace = 500ms;
    ScreenWatch watch(viewer_display_->display(), surfaces[0], quadrant_probes(XTestClient::kQuadrants), options);
    return watch.verdict();
  }

  std::optional<MediaNamespace> media_ns_;
  std::optional<XTestClient> client_;
  std::uint32_t token_ = 0;  // the shared window's capture-target token, when shared by command
  bool sharer_by_commands_ = false;
};

class SharerMemory : public NetworkFaults {
 protected:
  SharerMemory() : NetworkFaults(true) {}
};

TEST_F(NetworkFaults, AfterAStalledAKilledServerAndALinkDownBothRejoinWithTheShareItsMetadataAndTheChat) {
  if (private_netns_host().empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(share());

  // What Viv's window of the share says before any fault.
  std::map<std::string, std::string> before;
  ASSERT_NO_FATAL_FAILURE(shown_share(before));
  ASSERT_EQ(before["remoteControl"], "1") << "the share offers no control before any fault";
  ASSERT_EQ(screen_verdict(), "") << report();

  struct Fault {
    const char* name;
    std::function<void()> begin, end;
  };
  const std::vector<Fault> faults = {
      {"the media server stopped for 10 s", [&] { servers_.sfu().pause(); },
       [&] {
         std::this_thread::sleep_for(10s);  // the fault's own length
         servers_.sfu().resume();
       }},
      {"the media server killed and started again on its port", [&] { servers_.sfu().stop(); },
       [&] {
         std::this_thread::sleep_for(2s);
         servers_.sfu().restart();
       }},
      {"the link down for 5 s", [&] { ASSERT_TRUE(set_link(false)); },
       [&] {
         std::this_thread::sleep_for(5s);
         ASSERT_TRUE(set_link(true));
       }},
  };
  int n = 0;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    ++n;
    const auto started = std::chrono::steady_clock::now();
    // What each member logs from this fault on: a failure shows that, ahead
    // of anything longer.
    const std::size_t viv_mark = viv_.log_mark(), ann_mark = ann_.log_mark();
    const auto since_fault = [&, viv_mark, ann_mark] {
      return "\n--- viewer since the fault began ---\n" + viv_.report_since(viv_mark) +
             "\n--- sharer since the fault began ---\n" + ann_.report_since(ann_mark);
    };
    fault.begin();
    // Both type while the server cannot be reached.
    const std::string from_ann = "Ann during fault " + std::to_string(n);
    const std::string from_viv = "Viv during fault " + std::to_string(n);
    EXPECT_TRUE(ann_.say(from_ann));
    EXPECT_TRUE(viv_.say(from_viv));
    fault.end();
    if (HasFatalFailure()) return;

    // Both are in the room again.
    EXPECT_TRUE(eventually(
        [&] { return servers_.sfu().connected(ann_.identity) == 1 && servers_.sfu().connected(viv_.identity) == 1; },
        60s))
        << servers_.sfu().state().dump() << since_fault();
    // Viv's window of the share says what it said before.
    std::optional<std::map<std::string, std::string>> after;
    const bool same = eventually(
        [&] {
          after = viv_.remote_window_params();
          return after && *after == before;
        },
        45s);
    if (!same) {
      std::string diff;
      for (const auto& [k, v] : before)
        if (!after || after->count(k) == 0 || after->at(k) != v)
          diff += k + ": '" + v + "' now '" + (after && after->count(k) ? after->at(k) : std::string("<none>")) + "'\n";
      ADD_FAILURE() << "Viv's window of the share changed:\n" << (after ? diff : "no surface page") << since_fault();
    }
    EXPECT_EQ(screen_verdict(), "") << since_fault();
    // Each chat shows the other's message, once.
    EXPECT_TRUE(eventually(
        [&] {
          return ann_.chat_from(viv_.identity).dump().find(from_viv) != std::string::npos &&
                 viv_.chat_from(ann_.identity).dump().find(from_ann) != std::string::npos;
        },
        30s))
        << "Ann's chat: " << ann_.chat_from(viv_.identity).dump()
        << "\nViv's chat: " << viv_.chat_from(ann_.identity).dump() << since_fault();
    EXPECT_FALSE(ann_.aborted()) << ann_.report_since(ann_mark);
    EXPECT_FALSE(viv_.aborted()) << viv_.report_since(viv_mark);
    std::printf("%s: back after %.1f s\n", fault.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (HasFailure()) return;
  }
  // Every message reached the other once.
  for (auto [m, from] : {std::pair{&ann_, viv_.identity}, std::pair{&viv_, ann_.identity}}) {
    const Json got = m->chat_from(from);
    EXPECT_EQ(got.size(), faults.size()) << "from " << from << ": " << got.dump();
  }
}

// An outage longer than the engines' own resume and restart attempts: the
// link to the media server goes down and stays down until both members'
// engines have given up and their rooms are lost, and for forty seconds
// more while their meeting pages try to rejoin; both type a chat message
// meanwhile. Once it is back, within a bound, both are in the room again,
// Viv's window of Ann's share has its title and offers control, each chat
// shows the other's message, and control granted anew injects Viv's click
// into the shared window.
TEST_F(NetworkFaults, AfterAnOutageLongerThanTheEnginesAttemptsBothRejoinWithTheShareItsMetadataAndControl) {
  if (private_netns_host().empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  if (IsSkipped() || HasFatalFailure()) return;
  using platform::input::InputClient;
  constexpr const char* kClientTitle = "tavix input client";
  ::setenv("DISPLAY", sharer_display_->display().c_str(), 1);
  InputClient client(200, 200, 480, 360);
  ASSERT_TRUE(client.ok());
  const auto token = ann_.share_from_picker(kClientTitle);
  ASSERT_TRUE(token) << report();
  // What Viv's window of the share says, once it names the share.
  auto shows_share = [&](std::optional<std::map<std::string, std::string>>& seen) {
    seen = viv_.remote_window_params();
    return seen && seen->count("title") && (*seen)["title"] == kClientTitle && seen->count("remoteControl") &&
           (*seen)["remoteControl"] == "1";
  };
  std::optional<std::map<std::string, std::string>> seen;
  ASSERT_TRUE(eventually([&] { return shows_share(seen); }, 30s)) << report();
  // Each member's connected participant on the server: a rejoin is a new
  // one (the server may hold the old one as connected for a while).
  auto sid_of = [&](const std::string& identity) {
    const auto now = servers_.sfu().state();
    for (const auto& room : now["rooms"])
      for (const auto& p : room["participants"])
        if (p["identity"] == identity && p["connected"] == true) return p["sid"].get<std::string>();
    return std::string();
  };
  const std::string ann_before = sid_of(ann_.identity), viv_before = sid_of(viv_.identity);
  ASSERT_FALSE(ann_before.empty() || viv_before.empty()) << servers_.sfu().state().dump();

  ASSERT_TRUE(set_link(false));
  const auto down = std::chrono::steady_clock::now();
  // Both type while the server cannot be reached.
  EXPECT_TRUE(ann_.say("Ann during the outage"));
  EXPECT_TRUE(viv_.say("Viv during the outage"));
  constexpr const char* kLost = "via forced_disconnect";
  const bool lost = wait_for_log(ann_.log, kLost, 90s) && wait_for_log(viv_.log, kLost, 30s);
  std::printf("both rooms lost %.1f s into the outage\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count());
  // The pages' rejoins meet the dead link, for longer than their attempts
  // last when each is spent on it.
  if (lost) std::this_thread::sleep_for(40s);
  ASSERT_TRUE(set_link(true));
  ASSERT_TRUE(lost) << "the engines' own attempts outlasted the outage" << report();
  const auto back = std::chrono::steady_clock::now();
  const auto since_back = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  };

  // Both in the room again soon, each page in its meeting.
  EXPECT_TRUE(eventually(
      [&] {
        const auto ann = sid_of(ann_.identity), viv = sid_of(viv_.identity);
        return !ann.empty() && ann != ann_before && !viv.empty() && viv != viv_before;
      },
      20s))
      << servers_.sfu().state().dump() << report();
  std::printf("both in the room again %.1f s after the link was back\n", since_back());
  for (auto* m : {&ann_, &viv_})
    EXPECT_TRUE(m->shows(*m->page, "location.pathname.startsWith('/meeting/')", 1s)) << m->text();
  // Viv's window of the share has its title and offers control again.
  EXPECT_TRUE(eventually([&] { return shows_share(seen); }, 20s))
      << "Viv's window of the share: " << (seen ? json::Json(*seen).dump() : std::string("none")) << report();
  std::printf("the share and its metadata back %.1f s after the link was back\n", since_back());
  // Each chat shows what the other typed meanwhile.
  EXPECT_TRUE(eventually(
      [&] {
        return ann_.chat_from(viv_.identity).dump().find("Viv during the outage") != std::string::npos &&
               viv_.chat_from(ann_.identity).dump().find("Ann during the outage") != std::string::npos;
      },
      20s))
      << "Ann's chat: " << ann_.chat_from(viv_.identity).dump()
      << "\nViv's chat: " << viv_.chat_from(ann_.identity).dump() << report();
  if (HasFailure()) return;

  // Control granted anew injects Viv's click into the shared window (under
  // the id its share has now).
  // A read: the share's token is the test's name for it, which no page shows.
  auto ids = ann_.invoke("shared_window_ids", json::Json::object());
  ASSERT_TRUE(ids && ids->is_array() && ids->size() == 1) << (ids ? ids->dump() : ids.error()) << ann_.report();
  auto consent = give_viv_control((*ids)[0].get<std::uint32_t>());
  ASSERT_NE(consent, nullptr);
  auto control = viv_.page_at("compositor/control.html", 20s);
  ASSERT_NE(control, nullptr) << viv_.report();
  ASSERT_TRUE(page_shows(*control, "document.querySelector('main')?.dataset.controlling === 'true'", 20s)) << report();
  auto size = control->evaluate("[innerWidth, innerHeight]");
  ASSERT_TRUE(size && size->is_array()) << report();
  const double x = (*size)[0].get<double>() / 2, y = (*size)[1].get<double>() / 2;
  (void)client.events();
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    const bool moved = std::string_view(type) == "mouseMoved";
    ASSERT_TRUE(
        control->call("Input.dispatchMouseEvent", {{"type", type},
                                                   {"x", x},
                                                   {"y", y},
                                                   {"button", moved ? "none" : "left"},
                                                   {"buttons", std::string_view(type) == "mousePressed" ? 1 : 0},
                                                   {"clickCount", 1}}));
  }
  const auto events = client.events(2);
  const bool pressed = std::any_of(events.begin(), events.end(),
                                   [](const auto& e) { return e.kind == "button" && e.press; });
  EXPECT_TRUE(pressed) << "Viv's click reached nothing in the shared window" << report();
  std::printf("control injects %.1f s after the link was back\n", since_back());
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
  EXPECT_FALSE(viv_.aborted()) << viv_.report();
}

// A data path that dies behind a live connection while only small packets
// run (chat, the pipeline statistics, pointers): the media server stops
// every data packet to and from the sharer while her video and signalling
// go on. The sharer's engine notices it by her data association's
// unanswered packets within a bound and mends the connection; the chat
// typed during the dead spell arrives both ways once the path is back, and
// the viewer's window of the share keeps what it said.
TEST_F(NetworkFaults, ADeadDataPathUnderSmallTrafficIsNoticedAndTheChatTypedMeanwhileArrives) {
  if (private_netns_host().empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(share());
  std::map<std::string, std::string> before;
  ASSERT_NO_FATAL_FAILURE(shown_share(before));

  constexpr const char* kNoticed = "data association has heard no answer";
  ASSERT_EQ(count_in(ann_.report(), kNoticed), 0) << "a live data path was taken for dead" << ann_.report();
  ASSERT_EQ(servers_.sfu().admin("faults", {{"identity", ann_.identity}, {"stallData", true}}), 200);
  const auto stalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(ann_.say("Ann on a dead path"));
  EXPECT_TRUE(viv_.say("Viv to a dead path"));
  ASSERT_TRUE(wait_for_log(ann_.log, kNoticed, 30s)) << "the dead data path went unnoticed" << ann_.report();
  std::printf("the sharer noticed her dead data path after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count());
  ASSERT_EQ(servers_.sfu().admin("faults", {{"identity", ann_.identity}, {"stallData", false}}), 200);
  const auto mending = std::chrono::steady_clock::now();

  EXPECT_TRUE(eventually(
      [&] {
        return ann_.chat_from(viv_.identity).dump().find("Viv to a dead path") != std::string::npos &&
               viv_.chat_from(ann_.identity).dump().find("Ann on a dead path") != std::string::npos;
      },
      60s))
      << "Ann's chat: " << ann_.chat_from(viv_.identity).dump()
      << "\nViv's chat: " << viv_.chat_from(ann_.identity).dump() << report();
  std::printf("the chat typed meanwhile arrived %.1f s after the path was back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - mending).count());
  // And what is sent afterwards arrives, also when the resumed connection's
  // association stayed dead and the watch restarted it: the restart sends
  // again what the old association never acknowledged.
  EXPECT_TRUE(ann_.say("Ann after"));
  EXPECT_TRUE(
      eventually([&] { return viv_.chat_from(ann_.identity).dump().find("Ann after") != std::string::npos; }, 45s))
      << viv_.chat_from(ann_.identity).dump() << report();
  EXPECT_TRUE(eventually([&] { return viv_.remote_window_params() == before; }, 30s)) << report();
  EXPECT_EQ(viv_.chat_from(ann_.identity).size(), 2u) << viv_.chat_from(ann_.identity).dump();
  EXPECT_EQ(ann_.chat_from(viv_.identity).size(), 1u) << ann_.chat_from(viv_.identity).dump();
  EXPECT_EQ(count_in(viv_.report(), kNoticed), 0) << "the viewer, whose path lived, mended hers" << viv_.report();
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
  EXPECT_FALSE(viv_.aborted()) << viv_.report();
}

// What the sharer keeps over metadata churn and rejoins: rounds of control
// mode changes of the shared window (each republishes the sharer's
// metadata), each round ended by a full rejoin the server asks for. The
// sharer's memory once its first rounds have passed and at the end is
// printed, and its growth in between is bounded (see the bound).
TEST_F(SharerMemory, MetadataChurnAndRejoinsLeaveTheSharersMemoryWhereItWas) {
  if (private_netns_host().empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(share());
  auto viewer_mode = [&] {
    auto p = viv_.remote_window_params();
    return p && p->count("title") && (*p)["title"] == kSharedTitle && p->count("controlMode") ? (*p)["controlMode"]
                                                                                              : std::string();
  };
  ASSERT_TRUE(eventually([&] { return viewer_mode() == "fullControl"; }, 30s)) << report();

  // The first rounds fill what the web engine keeps for drawing the pages
  // (its GL runs in software here, in this process: a heap profiler
  // attached after the first round finds 26 of the 32 MiB that the next
  // seven keep allocated there). Measured over 40 and 45 rounds: 146 to
  // 160 MiB after the first, then up until the fifth to eighth round, where
  // it stops rising but wanders with what the pages drew last: 172 to 189
  // MiB to the 45th, the least of four rounds in a row up to 7.6 MiB above
  // an earlier such least and in no trend. The start is the least of four
  // rounds after eight, the end the least of the last four, 30 rounds later.
  constexpr int kSettling = 8, kWindow = 4, kApart = 30;
  constexpr int kLeast = kSettling + kWindow + kApart + kWindow;
  // More rounds for a longer look (TAVIX_CHURN_ROUNDS), with a heap
  // profiler attached to the printed process, say.
  const int kRounds = std::getenv("TAVIX_CHURN_ROUNDS") ? std::max(kLeast, std::atoi(std::getenv("TAVIX_CHURN_ROUNDS")))
                                                        : kLeast;
  std::printf("sharer pid %d\n", static_cast<int>(ann_.app->pid()));
  std::fflush(stdout);
  constexpr int kChanges = 40;
  long first = std::numeric_limits<long>::max(), last = std::numeric_limits<long>::max();
  std::string figures;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kChanges; ++i) {
      const char* mode = i % 2 == 0 ? "cursorPreserving" : "fullControl";
      // No page offers 40 mode changes a round at the churn's pace: the command the hover tab's menu sends.
      auto set = ann_.invoke("set_share_control_mode", {{"windowId", token_}, {"controlMode", mode}});
      ASSERT_TRUE(set) << set.error() << ann_.report();
    }
    constexpr const char* kBack = "meeting: the connection is back";
    const int backs = count_in(ann_.report(), kBack);
    ASSERT_EQ(servers_.sfu().admin("leave", {{"identity", ann_.identity}, {"action", "reconnect"}}), 200);
    ASSERT_TRUE(wait_for_log(ann_.log, kBack, 30s, backs + 1))
        << "Ann's connection never came back after round " << round << ann_.report();
    ASSERT_TRUE(eventually([&] { return servers_.sfu().connected(ann_.identity) == 1; }, 30s))
        << servers_.sfu().state().dump();
    // The viewer's window of the share is back with what Ann last set.
    ASSERT_TRUE(eventually(
        [&] {
          auto p = viv_.remote_window_params();
          return p && p->count("remoteControl") && (*p)["remoteControl"] == "1" && viewer_mode() == "fullControl";
        },
        30s))
        << "round " << round << ": the viewer's window shows '" << viewer_mode() << "'" << report();
    const bool starting = round >= kSettling && round < kSettling + kWindow;
    const bool ending = round >= kRounds - kWindow;
    if (!starting && !ending) continue;
    const long now = anonymous_kib(ann_.app->pid());
    figures += " " + std::to_string(round + 1) + ": " + std::to_string(now);
    (starting ? first : last) = std::min(starting ? first : last, now);
  }
  std::printf(
      "sharer anonymous memory over %d rounds of %d control-mode changes and a rejoin (%.0f s), KiB after the rounds "
      "measured:%s; %ld KiB at the start, %ld KiB at the end, %+ld KiB (%+.0f KiB a round)\n",
      kRounds, kChanges, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      figures.c_str(), first, last, last - first,
      static_cast<double>(last - first) / (kRounds - kWindow - kSettling - kWindow + 1));
  EXPECT_FALSE(ann_.aborted()) << ann_.report();
  // 12 MiB over the 31 rounds in between is 400 KiB a round where the rest
  // holds still, the slope that 6 MiB over 15 rounds allowed before the
  // pages drew this much, and above the wander measured (7.6 MiB): a
  // megabyte kept at each restart of the room (an engine, a peer
  // connection, a frame of the share) goes well over it (measured: +37.3
  // MiB).
  EXPECT_LT(last - first, 12 * 1024) << "the sharer keeps what each round leaves";
}

}  // namespace
}  // namespace tavix::test
