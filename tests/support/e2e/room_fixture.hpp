#pragma once
// Rooms joined to the test media server for one test: the runtime they run
// on, a listener that keeps every room event for the test to wait on, a
// synthetic video source pushed at 30 frames a second, and a counter of the
// decoded frames of a remote video track by size.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/native/video_frame.hpp"
#include "rtc/native/video_frame_buffer.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/room/room.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

namespace tavix::room::test {

namespace lf = livekit_ffi;
using namespace std::chrono_literals;
using tavix::test::SfuServer;

inline Runtime& runtime() {
  static Runtime rt(Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "room-test"});
  return rt;
}

inline void allow_loopback() {
  static bool once = [] {
    rtc_engine::LkRuntime::set_factory_options({.allow_loopback = true});
    return true;
  }();
  (void)once;
}

// An access token with the standard grants plus `extra` in its video grant,
// under `name` (the identity when empty).
inline std::string token_with(const std::string& identity, const std::string& room, nlohmann::json extra,
                              const std::string& name = "") {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::json video = {{"room", room}, {"roomJoin", true}};
  for (auto& [k, v] : extra.items()) video[k] = v;
  nlohmann::json claims = {{"iss", tavix::test::kApiKey},
                           {"sub", identity},
                           {"name", name.empty() ? identity : name},
                           {"nbf", now - 5},
                           {"exp", now + 600},
                           {"video", video}};
  std::string signing = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  unsigned char mac[32];
  unsigned int len = 0;
  const std::string secret = tavix::test::kApiSecret;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." + base64url_encode(std::string(reinterpret_cast<char*>(mac), len));
}

// Every event of one listener, kept in order.
class Listener {
 public:
  Listener() = default;
  explicit Listener(RoomEventReceiver rx) : rx_(std::move(rx)) {
    runtime().spawn("room-test-listener", pump(rx_, state_));
  }

  // The first kept event of type T that `pred` accepts, taken out; waits up
  // to `limit` for one to arrive.
  template <class T>
  std::optional<T> take(std::function<bool(const T&)> pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(state_->mutex);
    std::optional<T> out;
    state_->cv.wait_for(lock, limit, [&] {
      for (auto it = state_->items.begin(); it != state_->items.end(); ++it)
        if (auto* e = std::get_if<T>(&*it); e && pred(*e)) {
          out = std::move(*e);
          state_->items.erase(it);
          return true;
        }
      return false;
    });
    return out;
  }
  template <class T>
  std::optional<T> take(std::chrono::milliseconds limit = 20s) {
    return take<T>([](const T&) { return true; }, limit);
  }
  // The names of the kept events, in order.
  std::vector<std::string> names() {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& e : state_->items) out.push_back(room_event_name(e));
    return out;
  }
  std::vector<RoomEvent> all() {
    std::lock_guard lock(state_->mutex);
    return state_->items;
  }
  bool ended() {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }
  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, limit, [&] { return state_->ended; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<RoomEvent> items;
    bool ended = false;
  };
  static Task<void> pump(RoomEventReceiver rx, std::shared_ptr<State> state) {
    while (auto e = co_await rx->receive()) {
      std::lock_guard lock(state->mutex);
      state->items.push_back(std::move(*e));
      state->cv.notify_all();
    }
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->cv.notify_all();
  }
  RoomEventReceiver rx_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class T>
T block(Task<T> task) {
  return runtime().block_on(std::move(task));
}

// Results without an empty state cannot come out of block_on directly.
template <class T>
RoomResult<T> block_result(Task<RoomResult<T>> task) {
  std::optional<RoomResult<T>> out;
  runtime().block_on([](Task<RoomResult<T>> t, std::optional<RoomResult<T>>* o) -> Task<void> {
    o->emplace(co_await std::move(t));
  }(std::move(task), &out));
  return std::move(*out);
}

struct Joined {
  Room room;
  Listener events;
};

inline RoomOptions test_options(bool auto_subscribe = false) {
  RoomOptions o;
  o.auto_subscribe = auto_subscribe;
  o.join_retries = 0;
  return o;
}

inline Joined join(const SfuServer& sfu, const std::string& identity, const std::string& room,
                   RoomOptions options = test_options(), nlohmann::json grants = nlohmann::json::object(),
                   const std::string& name = "") {
  allow_loopback();
  auto r = block_result(
      Room::connect(runtime().executor(), sfu.url(), token_with(identity, room, std::move(grants), name), options));
  if (!r) throw std::runtime_error("join failed: " + r.error().display());
  return Joined{r->room, Listener(r->events)};
}

