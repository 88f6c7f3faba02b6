// One room of the room model as a participant that a test drives over its
// standard streams, for meetings with the browser SDK.
//
//   tavix_room_peer URL TOKEN [PASS_PHRASE]
//
// With a pass phrase the room is end-to-end encrypted (media and data) with
// the shared key derived from it; with TAVIX_ROOM_PEER_DYNACAST=1 in its
// environment it joins with dynacast. It subscribes to everything. Prints one
// JSON object a line:
//   {"event":"joined","identity"} once joined, {"event":"failed","error"};
//   {"event":"subscribed","identity","kind","sid"} for every remote track;
//   {"event":"published","ok","sid","error"} after a publish or a share;
//   {"event":"frames","video":[{"identity","width","height","count"}],
//    "audio":[{"identity","frames"}]} for every "frames" command;
//   {"event":"e2ee","identity","state"} for every cryptor state;
//   {"event":"layers","layers"} for every "layers" command: the camera's
//    sender layers as "rid=on|off ..." (best first);
//   {"event":"closed"} at the end.
// Reads one JSON command a line: {"cmd":"publish","width","height",
// "simulcast"} (a synthetic camera; with simulcast in three layers, the
// full size, a half and a quarter), {"cmd":"share","width","height"} (a window share as
// the publisher publishes one, its frames pushed at 30 fps: four flat
// quadrants and a moving bar), {"cmd":"frames"}, {"cmd":"layers"} and
// {"cmd":"quit"}.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "rtc/bindings/audio_stream.hpp"
#include "rtc/e2ee/key_provider.hpp"
#include "share/publisher/frame_push.hpp"
#include "share/publisher/publication.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace {

using namespace tavix;
using namespace tavix::room;
using namespace tavix::room::test;

std::mutex g_out_mutex;

