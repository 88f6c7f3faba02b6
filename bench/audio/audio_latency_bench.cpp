// Microphone capture to remote playout: two clients in one room on the test
// media server over a private sound server. A tone is switched on in the
// feed behind A's microphone; the time until it shows in B's speaker (the
// null sink's monitor) is one sample. Prints the median and the spread of
// ten onsets. Not a test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "media/audio/audio_session.hpp"
#include "tests/media/audio/sound_server.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace rt = tavix::room::test;

// A feed that plays silence until switched on, and records when its first
// tone sample went out.
struct SwitchedTone {
  std::atomic<bool> on{false};
  std::atomic<int64_t> onset_ns{0};
  double phase = 0;
  std::unique_ptr<tavix::platform::pulse_audio::Stream> stream;
  SwitchedTone(tavix::platform::pulse_audio::Connection& connection, const std::string& sink) {
    auto opened = connection.open_playback(sink, {48000, 1}, [this](std::span<int16_t> block) {
      if (!on.load()) {
        phase = 0;
        return;
      }
      if (onset_ns.load() == 0) onset_ns.store(Clock::now().time_since_epoch().count());
      for (auto& s : block) {
        s = static_cast<int16_t>(8000.0 * std::sin(phase));
        phase += 2.0 * std::numbers::pi * 440.0 / 48000.0;
      }
    });
    if (opened) stream = std::move(*opened);
  }
};

// Notes when a 10 ms block of the speaker's monitor first carries sound.
struct Detector {
  std::atomic<bool> armed{false};
  std::atomic<int64_t> heard_ns{0};
  std::unique_ptr<tavix::platform::pulse_audio::Stream> stream;
  Detector(tavix::platform::pulse_audio::Connection& connection, const std::string& source) {
    auto opened = connection.open_capture(source, {48000, 1}, [this](std::span<const int16_t> block) {
      if (!armed.load() || heard_ns.load() != 0) return;
      double energy = 0;
      for (int16_t s : block) energy += double(s) * s;
      if (energy / block.size() > 1e5) heard_ns.store(Clock::now().time_since_epoch().count());
    });
    if (opened) stream = std::move(*opened);
  }
};

}  // namespace

int main() {
  tavix::test::SoundServer server;
  tavix::test::SfuServer sfu;
  auto a = rt::join(sfu, "alice", "latency-room");
  auto b = rt::join(sfu, "bob", "latency-room", rt::test_options(true));
  auto prepared = tavix::audio::prepare_microphone("mic_a", false, rt::runtime());
  if (!prepared) {
    std::fprintf(stderr, "no microphone: %s\n", prepared.error().display().c_str());
    return 1;
  }
  auto published = rt::runtime().block_on(
      [](tavix::room::Room r, const tavix::audio::PreparedMicrophone& p) -> tavix::Task<bool> {
        co_return (co_await tavix::audio::publish_microphone_track(r, p)).has_value();
      }(a.room, *prepared));
  auto speaker = tavix::audio::enable_playout(std::nullopt);
  if (!published || !speaker) {
    std::fprintf(stderr, "publish or playout failed\n");
    return 1;
  }
  SwitchedTone tone(server.connection(), "feed_a");
  Detector detector(server.connection(), "speaker.monitor");
  // Warm up: the first audio through a new subscription includes the
  // jitter buffer settling.
  tone.on = true;
  std::this_thread::sleep_for(3s);
  tone.on = false;
  std::this_thread::sleep_for(2s);

  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    tone.onset_ns = 0;
    detector.heard_ns = 0;
    detector.armed = true;
    tone.on = true;
    const auto deadline = Clock::now() + 3s;
    while (detector.heard_ns.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (detector.heard_ns.load() != 0 && tone.onset_ns.load() != 0)
      ms.push_back((detector.heard_ns.load() - tone.onset_ns.load()) / 1e6);
    detector.armed = false;
    tone.on = false;
    std::this_thread::sleep_for(1500ms);  // DTX and the jitter buffer settle into silence
  }
  if (ms.empty()) {
    std::printf("audio latency: the tone was never heard\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "microphone capture to remote playout (tone onset to detection), %zu onsets: p50 %.1f ms, min %.1f ms, "
      "max %.1f ms\n",
      ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
