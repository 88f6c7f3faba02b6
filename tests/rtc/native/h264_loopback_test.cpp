// H.264 over an in-process peer connection: the offer carries only the
// Constrained Baseline format, so the sender gets the "hardware" encoder and
// the receiver its decoder, and decoded frames of the sent size arrive.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rtc/bindings/video_stream.hpp"
#include "rtc/native/data_channel.hpp"
#include "rtc/native/engine_log.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/native/webrtc.hpp"
#include "tavix_test/log_capture.hpp"

namespace lf = livekit_ffi;
using namespace std::chrono_literals;

namespace {

#include "loopback_peers.inc"

// Makes an I420 picture with a dark background (luma 50) and a bright vertical bar (210) a quarter
// of the width across. The index moves the bar, so successive frames differ. The width must not be
// 0, since the bar position is taken modulo three quarters of it.
std::unique_ptr<lf::VideoFrame> bar_frame(uint32_t width, uint32_t height, int index, int64_t timestamp_us) {
  auto buffer = lf::new_i420_buffer(width, height);
  // At width 640 the bar is 160 wide and its left edge wraps at 480: index 119 gives 476, index
  // 120 gives 0. The bar therefore never runs past the right edge.
  const uint32_t bar = (uint32_t(index) * 4) % (width - width / 4);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = buffer->mutable_data_y() + std::size_t{buffer->stride_y()} * y;
    for (uint32_t x = 0; x < width; ++x) row[x] = (x >= bar && x < bar + width / 4) ? 210 : 50;
  }
  // 128 is the neutral chroma value, so the picture is grey and only luma carries the bar.
  std::fill_n(buffer->mutable_data_u(), std::size_t{buffer->stride_u()} * buffer->chroma_height(), uint8_t(128));
  std::fill_n(buffer->mutable_data_v(), std::size_t{buffer->stride_v()} * buffer->chroma_height(), uint8_t(128));
  auto builder = lf::new_video_frame_builder();
  builder->set_video_frame_buffer(*buffer->as_buffer());
  builder->set_timestamp_us(timestamp_us);
  return builder->build();
}

// Both parameters must be present. Only the first four digits of profile-level-id are compared, so
// 42e01f and 42e034 both pass whatever their level; the comparison is case-sensitive.
bool constrained_baseline(const lf::RtpCodecCapability& codec) {
  if (codec.name != "H264") return false;
  bool profile = false, mode = false;
  for (const auto& [key, value] : codec.parameters) {
    if (key == "profile-level-id" && value.substr(0, 4) == "42e0") profile = true;
    if (key == "packetization-mode" && value == "1") mode = true;
  }
  return profile && mode;
}

}  // namespace

TEST(H264Loopback, FramesTravelThroughTheHardwareCodecs) {
  constexpr uint32_t kWidth = 640, kHeight = 360;
  livekit_ffi::route_engine_log();
  tavix::test::LogCapture log;
  auto factory = loopback_factory();
  ASSERT_NE(factory, nullptr);
  auto [a, b] = connected_peers(*factory);

  auto sent = add_sent_video(*factory, a, "camera", kWidth, kHeight);
  ASSERT_NE(sent.transceiver, nullptr);
  std::vector<lf::RtpCodecCapability> preferred;
  for (const auto& codec : factory->rtp_sender_capabilities(1).codecs) {
    if (constrained_baseline(codec)) preferred.push_back(codec);
  }
  ASSERT_EQ(preferred.size(), 1u) << "the codec is listed once";
  // Preferences shape the offer, so they have to be set before negotiate runs.
  ASSERT_TRUE(sent.transceiver->set_codec_preferences(preferred).has_value());
  negotiate(a, b);

  auto remote_track = wait_remote_video(b).track;
  ASSERT_NE(remote_track, nullptr);
  auto stream = std::make_unique<tavix::rtc::NativeVideoStream>(
      tavix::rtc::RtcVideoTrack(tavix::rtc::SharedHandle<lf::VideoTrack>(remote_track)), 8);

  std::mutex mutex;
  std::condition_variable cv;
  int full_size = 0, pushed = 0, bright = 0;
  std::string last_size;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int64_t ts = 1'000'000;
  // Each pass pushes one frame and takes at most one, until ten full-size frames have arrived or
  // 20 seconds have gone.
  while (std::chrono::steady_clock::now() < deadline && full_size < 10) {
    sent.source->on_captured_frame(*bar_frame(kWidth, kHeight, pushed, ts), {});
    ts += 33'333;
    ++pushed;
    auto poll = stream->poll([&] { cv.notify_all(); });
    ASSERT_FALSE(poll.ended);
    if (poll.frame) {
      const auto* buffer = poll.frame->buffer.get();
      last_size = std::to_string(buffer->width()) + "x" + std::to_string(buffer->height());
      // Frames of another size are not counted, but last_size keeps their dimensions for the
      // failure message.
      if (buffer->width() == kWidth && buffer->height() == kHeight) {
        ++full_size;
        const auto i420 = buffer->to_i420();
        // Somewhere on the middle row the bright bar shows.
        const uint8_t* row = i420.data().y.data() + std::size_t{i420.strides().y} * (kHeight / 2);
        // 180 lies between the two luma levels, which leaves room for coding loss. The search
        // stops at kWidth, so stride padding is not read.
        if (*std::max_element(row, row + kWidth) > 180) ++bright;
      }
    }
    std::unique_lock lock(mutex);
    // The timeout paces the loop and bounds the delay when a notification comes before the wait.
    cv.wait_for(lock, 33ms);
  }
  EXPECT_GE(full_size, 10) << "pushed " << pushed << ", last " << last_size;
  // The loop stops at ten full-size frames, so every one of them must show the bar.
  EXPECT_GE(bright, 10);
  EXPECT_TRUE(log.contains("Using MF hardware encoder (H264)"));
  EXPECT_TRUE(log.contains("Using MF hardware decoder (H264)"));

  // The poll callback refers to cv, which is declared after stream and would be destroyed first,
  // so the stream is released here.
  stream.reset();
  a.pc->close();
  b.pc->close();
}
