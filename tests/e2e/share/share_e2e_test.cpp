// The real tavix executable shares a window, end to end: under a private X
// server with openbox it joins a room from its home view (backend stand-in,
// test media server), opens the window picker with the meeting page's share
// control and clicks the tile of a test-pattern window, as a user does
// (input events over the remote-debugging port). A second room of the C++
// room model watches: it receives `tavix-window-<id>` at the window's size,
// decodes the pattern with the client's counter advancing, and reads the
// window's title from the sharer's metadata; the LiveKit browser SDK in
// Chromium shows the track at the window's size. A second click on the tile
// stops the share and the track goes, and a third shares the window again;
// a share whose window closes stops by itself, and both pages drop their
// shared marks. The whole test runs inside a private network namespace,
// which it makes by running itself again there.
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/rtc/room/video_receiver.hpp"
#include "tests/support/e2e/browser_peer.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/meeting_client.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
namespace room_event = room::room_event;

// Sets a UTF-8 property on a window of another client.
void set_utf8_property(std::uint32_t window, const char* name, const std::string& value) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  auto atom = [&](const char* n) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(n)), n), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  };
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(name), atom("UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(value.size()), value.data());
  xcb_flush(c);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: the change is in
  xcb_disconnect(c);
}

// A page of the running client.
struct Page {
  std::unique_ptr<CdpPage> cdp;

  bool shows(const std::string& expression, std::chrono::milliseconds limit) {
    return page_shows(*cdp, expression, limit);
  }
  std::string text() { return page_text(*cdp); }
};

using Receiver = room::test::VideoReceiver;

class ShareEndToEnd : public PrivateNetnsMeetingTest {
 protected:
  // The first page whose address contains `part`.
  std::unique_ptr<CdpPage> page_at(const std::string& part, std::chrono::milliseconds limit) {
    return ann_.page_at(part, limit);
  }

  // Starts tavix, onboarded as Ann, and joins the room from the home view.
  void start_and_join() {
    ann_.launch_onboarded(xvfb_->display(), servers_.url(), "Ann", "amber");
    if (HasFatalFailure()) return;
    join_from_home(*ann_.page, kMeetingCode, [&] { return ann_.report(); });
  }

  // Ann's metadata document as the watching room has it, once `want` holds.
  std::optional<json::Json> ann_metadata(room::test::Joined& viewer,
                                         const std::function<bool(const json::Json&)>& want) {
    std::optional<json::Json> seen;
    const bool ok = eventually(
        [&] {
          auto remotes = viewer.room.remote_participants();
          auto it = remotes.find(ann_.identity);
          if (it == remotes.end()) return false;
          auto doc = json::Json::parse(it->second.metadata(), nullptr, false);
          if (doc.is_discarded()) return false;
          seen = doc;
          return want(doc);
        },
        15s);
    if (!ok) ADD_FAILURE() << "metadata never matched; last: " << (seen ? seen->dump() : "<none>");
    return ok ? seen : std::nullopt;
  }

