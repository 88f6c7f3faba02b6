// A shared window's audio travels with the share, end to end: under a
// private X server with openbox, the real tavix Ann joins a room from her
// home view with a real microphone (a player's 440 Hz into the feed of her
// sound server's default source), unmutes it with the mic control, and
// shares the test player's window (an X window and a 1000 Hz sine on her
// own sound server) from the window picker; "Share app audio" in the hover
// tab's menu over that window turns the share's audio on. A LiveKit browser
// participant in Chromium hears 440 Hz in `tavix-mic` and 1000 Hz in
// `tavix-window-audio-process-<pid>`, each tone in its own track only; a C++
// room decodes each tone alone in its track too; a second real tavix, Bob,
// on an X server and a sound server of his own (his hover tab would lie on
// Ann's), plays both in his speaker. Turning the share's audio off in the
// same menu takes the 1000 Hz track away from all three while the
// microphone plays on. The whole test runs inside a private network
// namespace (Chromium gathers no loopback candidates), which it makes by
// running itself again there.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "rtc/bindings/audio_stream.hpp"
#include "tavix_test/audio_player.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/media/audio/sound_server.hpp"
#include "tests/rtc/native/tone.hpp"
#include "tests/support/e2e/app_process.hpp"
#include "tests/support/e2e/browser_peer.hpp"
#include "tests/support/e2e/cdp_client.hpp"
#include "tests/support/e2e/hover_tab_menu.hpp"
#include "tests/support/e2e/meeting_client.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/page_helpers.hpp"
#include "tests/support/e2e/private_netns.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/support/e2e/track_ear.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
namespace room_event = room::room_event;

constexpr const char* kPlayerTitle = "Tone player";

using test::eventually;

// Which of the two tones a stretch of audio carries. A tone counts when its
// power stands 30 times above both the other tone's and that of unrelated
// frequencies, and the level is clearly above silence; `loud` says the
// level alone.
struct Tones {
  bool a440 = false;
  bool a1000 = false;
  bool loud = false;
};

Tones tones_in(std::span<const int16_t> mono) {
  Tones out;
  if (mono.size() < 48 * 400) return out;
  double energy = 0;
  for (int16_t s : mono) energy += double(s) * s;
  out.loud = energy / double(mono.size()) > 300.0 * 300.0;
  const double p440 = goertzel(mono, 1, 48000, 440);
  const double p1000 = goertzel(mono, 1, 48000, 1000);
  double other = 0;
  for (double f : {308.0, 1500.0, 3000.0}) other = std::max(other, goertzel(mono, 1, 48000, f));
  out.a440 = out.loud && p440 > 30 * other && p440 > 30 * p1000;
  out.a1000 = out.loud && p1000 > 30 * other && p1000 > 30 * p440;
  return out;
}

// Both tones at once (a speaker mixing the two tracks): each well above the
// unrelated frequencies.
bool both_tones_in(std::span<const int16_t> mono) {
  if (mono.size() < 48 * 400) return false;
  const double p440 = goertzel(mono, 1, 48000, 440);
  const double p1000 = goertzel(mono, 1, 48000, 1000);
  double other = 0;
  for (double f : {308.0, 1500.0, 3000.0}) other = std::max(other, goertzel(mono, 1, 48000, f));
  return p440 > 1e9 && p1000 > 1e9 && p440 > 30 * other && p1000 > 30 * other;
}

// What the C++ room hears on one of the sharer's tracks, by its sid.
class NamedEar : public TrackEar {
 public:
  NamedEar(const room::RemoteTrack& track, std::string sid) : TrackEar(track), sid_(std::move(sid)) {}
  Tones last_half_second() { return tones_in(last(500)); }
  const std::string& sid() const { return sid_; }
  // The level and the tones' powers of the last half second, for messages.
  std::string describe() {
    const auto heard = last(500);
    double energy = 0;
    for (int16_t s : heard) energy += double(s) * s;
    const std::size_t n = heard.size();
    return " (" + std::to_string(n) + " samples, rms " + std::to_string(n ? std::sqrt(energy / double(n)) : 0.0) +
           ", 440 Hz " + std::to_string(goertzel(heard, 1, 48000, 440)) + ", 1000 Hz " +
           std::to_string(goertzel(heard, 1, 48000, 1000)) + ", 1500 Hz " +
           std::to_string(goertzel(heard, 1, 48000, 1500)) + ")";
  }

