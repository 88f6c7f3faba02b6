// Window and system audio from a private sound server: the capture of one
// program's process tree, the capture of everything but this process, and
// how each ends. The players are real programs (tests/support) started
// outside this process's tree, so only what we play ourselves is ours.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio/app_audio_capture.hpp"
#include "pulse_daemon.hpp"
#include "tavix_test/audio_player.hpp"
#include "tavix_test/child_process.hpp"
#include "tests/rtc/native/tone.hpp"

namespace pa = tavix::platform::pulse_audio;
using tavix::test::eventually;
using namespace std::chrono_literals;

using tavix::test::Player;

namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<int16_t> samples;
  std::vector<std::string> errors;
  pa::CaptureChunk chunk() {
    return [this](std::span<const int16_t> block) {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), block.begin(), block.end());
    };
  }
  pa::CaptureError error() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      errors.push_back(text);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  void clear() {
    std::lock_guard lock(mutex);
    samples.clear();
  }
  std::vector<int16_t> copy() {
    std::lock_guard lock(mutex);
    return samples;
  }
  std::vector<std::string> error_copy() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

// Relative power of each frequency in one second of what was recorded,
// taken after the streams settled.
std::vector<double> powers(Recorder& recorder, const std::vector<double>& frequencies) {
  recorder.clear();
  EXPECT_TRUE(eventually([&] { return recorder.size() >= 48000 * 2; }, 10s)) << "less than a second came";
  auto samples = recorder.copy();
  samples.resize(48000 * 2);
  std::vector<double> out;
  for (double f : frequencies) out.push_back(tavix::test::goertzel(samples, 2, 48000, f));
  return out;
}

// Our own playout: a 2000 Hz tone from this very process.
std::unique_ptr<pa::Stream> own_playout(pa::Connection& connection) {
  auto tone = std::make_shared<tavix::test::Tone>(2000.0, 48000, 9000.0);
  auto stream = connection.open_playback("", {48000, 2}, [tone](std::span<int16_t> block) {
    auto next = tone->next(block.size() / 2, 2);
    std::copy(next.begin(), next.end(), block.begin());
  });
  EXPECT_TRUE(stream.has_value());
  return stream ? std::move(*stream) : nullptr;
}

using AppAudioCapture = tavix::test::PulseDaemonTest;
using tavix::test::run_program;

// The rows of `pactl list short <what>`, each split at its tabs.
std::vector<std::vector<std::string>> short_list(const std::string& what) {
  const auto listed = run_program({"pactl", "list", "short", what});
  EXPECT_TRUE(listed.ok()) << listed.output;
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (fields.size() > 1) rows.push_back(std::move(fields));
  }
  return rows;
}

TEST_F(AppAudioCapture, ProcessScopeHearsItsProgramAndItsChildOnly) {
  Player target({"--frequency", "1000", "--child"});  // plays from a forked child
  Player other({"--frequency", "1500"});
  ASSERT_GT(target.pid(), 0u);
  ASSERT_GT(other.pid(), 0u);
  auto ours = own_playout(connection());

  Recorder heard;
  auto capture = pa::AppAudioCapture::start(pa::CaptureScope::Process, target.pid(), heard.chunk(), heard.error());
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_EQ((*capture)->label(), "tavix-window-audio-process-" + std::to_string(target.pid()));
  const auto p = powers(heard, {1000, 1500, 2000});
  EXPECT_GT(p[0], 1000 * p[1]) << "the unrelated program leaked in";
  EXPECT_GT(p[0], 1000 * p[2]) << "our own playout leaked in";
  EXPECT_EQ((*capture)->stats().live_streams, 1u);
  EXPECT_TRUE((*capture)->stop().has_value());
  EXPECT_TRUE((*capture)->stop().has_value());  // the second stop does nothing
  EXPECT_TRUE(heard.error_copy().empty());
}

TEST_F(AppAudioCapture, SystemScopeHearsEveryProgramButThisOneAndFollowsNewStreams) {
  auto ours = own_playout(connection());
  Recorder heard;
  // Started before anything else plays: the players come as new streams.
  auto capture = pa::AppAudioCapture::start(pa::CaptureScope::System, 0, heard.chunk(), heard.error());
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_EQ((*capture)->label(), "tavix-window-audio-system");
  EXPECT_EQ((*capture)->stats().live_streams, 0u);

  Player first({"--frequency", "1000"});
  Player second({"--frequency", "1500", "--amplitude", "0.5"});  // the sum must not clip
  ASSERT_TRUE(eventually([&] { return (*capture)->stats().live_streams == 2; }))
      << (*capture)->stats().live_streams << " streams";
  const auto p = powers(heard, {1000, 1500, 2000, 3000});
  EXPECT_GT(p[0], 1000 * p[2]);
  EXPECT_GT(p[1], 1000 * p[2]) << "our own playout leaked in";
  EXPECT_GT(p[0], 100 * p[3]);
  EXPECT_GT(p[1], 100 * p[3]);

  // A stream that goes is dropped, and the other keeps coming alone.
  second.kill();
  ASSERT_TRUE(eventually([&] { return (*capture)->stats().live_streams == 1; }));
  const auto after = powers(heard, {1000, 1500});
  EXPECT_GT(after[0], 1000 * after[1]);
  EXPECT_TRUE(heard.error_copy().empty());
}

