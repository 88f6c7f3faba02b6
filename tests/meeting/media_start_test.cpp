// The microphone and speaker start-up of a join, with stand-in audio calls:
// each limit, the clean-up of a microphone that could not be kept, and the
// rule that a join gone stale stores nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "meeting/media_start.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::meeting {
namespace {

using namespace std::chrono_literals;

struct FakePrepared : PreparedMicrophone {
  std::atomic<bool> muted{false};
};

struct Calls {
  std::atomic<int> prepared{0}, published{0}, muted{0}, unpublished{0}, playouts{0};
  std::atomic<bool> prepared_muted{false};
};

// How each stand-in call behaves.
struct Script {
  std::chrono::milliseconds prepare_hang{0};
  bool prepare_throws = false;
  bool prepare_fails = false;
  std::chrono::milliseconds publish_hang{0};
  bool publish_fails = false;
  std::chrono::milliseconds unpublish_hang{0};
  bool playout_fails = false;
  std::function<void()> during_publish;  // e.g. the room closing meanwhile
};

class MediaStartTest : public ::testing::Test {
 protected:
  MediaStartTest() {
    connection = std::make_shared<room_connection::RoomConnection>(room::Room(nullptr));
    session::JoinedRoom joined;
    joined.record.name = "room";
    joined.room = connection;
    test::state_step(session, session.set_joined(std::move(joined)));
    // fetch_add returns the old value, so adding 2 again gives the value now stored: a counter at
    // 4 moves to 6 and g becomes 6. With g equal to the live counter, the join counts as current.
    g = session.room_generation->fetch_add(2) + 2;
  }

  // Builds an app whose audio hooks act out one script. Each hook holds its own copy of the script
  // and, where it counts, of the calls pointer, so replacing the fixture's calls later does not
  // redirect hooks already built.
  MeetingApp app_with(Script script) {
    MeetingApp app;
    app.runtime = &runtime;
    auto& a = app.hooks.audio;
    auto calls_ = calls;
    a.prepare_microphone = [script, calls_](std::optional<std::string>,
                                            bool muted) -> expected<std::shared_ptr<PreparedMicrophone>, std::string> {
      calls_->prepared++;
      calls_->prepared_muted = muted;
      std::this_thread::sleep_for(script.prepare_hang);
      if (script.prepare_throws) throw std::runtime_error("device thread died");
      if (script.prepare_fails) return unexpected(std::string("no such source"));
      return std::make_shared<FakePrepared>();
    };
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The script
    // is read again after the wait, so the stored hook has to outlive the task it returned.
    a.publish_microphone_track = [script, calls_](std::shared_ptr<PreparedMicrophone>,
                                                  room::Room) -> Task<expected<void, std::string>> {
      calls_->published++;
      if (script.during_publish) script.during_publish();
      if (script.publish_hang.count()) co_await sleep_for(script.publish_hang);
      if (script.publish_fails) co_return unexpected(std::string("refused"));
      co_return expected<void, std::string>{};
    };
    a.mute_track = [calls_](PreparedMicrophone&) { calls_->muted++; };
    a.unpublish_microphone_track = [script, calls_](std::shared_ptr<PreparedMicrophone>,
                                                    room::Room) -> Task<expected<void, std::string>> {
      calls_->unpublished++;
      if (script.unpublish_hang.count()) co_await sleep_for(script.unpublish_hang);
      co_return expected<void, std::string>{};
    };
    a.microphone_record = [](std::shared_ptr<PreparedMicrophone>) {
      auto record = std::make_shared<session::LiveMicrophone>();
      record->muted = true;
      return record;
    };
    a.enable_playout =
        [script,
         calls_](std::optional<std::string>) -> expected<std::shared_ptr<session::SpeakerPlayout>, std::string> {
      calls_->playouts++;
      if (script.playout_fails) return unexpected(std::string("sink gone"));
      return std::make_shared<session::SpeakerPlayout>();
    };
    return app;
  }

  // Blocks the test thread until start-up has finished, so results can be checked straight
  // afterwards. Both the live generation counter and the fixed g are passed, which lets a change
  // made midway show up as a difference.
  MediaStart run(const MeetingApp& app) {
    return runtime.block_on(
        start_media(app, session, session.room_generation, g, connection, std::nullopt, std::nullopt, limits));
  }
  bool has_mic() { return session.joined_media().first != nullptr; }
  bool has_playout() { return session.joined_media().second != nullptr; }

