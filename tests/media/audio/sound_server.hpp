#pragma once
// A private PulseAudio daemon laid out like a desktop with two microphones:
// the null sink "speaker" (the default playback device, whose monitor the
// tests listen on), two feed sinks whose monitors are remapped into the
// real sources "mic_a" and "mic_b" (the tests play tones into the feeds),
// and the null source "silent_mic" that only ever delivers digital silence.
// It can be restarted on the same socket, as a sound-server restart would.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse_audio/pulse_audio.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/private_pulse.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tests/platform/pulse_audio/pulse_daemon.hpp"
#include "tests/rtc/native/tone.hpp"

extern char** environ;

namespace tavix::test {

// Ends the calling SetUp when the daemon or pactl is missing.
#define TAVIX_REQUIRE_SOUND_SERVER()                                           \
  do {                                                                         \
    if (::tavix::test::find_in_path("pulseaudio").empty())                     \
      TAVIX_PRECONDITION_MISSING("the pulseaudio binary is not installed");    \
    if (::tavix::test::find_in_path("pactl").empty())                          \
      TAVIX_PRECONDITION_MISSING("pactl (pulseaudio-utils) is not installed"); \
  } while (false)

class SoundServer {
 public:
  SoundServer() {
    binary_ = find_in_path("pulseaudio");
    ::setenv("PULSE_SERVER", ("unix:" + daemon_.socket()).c_str(), 1);
    std::filesystem::create_directories(temp_.path() / "client");
    ::setenv("PULSE_RUNTIME_PATH", (temp_.path() / "client").c_str(), 1);
    start();
  }
  ~SoundServer() {
    connection_.reset();
    stop();
    ::unsetenv("PULSE_SERVER");
  }

  void start() { ASSERT_NO_FATAL_FAILURE(start_daemon()); }

  void start_daemon() {
    ASSERT_TRUE(daemon_.start(
        binary_, {"-L", "module-native-protocol-unix socket=" + daemon_.socket() + " auth-anonymous=1", "-L",
                  "module-null-sink sink_name=speaker sink_properties=device.description=Speaker", "-L",
                  "module-null-sink sink_name=feed_a sink_properties=device.description=FeedA", "-L",
                  "module-null-sink sink_name=feed_b sink_properties=device.description=FeedB", "-L",
                  "module-remap-source source_name=mic_a master=feed_a.monitor "
                  "source_properties=device.description=MicA",
                  "-L",
                  "module-remap-source source_name=mic_b master=feed_b.monitor "
                  "source_properties=device.description=MicB",
                  "-L", "module-null-source source_name=silent_mic description=Silent"}))
        << daemon_.error();
    connection_ = connect_once_up(daemon_);
    ASSERT_NE(connection_, nullptr) << "the private pulseaudio did not come up";
    ASSERT_TRUE(connection_->set_default_playback_device("speaker"));
    ASSERT_TRUE(connection_->set_default_capture_device("mic_a"));
  }

  void stop() {
    connection_.reset();
    daemon_.stop();
  }

  void restart() {
    stop();
    start();
  }

  platform::pulse_audio::Connection& connection() { return *connection_; }
  // The daemon's socket, for a client started with its own environment.
  const std::string& socket() const { return daemon_.socket(); }

  // Unloads the one module whose arguments hold `fragment`; its exit code.
  int unload_module_with(const std::string& fragment) {
    const auto listed = run_pactl({"list", "short", "modules"});
    if (!listed.ok()) return -1;
    std::string index;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
      if (line.find(fragment) != std::string::npos) index = line.substr(0, line.find('\t'));
    if (index.empty()) return -1;
    return pactl("unload-module " + index);
  }

  // pactl against this server, its arguments split at spaces (none of them
  // holds one); its exit code.
  int pactl(const std::string& arguments) {
    std::vector<std::string> args;
    std::istringstream words(arguments);
    for (std::string word; words >> word;) args.push_back(word);
    return run_pactl(args).exit_code.value_or(-1);
  }

 private:
  Ran run_pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    ChildOptions options;
    options.extra_env = {"PULSE_SERVER=unix:" + daemon_.socket()};
    return run_program(args, std::chrono::seconds(30), std::move(options));
  }

  TempDir temp_;
  std::string binary_;
  PrivatePulse daemon_{temp_.path()};
  std::unique_ptr<platform::pulse_audio::Connection> connection_;
};

// A steady tone played into a feed sink (so into its remapped microphone)
// while the object lives.
class ToneFeed {
 public:
  ToneFeed(platform::pulse_audio::Connection& connection, const std::string& sink, double frequency) {
    auto tone = std::make_shared<Tone>(frequency, 48000, 8000.0);
    auto opened = connection.open_playback(sink, {48000, 1}, [tone](std::span<int16_t> block) {
      const auto samples = tone->next(block.size());
      std::copy(samples.begin(), samples.end(), block.begin());
    });
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened) stream_ = std::move(*opened);
  }

 private:
  std::unique_ptr<platform::pulse_audio::Stream> stream_;
};

// Records a capture device (the speaker's monitor) and keeps the last
// seconds, for tone detection.
class Ear {
 public:
  Ear(platform::pulse_audio::Connection& connection, const std::string& source) {
    auto opened = connection.open_capture(source, {48000, 1}, [this](std::span<const int16_t> block) {
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), block.begin(), block.end());
      while (samples_.size() > 48000 * 3) samples_.pop_front();
    });
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened) stream_ = std::move(*opened);
  }
  // The last `ms` of audio.
  std::vector<int16_t> last(int ms) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min<std::size_t>(samples_.size(), static_cast<std::size_t>(48 * ms));
    return {samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end()};
  }
  // Whether `frequency` stands well above its neighbours in the last 500 ms.
  bool hears(double frequency) {
    const auto block = last(500);
    if (block.size() < 48 * 400) return false;
    const double at = goertzel(block, 1, 48000, frequency);
    for (double other : {frequency * 0.7, frequency * 1.4, 1000.0, 3000.0})
      if (at < 50.0 * goertzel(block, 1, 48000, other)) return false;
    return at > 1e9;  // clearly more than silence or dither
  }
  double energy(int ms) {
    const auto block = last(ms);
    double sum = 0;
    for (int16_t s : block) sum += double(s) * s;
    return block.empty() ? 0 : sum / block.size();
  }

 private:
  std::mutex mutex_;
  std::deque<int16_t> samples_;
  std::unique_ptr<platform::pulse_audio::Stream> stream_;
};

}  // namespace tavix::test
