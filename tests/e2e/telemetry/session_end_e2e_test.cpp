// One real tavix in an audio meeting: its microphone and speakers on a
// private PulseAudio server (null sinks and sources), joined through the
// backend stand-in and the test media server, its crash reports going to
// the crash-report stand-in. How each run ends is judged by the next start:
// killed in the middle of the meeting, the run is reported as vanished (a
// log line and a "previous-session-vanished" event); relaunched by the
// updater's restart, or quit, in the middle of the meeting, it is not.

#include <gtest/gtest.h>
#include <signal.h>

#include "tavix_test/precondition.hpp"
#include "tavix_test/xvfb.hpp"
#include "tests/media/audio/sound_server.hpp"
#include "tests/support/e2e/meeting_servers.hpp"
#include "tests/support/e2e/tavix_member.hpp"
#include "tests/telemetry/crash_reports/stand_in.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSentryKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kVanished = "previous session VANISHED mid-meeting";

class SessionEnd : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped()) return;
    TAVIX_REQUIRE_SOUND_SERVER();
    sound_.emplace();
    if (HasFatalFailure()) return;
    sentry_ = std::make_unique<StandIn>("sentry");
    ASSERT_TRUE(sentry_->ok()) << sentry_->error();
    servers_.start();
    if (HasFatalFailure()) return;
    kim_.extra_env = {
        "PULSE_SERVER=unix:" + sound_->socket(),
        "TAVIX_SENTRY_DSN=http://" + std::string(kSentryKey) + "@127.0.0.1:" + std::to_string(sentry_->port()) + "/42"};
  }
  void TearDown() override { kim_.stop(); }

  void start() { ASSERT_NO_FATAL_FAILURE(kim_.launch(xvfb_->display(), servers_.url())); }

  // Joins and waits until the microphone is published and sending.
  void join_audio_meeting() {
    ASSERT_NO_FATAL_FAILURE(kim_.join("Kim", 3));
    json::Json snapshot;
    ASSERT_TRUE(eventually(
        [&] {
          // A read of the core's own record of the meeting.
          auto s = kim_.invoke("get_network_snapshot", json::Json::object());
          if (!s) return false;
          snapshot = *s;
          for (const auto& t : snapshot.value("tracks", json::Json::array()))
            if (t.value("rawTrackName", json::Json()) == "tavix-mic" && t.value("direction", "") == "send" &&
                t.value("actualKbps", 0.0) > 0)
              return true;
          return false;
        },
        30s))
        << snapshot.dump() << kim_.report();
  }

  // The log lines of the current run of the process, from its last start.
  std::string this_run() const {
    const std::string log = kim_.report();
    const auto start = log.rfind("logging: file sink initialized at");
    return start == std::string::npos ? log : log.substr(start);
  }

  std::size_t vanished_events() {
    std::size_t n = 0;
    for (const auto& entry : sentry_->stored())
      if (entry["event"]["tags"].value("event_name", "") == "previous-session-vanished") ++n;
    return n;
  }

  MeetingServers servers_{MeetingServers::media_now};
  std::optional<SoundServer> sound_;
  std::unique_ptr<StandIn> sentry_;
  TavixMember kim_;
};

TEST_F(SessionEnd, AVanishedAudioMeetingIsReportedAndARelaunchOrAQuitIsNot) {
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(join_audio_meeting());
  EXPECT_NE(kim_.report().find("[desktop_lib::meeting_core] session: joined room"), std::string::npos);

  // Killed in the meeting: no shutdown line, no crash evidence. (Once her
  // onboarding is on disk, so that the next start is hers.)
  ASSERT_TRUE(kim_.wait_session_on_disk()) << "the onboarding never reached the disk";
  ::kill(-kim_.app->pid(), SIGKILL);
  kim_.app->wait_exit(10s);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(this_run().find(std::string("[WARN] [desktop_lib::logging] ") + kVanished), std::string::npos)
      << kim_.report();
  json::Json stored;
  EXPECT_TRUE(eventually(
      [&] {
        stored = sentry_->stored();
        return vanished_events() == 1;
      },
      20s))
      << stored.dump();
  for (const auto& entry : stored) {
    const auto& tags = entry["event"]["tags"];
    if (tags.value("event_name", "") != "previous-session-vanished") continue;
    EXPECT_EQ(tags.value("previous_build", ""), "same") << tags.dump();
    EXPECT_EQ(entry["event"].value("message", ""),
              "diagnostic: previous-session-vanished crash_report_status=" + tags.value("crash_report_status", "?"));
  }

  // The updater's relaunch in the middle of the meeting: the process
  // restarts itself, and its next start reports nothing.
  ASSERT_NO_FATAL_FAILURE(join_audio_meeting());
  const pid_t pid = kim_.app->pid();
  // No page offers a restart but the updater's, once an update is installed: the relaunch it calls.
  ASSERT_TRUE(kim_.page->evaluate(
      "setTimeout(() => window.__tavixInvoke('plugin:process|restart', {}).catch(() => {}), 100); true", 5000));
  kim_.page.reset();
  ASSERT_TRUE(wait_for_log(kim_.log, "[desktop_lib::quit] quit: restart -- relaunching ", 20s)) << kim_.report();
  ASSERT_TRUE(wait_for_log(kim_.log, "logging: file sink initialized at", 30s, 2)) << kim_.report();
  ASSERT_TRUE(wait_for_log(kim_.log, "tavix: frontend first paint -- window='main'", 30s, 2)) << kim_.report();
  EXPECT_EQ(kim_.app->pid(), pid);
  EXPECT_TRUE(kim_.app->running());
  EXPECT_EQ(this_run().find("previous session"), std::string::npos) << this_run();

  // A quit in the middle of the meeting: the next start reports nothing.
  ASSERT_NO_FATAL_FAILURE(kim_.connect());
  ASSERT_NO_FATAL_FAILURE(join_audio_meeting());
  // No page offers a quit without leaving the meeting first (Quit Tavix is on the home view): the quit it calls.
  ASSERT_TRUE(
      kim_.page->evaluate("setTimeout(() => window.__tavixInvoke('quit_app', {}).catch(() => {}), 100); true", 5000));
  kim_.page.reset();
  EXPECT_EQ(kim_.app->wait_exit(30s), std::optional<int>(0)) << kim_.report();
  EXPECT_NE(kim_.report().find("[desktop_lib::quit] quit: app exit"), std::string::npos) << kim_.report();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(this_run().find("previous session"), std::string::npos) << this_run();

  // Only the vanished run was ever reported.
  EXPECT_EQ(vanished_events(), 1u) << sentry_->stored().dump();
}

}  // namespace
}  // namespace tavix::test
