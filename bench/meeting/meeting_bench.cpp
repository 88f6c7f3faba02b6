// The join as the app runs it, on loopback: join_room_command's work
// (meeting::join_room: remember the room, close the last one, ask the backend
// stand-in for a token, connect to the test media server, publish the
// identity colour, commit, start the room's tasks) with the microphone and
// playout hooks the app installs (app::install_audio_hooks) on a private
// sound server, so each join also prepares and publishes the microphone and
// starts the speaker. A fresh room each time, a leave between them.
//
// Beside it, the same join with no hooks (what the signalling costs alone),
// and the join to first remote audio: into a room where another participant
// publishes a 440 Hz tone, from the call to the first 10 ms frame of her
// track decoded at 16 kHz mono (as the remote-audio logger taps it) whose
// peak is audible. Each prints its path, then p50 and p99 over 100 joins.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench/support/figures.hpp"
#include "meeting/close.hpp"
#include "meeting/join.hpp"
#include "rtc/rtc_engine/rtc_session.hpp"
#include "services/rooms/rooms.hpp"
#include "services/rooms/server_settings.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"
#include "tests/services/transport/node_backend.hpp"

#ifdef TAVIX_BENCH_AUDIO
#include <atomic>
#include <thread>

#include "app/audio_hooks.hpp"
#include "media/audio/audio_session.hpp"
#include "rtc/bindings/audio_stream.hpp"
#include "tests/media/audio/sound_server.hpp"
#include "tests/support/e2e/room_fixture.hpp"
#endif

using namespace tavix;
using namespace std::chrono_literals;

namespace {

constexpr int kJoins = 100;

void print_figures(const char* what, const std::vector<double>& ms) {
  std::printf("  %s, n=%zu: p50 %.1f ms, p99 %.1f ms (min %.1f, max %.1f)\n", what, ms.size(),
              bench::percentile(ms, 0.5), bench::percentile(ms, 0.99), *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()));
}

#ifdef TAVIX_BENCH_AUDIO
// The app's microphone and playout hooks, on `runtime`, with the devices
// the app chooses when none is saved: the sound server's defaults.
void install_app_audio_hooks(meeting::MeetingHooks& hooks, Runtime& runtime) {
  app::install_audio_hooks(hooks, runtime);
  hooks.audio.preferred_devices = [] { return std::pair<std::optional<std::string>, std::optional<std::string>>{}; };
}

// Watches a joined room for `who`'s audio track and notes when its first
// audible decoded frame arrives.
class FirstAudio {
 public:
  FirstAudio(room::Room room, std::string who) : thread_([this, room, who] { watch(room, who); }) {}
  ~FirstAudio() {
    stop_ = true;
    thread_.join();
  }
  // Read once wait() returned (the watcher writes them before `heard_`).
  std::optional<std::chrono::steady_clock::time_point> subscribed, first_frame;