  // Joins, lets a watching room in, opens the picker from the meeting
  // page's share control and clicks the test-pattern window's tile; then
  // checks what the room receives: the track by name at the window's size,
  // the pattern with its counter advancing, the title in the metadata, and
  // both pages marking the share.
  void share_from_picker() {
    start_and_join();
    if (HasFatalFailure()) return;
    const std::string media_room = media_room_of(ann_.identity);
    ASSERT_FALSE(media_room.empty()) << servers_.sfu().state().dump();
    viewer_.emplace(room::test::join(servers_.sfu(), "viewer-e2e", media_room));

    client_.emplace(320, 240, 1240, 700, "Quarterly figures");
    ASSERT_TRUE(client_->ok());
    set_utf8_property(client_->window(), "_NET_WM_NAME", title_);
    if (HasFatalFailure()) return;

    // The meeting page's share control opens the picker, which lists the window.
    ASSERT_TRUE(ann_.page->click("button[data-control=\"screenshare\"]"));
    picker_.cdp = page_at("window-picker", 20s);
    ASSERT_NE(picker_.cdp, nullptr) << ann_.report();
    card_ =
        "[...document.querySelectorAll('[aria-label=\"Shareable windows\"] .card')].find(c => "
        "c.querySelector('.card-title')?.textContent.trim() === " +
        json::Json(title_).dump() + ")";
    ASSERT_TRUE(picker_.shows(card_, 20s)) << picker_.text() << ann_.report();
    auto id_text = picker_.cdp->evaluate("(" + card_ + ").dataset.windowId");
    ASSERT_TRUE(id_text && id_text->is_string()) << (id_text ? id_text->dump() : id_text.error());
    id_ = id_text->get<std::string>();
    tile_ = "button.card[data-window-id=\"" + id_ + "\"]";
    const std::string track = "tavix-window-" + id_;

    // A click on its tile shares it.
    ASSERT_TRUE(picker_.cdp->click(tile_));
    receiver_.emplace(*viewer_, track);
    ASSERT_TRUE(receiver_->ok()) << "no " << track << " reached the room\n" << ann_.report();
    EXPECT_EQ(receiver_->dimension(), (std::pair<std::uint32_t, std::uint32_t>{320, 240}));
    auto frames = receiver_->read(40, 20s);
    ASSERT_GE(frames.size(), 40u) << ann_.report();
    std::set<std::uint32_t> counters;
    for (const auto& f : frames) {
      EXPECT_EQ(f.width, 320u);
      EXPECT_EQ(f.height, 240u);
      EXPECT_LE(f.quadrant_error, 8) << "the frames show the pattern";
      counters.insert(f.counter);
    }
    EXPECT_GE(counters.size(), 20u) << "the counter advances from frame to frame";
    auto doc = ann_metadata(*viewer_, [&](const json::Json& d) {
      return d.contains("tavixWindowTitles") && d["tavixWindowTitles"].contains(id_);
    });
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["tavixWindowTitles"][id_], title_);
    EXPECT_EQ((*doc)["tavixWindowKinds"][id_], "window");
    // Both pages mark the share.
    EXPECT_TRUE(picker_.shows(pressed_tile(true), 10s)) << picker_.text();
    EXPECT_TRUE(page_shows(*ann_.page, kShareControlPressed, 10s)) << page_text(*ann_.page);
  }

  std::string pressed_tile(bool pressed) const {
    return "document.querySelector('" + tile_ + "[aria-pressed=\"" + (pressed ? "true" : "false") + "\"]')";
  }
  // Whether the track of the share left the watching room within `limit`.
  bool track_goes(std::chrono::milliseconds limit) {
    return viewer_->events
        .take<room_event::TrackUnpublished>([&](const auto& e) { return e.publication.sid() == receiver_->sid(); },
                                            limit)
        .has_value();
  }

  // The control bar's share button while a share runs (the pill beside it
  // is also pressed while the picker is open).
  static constexpr const char* kShareControlPressed =
      "document.querySelector('button[data-control=\"screenshare\"][aria-label=\"Stop "
      "sharing\"][aria-pressed=\"true\"]')";
  const std::string title_ = "Quarterly figures – Q3 ✓";
  std::optional<room::test::Joined> viewer_;
  std::optional<XTestClient> client_;
  std::optional<Receiver> receiver_;
  Page picker_;
  std::string card_;  // an expression: the test-pattern window's card, found by its title
  std::string id_;
  std::string tile_;

  TavixMember ann_;
};

TEST_F(ShareEndToEnd, AClickOnTheSharedTileStopsTheShareAndTheTrackGoes) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  share_from_picker();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(picker_.shows("document.querySelector('" + tile_ + ":not([disabled])')", 10s));
  ASSERT_TRUE(picker_.cdp->click(tile_));
  EXPECT_TRUE(track_goes(15s)) << "the stopped share stayed published\n" << ann_.report();
  // The card, under the window's new id once the list has it, is unmarked.
  EXPECT_TRUE(picker_.shows("(" + card_ + ").getAttribute('aria-pressed') === 'false'", 10s)) << picker_.text();
  EXPECT_TRUE(page_shows(*ann_.page, std::string("!") + kShareControlPressed, 10s)) << page_text(*ann_.page);
  EXPECT_TRUE(ann_metadata(*viewer_, [&](const json::Json& d) {
    return !d.contains("tavixWindowTitles") || !d["tavixWindowTitles"].contains(id_);
  }));
}

TEST_F(ShareEndToEnd, AWindowSharedStoppedAndSharedAgainReachesTheRoomAgain) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  share_from_picker();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(picker_.shows("document.querySelector('" + tile_ + ":not([disabled])')", 10s));
  ASSERT_TRUE(picker_.cdp->click(tile_));
  ASSERT_TRUE(track_goes(15s)) << "the stopped share stayed published\n" << ann_.report();
  // The stop gave up the window's id: its card comes back, clickable, under
  // the new id the list gives the window.
  const std::string old_id = id_;
  ASSERT_TRUE(picker_.shows(card_ + " && (" + card_ + ").dataset.windowId !== " + json::Json(old_id).dump() + " && !(" +
                                card_ + ").disabled && (" + card_ + ").getAttribute('aria-pressed') === 'false'",
                            15s))
      << picker_.text() << ann_.report();
  id_ = picker_.cdp->evaluate("(" + card_ + ").dataset.windowId")->get<std::string>();
  tile_ = "button.card[data-window-id=\"" + id_ + "\"]";

  // The third click shares the window again: a new publication, named by
  // the new id, with the pattern's frames at the window's size.
  const std::string first_sid = receiver_->sid();
  ASSERT_TRUE(picker_.cdp->click(tile_));
  receiver_.emplace(*viewer_, "tavix-window-" + id_);
  ASSERT_TRUE(receiver_->ok()) << "sharing again published nothing\n" << ann_.report();
  EXPECT_NE(receiver_->sid(), first_sid);
  auto frames = receiver_->read(20, 20s);
  ASSERT_GE(frames.size(), 20u) << ann_.report();
  std::set<std::uint32_t> counters;
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
    EXPECT_LE(f.quadrant_error, 8);
    counters.insert(f.counter);
  }
  EXPECT_GE(counters.size(), 10u) << "the counter advances in the new share";
  EXPECT_TRUE(picker_.shows(pressed_tile(true), 10s)) << picker_.text();
  EXPECT_TRUE(page_shows(*ann_.page, kShareControlPressed, 10s)) << page_text(*ann_.page);
  EXPECT_TRUE(ann_metadata(*viewer_, [&](const json::Json& d) {
    return d.contains("tavixWindowTitles") && d["tavixWindowTitles"].contains(id_);
  }));

  // And it stops again.
  ASSERT_TRUE(picker_.cdp->click(tile_));
  EXPECT_TRUE(track_goes(15s)) << "the second share stayed published\n" << ann_.report();
}

