// Two real tavix executables under one private X server, each with its own
// home, data and runtime folders, against the backend stand-in and the test
// media server on loopback: both join one room through their pages' bridge,
// each sees the other in its roster, one leaves and the other's roster drops
// it, and it comes back. Each has a sound server of its own: one's
// microphone tone is heard in the other's speaker until it mutes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "../audio/sound_server.hpp"
#include "../backend/node_backend.hpp"
#include "../rtc_engine/sfu_fixture.hpp"
#include "app_process.hpp"
#include "cdp_client.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "tavix-app://localhost/";
constexpr const char* kCode = "abc-defg-hjk";

// One running client and its main page's bridge.
struct Client {
  std::string identity;
  std::string name;
  TempDir dir;
  AppEnvironment env;
  std::filesystem::path log;
  std::unique_ptr<AppProcess> app;
  std::unique_ptr<CdpPage> page;

  Result<json::Json> invoke(const std::string& command, const json::Json& args, int timeout_ms = 60000) {
    return page->evaluate("window.__tavixInvoke('" + command + "', " + args.dump() + ")", timeout_ms);
  }
  // The identities in the roster the core keeps for the joined room.
  std::vector<std::string> roster() {
    std::vector<std::string> out;
    auto list = invoke("room_presence", json::Json::object(), 5000);
    if (!list || !list->is_array()) return out;
    for (const auto& p : *list) out.push_back(p.value("identity", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The microphone state the roster shows for `who`; none while absent.
  std::optional<bool> mic_muted(const std::string& who) {
    auto list = invoke("room_presence", json::Json::object(), 5000);
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& p : *list)
      if (p.value("identity", "") == who && p.contains("micMuted") && p["micMuted"].is_boolean())
        return p["micMuted"].get<bool>();
    return std::nullopt;
  }
  bool roster_becomes(std::vector<std::string> want, std::chrono::milliseconds limit) {
    std::sort(want.begin(), want.end());
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (roster() == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  Result<json::Json> join() {
    json::Json args = {{"roomName", kCode},
                       {"identity", identity},
                       {"displayName", name},
                       {"remoteControlAllowed", false},
                       {"identityPaletteIndex", 2}};
    return invoke("join_room_command", args);
  }
};

class MeetingEndToEnd : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    TAVIX_REQUIRE_SOUND_SERVER();
    sound_a_.emplace();
    sound_b_.emplace();
    if (HasFatalFailure()) return;
    backend_ = std::make_unique<NodeBackend>(NodeBackend::Media{sfu_.url(), kApiKey, kApiSecret});
    ASSERT_TRUE(backend_->ok()) << backend_->error();
  }

  void start(Client& c, SoundServer& sound) {
    c.env.root = c.dir.path();
    c.env.display = xvfb_->display();
    c.env.debug_port = free_loopback_port();
    c.env.extra = {"TAVIX_BACKEND_URL=" + backend_->url(), "PULSE_SERVER=unix:" + sound.socket()};
    c.log = c.dir.path() / "tavix.log";
    c.app = std::make_unique<AppProcess>(c.env, std::vector<std::string>{}, c.log);
    ASSERT_TRUE(wait_for_log(c.log, "tavix: main window revealed on first paint", 30s)) << read_log(c.log);
    c.page = connect_first_page(c.env.debug_port, kOrigin, 20s);
    ASSERT_NE(c.page, nullptr) << read_log(c.log);
    ASSERT_TRUE(c.page->evaluate("location.assign('/__tavix/bridge-check.html'); true", 5000));
    auto until = std::chrono::steady_clock::now() + 20s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < until) {
      auto v = c.page->evaluate("typeof window.__tavixInvoke === 'function'", 5000);
      ready = v && *v == true;
      if (!ready) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ready) << read_log(c.log);
  }

  SfuServer sfu_;
  std::unique_ptr<NodeBackend> backend_;
  std::optional<SoundServer> sound_a_;  // Ann's
  std::optional<SoundServer> sound_b_;  // Bob's
};

TEST_F(MeetingEndToEnd, TwoClientsMeetLeaveAndMeetAgain) {
  Client ann{"ann-e2e", "Ann"};
  Client bob{"bob-e2e", "Bob"};
  start(ann, *sound_a_);
  if (HasFatalFailure()) return;
  start(bob, *sound_b_);
  if (HasFatalFailure()) return;

  auto a = ann.join();
  ASSERT_TRUE(a) << a.error() << read_log(ann.log);
  auto b = bob.join();
  ASSERT_TRUE(b) << b.error() << read_log(bob.log);
  // Both remembered the same room under the code they were given.
  EXPECT_EQ((*a)["name"], (*b)["name"]);
  EXPECT_EQ(ann.invoke("current_room", json::Json::object()).value_or(json::Json()), (*a)["name"]);
  EXPECT_EQ(bob.invoke("current_room", json::Json::object()).value_or(json::Json()), (*b)["name"]);

  EXPECT_TRUE(ann.roster_becomes({"ann-e2e", "bob-e2e"}, 20s)) << read_log(ann.log);
  EXPECT_TRUE(bob.roster_becomes({"ann-e2e", "bob-e2e"}, 20s)) << read_log(bob.log);
  // Each sees the other's name and chosen colour.
  auto roster = bob.invoke("room_presence", json::Json::object());
  ASSERT_TRUE(roster);
  for (const auto& p : *roster)
    if (p["identity"] == "ann-e2e") {
      EXPECT_EQ(p["name"], "Ann");
      EXPECT_EQ(p["paletteIndex"], 2);
    }

  // Ann's microphone hears a tone; Bob's speaker plays it once she unmutes
  // (a join starts muted), and goes quiet when she mutes again.
  ToneFeed tone(sound_a_->connection(), "feed_a", 440.0);
  Ear ear(sound_b_->connection(), "speaker.monitor");
  auto eventually = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  };
  // The join started each client's device watcher and remote-audio logger.
  EXPECT_TRUE(wait_for_log(ann.log, "windows session: audio-device watcher started", 5s));
  EXPECT_TRUE(wait_for_log(bob.log, "windows session: audio-device watcher started", 5s));
  EXPECT_TRUE(wait_for_log(bob.log, "audio: subscribed to remote audio track from 'ann-e2e'", 20s))
      << read_log(bob.log);
  auto unmuted = ann.invoke("set_mic_muted", {{"muted", false}});
  ASSERT_TRUE(unmuted) << unmuted.error() << read_log(ann.log);
  EXPECT_TRUE(eventually([&] { return ear.hears(440.0); }, 20s))
      << "Ann's tone never reached Bob's speaker" << read_log(ann.log) << read_log(bob.log);
  EXPECT_TRUE(eventually([&] { return bob.mic_muted("ann-e2e") == false; }, 10s));
  const double loud = ear.energy(500);
  auto muted = ann.invoke("set_mic_muted", {{"muted", true}});
  ASSERT_TRUE(muted) << muted.error();
  EXPECT_TRUE(eventually([&] { return !ear.hears(440.0) && ear.energy(500) < loud / 100; }, 10s))
      << "energy stayed at " << ear.energy(500) << " of " << loud;
  EXPECT_TRUE(eventually([&] { return bob.mic_muted("ann-e2e") == true; }, 10s));

  auto left = ann.invoke("leave_room_command", json::Json::object());
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(ann.invoke("current_room", json::Json::object()).value_or(json::Json("?")), nullptr);
  EXPECT_TRUE(bob.roster_becomes({"bob-e2e"}, 20s)) << read_log(bob.log);
  EXPECT_TRUE(wait_for_log(ann.log, "windows session: left '", 5s));

  auto again = ann.join();
  ASSERT_TRUE(again) << again.error() << read_log(ann.log);
  EXPECT_TRUE(bob.roster_becomes({"ann-e2e", "bob-e2e"}, 20s)) << read_log(bob.log);
}

}  // namespace
}  // namespace tavix::test
