// Window and system audio, measured on a private sound server:
//   1. the framer's cost per 10 ms chunk, 44.1 kHz 6-channel to 48 kHz
//      stereo;
//   2. capture to send: a 10 ms click played by this process (captured as
//      its own process scope) until the delivery task hands the first loud
//      frame to the native source; p50 and p99 of 50 clicks;
//   3. on to the far end: the same clicks published as the scope's track
//      through the test media server on loopback, until a second room's
//      decoded PCM of that track turns loud; p50 and p99 of 50 clicks;
//   4. the CPU (share of one core) of this process, which runs the capture
//      worker, the sound server client and the delivery into a native
//      source, with 1 and with 4 playing programs under the system scope.
// Prints figures; not a test.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "bench/support/figures.hpp"
#include "media/audio/screen_audio.hpp"
#include "rtc/bindings/audio_stream.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "tavix_test/audio_player.hpp"
#include "tests/media/audio/sound_server.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace {

using tavix::bench::percentile;
using tavix::bench::process_cpu_ms;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace audio = tavix::audio;

void framer_cost() {
  audio::ScreenAudioFramer framer;
  std::vector<float> samples(441 * 6);
  double phase = 0;
  for (std::size_t i = 0; i < 441; ++i) {
    for (int c = 0; c < 6; ++c) samples[i * 6 + c] = static_cast<float>(0.5 * std::sin(phase + c));
    phase += 2 * std::numbers::pi * 1000 / 44100.0;
  }
  auto chunk = *audio::PcmChunk::make(samples, 44100, 6);
  constexpr int kWarm = 500, kRuns = 20000;
  for (int i = 0; i < kWarm; ++i) {
    (void)audio::frame_10ms(framer, chunk);
    while (framer.queue()->pop()) {
    }
  }
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    (void)audio::frame_10ms(framer, chunk);
    while (framer.queue()->pop()) {
    }
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRuns;
  std::printf("framer: %.2f us per 10 ms chunk (44.1 kHz 6-channel -> 48 kHz stereo), %.3f%% of real time\n", us,
              us / 10000.0 * 100);
}

// The delivery task of a publication, into a real native source.
struct Delivery {
  std::shared_ptr<tavix::rtc::NativeAudioSource> native = std::make_shared<tavix::rtc::NativeAudioSource>(
      tavix::rtc::AudioSourceOptions{}, 48000, 2, 0);
  std::atomic<bool> armed{false};
  std::atomic<int64_t> loud_ns{0};
  std::atomic<uint64_t> frames{0};
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

  void start(const std::shared_ptr<audio::ScreenAudioSource>& source) {
    audio::FramePush push = [this](const tavix::rtc::AudioFrame& frame) -> tavix::Task<tavix::Result<void>> {
      frames.fetch_add(1);
      if (armed.load() && audio::frame_peak(frame.data) > 8000) {
        loud_ns.store(Clock::now().time_since_epoch().count());
        armed.store(false);
      }
      auto pushed = co_await native->capture_frame(frame);
      if (!pushed) co_return tavix::fail(pushed.error().message);
      co_return tavix::Result<void>{};
    };
    tavix::process_runtime().spawn(
        "bench-delivery", audio::run_screen_audio_delivery(push, "bench", source->queue(), nullptr,
                                                           std::make_shared<std::atomic<bool>>(false), cancelled,
                                                           audio::DeliveryOptions{std::chrono::milliseconds(60000)}));
  }
};

