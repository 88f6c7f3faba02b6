#pragma once
// What a watching room decodes of one window-share track of the test X
// client's pattern (tests/support/x_test_client_main.cpp): each frame's
// size, the client's 16-bit counter read back from the picture's top-left
// bits, how far the four quadrant centres lie from the pattern's colours,
// and the packet trailer's frame id.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/bindings/video_stream.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::room::test {

class VideoReceiver {
 public:
  // Waits up to `limit` for `track_name` to be announced, then subscribes.
  VideoReceiver(Joined& viewer, const std::string& track_name,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto announced = viewer.events.take<room_event::TrackPublished>(
        [&](const auto& e) { return e.publication.name() == track_name; }, limit);
    if (!announced) return;
    announced->publication.set_subscribed(true);
    auto subscribed = viewer.events.take<room_event::TrackSubscribed>(
        [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); });
    if (!subscribed) return;
    sid_ = announced->publication.sid();
    dimension_ = announced->publication.dimension();
    auto remote = subscribed->track.rtc_track();
    trailer_ = std::make_shared<rtc::PacketTrailerHandler>(rtc::PacketTrailerHandler::new_for_receiver(
        rtc_engine::LkRuntime::get()->factory(), subscribed->track.transceiver()->receiver()));
    remote.video()->set_packet_trailer_handler(trailer_);
    stream_ = std::make_unique<rtc::NativeVideoStream>(*remote.video(), 0);
  }
  // Whether the track was announced and subscribed.
  bool ok() const { return stream_ != nullptr; }

  struct Seen {
    std::uint32_t width = 0, height = 0;
    std::uint32_t counter = 0;  // the client's, from the top-left bits
    int quadrant_error = 0;     // worst luma error of the four quadrant centres
    std::optional<std::uint32_t> frame_id;
  };
  // Frames decoded within `limit`, at most `n`.
  std::vector<Seen> read(std::size_t n, std::chrono::milliseconds limit) {
    std::vector<Seen> out;
    if (!stream_) return out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      auto got = stream_->try_next();
      if (!got) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      auto i420 = got->buffer->to_i420();
      Seen s;
      s.width = i420.width();
      s.height = i420.height();
      const auto d = i420.data();
      const auto stride = i420.strides().y;
      for (std::uint32_t bit = 0; bit < 16; ++bit) {
        if (d.y[2 * stride + bit * 4 + 2] > 128) s.counter |= 1u << bit;
      }
      // Full-range BT.709 lumas of red, green, blue and yellow.
      const std::uint32_t w = s.width, h = s.height;
      const std::pair<std::uint32_t, std::uint32_t> centres[4] = {
          {w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
      const int want[4] = {54, 182, 18, 237};
      for (int q = 0; q < 4; ++q) {
        const int y = d.y[centres[q].second * stride + centres[q].first];
        s.quadrant_error = std::max(s.quadrant_error, std::abs(y - want[q]));
      }
      if (got->frame_metadata) s.frame_id = got->frame_metadata->frame_id;
      out.push_back(s);
    }
    return out;
  }
  const std::string& sid() const { return sid_; }
  // The size the publication announced.
  std::pair<std::uint32_t, std::uint32_t> dimension() const { return dimension_; }

 private:
  std::string sid_;
  std::pair<std::uint32_t, std::uint32_t> dimension_;
  std::shared_ptr<rtc::PacketTrailerHandler> trailer_;
  std::unique_ptr<rtc::NativeVideoStream> stream_;
};

}  // namespace tavix::room::test
