// The assistant's push-to-talk path, from a sound-server capture block to
// its chunk at the model: a private PulseAudio whose default capture device
// hears noise, the push-to-talk capture on it, and a live session over TLS
// on loopback to the model double (tests/servers/model), its certificate
// from a test CA that OpenSSL trusts through SSL_CERT_FILE. Each block is
// timed as its converted chunk leaves the capture callback; the double
// stamps each frame's arrival on the same wall clock. Noise makes every
// chunk's bytes unique, so a chunk is found again by its data. Prints the
// latency's p50, p99 and maximum, and how many chunks arrived.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
#include "tavix_test/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tavix::bench::percentile;
namespace ai = tavix::ai_chat;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

pid_t spawn(const std::vector<std::string>& args, const std::string& dir, int out_fd, int in_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  tavix::test::TempDir dir;
  const std::string root = dir.path().string();

  // Certificates for "localhost", trusted through SSL_CERT_FILE.
  const std::string certs =
      "cd '" + root +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=tavix-bench-ca "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost "
      ">/dev/null 2>&1 && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && openssl x509 -req -in leaf.csr -CA "
      "ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
  if (std::system(certs.c_str()) != 0) {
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
  const pid_t pulse = spawn(daemon, "", -1, -1);
  if (pulse <= 0) {
    std::printf("pulseaudio did not start\n");
    return 1;
  }
  std::unique_ptr<tavix::pulse_audio::Connection> connection;
  for (int i = 0; i < 300 && !connection; ++i) {
    std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(socket)) continue;
    if (auto c = tavix::pulse_audio::Connection::connect("tavix-bench", 2s)) connection = std::move(*c);
  }
  if (!connection || std::system("pactl set-default-source feed.monitor") != 0) {
    std::printf("the private pulseaudio did not come up\n");
    end(pulse);
    return 1;
  }
  std::mt19937 noise_random(7);
  auto noise = connection->open_playback("feed", {48000, 1}, [&](std::span<int16_t> block) {
    for (auto& s : block) s = static_cast<int16_t>(static_cast<int>(noise_random() % 16001) - 8000);
  });
  if (!noise) {
    std::printf("no noise playback: %s\n", noise.error().c_str());
    end(pulse);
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
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return 1;
  const pid_t model = spawn(
      {"node", "--import", "tsx", "src/main.ts", "--cert", root + "/leaf.pem", "--key", root + "/leaf.key",
       "--scenario", root + "/scenario.jsonl", "--record", root + "/record.jsonl"},
      TAVIX_MODEL_DOUBLE_DIR, out[1], in[0]);
  ::close(out[1]);
  ::close(in[0]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (model <= 0 || line.rfind("LISTENING ", 0) != 0) {
    std::printf("the model double did not start\n");
    end(pulse);
    return 1;
  }
  const std::string authority = "localhost:" + line.substr(10);

  // A live session on window 7, as the app starts one, less the room.
  tavix::Runtime runtime;
  ai::SessionSlot slot;
  ai::StartEnvironment env;
  env.executor = runtime.executor();
  env.slot = &slot;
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
    end(model);
    end(pulse);
    return 1;
  }

  // The turn: every chunk the capture forwards is timed and kept by its
  // base64 text, as the double records it.
  std::mutex mutex;
  std::map<std::string, double> sent_at;
  if (!slot.open_turn("bench", std::nullopt)) {
    std::printf("no turn opened\n");
    return 1;
  }
  {
    ai::audio::PushToTalkCapture capture([&](std::string_view pcm) {
      const double at = wall_ms();
      slot.forward_audio(pcm);
      std::lock_guard lock(mutex);
      sent_at.emplace(tavix::base64_encode(pcm), at);
    });
    capture.open();
    std::this_thread::sleep_for(20s);
    capture.close();
  }
  slot.close_turn();
  std::this_thread::sleep_for(500ms);
  slot.stop(ai::EndReason::stopped);
  std::this_thread::sleep_for(300ms);

  std::vector<double> latency;
  std::ifstream record(dir.path() / "record.jsonl");
  for (std::string l; std::getline(record, l);) {
    auto r = tavix::json::Json::parse(l, nullptr, false);
    if (r.is_discarded() || !r.contains("text")) continue;
    auto m = tavix::json::Json::parse(r["text"].get<std::string>(), nullptr, false);
    if (m.is_discarded() || !m.contains("realtimeInput") || !m["realtimeInput"].contains("audio")) continue;
    std::lock_guard lock(mutex);
    auto found = sent_at.find(m["realtimeInput"]["audio"].value("data", ""));
    if (found != sent_at.end()) latency.push_back(r["at"].get<double>() - found->second);
  }
  end(model);
  noise->reset();
  connection.reset();
  end(pulse);
  if (latency.empty()) {
    std::printf("no chunk reached the model double (%zu forwarded)\n", sent_at.size());
    return 1;
  }
  std::printf("capture block -> chunk at the model double over TLS on loopback: %zu of %zu chunks arrived\n",
              latency.size(), sent_at.size());
  std::printf("  latency ms: p50 %.2f  p99 %.2f  max %.2f\n", percentile(latency, 0.5), percentile(latency, 0.99),
              *std::max_element(latency.begin(), latency.end()));
  return 0;
}
