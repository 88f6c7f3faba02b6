// The assistant's push-to-talk path as the app runs it, from the capture of
// a block to its chunk at the model: a private PulseAudio whose default
// capture device hears bursts of noise, a live session over TLS on loopback
// to the model double (tests/servers/model, its certificate from a test CA
// that OpenSSL trusts through SSL_CERT_FILE), and a local turn opened on the
// process's session slot, whose open hook starts the process's own
// push-to-talk capture as the app's does; that capture converts each block
// to 16 kHz and forwards it to the slot, the session sends it.
//
// Each burst is timed from its capture: a second capture stream of the same
// source, in this process, stamps the block that holds its onset as it
// arrives; the double stamps each frame's arrival on the same wall clock,
// and the burst's onset is found again in the chunks it recorded. A block
// reaches both captures with the same delivery of the server. Prints the
// latency's p50, p99 and maximum over at least 100 bursts.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ai_chat/live_session.hpp"
#include "ai_chat/voice_audio.hpp"
#include "base/base64.hpp"
#include "base/json.hpp"
#include "bench/support/figures.hpp"
#include "platform/pulse_audio/pulse_audio.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/test_certificates.hpp"
#include "tests/support/e2e/node_stand_in.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tavix::bench::percentile;
namespace ai = tavix::ai_chat;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Finds the bursts' onsets in one channel of samples: a loud sample after at
// least 50 ms of near silence.
class Onsets {
 public:
  explicit Onsets(std::uint32_t sample_rate) : quiet_needed_(sample_rate / 20) {}
  bool next(int16_t sample) {
    if (std::abs(static_cast<int>(sample)) < 2000) {
      ++quiet_;
      return false;
    }
    const bool onset = quiet_ >= quiet_needed_;
    quiet_ = 0;
    return onset;
  }

 private:
  std::uint32_t quiet_needed_;
  std::uint32_t quiet_ = 0;
};

}  // namespace

