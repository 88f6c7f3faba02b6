// Two real tavix executables under one private X server, each with its own
// home, data and runtime folders, against the backend stand-in and the test
// media server: both join one room by typing its code in the home view and
// pressing the button, as a user does (input events over the remote-debugging
// port), and each meeting page shows the other's tile. Each has a sound server
// of its own: one's microphone tone is heard in the other's speaker once she
// unmutes with the mic button, until she mutes again; she leaves with the
// leave button, the other's page drops her tile, and she comes back. A LiveKit
// browser participant in the same room reads her identity colour from her
// metadata and hears her tone. The whole test runs inside a private network
// namespace (Chromium gathers no loopback candidates), which it makes by
// running itself again there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "../media/audio/sound_server.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/browser_peer.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/meeting_client.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/tavix_member.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAmber = 3;  // "amber" in the pages' palette

// One running client and its main window's page.
struct Client : MeetingClient {
  using MeetingClient::MeetingClient;

  std::string path() { return page->evaluate("location.pathname").value_or(json::Json("")).get<std::string>(); }
  std::string tile(const std::string& who) { return "document.querySelector('.tile[data-identity=\"" + who + "\"]')"; }
  bool shows_tile_of(const std::string& who, std::chrono::milliseconds limit) { return shows(tile(who), limit); }
  bool drops_tile_of(const std::string& who, std::chrono::milliseconds limit) { return shows("!" + tile(who), limit); }
  bool shows_muted(const std::string& who, bool muted, std::chrono::milliseconds limit) {
    return shows(tile(who) + ".dataset.muted === '" + (muted ? "true" : "false") + "'", limit);
  }
};

class MeetingEndToEnd : public PrivateNetnsMeetingTest {
 protected:
  MeetingEndToEnd() { with_window_manager_ = false; }

  void before_servers() override {
    TAVIX_REQUIRE_SOUND_SERVER();
    sound_a_.emplace();
    sound_b_.emplace();
  }

  void start(Client& c, SoundServer& sound) {
    // Onboarded through the first-start page with a name and a colour.
    c.extra_env = {"PULSE_SERVER=unix:" + sound.socket()};
    c.launch_onboarded(xvfb_->display(), servers_.url());
  }

  std::optional<SoundServer> sound_a_;  // Ann's
  std::optional<SoundServer> sound_b_;  // Bob's
};