 private:
  std::string sid_;
};

// The LiveKit browser SDK in Chromium as a participant (see
// share_audio_browser_peer.mts), and what it reported.
class ListeningPeer : public BrowserPeer {
 public:
  ListeningPeer(const std::string& url, const std::string& token) : BrowserPeer(TAVIX_BROWSER_PEER, url, token) {}

  bool said(const std::string& event, const std::string& track = "") {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.value("event", "") == event && (track.empty() || l.value("track", "") == track)) return true;
    return false;
  }
  // What the last audio reading of `track` after `after` lines holds.
  std::optional<Tones> last_reading(const std::string& track, std::size_t after) {
    std::lock_guard lock(mutex_);
    for (auto i = lines_.size(); i > after; --i) {
      const auto& l = lines_[i - 1];
      if (l.value("event", "") != "audio" || l.value("track", "") != track) continue;
      const double p440 = l["p440"].get<double>(), p1000 = l["p1000"].get<double>(), other = l["other"].get<double>();
      Tones t;
      t.loud = l["rms"].get<double>() > 0.01;
      t.a440 = t.loud && p440 > 30 * other && p440 > 30 * p1000;
      t.a1000 = t.loud && p1000 > 30 * other && p1000 > 30 * p440;
      return t;
    }
    return std::nullopt;
  }
};

// One running tavix and its main window's page.
struct Client : MeetingClient {
  using MeetingClient::MeetingClient;

  // Presses a control in the meeting page's bar from the keyboard: focused,
  // then Enter. (With four in the room the gallery's tiles at times lie over
  // the bar, so a pointer click at the control's centre can land on them.)
  void press(const std::string& control) {
    auto focused = page->evaluate(
        "(() => { const b = document.querySelector('.stage:not([aria-hidden=\"true\"]) "
        "button[data-control=\"" +
        control + "\"]'); if (!b) return false; b.focus(); return document.activeElement === b; })()");
    ASSERT_TRUE(focused && *focused == true) << control << ": " << (focused ? focused->dump() : focused.error());
    for (const char* type : {"keyDown", "keyUp"}) {
      json::Json key = {{"type", type}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
      if (std::string(type) == "keyDown") key["text"] = "\r";
      auto sent = page->call("Input.dispatchKeyEvent", key);
      ASSERT_TRUE(sent) << sent.error();
    }
    ASSERT_TRUE(page->evaluate("document.activeElement?.blur(); true"));
  }
};

class ShareAudioEndToEnd : public PrivateNetnsMeetingTest {
 protected:
  void before_servers() override {
    bob_display_.emplace();
    if (!bob_display_->ok()) TAVIX_PRECONDITION_MISSING("no X server for Bob: " + bob_display_->error());
    if (!bob_display_->start_window_manager()) TAVIX_PRECONDITION_MISSING("openbox is not installed");
    // Starting its window manager pointed DISPLAY there; the player's window is Ann's.
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    TAVIX_REQUIRE_SOUND_SERVER();
    sound_bob_.emplace();
    sound_ann_.emplace();  // the last one made is PULSE_SERVER's: the player's
  }

  void start(Client& c, SoundServer& sound, const Xvfb& display) {
    c.extra_env = {"PULSE_SERVER=unix:" + sound.socket()};
    c.launch_onboarded(display.display(), servers_.url());
  }

  // The C++ room's ear on Ann's track `name`, once it is published and
  // subscribed.
  std::unique_ptr<NamedEar> ear_on(room::test::Joined& room, const std::string& name, room::TrackSource source) {
    auto announced = room.events.take<room_event::TrackPublished>(
        [&](const auto& e) { return e.publication.name() == name; }, 30s);
    if (!announced) return nullptr;
    EXPECT_EQ(announced->publication.source(), source) << name;
    announced->publication.set_subscribed(true);
    auto subscribed = room.events.take<room_event::TrackSubscribed>(
        [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); });
    if (!subscribed) return nullptr;
    return std::make_unique<NamedEar>(subscribed->track, announced->publication.sid());
  }