int main() {
  tavix::test::TempDir dir;
  const std::string root = dir.path().string();

  // Certificates for "localhost", trusted through SSL_CERT_FILE.
  if (!tavix::test::make_test_certificates(dir.path(), "localhost", "tavix-bench-ca")) {
    std::printf("openssl could not make the test certificates\n");
    return 1;
  }
  ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);

  // A private sound server: its default capture device is the monitor of a
  // null sink the benchmark plays noise into.
  const std::string socket = root + "/native";
  std::filesystem::create_directories(dir.path() / "pulse");
  std::vector<std::string> daemon = {"pulseaudio",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=false",
                                     "--disable-shm=true",
                                     "-n",
                                     "--log-level=error",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                     "-L",
                                     "module-null-sink sink_name=speaker",
                                     "-L",
                                     "module-null-sink sink_name=feed"};
  ::setenv("HOME", (dir.path() / "pulse").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "pulse").c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (dir.path() / "pulse").c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  tavix::test::ChildProcess pulse;
  if (!pulse.start(daemon, {})) {
    std::printf("pulseaudio did not start\n");
    return 1;
  }
  std::unique_ptr<tavix::platform::pulse_audio::Connection> connection;
  for (int i = 0; i < 300 && !connection; ++i) {
    std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(socket)) continue;
    if (auto c = tavix::platform::pulse_audio::Connection::connect("tavix-bench", 2s)) connection = std::move(*c);
  }
  if (!connection || !tavix::test::run_program({"pactl", "set-default-source", "feed.monitor"}).ok()) {
    std::printf("the private pulseaudio did not come up\n");
    pulse.stop();
    return 1;
  }
  // Bursts of noise 40 ms long every 200 ms, silence between them: each
  // burst's onset marks one measurement.
  std::mt19937 noise_random(7);
  std::uint64_t played = 0;
  auto noise = connection->open_playback("feed", {48000, 1}, [&](std::span<int16_t> block) {
    for (auto& s : block) {
      const auto at = played++ % (48000 / 5);
      s = at < 48000 / 25 ? static_cast<int16_t>(static_cast<int>(noise_random() % 16001) - 8000) : 0;
    }
  });
  if (!noise) {
    std::printf("no noise playback: %s\n", noise.error().c_str());
    pulse.stop();
    return 1;
  }

  // The model double: ready at once, then quiet, recording every frame.
  {
    std::ofstream scenario(dir.path() / "scenario.jsonl");
    scenario << R"({"expect":"setup"})"
             << "\n"
             << R"({"send":{"setupComplete":{}}})"
             << "\n";
  }
  // It ends with its standard input, which stays open until the end.
  tavix::test::ChildOptions model_options;
  model_options.pipe_stdin = true;
  tavix::test::NodeStandIn model;
  std::optional<std::string> port;
  if (model.start(TAVIX_MODEL_DOUBLE_DIR,
                  {"src/main.ts", "--cert", root + "/leaf.pem", "--key", root + "/leaf.key", "--scenario",
                   root + "/scenario.jsonl", "--record", root + "/record.jsonl"},
                  std::move(model_options)))
    port = model.announced("LISTENING ");
  if (!port) {
    std::printf("the model double did not start: %s\n", model.error().c_str());
    pulse.stop();
    return 1;
  }
  ::close(model.process().take_out());  // nothing more is read from it
  const std::string authority = "localhost:" + *port;

  // A live session on window 7, as the app starts one, less the room, on
  // the process's session slot.
  tavix::Runtime runtime;
  ai::SessionHooks hooks;
  hooks.open_microphone = [] { ai::audio::open_microphone(); };
  hooks.close_microphone = [] { ai::audio::close_microphone(); };
  hooks.stop_local_playout = [] { ai::audio::stop_local_playout(); };
  ai::process_slot().set_hooks(hooks);
  ai::StartEnvironment env;
  env.executor = runtime.executor();
  env.slot = &ai::process_slot();
  env.settings = [] { return ai::AiChatSettings{std::nullopt, true}; };
  env.is_window_shared = [](std::uint32_t w) { return w == 7; };
  env.local_identity = [] { return std::optional<std::string>("bench"); };
  env.model_access = [](const ai::AiChatSettings&) -> tavix::Task<tavix::expected<ai::ModelAccess, ai::EndReason>> {
    co_return ai::ModelAccess{ai::AiChatSessionMode::byok, "bench-key", "models/bench"};
  };
  env.endpoint_authority = authority;
  env.env = [](const char*) { return std::optional<std::string>(); };
  env.begin_control_session = [] { return std::uint64_t{1}; };
  const auto started = runtime.block_on(ai::start_session(std::move(env), 7, std::nullopt));
  if (!started.started) {
    std::printf("the session did not start\n");
    model.stop();
    pulse.stop();
    return 1;
  }

  // The capture's clock: a second capture of the default source stamps
  // each block that holds a burst's onset as it reaches this process.
  auto format = connection->default_device_format(tavix::platform::pulse_audio::Direction::Capture);
  if (!format) {
    std::printf("no default capture format: %s\n", format.error().c_str());
    return 1;
  }
  std::mutex mutex;
  std::vector<double> captured_at;
  Onsets reference(format->sample_rate);
  auto stamp = connection->open_capture("", *format, [&, channels = format->channels](std::span<const int16_t> block) {
    const double at = wall_ms();
    bool onset = false;
    for (std::size_t i = 0; i < block.size(); i += channels) onset = reference.next(block[i]) || onset;
    if (!onset) return;
    std::lock_guard lock(mutex);
    captured_at.push_back(at);
  });
  if (!stamp) {
    std::printf("no reference capture: %s\n", stamp.error().c_str());
    return 1;
  }

  // The turn, opened as a local push-to-talk press opens it.
  if (!ai::process_slot().open_turn("bench", std::nullopt)) {
    std::printf("no turn opened\n");
    return 1;
  }
  std::this_thread::sleep_for(25s);
  ai::process_slot().close_turn();
  stamp->reset();
  std::this_thread::sleep_for(500ms);
  ai::process_slot().stop(ai::EndReason::stopped);
  std::this_thread::sleep_for(300ms);

  // The onsets in the chunks the double received, in their order, each at
  // its chunk's arrival.
  std::vector<double> arrived_at;
  std::size_t chunks = 0;
  Onsets received(16000);
  std::ifstream record(dir.path() / "record.jsonl");
  for (std::string l; std::getline(record, l);) {
    auto r = tavix::json::Json::parse(l, nullptr, false);
    if (r.is_discarded() || !r.contains("text")) continue;
    auto m = tavix::json::Json::parse(r["text"].get<std::string>(), nullptr, false);
    if (m.is_discarded() || !m.contains("realtimeInput") || !m["realtimeInput"].contains("audio")) continue;
    const auto pcm = tavix::base64_decode(m["realtimeInput"]["audio"].value("data", ""));
    if (!pcm) continue;
    ++chunks;
    bool onset = false;
    for (std::size_t i = 0; i + 1 < pcm->size(); i += 2) {
      const auto sample = static_cast<int16_t>(static_cast<std::uint8_t>((*pcm)[i]) |
                                               (static_cast<std::uint8_t>((*pcm)[i + 1]) << 8));
      onset = received.next(sample) || onset;
    }
    if (onset) arrived_at.push_back(r["at"].get<double>());
  }
  model.stop();
  noise->reset();
  connection.reset();
  pulse.stop();

  // Each arrival pairs with the latest capture of an onset before it; bursts
  // are 200 ms apart, so one burst's way is always shorter than that.
  std::vector<double> latency;
  {
    std::lock_guard lock(mutex);
    std::size_t next = 0;
    for (const double at : arrived_at) {
      while (next + 1 < captured_at.size() && captured_at[next + 1] <= at) ++next;
      if (next < captured_at.size() && captured_at[next] <= at && at - captured_at[next] < 200) {
        latency.push_back(at - captured_at[next]);
        ++next;
      }
    }
  }
  std::printf(
      "push-to-talk, the app's path: a capture block of the default source -> the process's push-to-talk "
      "capture (16 kHz) -> the session slot -> the live session's TLS socket -> the model double on loopback\n");
  if (latency.empty()) {
    std::printf("no burst reached the model double (%zu chunks, %zu onsets captured)\n", chunks, captured_at.size());
    return 1;
  }
  std::printf("  %zu chunks arrived; %zu bursts timed of %zu captured\n", chunks, latency.size(), captured_at.size());
  std::printf("  capture to the model double, ms: p50 %.2f  p99 %.2f  max %.2f\n", percentile(latency, 0.5),
              percentile(latency, 0.99), *std::max_element(latency.begin(), latency.end()));
  return 0;
}