TEST_F(AppAudioCapture, AStreamMovedToAnotherSinkIsRecordedThere) {
  Player target({"--frequency", "1000"});
  Recorder heard;
  auto capture = pa::AppAudioCapture::start(pa::CaptureScope::Process, target.pid(), heard.chunk(), heard.error());
  ASSERT_TRUE(capture.has_value()) << capture.error();
  ASSERT_EQ((*capture)->stats().streams_opened, 1u);

  // The user moves the program to the other sink with the desktop's mixer.
  const auto inputs = short_list("sink-inputs");
  ASSERT_FALSE(inputs.empty());
  ASSERT_TRUE(run_program({"pactl", "move-sink-input", inputs[0][0], "beta"}).ok());
  ASSERT_TRUE(eventually([&] { return (*capture)->stats().streams_opened >= 2; })) << "not reopened after the move";
  // The move may show in two steps (the monitor ended, then the new sink):
  // the tone must come back within a moment.
  ASSERT_TRUE(eventually(
      [&] {
        heard.clear();
        if (!eventually([&] { return heard.size() >= 4800; })) return false;
        auto recent = heard.copy();
        return std::any_of(recent.begin(), recent.end(), [](int16_t s) { return std::abs(s) > 3000; });
      },
      5s))
      << "silent after the move";
  const auto p = powers(heard, {1000, 1500});
  EXPECT_GT(p[0], 1000 * p[1]);
  EXPECT_EQ((*capture)->stats().live_streams, 1u);
  // Routing stays the user's: the program is still on the sink it was moved to.
  const auto moved = short_list("sink-inputs");
  ASSERT_FALSE(moved.empty());
  std::string beta_index;
  for (const auto& sink : short_list("sinks"))
    if (sink.size() > 1 && sink[1] == "beta") beta_index = sink[0];
  EXPECT_EQ(moved[0][1], beta_index);
}

TEST_F(AppAudioCapture, KillingTheCapturedProgramEndsTheCaptureOnce) {
  Player target({"--frequency", "1000"});
  Recorder heard;
  auto capture = pa::AppAudioCapture::start(pa::CaptureScope::Process, target.pid(), heard.chunk(), heard.error());
  ASSERT_TRUE(capture.has_value()) << capture.error();
  ASSERT_TRUE(eventually([&] { return heard.size() > 0; }));
  const auto killed = std::chrono::steady_clock::now();
  target.kill();
  ASSERT_TRUE(eventually([&] { return !heard.error_copy().empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  EXPECT_TRUE((*capture)->failed());
  EXPECT_TRUE((*capture)->stop().has_value());
  EXPECT_EQ(heard.error_copy(), std::vector<std::string>{"captured process exited"});
}

TEST_F(AppAudioCapture, AStartForAProcessThatIsNotThereFails) {
  // A child that exited and was reaped, and one that exited but was not.
  const pid_t reaped = ::fork();
  if (reaped == 0) _exit(0);
  ::waitpid(reaped, nullptr, 0);
  const pid_t zombie = ::fork();
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(eventually([&] {
    siginfo_t info{};
    return ::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == zombie;
  }));

  struct Case {
    pa::CaptureScope scope;
    uint32_t pid;
    std::string error;
  };
  const std::array<Case, 3> cases{{
      {pa::CaptureScope::Process, 0, "invalid process id for screen audio"},
      {pa::CaptureScope::Process, static_cast<uint32_t>(reaped),
       "process " + std::to_string(reaped) + " is not running"},
      {pa::CaptureScope::Process, static_cast<uint32_t>(zombie),
       "process " + std::to_string(zombie) + " is not running"},
  }};
  for (const auto& c : cases) {
    Recorder heard;
    auto capture = pa::AppAudioCapture::start(c.scope, c.pid, heard.chunk(), heard.error());
    ASSERT_FALSE(capture.has_value()) << c.pid;
    EXPECT_EQ(capture.error(), c.error);
    EXPECT_TRUE(heard.error_copy().empty());
  }
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(AppAudioCapture, WithoutASoundServerTheStartFails) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  Recorder heard;
  auto capture = pa::AppAudioCapture::start(pa::CaptureScope::System, 0, heard.chunk(), heard.error());
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error().rfind("failed to connect to the sound server for screen audio: ", 0), 0u)
      << capture.error();
}

TEST(ProcessTree, FollowsParentsThroughProc) {
  const auto self = static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(pa::in_process_tree(self, self));
  EXPECT_TRUE(pa::in_process_tree(self, static_cast<uint32_t>(::getppid())));
  EXPECT_FALSE(pa::in_process_tree(static_cast<uint32_t>(::getppid()), self));
  EXPECT_FALSE(pa::in_process_tree(0, self));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[1]);
    char c;
    [[maybe_unused]] auto n = ::read(pipe_fds[0], &c, 1);
    _exit(0);
  }
  EXPECT_TRUE(pa::in_process_tree(static_cast<uint32_t>(child), self));
  ::close(pipe_fds[1]);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(pa::in_process_tree(static_cast<uint32_t>(child), self));  // gone
}

}  // namespace

