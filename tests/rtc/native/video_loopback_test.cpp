// A video source published over one in-process peer connection arrives as
// decoded frames in the remote stream of the other (loopback).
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
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/native/webrtc.hpp"

namespace lf = livekit_ffi;
using namespace std::chrono_literals;

namespace {

#include "loopback_peers.inc"

}  // namespace

TEST(VideoLoopback, PushedFramesArriveInTheRemoteStream) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  auto factory = loopback_factory();
  ASSERT_NE(factory, nullptr);
  auto [a, b] = connected_peers(*factory);

  auto sent = add_sent_video(*factory, a, "camera", kWidth, kHeight);
  ASSERT_NE(sent.transceiver, nullptr);
  negotiate(a, b);

  auto remote_track = wait_remote_video(b).track;
  ASSERT_NE(remote_track, nullptr);
  ASSERT_EQ(remote_track->kind(), "video");

  std::mutex mutex;
  std::condition_variable cv;
  int wakeups = 0;
  auto stream = std::make_unique<tavix::rtc::NativeVideoStream>(
      tavix::rtc::RtcVideoTrack(tavix::rtc::SharedHandle<lf::VideoTrack>(remote_track)), 8);

  // Push bright frames at 30 fps until a few decoded ones came out. The
  // size is small enough that the encoder's start bitrate never makes it
  // scale the picture down.
  std::optional<tavix::rtc::VideoFrame> received;
  int full_size = 0, bright = 0, pushed = 0;
  std::string last_size;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  int64_t ts = 1'000'000;
  while (std::chrono::steady_clock::now() < deadline && full_size < 5) {
    sent.source->on_captured_frame(*uniform_frame(kWidth, kHeight, 200, ts), {});
    ts += 33'333;
    ++pushed;
    auto poll = stream->poll([&] {
      std::lock_guard lock(mutex);
      ++wakeups;
      cv.notify_all();
    });
    ASSERT_FALSE(poll.ended);
    if (!poll.frame) {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, 33ms);
      continue;
    }
    auto& frame = *poll.frame;
    ASSERT_NE(frame.buffer, nullptr);
    auto i420 = frame.buffer->to_i420();
    if (frame.buffer->width() == kWidth && frame.buffer->height() == kHeight) ++full_size;
    last_size = std::to_string(frame.buffer->width()) + "x" + std::to_string(frame.buffer->height());
    // The picture survives the codec: mid-frame luma close to what was sent.
    const uint8_t luma = i420.data().y[(i420.height() / 2) * i420.strides().y + i420.width() / 2];
    if (luma > 185 && luma < 215) ++bright;
    EXPECT_EQ(frame.rotation, 0);
    EXPECT_NE(frame.rtp_timestamp, 0u);
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_GE(full_size, 5) << "pushed " << pushed << ", last " << last_size;
  EXPECT_GE(bright, 5);

  stream.reset();
  a.pc->close();
  b.pc->close();
}