void emit(const nlohmann::json& j) {
  std::lock_guard lock(g_out_mutex);
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The frames heard on one remote audio track, counted on a thread of its own.
class AudioCounter {
 public:
  AudioCounter(std::string identity, const RemoteTrack& track)
      : identity_(std::move(identity)), stream_(*track.rtc_track().audio(), 48000, 1) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (stream_.try_next()) ++frames_;
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~AudioCounter() {
    stop_ = true;
    thread_.join();
  }
  nlohmann::json json() const { return {{"identity", identity_}, {"frames", frames_.load()}}; }

 private:
  std::string identity_;
  tavix::rtc::NativeAudioStream stream_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

struct Received {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::unique_ptr<FrameCounter>>> video;
  std::vector<std::unique_ptr<AudioCounter>> audio;
};

Task<void> watch(RoomEventReceiver events, std::shared_ptr<Received> received) {
  while (auto e = co_await events->receive()) {
    if (auto* s = std::get_if<room_event::TrackSubscribed>(&*e)) {
      const auto identity = s->participant.identity();
      const bool video = s->track.kind() == MediaKind::Video;
      emit({{"event", "subscribed"},
            {"identity", identity},
            {"kind", video ? "video" : "audio"},
            {"sid", s->publication.sid()}});
      std::lock_guard lock(received->mutex);
      if (video) received->video.emplace_back(identity, std::make_unique<FrameCounter>(s->track));
      else received->audio.push_back(std::make_unique<AudioCounter>(identity, s->track));
    } else if (auto* c = std::get_if<room_event::E2eeStateChanged>(&*e)) {
      emit({{"event", "e2ee"},
            {"identity", participant_identity(c->participant)},
            {"state", static_cast<int>(c->state)}});
    }
  }
}

nlohmann::json frames(Received& received) {
  std::lock_guard lock(received.mutex);
  auto video = nlohmann::json::array();
  for (auto& [identity, counter] : received.video) {
    // The size seen most often.
    std::istringstream sizes(counter->sizes());
    std::string best;
    int best_count = 0;
    for (std::string item; sizes >> item;) {
      auto colon = item.find(':');
      int n = std::stoi(item.substr(colon + 1));
      if (n > best_count) best_count = n, best = item.substr(0, colon);
    }
    auto x = best.find('x');
    video.push_back({{"identity", identity},
                     {"width", best.empty() ? 0 : std::stoi(best.substr(0, x))},
                     {"height", best.empty() ? 0 : std::stoi(best.substr(x + 1))},
                     {"count", counter->total()}});
  }
  auto audio = nlohmann::json::array();
  for (auto& a : received.audio) audio.push_back(a->json());
  return {{"event", "frames"}, {"video", video}, {"audio", audio}};
}

// A window share of the publisher, fed its pattern from a thread of its own.
class WindowShare {
 public:
  WindowShare(publisher::PublishedVideo video, std::uint32_t width, std::uint32_t height)
      : video_(std::move(video)), width_(width), height_(height) {
    pump_ = std::thread([this] {
      std::vector<std::uint8_t> px(std::size_t(width_) * height_ * 4);
      const std::array<std::array<std::uint8_t, 3>, 4> bgr = {
          {{40, 40, 220}, {60, 200, 40}, {220, 60, 40}, {200, 200, 200}}};
      for (std::uint32_t n = 0; !stop_; ++n) {
        for (std::uint32_t y = 0; y < height_; ++y)
          for (std::uint32_t x = 0; x < width_; ++x) {
            const auto& c = bgr[(y < height_ / 2 ? 0 : 2) + (x < width_ / 2 ? 0 : 1)];
            const bool bar = y + 16 >= height_ && x / 16 == n % (width_ / 16);
            std::uint8_t* p = &px[(std::size_t(y) * width_ + x) * 4];
            for (int i = 0; i < 3; ++i) p[i] = bar ? 255 : c[i];
            p[3] = 255;
          }
        publisher::ShareFrame frame;
        frame.width = width_;
        frame.height = height_;
        frame.payload = publisher::BgraPayload{px, width_ * 4};
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        (void)publisher::push_frame(*video_.push, frame,
                                    std::chrono::duration_cast<std::chrono::microseconds>(now).count());
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~WindowShare() {
    stop_ = true;
    pump_.join();
  }
  const publisher::PublishedVideo& video() const { return video_; }

 private:
  publisher::PublishedVideo video_;
  std::uint32_t width_, height_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL TOKEN [PASS_PHRASE]\n", argv[0]);
    return 2;
  }
  allow_loopback();
  auto options = test_options(true);
  options.join_retries = 1;
  if (const char* d = std::getenv("TAVIX_ROOM_PEER_DYNACAST"); d && std::string(d) == "1") options.dynacast = true;
  if (argc == 4) {
    auto keys = std::make_shared<e2ee::KeyProvider>();
    keys->set_shared_key(0, e2ee::KeyMaterial::pass_phrase(argv[3]));
    options.encryption = room::E2eeOptions{
        room::EncryptionType::Gcm,
        tavix::rtc::KeyProvider(tavix::rtc::SharedHandle<lf::KeyProvider>(std::make_shared<lf::KeyProvider>(keys)))};
  }
  auto connected = block_result(Room::connect(runtime().executor(), argv[1], argv[2], options));
  if (!connected) {
    emit({{"event", "failed"}, {"error", connected.error().display()}});
    return 1;
  }
  auto room = connected->room;
  auto received = std::make_shared<Received>();
  runtime().spawn("peer-events", watch(connected->events, received));
  emit({{"event", "joined"}, {"identity", room.local_participant().identity()}});

  std::unique_ptr<SyntheticVideo> camera;
  std::unique_ptr<WindowShare> share;
  for (std::string line; std::getline(std::cin, line);) {
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (!cmd.is_object()) continue;
    auto what = cmd.value("cmd", std::string());
    if (what == "quit") break;
    if (what == "publish") {
      camera = std::make_unique<SyntheticVideo>("camera", cmd.value("width", 320u), cmd.value("height", 180u));
      TrackPublishOptions publish;
      publish.simulcast = cmd.value("simulcast", false);
      if (publish.simulcast) {
        const uint32_t w = cmd.value("width", 320u), h = cmd.value("height", 180u);
        publish.video_encoding = VideoEncoding{160'000, 30};
        publish.simulcast_layers = std::vector<VideoPreset>{{{40'000, 15}, w / 4, h / 4}, {{70'000, 15}, w / 2, h / 2}};
        publish.degradation_preference = tavix::rtc::DegradationPreference::MaintainResolution;
      }
      auto pub = block_result(room.local_participant().publish_track(camera->track(), publish));
      emit({{"event", "published"},
            {"ok", pub.has_value()},
            {"sid", pub ? pub->sid() : ""},
            {"error", pub ? "" : pub.error().display()}});
    } else if (what == "share") {
      publisher::WindowShareRequest request;
      request.window_id = 7;
      request.width = cmd.value("width", 640u);
      request.height = cmd.value("height", 360u);
      request.requested_fps = 30;
      auto published = runtime().block_on([&]() -> Task<std::optional<Result<publisher::PublishedVideo>>> {
        co_return co_await publisher::publish_window_share(room, request);
      }());
      const bool ok = published && *published;
      emit({{"event", "published"},
            {"ok", ok},
            {"sid", ok ? (*published)->sid : ""},
            {"error", ok ? "" : (published ? published->error() : "no answer")}});
      if (ok) share = std::make_unique<WindowShare>(std::move(**published), request.width, request.height);
    } else if (what == "frames") {
      emit(frames(*received));
    } else if (what == "layers") {
      std::string layers;
      if (auto t = camera ? camera->track().transceiver() : std::nullopt)
        for (const auto& e : t->sender().parameters().encodings)
          layers += (layers.empty() ? "" : " ") + e.rid + (e.active ? "=on" : "=off");
      emit({{"event", "layers"}, {"layers", layers}});
    }
  }
  share.reset();
  block_result(room.close());
  {
    std::lock_guard lock(received->mutex);
    received->video.clear();
    received->audio.clear();
  }
  camera.reset();
  emit({{"event", "closed"}});
  return 0;
}