// The capture hands on all the audio the program plays, at the pace it
// plays: over four seconds the samples that come match the wall clock, and
// the recorded sine runs on without a jump (a lost or repeated stretch
// would break it). Also when the worker is held up for 600 ms (a loaded
// machine, a slow consumer) and what the server sent meanwhile comes at
// once.
TEST_F(AppAudioCapture, EveryTenMillisecondsOfAudioComesWithoutGapOrLossAtTheWallClocksPace) {
  struct Case {
    const char* what;
    std::chrono::milliseconds stall;
  };
  for (const Case& c : {Case{"steady", 0ms}, Case{"a worker held up", 600ms}}) {
    SCOPED_TRACE(c.what);
    Player player({"--frequency", "1030"});
    ASSERT_GT(player.pid(), 0u);
    struct Timed {
      std::mutex mutex;
      std::vector<int16_t> left;  // the first channel
      std::vector<std::chrono::steady_clock::time_point> arrivals;
      std::optional<std::chrono::steady_clock::time_point> stall_at;
    } heard;
    auto capture = pa::AppAudioCapture::start(
        pa::CaptureScope::Process, player.pid(),
        [&](std::span<const int16_t> block) {
          std::optional<std::chrono::milliseconds> stall;
          {
            std::lock_guard lock(heard.mutex);
            for (std::size_t i = 0; i < block.size(); i += 2) heard.left.push_back(block[i]);
            const auto now = std::chrono::steady_clock::now();
            heard.arrivals.push_back(now);
            if (heard.stall_at && now >= *heard.stall_at) {
              heard.stall_at.reset();
              stall = c.stall;
            }
          }
          if (stall) std::this_thread::sleep_for(*stall);
        },
        nullptr);
    ASSERT_TRUE(capture.has_value()) << capture.error();
    auto count = [&] {
      std::lock_guard lock(heard.mutex);
      return heard.left.size();
    };
    // Past the stream's start.
    ASSERT_TRUE(eventually([&] { return count() >= 48000 / 2; }, 10s)) << count() << " samples in 10 s";
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t n0 = count();
    const auto read0 = (*capture)->stats().samples_read;
    if (c.stall > 0ms) {
      std::lock_guard lock(heard.mutex);
      heard.stall_at = t0 + 1s;
    }
    std::this_thread::sleep_for(4s);
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t n1 = count();
    const auto read1 = (*capture)->stats().samples_read;
    EXPECT_TRUE((*capture)->stop().has_value());

    const double wall = std::chrono::duration<double>(t1 - t0).count();
    const double got = double(n1 - n0) / 48000.0;
    std::chrono::steady_clock::duration longest_wait{};
    std::vector<int16_t> left;
    {
      std::lock_guard lock(heard.mutex);
      left = heard.left;
      auto before = t0;
      for (const auto& at : heard.arrivals) {
        if (at < t0 || at > t1) continue;
        longest_wait = std::max(longest_wait, at - before);
        before = at;
      }
    }
    // Within 50 ms of the wall clock: what the server sends may come in
    // groups, but none of it is held back longer or lost.
    EXPECT_NEAR(got, wall, 0.05) << got * 1000 << " ms of audio in " << wall * 1000 << " ms (blocks at most "
                                 << std::chrono::duration<double, std::milli>(longest_wait).count() << " ms apart; "
                                 << double(read1 - read0) / 96.0 << " ms read from the server)";
    // A sine sampled at 48 kHz follows x[n] = 2 cos(w) x[n-1] - x[n-2] to
    // within rounding; every gap, loss or repeat breaks that (at 1030 Hz no
    // whole number of 10 ms blocks spans whole periods).
    const double k = 2 * std::cos(2 * std::numbers::pi * 1030 / 48000);
    std::size_t jumps = 0, first_jump = 0;
    for (std::size_t i = std::max<std::size_t>(n0, 2); i < n1; ++i) {
      if (std::abs(left[i] - (k * left[i - 1] - left[i - 2])) > 300) {
        if (jumps++ == 0) first_jump = i;
      }
    }
    EXPECT_EQ(jumps, 0u) << "the sine jumps " << jumps << " times, first " << double(first_jump - n0) / 48 << " ms in";
  }
}