TEST_F(MeetingEndToEnd, TwoClientsMeetLeaveAndMeetAgain) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);
  Client ann{"Ann", "amber"};
  Client bob{"Bob", "green"};
  start(ann, *sound_a_);
  if (HasFatalFailure()) return;
  start(bob, *sound_b_);
  if (HasFatalFailure()) return;

  ann.join_from_home();
  if (HasFatalFailure()) return;
  bob.join_from_home();
  if (HasFatalFailure()) return;
  // Both opened the same room under the code they typed.
  EXPECT_EQ(ann.path(), bob.path());

  // Each page shows the other's tile with the other's name.
  EXPECT_TRUE(ann.shows_tile_of(bob.identity, 20s)) << ann.page_text() << read_log(ann.log);
  EXPECT_TRUE(bob.shows_tile_of(ann.identity, 20s)) << bob.page_text() << read_log(bob.log);
  EXPECT_TRUE(bob.shows(bob.tile(ann.identity) + ".textContent.includes('Ann')", 5s)) << bob.page_text();
  EXPECT_TRUE(ann.shows(ann.tile(bob.identity) + ".textContent.includes('Bob')", 5s)) << ann.page_text();

  // A browser participant in the same room.
  const std::string media_room = media_room_of(ann.identity);
  ASSERT_FALSE(media_room.empty()) << servers_.sfu().state().dump();
  BrowserPeer web(TAVIX_BROWSER_PEER, servers_.sfu().url(), SfuServer::token("web-e2e", media_room));
  ASSERT_TRUE(web.wait_for([](const json::Json& l) { return l.value("event", "") == "connected"; }, 30s)) << web.dump();
  // It reads Ann's chosen colour from her metadata.
  auto colour = web.wait_for(
      [&](const json::Json& l) {
        if (l.value("event", "") != "metadata" || l.value("identity", "") != ann.identity) return false;
        auto doc = json::Json::parse(l.value("metadata", ""), nullptr, false);
        return doc.is_object() && doc.contains("tavixIdentityPaletteIndex");
      },
      20s);
  ASSERT_TRUE(colour) << web.dump();
  EXPECT_EQ(json::Json::parse((*colour)["metadata"].get<std::string>())["tavixIdentityPaletteIndex"], kAmber);
  // Her meeting page runs the built-in plug-ins in their sandboxed frames and
  // advertises them in the same metadata, beside her colour.
  EXPECT_TRUE(wait_for_log(ann.log, "plugin tavix.reactions frame activated", 20s)) << read_log(ann.log);
  EXPECT_TRUE(wait_for_log(ann.log, "plugin tavix.timer frame activated", 20s)) << read_log(ann.log);
  auto adverts = web.wait_for(
      [&](const json::Json& l) {
        if (l.value("event", "") != "metadata" || l.value("identity", "") != ann.identity) return false;
        auto doc = json::Json::parse(l.value("metadata", ""), nullptr, false);
        return doc.is_object() && doc.contains("plugins") && doc["plugins"].contains("tavix.timer");
      },
      20s);
  ASSERT_TRUE(adverts) << web.dump();
  auto metadata = json::Json::parse((*adverts)["metadata"].get<std::string>());
  EXPECT_EQ(metadata["plugins"]["tavix.reactions"], json::Json({{"v", "1.0.0"}, {"src", "builtin"}}));
  EXPECT_EQ(metadata["tavixIdentityPaletteIndex"], kAmber);

  // Ann's microphone hears a tone; Bob's speaker and the browser play it once
  // she unmutes (a join starts muted), and go quiet when she mutes again.
  ToneFeed tone(sound_a_->connection(), "feed_a", 440.0);
  Ear ear(sound_b_->connection(), "speaker.monitor");
  // The join started each client's device watcher and remote-audio logger.
  EXPECT_TRUE(wait_for_log(ann.log, "windows session: audio-device watcher started", 5s));
  EXPECT_TRUE(wait_for_log(bob.log, "windows session: audio-device watcher started", 5s));
  EXPECT_TRUE(wait_for_log(bob.log, "audio: subscribed to remote audio track from '" + ann.identity + "'", 20s))
      << read_log(bob.log);
  EXPECT_TRUE(bob.shows_muted(ann.identity, true, 10s)) << bob.page_text();
  ann.press("mic");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return ear.hears(440.0); }, 20s))
      << "Ann's tone never reached Bob's speaker" << read_log(ann.log) << read_log(bob.log);
  EXPECT_TRUE(eventually([&] { return web.hears(ann.identity, 0); }, 20s)) << "Ann's tone never reached the browser\n"
                                                                           << web.dump();
  EXPECT_TRUE(bob.shows_muted(ann.identity, false, 10s)) << bob.page_text();
  const double loud = ear.energy(500);
  ann.press("mic");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return !ear.hears(440.0) && ear.energy(500) < loud / 100; }, 10s))
      << "energy stayed at " << ear.energy(500) << " of " << loud;
  const auto muted_at = web.seen();
  EXPECT_TRUE(eventually([&] { return web.seen() > muted_at + 8 && !web.hears(ann.identity, muted_at); }, 10s))
      << web.dump();
  EXPECT_TRUE(bob.shows_muted(ann.identity, true, 10s)) << bob.page_text();

  // She leaves with the leave button: back home, and gone from Bob's page.
  ann.press("leave");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(ann.shows("location.pathname.startsWith('/main')", 20s)) << ann.path() << read_log(ann.log);
  EXPECT_TRUE(bob.drops_tile_of(ann.identity, 20s)) << bob.page_text() << read_log(bob.log);
  EXPECT_TRUE(wait_for_log(ann.log, "windows session: left '", 5s));

  // And comes back the same way.
  ann.join_from_home();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(bob.shows_tile_of(ann.identity, 20s)) << bob.page_text() << read_log(bob.log);
  EXPECT_TRUE(ann.shows_tile_of(bob.identity, 20s)) << ann.page_text() << read_log(ann.log);
}

}  // namespace
}  // namespace tavix::test