  // The addresses of the pages of `c`, for messages.
  std::string pages(const Client& c) {
    std::string out = "pages:";
    if (auto targets = list_targets(c.env.debug_port))
      for (const auto& t : *targets) out += " " + t.type + " " + t.url + ";";
    return out + "\n";
  }
  std::string logs() { return "\n--- Ann ---\n" + read_log(ann_.log) + "\n--- Bob ---\n" + read_log(bob_.log); }

  std::optional<Xvfb> bob_display_;
  std::optional<SoundServer> sound_ann_;
  std::optional<SoundServer> sound_bob_;
  Client ann_{"Ann", "amber"};
  Client bob_{"Bob", "green"};
};

TEST_F(ShareAudioEndToEnd, TheMicrophoneAndTheSharedWindowsAudioArriveEachInItsOwnTrackUntilTheShareAudioGoesOff) {
  if (host_.empty()) return rerun_inside_private_netns(TAVIX_NETNS_SCRIPT);

  // The player: a window titled for the picker, and its sine on Ann's sound
  // server.
  Player player({"--frequency", "1000", "--window", kPlayerTitle});
  ASSERT_GT(player.pid(), 0u);
  const std::string window_track = "tavix-window-audio-process-" + std::to_string(player.pid());

  // Ann's microphone: a second player, its 440 Hz into the feed whose
  // monitor is her default source. It is another process than the shared
  // window's, so nothing of it belongs in the window's audio.
  Player microphone({"--frequency", "440", "--sink", "feed_a"});
  ASSERT_GT(microphone.pid(), 0u);

  start(ann_, *sound_ann_, *xvfb_);
  if (HasFatalFailure()) return;
  start(bob_, *sound_bob_, *bob_display_);
  if (HasFatalFailure()) return;
  ann_.join_from_home();
  if (HasFatalFailure()) return;
  bob_.join_from_home();
  if (HasFatalFailure()) return;
  const std::string media_room = media_room_of(ann_.identity);
  ASSERT_FALSE(media_room.empty()) << servers_.sfu().state().dump();

  auto room = room::test::join(servers_.sfu(), "ear-e2e", media_room, room::test::test_options(true));
  ListeningPeer web(servers_.sfu().url(), SfuServer::token("web-e2e", media_room));
  ASSERT_TRUE(eventually([&] { return web.said("connected"); }, 30s)) << web.dump();
  Ear bob_speaker(sound_bob_->connection(), "speaker.monitor");

  // A join starts muted: the mic button unmutes the tone.
  ann_.press("mic");
  if (HasFatalFailure()) return;
  // Ann publishes her microphone (muted) as she joins, which may be before
  // this room joined, so the room's view of her is asked, not its events.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [identity, participant] : room.room.remote_participants())
          for (const auto& [sid, publication] : participant.track_publications())
            if (publication.name() == "tavix-mic" && publication.source() == room::TrackSource::Microphone) return true;
        return false;
      },
      30s))
      << "no tavix-mic reached the room" << logs();
  EXPECT_TRUE(eventually(
      [&] {
        auto m = web.last_reading("tavix-mic", 0);
        return m && m->a440;
      },
      30s))
      << "the browser does not hear 440 Hz in tavix-mic\n"
      << web.dump();

  // The picker lists the player's window; a click on its card shares it.
  ann_.press("screenshare");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually(
      [&] {
        auto picker = ann_.page_at("window-picker", 1s);
        return picker &&
               page_shows(*picker, "document.visibilityState === 'visible' && document.querySelector('main.picker')",
                          1s);
      },
      20s))
      << pages(ann_) << ann_.page_text() << logs();
  const auto token = ann_.share_from_picker(kPlayerTitle);
  ASSERT_TRUE(token) << logs();
  const std::string id = std::to_string(*token);
  ASSERT_TRUE(room.events
                  .take<room_event::TrackPublished>(
                      [&](const auto& e) { return e.publication.name() == "tavix-window-" + id; }, 30s)
                  .has_value())
      << "the window's share never reached the room" << logs();

  // The share's audio goes on with "Share app audio" in the hover tab's
  // menu over the shared window; the core's state of it is read through
  // Ann's main page, as no page shows it.
  HoverTabOn tab(ann_, kPlayerTitle, *token);
  auto audio_state = [&] {
    auto s = ann_.invoke("share_audio_state", {{"windowId", *token}}, 10000);
    return s ? *s : json::Json();
  };
  auto picked_on = tab.pick("Share app audio");
  ASSERT_TRUE(picked_on) << picked_on.error() << logs();
  EXPECT_TRUE(menu_has_row(*picked_on, "Share app audio")) << describe_menu(*picked_on);
  ASSERT_TRUE(eventually([&] { return audio_state().value("enabled", false) == true; }, 20s))
      << audio_state().dump() << logs();
  const auto on = audio_state();
  EXPECT_EQ(on.value("available", false), true) << on.dump();
  EXPECT_EQ(on.value("error", json::Json()), json::Json()) << on.dump();
  auto window_audio = ear_on(room, window_track, room::TrackSource::ScreenShareAudio);
  ASSERT_NE(window_audio, nullptr) << "no " << window_track << " reached the room" << logs();

  // The C++ room decodes 1000 Hz alone in the window's track: nothing of
  // the microphone is mixed into it.
  EXPECT_TRUE(eventually([&] { return window_audio->last_half_second().a1000; }, 20s))
      << window_track << " carries no clean 1000 Hz" << window_audio->describe();
  // And 440 Hz alone in Ann's microphone track (Bob's, muted, has the same
  // name).
  auto ann_mic = room.events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.name() == "tavix-mic" && e.participant.identity() == ann_.identity; },
      10s);
  ASSERT_TRUE(ann_mic.has_value()) << "the room never subscribed to Ann's tavix-mic" << logs();
  NamedEar mic_ear(ann_mic->track, ann_mic->publication.sid());
  EXPECT_TRUE(eventually([&] { return mic_ear.last_half_second().a440; }, 20s))
      << "Ann's tavix-mic carries no clean 440 Hz" << mic_ear.describe();
  // The browser hears each tone in its own track, and only there.
  EXPECT_TRUE(eventually(
      [&] {
        auto m = web.last_reading("tavix-mic", 0);
        auto w = web.last_reading(window_track, 0);
        return m && m->a440 && w && w->a1000;
      },
      30s))
      << "the browser did not hear each tone in its own track\n"
      << web.dump();
  // Bob's speaker plays both.
  EXPECT_TRUE(eventually([&] { return both_tones_in(bob_speaker.last(500)); }, 20s))
      << "Bob's speaker does not play both tones" << logs();

  // Share audio off in the same menu, which shows it on: the 1000 Hz track
  // goes everywhere; the microphone stays.
  auto picked_off = tab.pick("Share app audio");
  ASSERT_TRUE(picked_off) << picked_off.error() << logs();
  EXPECT_TRUE(menu_has_row(*picked_off, "Share app audio ✓")) << describe_menu(*picked_off);
  EXPECT_TRUE(eventually([&] { return audio_state().value("enabled", true) == false; }, 20s))
      << audio_state().dump() << logs();
  EXPECT_TRUE(room.events
                  .take<room_event::TrackUnpublished>(
                      [&](const auto& e) { return e.publication.sid() == window_audio->sid(); }, 15s)
                  .has_value())
      << window_track << " stayed published" << logs();
  EXPECT_TRUE(eventually([&] { return web.said("unpublished", window_track); }, 15s)) << web.dump();
  const auto after = web.seen();
  EXPECT_TRUE(eventually([&] { return bob_speaker.hears(440.0); }, 15s)) << "Bob's speaker still plays 1000 Hz";
  EXPECT_TRUE(eventually(
      [&] {
        auto m = web.last_reading("tavix-mic", after);
        return m && m->a440;
      },
      10s))
      << web.dump();
  for (const auto& [sid, pub] : room.room.remote_participants().at(ann_.identity).track_publications())
    EXPECT_NE(pub.name(), window_track);
}

}  // namespace
}  // namespace tavix::test