  std::optional<std::chrono::steady_clock::time_point> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!heard_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!heard_) return std::nullopt;
    return at_;
  }

 private:
  void watch(const room::Room& room, const std::string& who) {
    std::optional<tavix::rtc::NativeAudioStream> stream;
    while (!stop_ && !heard_) {
      if (!stream) {
        for (const auto& [_, participant] : room.remote_participants()) {
          if (participant.identity() != who) continue;
          for (const auto& [__, publication] : participant.track_publications()) {
            auto track = publication.track();
            if (!track || track->kind() != room::MediaKind::Audio) continue;
            auto rtc_track = track->rtc_track();
            if (const auto* audio = rtc_track.audio()) stream.emplace(*audio, 16000, 1);
            if (stream) subscribed = std::chrono::steady_clock::now();
          }
        }
      }
      while (stream) {
        auto frame = stream->try_next();
        if (!frame) break;
        if (!first_frame) first_frame = std::chrono::steady_clock::now();
        int peak = 0;
        for (int16_t s : frame->data) peak = std::max(peak, s < 0 ? -int(s) : int(s));
        if (peak >= 1000) {  // the tone plays at 8000 of 32767; silence and comfort noise stay far below
          at_ = std::chrono::steady_clock::now();
          heard_ = true;
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> heard_{false};
  std::chrono::steady_clock::time_point at_;
  std::thread thread_;
};
#endif

}  // namespace

int main() {
  test::SfuServer sfu;
  test::NodeBackend backend({sfu.url(), test::kApiKey, test::kApiSecret});
  if (!backend.ok()) {
    std::fprintf(stderr, "backend: %s\n", backend.error().c_str());
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / ("tavix-meeting-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Runtime runtime(Runtime::Options{4, 2, "meeting-bench"});
  server_settings::Store settings;
  settings.init(dir);
  transport::backend_http::Options options;
  const std::string url = backend.url();
  options.env = [&url](std::string_view name) -> std::optional<std::string> {
    if (name == "TAVIX_BACKEND_URL") return url;
    return std::nullopt;
  };
  options.settings = &settings;
  options.runtime = &runtime;
  transport::backend_http::Backend client(std::move(options));
  std::shared_ptr<rooms::RoomsState> rooms(rooms::load(dir));
  auto session = std::make_shared<session::SessionState>(runtime.executor());
  meeting::MeetingApp app;
  app.runtime = &runtime;
  app.backend = &client;

  // Fresh rooms, one join each; the first join of a run also starts the
  // engine's factory, so it is left out.
  int room_number = 0;
  auto time_joins = [&](const meeting::MeetingApp& joiner, std::vector<double>& ms) -> bool {
    for (int i = 0; i <= kJoins; ++i) {
      meeting::JoinRequest request{
          "bench-" + std::to_string(room_number++), "bench-client", "Bench", false, std::nullopt, 1};
      const auto start = std::chrono::steady_clock::now();
      auto joined = runtime.block_on(meeting::join_room(joiner, rooms, session, std::move(request)));
      const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (!joined) {
        std::fprintf(stderr, "join %d failed: %s\n", i, joined.error().message.c_str());
        return false;
      }
      if (i > 0) ms.push_back(took);
      runtime.block_on(meeting::leave_room(joiner, *session));
    }
    return true;
  };

#ifdef TAVIX_BENCH_AUDIO
  test::SoundServer sound;  // the process's sound server from here on
  {
    install_app_audio_hooks(app.hooks, runtime);
    std::vector<double> ms;
    if (!time_joins(app, ms)) return 1;
    std::printf(
        "join_room to joined, the app's path: the backend's token, the media server's join, the microphone "
        "prepared and published and the speaker started by the app's audio hooks (private sound server)\n");
    print_figures("join_room to joined", ms);
  }
#endif
  {
    meeting::MeetingApp bare;
    bare.runtime = &runtime;
    bare.backend = &client;
    std::vector<double> ms;
    if (!time_joins(bare, ms)) return 1;
    std::printf("join_room to joined with no hooks: the backend's token and the media server's join alone\n");
    print_figures("join_room to joined", ms);
  }

#ifdef TAVIX_BENCH_AUDIO
  {
    // The process has one recording device for every microphone track: the
    // joiner takes the tone's, which would otherwise switch it away.
    app.hooks.audio.preferred_devices = [] {
      return std::pair<std::optional<std::string>, std::optional<std::string>>{"mic_a", std::nullopt};
    };
    std::unique_ptr<FirstAudio> probe;
    app.hooks.start_remote_audio_logger = [&probe](const meeting::RoomServiceContext& room) {
      probe = std::make_unique<FirstAudio>(room.room, "bench-tone");
    };
    auto join = [&]() -> bool {
      meeting::JoinRequest request{"bench-audio", "bench-client", "Bench", false, std::nullopt, 1};
      auto joined = runtime.block_on(meeting::join_room(app, rooms, session, std::move(request)));
      if (!joined) std::fprintf(stderr, "join failed: %s\n", joined.error().message.c_str());
      return joined.has_value();
    };
    // A first join names the media room; the tone's publisher waits there.
    if (!join()) return 1;
    std::string media_room;
    const auto state = sfu.state();
    for (const auto& r : state["rooms"])
      for (const auto& p : r["participants"])
        if (p["identity"] == "bench-client") media_room = r["name"];
    runtime.block_on(meeting::leave_room(app, *session));
    probe.reset();
    auto tone_side = room::test::join(sfu, "bench-tone", media_room);
    test::ToneFeed tone(sound.connection(), "feed_a", 440.0);
    auto mic = audio::prepare_microphone("mic_a", false, room::test::runtime());
    if (!mic) {
      std::fprintf(stderr, "no microphone: %s\n", mic.error().display().c_str());
      return 1;
    }
    auto published = room::test::runtime().block_on([](room::Room r, const audio::PreparedMicrophone& p) -> Task<bool> {
      co_return (co_await audio::publish_microphone_track(r, p)).has_value();
    }(tone_side.room, *mic));
    if (!published) {
      std::fprintf(stderr, "the tone was not published\n");
      return 1;
    }
    // Where the time goes: the join's return, the remote track's arrival, its
    // first decoded frame (silent or not), its first audible one.
    std::vector<double> returned, subscribed, first_frame, heard;
    for (int i = 0; i < kJoins; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!join()) return 1;
      const auto joined_at = std::chrono::steady_clock::now();
      auto at = probe ? probe->wait(10s) : std::nullopt;
      if (!at) {
        std::fprintf(stderr, "join %d: no audible remote audio within 10 s\n", i);
        return 1;
      }
      auto since_start = [&](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - start).count();
      };
      heard.push_back(since_start(*at));
      returned.push_back(since_start(joined_at));
      if (probe->subscribed) subscribed.push_back(since_start(*probe->subscribed));
      if (probe->first_frame) first_frame.push_back(since_start(*probe->first_frame));
      runtime.block_on(meeting::leave_room(app, *session));
      probe.reset();
    }
    std::printf(
        "join_room to the first audible remote audio frame, the app's audio hooks, into a room where another "
        "participant publishes a 440 Hz tone; the frames decoded at 16 kHz as the remote-audio logger taps them\n");
    print_figures("join_room to first audible remote audio frame", heard);
    print_figures("  of which: join_room returned", returned);
    if (!subscribed.empty()) print_figures("  of which: the remote audio track subscribed", subscribed);
    if (!first_frame.empty()) print_figures("  of which: its first decoded frame", first_frame);
    // The speaker's stream is made once and then paused between joins; a new
    // stream waits for the sound server's next wake of the sink, up to 2 s
    // on the private server's idle null sink.
    std::printf("  the first of them, the process's first speaker stream: %.1f ms\n", heard.front());
  }
#endif
  std::filesystem::remove_all(dir);
  return 0;
}