// A click player inside this process: silence until `click` is set, then
// 10 ms of a loud sine; `onset_ns` is taken when the click is handed to the
// server.
auto open_click_player(tavix::test::SoundServer& server, std::atomic<bool>& click, std::atomic<int64_t>& onset_ns) {
  return server.connection().open_playback("speaker", {48000, 2}, [&click, &onset_ns](std::span<int16_t> block) {
    if (!click.exchange(false)) return;
    onset_ns.store(Clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < block.size() / 2; ++i) {
      const auto s = static_cast<int16_t>(30000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
      block[2 * i] = s;
      block[2 * i + 1] = s;
    }
  });
}

void capture_to_send(tavix::test::SoundServer& server) {
  std::atomic<bool> click{false};
  std::atomic<int64_t> onset_ns{0};
  auto player = open_click_player(server, click, onset_ns);
  if (!player) {
    std::printf("capture to send: no player: %s\n", player.error().c_str());
    return;
  }
  auto source = audio::start_capture(audio::ScreenAudioScope::process(static_cast<uint32_t>(::getpid())), nullptr,
                                     tavix::process_runtime().executor());
  if (!source) {
    std::printf("capture to send: %s\n", source.error().c_str());
    return;
  }
  Delivery delivery;
  delivery.start(*source);
  std::this_thread::sleep_for(500ms);
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    delivery.loud_ns = 0;
    delivery.armed = true;
    click = true;
    const auto deadline = Clock::now() + 2s;
    while (delivery.loud_ns.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (delivery.loud_ns.load() != 0 && onset_ns.load() != 0)
      ms.push_back((delivery.loud_ns.load() - onset_ns.load()) / 1e6);
    std::this_thread::sleep_for(100ms);
  }
  delivery.cancelled->store(true);
  (void)(*source)->stop();
  std::printf(
      "capture to send: p50 %.1f ms, p99 %.1f ms over %zu clicks (click handed to the sound server -> "
      "frame pushed into the native source)\n",
      percentile(ms, 0.5), percentile(ms, 0.99), ms.size());
}

void capture_to_far_end(tavix::test::SoundServer& server) {
  namespace room_test = tavix::room::test;
  namespace room_event = tavix::room::room_event;
  std::atomic<bool> click{false};
  std::atomic<int64_t> onset_ns{0};
  auto player = open_click_player(server, click, onset_ns);
  if (!player) {
    std::printf("far end: no player: %s\n", player.error().c_str());
    return;
  }
  tavix::test::SfuServer sfu;
  std::optional<room_test::Joined> alice, bob;
  try {
    alice.emplace(room_test::join(sfu, "alice", "bench"));
    bob.emplace(room_test::join(sfu, "bob", "bench", room_test::test_options(true)));
  } catch (const std::exception& e) {
    std::printf("far end: %s\n", e.what());
    return;
  }
  const auto scope = audio::ScreenAudioScope::process(static_cast<uint32_t>(::getpid()));
  auto source = audio::start_capture(scope, nullptr, tavix::process_runtime().executor());
  if (!source) {
    std::printf("far end: %s\n", source.error().c_str());
    return;
  }
  Delivery delivery;
  auto factory = tavix::rtc_engine::LkRuntime::get()->factory();
  auto track = tavix::room::LocalTrack::audio(
      "tavix-window-audio-process-" + std::to_string(::getpid()),
      tavix::rtc::create_audio_track(factory, tavix::rtc::PeerConnectionFactory::create_random_uuid(),
                                     *delivery.native));
  auto published = room_test::block_result(
      alice->room.local_participant().publish_track(track, audio::screen_audio_publish_options(scope)));
  if (!published) {
    std::printf("far end: publish: %s\n", published.error().display().c_str());
    return;
  }
  delivery.start(*source);
  auto subscribed = bob->events.take<room_event::TrackSubscribed>(20s);
  if (!subscribed) {
    std::printf("far end: the second room never got the track\n");
    return;
  }
  // The far end's decoded PCM, read as it comes; the first loud frame after
  // a click is its arrival.
  tavix::rtc::NativeAudioStream heard(*subscribed->track.rtc_track().audio(), 48000, 2, 50);
  std::atomic<bool> armed{false}, done{false};
  std::atomic<int64_t> far_ns{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto frame = heard.try_next();
      if (!frame) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      if (armed.load() && audio::frame_peak(frame->data) > 8000) {
        far_ns.store(Clock::now().time_since_epoch().count());
        armed.store(false);
      }
    }
  });
  std::this_thread::sleep_for(1s);
  std::vector<double> push_ms, far_ms;
  for (int i = 0; i < 50; ++i) {
    delivery.loud_ns = 0;
    far_ns = 0;
    delivery.armed = true;
    armed = true;
    click = true;
    const auto deadline = Clock::now() + 2s;
    while (far_ns.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const int64_t onset = onset_ns.load();
    if (onset != 0 && delivery.loud_ns.load() != 0) push_ms.push_back((delivery.loud_ns.load() - onset) / 1e6);
    if (onset != 0 && far_ns.load() != 0) far_ms.push_back((far_ns.load() - onset) / 1e6);
    // Past the decoder's tail of the click before the next one.
    std::this_thread::sleep_for(150ms);
  }
  done = true;
  reader.join();
  delivery.cancelled->store(true);
  (void)(*source)->stop();
  (void)room_test::block_result(alice->room.close());
  (void)room_test::block_result(bob->room.close());
  std::printf(
      "far end: p50 %.1f ms, p99 %.1f ms over %zu clicks (click handed to the sound server -> loud PCM decoded "
      "by a second room through the test media server on loopback); push into the native source meanwhile p50 "
      "%.1f ms, p99 %.1f ms\n",
      percentile(far_ms, 0.5), percentile(far_ms, 0.99), far_ms.size(), percentile(push_ms, 0.5),
      percentile(push_ms, 0.99));
}

void cpu_share(int programs) {
  std::vector<std::unique_ptr<tavix::test::Player>> players;
  for (int i = 0; i < programs; ++i)
    players.push_back(std::make_unique<tavix::test::Player>(
        std::vector<std::string>{"--frequency", std::to_string(500 + 250 * i), "--amplitude", "0.2"}));
  auto source = audio::start_capture(audio::ScreenAudioScope::system(), nullptr, tavix::process_runtime().executor());
  if (!source) {
    std::printf("cpu: %s\n", source.error().c_str());
    return;
  }
  Delivery delivery;
  delivery.start(*source);
  std::this_thread::sleep_for(1s);
  const double cpu0 = process_cpu_ms();
  const uint64_t frames0 = delivery.frames.load();
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(5s);
  const double cpu = (process_cpu_ms() - cpu0) / 1e3;  // seconds
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  const uint64_t frames = delivery.frames.load() - frames0;
  const auto snapshot = (*source)->queue()->snapshot();
  delivery.cancelled->store(true);
  (void)(*source)->stop();
  std::printf(
      "cpu: %d playing program%s: %.2f%% of one core (worker, sound server client and delivery), %.0f "
      "frames/s delivered, %llu dropped in all\n",
      programs, programs == 1 ? "" : "s", cpu / wall * 100, frames / wall,
      static_cast<unsigned long long>(snapshot.dropped));
}

}  // namespace

int main() {
  framer_cost();
  tavix::test::SoundServer server;
  tavix::rtc_engine::LkRuntime::get();  // the engine's own start-up stays out of the figures
  capture_to_send(server);
  capture_to_far_end(server);
  cpu_share(1);
  cpu_share(4);
  return 0;
}