TEST_F(ShareEndToEnd, TheBrowserSdkReceivesTheShareAtTheWindowsSizeWithFramesAdvancing) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  share_from_picker();
  if (HasFatalFailure()) return;
  BrowserPeer web(TAVIX_BROWSER_PEER, servers_.sfu().url(), SfuServer::token("web-e2e", media_room_of(ann_.identity)));
  ASSERT_TRUE(web.wait_for([](const json::Json& l) { return l.value("event", "") == "connected"; }, 30s)) << web.dump();
  const std::string track = "tavix-window-" + id_;
  auto video = [&](const std::function<bool(const json::Json&)>& also) {
    return web.wait_for(
        [&](const json::Json& l) {
          return l.value("event", "") == "video" && l.value("name", "") == track && l.value("width", 0) == 320 &&
                 l.value("height", 0) == 240 && also(l);
        },
        30s);
  };
  auto first = video([](const json::Json& l) { return l.value("frames", 0) > 0; });
  ASSERT_TRUE(first) << "the browser never showed " << track << " at 320x240\n" << web.dump() << ann_.report();
  const int frames = (*first)["frames"].get<int>();
  EXPECT_TRUE(video([&](const json::Json& l) { return l.value("frames", 0) >= frames + 20; }))
      << "the browser's frames did not advance\n"
      << web.dump();
}

TEST_F(ShareEndToEnd, ClosingTheSharedWindowStopsTheShare) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  share_from_picker();
  if (HasFatalFailure()) return;
  client_->send("destroy");
  EXPECT_TRUE(track_goes(20s)) << "the closed window's share stayed published\n" << ann_.report();
  EXPECT_TRUE(page_shows(*ann_.page, std::string("!") + kShareControlPressed, 10s))
      << page_text(*ann_.page) << ann_.report();
  EXPECT_TRUE(picker_.shows("!" + pressed_tile(true), 10s)) << picker_.text();
  EXPECT_TRUE(ann_metadata(*viewer_, [&](const json::Json& d) {
    return !d.contains("tavixWindowTitles") || !d["tavixWindowTitles"].contains(id_);
  }));
}

TEST_F(ShareEndToEnd, AMinimisedWindowHoldsItsTrackAndAResizedOneChangesItsSize) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  share_from_picker();
  if (HasFatalFailure()) return;
  // Minimised: after what was in flight, nothing more arrives, although the
  // share is past its first seconds and would otherwise refresh an idle
  // picture.
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(iconify_through_window_manager(client_->window(), 10s)) << "the window manager never minimised it";
  // What was in flight still comes; then nothing.
  (void)receiver_->read(1000, 1500ms);
  EXPECT_TRUE(receiver_->read(1, 4500ms).empty()) << "frames came while the window was minimised\n" << ann_.report();
  client_->send("restore");
  EXPECT_EQ(receiver_->read(10, 10s).size(), 10u) << "frames resume on restore";

  // A new size: the track follows the window, the pattern filling it.
  client_->send("resize 480 360");
  bool resized = false;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!resized && std::chrono::steady_clock::now() < until) {
    for (const auto& f : receiver_->read(5, 1s)) resized = resized || (f.width == 480 && f.height == 360);
  }
  EXPECT_TRUE(resized) << "the room never saw 480x360\n" << ann_.report();
  auto after = receiver_->read(10, 10s);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().width, 480u);
  EXPECT_EQ(after.back().height, 360u);
  EXPECT_LE(after.back().quadrant_error, 8) << "the resized window fills the frame";
  client_->send("destroy");
  EXPECT_TRUE(track_goes(20s));
}

}  // namespace
}  // namespace tavix::test