// An I420 frame of one luma and neutral chroma; with `noise`, luma noise
// over it, which no encoder can squeeze, so the sender's bandwidth estimate
// climbs and every simulcast layer comes on.
inline std::unique_ptr<lf::VideoFrame> uniform_frame(uint32_t width, uint32_t height, uint8_t luma, int64_t ts_us,
                                                     bool noise = false) {
  auto buffer = lf::new_i420_buffer(width, height);
  const std::size_t y_size = std::size_t{buffer->stride_y()} * height;
  std::fill_n(buffer->mutable_data_y(), y_size, luma);
  if (noise) {
    uint64_t x = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(ts_us);
    uint8_t* y = buffer->mutable_data_y();
    for (std::size_t i = 0; i + 8 <= y_size; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(y + i, &x, 8);
    }
  }
  std::fill_n(buffer->mutable_data_u(), std::size_t{buffer->stride_u()} * buffer->chroma_height(), uint8_t(128));
  std::fill_n(buffer->mutable_data_v(), std::size_t{buffer->stride_v()} * buffer->chroma_height(), uint8_t(128));
  auto builder = lf::new_video_frame_builder();
  builder->set_video_frame_buffer(*buffer->as_buffer());
  builder->set_timestamp_us(ts_us);
  return builder->build();
}

// A local video track over a synthetic source that a thread feeds at 30
// frames a second (a moving luma ramp, so the encoder has work) until the
// object goes.
class SyntheticVideo {
 public:
  SyntheticVideo(std::string name, uint32_t width, uint32_t height, bool noise = false)
      : width_(width), height_(height), noise_(noise) {
    allow_loopback();
    runtime_ = rtc_engine::LkRuntime::get();
    source_ = lf::new_video_track_source({width, height}, false);
    auto native = lf::create_video_track(runtime_->factory().handle().deref(),
                                         rtc::PeerConnectionFactory::create_random_uuid(), source_);
    track_.emplace(LocalTrack::video(std::move(name), rtc::RtcVideoTrack(rtc::SharedHandle<lf::VideoTrack>(native)),
                                     width, height));
    pump_ = std::thread([this] {
      int64_t ts = 1'000'000;
      uint8_t luma = 16;
      while (!stop_) {
        source_->on_captured_frame(*uniform_frame(width_, height_, luma, ts, noise_), {});
        luma = static_cast<uint8_t>(luma >= 235 ? 16 : luma + 3);
        ts += 33'333;
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~SyntheticVideo() {
    stop_ = true;
    pump_.join();
  }
  LocalTrack track() const { return *track_; }

 private:
  uint32_t width_, height_;
  bool noise_;
  std::shared_ptr<rtc_engine::LkRuntime> runtime_;
  std::shared_ptr<lf::VideoTrackSource> source_;
  std::optional<LocalTrack> track_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// Counts the decoded frames of a remote video track by size.
class FrameCounter {
 public:
  explicit FrameCounter(const RemoteTrack& track) {
    auto rtc_track = track.rtc_track();
    sinks_ = std::make_unique<lf::VideoSinkList>(rtc_track.video()->handle().shared());
    sinks_->add_sink(lf::new_native_video_sink(std::make_unique<Sink>(seen_)));
  }
  int count(uint32_t width, uint32_t height) {
    std::lock_guard lock(seen_->mutex);
    return seen_->sizes[{width, height}];
  }
  int total() {
    std::lock_guard lock(seen_->mutex);
    int n = 0;
    for (auto& [_, c] : seen_->sizes) n += c;
    return n;
  }
  // Waits until `n` more frames of that size than now have arrived.
  bool wait_more(uint32_t width, uint32_t height, int n, std::chrono::milliseconds limit = 25s) {
    int start = count(width, height);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(width, height) >= start + n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool wait_total_more(int n, std::chrono::milliseconds limit = 25s) {
    int start = total();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (total() >= start + n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string sizes() {
    std::lock_guard lock(seen_->mutex);
    std::string out;
    for (auto& [s, c] : seen_->sizes)
      out += std::to_string(s.first) + "x" + std::to_string(s.second) + ":" + std::to_string(c) + " ";
    return out;
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::map<std::pair<uint32_t, uint32_t>, int> sizes;
  };
  class Sink final : public lf::VideoSinkWrapper {
   public:
    explicit Sink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    void on_frame(std::unique_ptr<lf::VideoFrame> frame) override {
      auto buffer = frame->video_frame_buffer();
      std::lock_guard lock(seen_->mutex);
      ++seen_->sizes[{buffer->width(), buffer->height()}];
    }

   private:
    std::shared_ptr<Seen> seen_;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<lf::VideoSinkList> sinks_;
};

}  // namespace tavix::room::test