  // Declared before session, which takes its executor from it; members are destroyed in reverse
  // order, so the session goes first.
  Runtime runtime{Runtime::Options{2, 2, "media-test"}};
  session::SessionState session{runtime.executor()};
  std::shared_ptr<room_connection::RoomConnection> connection;
  std::uint64_t g = 0;
  // No limit exceeds 200ms, so the scripted hangs of 600ms and 2s overrun whichever one applies,
  // while the default hang of zero adds no delay.
  MediaLimits limits{200ms, 200ms, 100ms, 200ms};
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  test::LogCapture logs;
};

TEST_F(MediaStartTest, BothStartAndAreStoredWithTheRememberedMute) {
  session.mic_muted = false;
  EXPECT_EQ(run(app_with({})), MediaStart::completed);
  EXPECT_TRUE(has_mic());
  EXPECT_TRUE(has_playout());
  EXPECT_FALSE(calls->prepared_muted);
  EXPECT_EQ(calls->unpublished, 0);
}

// Three cases fail in preparation and one in publication. All must still report completed, which
// means that start-up ran to its end, not that both devices are present.
TEST_F(MediaStartTest, AMicrophoneFailureLeavesThePlayoutStarting) {
  struct Case {
    const char* what;
    Script script;
    const char* line;
  };
  const Case cases[] = {
      {"hang", {.prepare_hang = 600ms}, "windows session: microphone preparation timed out; continuing without mic"},
      {"throw",
       {.prepare_throws = true},
       "windows session: microphone preparation task failed; continuing without mic: device thread died"},
      {"error",
       {.prepare_fails = true},
       "windows session: microphone preparation failed; continuing without mic: no such source"},
      {"refused",
       {.publish_fails = true},
       "windows session: microphone publish failed; continuing without mic: refused"},
  };
  // The call counters are not reset between cases, so the zero checked after the loop covers all
  // four.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.clear();
    {
      // Drops what the previous case stored. Without this, a playout left from an earlier pass
      // would satisfy has_playout even if the current run had started none.
      test::change_joined(session, [&](auto* joined) {
        joined->microphone.reset();
        joined->playout.reset();
      });
    }
    EXPECT_EQ(run(app_with(c.script)), MediaStart::completed);
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_FALSE(has_mic());
    EXPECT_TRUE(has_playout());
  }
  // A refused publication was never on the air: nothing to withdraw.
  EXPECT_EQ(calls->unpublished, 0);
}

// A timeout differs from a refusal: the caller cannot tell whether the track went live, so it has
// to be muted and unpublished.
TEST_F(MediaStartTest, ATimedOutPublicationIsMutedAndWithdrawn) {
  EXPECT_EQ(run(app_with({.publish_hang = 2s})), MediaStart::completed);
  EXPECT_TRUE(logs.contains("windows session: microphone publish timed out; continuing without mic"));
  EXPECT_FALSE(logs.contains("cleanup also timed out"));
  EXPECT_EQ(calls->muted, 1);
  EXPECT_EQ(calls->unpublished, 1);
  EXPECT_FALSE(has_mic());
  EXPECT_TRUE(has_playout());

  logs.clear();
  // Now the withdrawal hangs as well. It has its own limit, so the join still completes instead of
  // waiting out the 2s.
  EXPECT_EQ(run(app_with({.publish_hang = 2s, .unpublish_hang = 2s})), MediaStart::completed);
  EXPECT_TRUE(logs.contains("windows session: timed-out microphone cleanup also timed out"));
}

TEST_F(MediaStartTest, AJoinGoneStaleKeepsNoMicrophoneAndStartsNoPlayout) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // Publication succeeds in each case, so only the staleness can reject the microphone. The first
  // change leaves the room joined and moves the counter; the last swaps the connection and leaves
  // the counter alone, so comparing generations would not be enough.
  const Case cases[] = {
      {"generation moved", [this] { session.room_generation->fetch_add(1); }},
      {"room closed", [this] { (void)test::state_step(session, session.take_joined()); }},
      {"another connection joined",
       [this] {
         test::change_joined(session, [&](auto* joined) {
           // Built from the same null room as the fixture's connection, so what differs is the
           // RoomConnection object itself.
           joined->room = std::make_shared<room_connection::RoomConnection>(room::Room(nullptr));
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh counters make the expected 1, 1 and 0 hold for each case separately.
    calls = std::make_shared<Calls>();
    EXPECT_EQ(run(app_with({.during_publish = c.change})), MediaStart::ended_early);
    EXPECT_EQ(calls->muted, 1);
    EXPECT_EQ(calls->unpublished, 1);
    // Zero holds only if the speaker waits until the microphone step is over and the join has been
    // checked again.
    EXPECT_EQ(calls->playouts, 0);
    EXPECT_FALSE(has_mic());
    EXPECT_FALSE(has_playout());
    // Back to a current join for the next case.
    session::JoinedRoom joined;
    joined.room = connection;
    test::state_step(session, session.set_joined(std::move(joined)));
    // Reads the counter instead of assuming a value, since a case may have moved it: if g was 2
    // and the first case raised the counter to 3, the next case runs with 3.
    g = session.room_generation->load();
  }
}

// The microphone is already stored when the speaker fails, and that failure must not undo it.
TEST_F(MediaStartTest, APlayoutFailureKeepsTheMicrophone) {
  EXPECT_EQ(run(app_with({.playout_fails = true})), MediaStart::completed);
  EXPECT_TRUE(has_mic());
  EXPECT_FALSE(has_playout());
  EXPECT_TRUE(logs.contains("windows session: speaker playout enable failed; continuing without playout: sink gone"));
}

TEST_F(MediaStartTest, DisabledAudioStartsNothing) {
  setenv("TAVIX_DISABLE_AUDIO", "1", 1);
  auto result = run(app_with({}));
  // The environment belongs to the whole process, so a variable left set would make later tests in
  // it skip audio too.
  unsetenv("TAVIX_DISABLE_AUDIO");
  // A stale join gives this same result; the zero preparations and the log line below tell the two
  // apart.
  EXPECT_EQ(result, MediaStart::ended_early);
  EXPECT_EQ(calls->prepared, 0);
  EXPECT_EQ(calls->playouts, 0);
  EXPECT_TRUE(logs.contains("windows session: TAVIX_DISABLE_AUDIO set -- skipping mic publish + speaker playout"));
}

}  // namespace
}  // namespace tavix::meeting
