// The video track source and sinks against the real engine: frames pushed
// into a source reach a sink attached to its track, adapted or dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/video_track_source.hpp"

namespace lf = livekit_ffi;
using namespace std::chrono_literals;

namespace {

// A plain copy of what a delivered frame held, so a test can check it after the sink has let go of
// the frame itself.
struct Received {
  uint32_t width, height;
  int32_t rotation;
  int64_t timestamp_us;
  uint8_t first_luma;
};

// Meeting point of the sink and the test thread: on_frame appends under the mutex and signals, and
// the test waits or counts under the same mutex. Nothing takes entries out, so the count never
// falls and frames[0] stays the first arrival.
struct FrameInbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Received> frames;

  // True as soon as at least `count` frames are in, also when they came before the call; false
  // once the limit has passed. The predicate is checked again after each wakeup, so a spurious one
  // does no harm.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return frames.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

// The list holds the sink, so the inbox is shared: the test keeps its own pointer and can read the
// results whatever becomes of the sink.
struct RecordingSink : lf::VideoSinkWrapper {
  std::shared_ptr<FrameInbox> inbox;
  explicit RecordingSink(std::shared_ptr<FrameInbox> box) : inbox(std::move(box)) {}
  void on_frame(std::unique_ptr<lf::VideoFrame> frame) override {
    auto buffer = frame->video_frame_buffer();
    auto i420 = buffer->to_i420();
    // The conversion is done before the lock is taken, so a waiting test is held up only for the
    // append.
    std::lock_guard lock(inbox->mutex);
    inbox->frames.push_back(
        {buffer->width(), buffer->height(), frame->rotation(), frame->timestamp_us(), i420->data_y()[0]});
    inbox->cv.notify_all();
  }
};

// Builds a frame of one even grey: every luma byte is `luma` and both chroma planes are 128, the
// neutral value. One pixel is then enough to recognise a frame by.
std::unique_ptr<lf::VideoFrame> make_frame(uint32_t width, uint32_t height, uint8_t luma, int32_t rotation = 0,
                                           int64_t timestamp_us = 1'000'000) {
  auto buffer = lf::new_i420_buffer(width, height);
  // Filled by stride, not width, so that padding at the end of a row is set too.
  std::fill_n(buffer->mutable_data_y(), std::size_t{buffer->stride_y()} * height, luma);
  std::fill_n(buffer->mutable_data_u(), std::size_t{buffer->stride_u()} * buffer->chroma_height(), uint8_t(128));
  std::fill_n(buffer->mutable_data_v(), std::size_t{buffer->stride_v()} * buffer->chroma_height(), uint8_t(128));
  auto builder = lf::new_video_frame_builder();
  builder->set_video_frame_buffer(*buffer->as_buffer());
  builder->set_rotation(rotation);
  builder->set_timestamp_us(timestamp_us);
  return builder->build();
}

class VideoSource : public testing::Test {
 protected:
  void SetUp() override {
    auto created = lf::create_peer_connection_factory({.allow_loopback = true});
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a missing
    // factory.
    ASSERT_TRUE(created.has_value()) << created.error();
    factory_ = *created;
  }
  std::shared_ptr<lf::PeerConnectionFactory> factory_;
};

}  // namespace

TEST_F(VideoSource, FramesReachAnAttachedSink) {
  auto source = lf::new_video_track_source({0, 0}, false);
  auto track = lf::create_video_track(*factory_, "camera", source);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->id(), "camera");

  // Without a sink the adapter declines every frame.
  EXPECT_FALSE(source->on_captured_frame(*make_frame(64, 48, 10), {}));

  auto inbox = std::make_shared<FrameInbox>();
  lf::VideoSinkList sinks(track);
  sinks.add_sink(lf::new_native_video_sink(std::make_unique<RecordingSink>(inbox)));

  // The size differs from the declined 64x48 frame on purpose: the resolution check below shows
  // that even a declined frame fixes the source's resolution, and that later sizes leave it alone.
  EXPECT_TRUE(source->on_captured_frame(*make_frame(640, 480, 77, 0, 5'000'000), {true, 0, 7}));
  EXPECT_TRUE(source->on_captured_frame(*make_frame(320, 240, 88, 90, 5'033'000), {}));
  ASSERT_TRUE(inbox->wait_for(2));
  // Taken only after wait_for has returned, since that locks the same non-recursive mutex.
  // Declared last, it is released before the sink list goes.
  std::lock_guard lock(inbox->mutex);
  EXPECT_EQ(inbox->frames[0].width, 640u);
  EXPECT_EQ(inbox->frames[0].height, 480u);
  EXPECT_EQ(inbox->frames[0].first_luma, 77);
  // No sink asked for rotation to be applied: the frame keeps it.
  EXPECT_EQ(inbox->frames[1].rotation, 90);
  EXPECT_EQ(inbox->frames[1].width, 320u);
  // Timestamps are aligned to the engine's clock: increasing, never the
  // capturer's own values.
  EXPECT_GT(inbox->frames[1].timestamp_us, inbox->frames[0].timestamp_us);
  EXPECT_NE(inbox->frames[0].timestamp_us, 5'000'000);

  // The first frame's size became the source's resolution and stays.
  EXPECT_EQ(source->video_resolution(), (lf::VideoResolution{64, 48}));
  // A source created with a size reports it before any frame is pushed.
  EXPECT_EQ(lf::new_video_track_source({1280, 720}, true)->video_resolution(), (lf::VideoResolution{1280, 720}));
}

TEST_F(VideoSource, DegenerateFramesAreDroppedAndCounted) {
  auto source = lf::new_video_track_source({0, 0}, true);
  auto track = lf::create_video_track(*factory_, "screen", source);
  auto inbox = std::make_shared<FrameInbox>();
  lf::VideoSinkList sinks(track);
  sinks.add_sink(lf::new_native_video_sink(std::make_unique<RecordingSink>(inbox)));

  // With an alignment of 4 a frame narrower than 4 pixels adapts to nothing.
  const uint64_t before = lf::degenerate_frame_count();
  // Width 2 rounded down to a multiple of 4 is 0, so nothing is left to deliver. The counter does
  // not belong to this source, hence the comparison with its earlier value.
  EXPECT_FALSE(source->on_captured_frame(*make_frame(2, 2, 1), {}));
  EXPECT_EQ(lf::degenerate_frame_count(), before + 1);
  EXPECT_TRUE(source->on_captured_frame(*make_frame(8, 8, 2), {}));
  ASSERT_TRUE(inbox->wait_for(1));
  // The 2x2 frame was pushed first, so a count of exactly one means that only the 8x8 frame came
  // through.
  EXPECT_EQ(inbox->size(), 1u);
}

TEST_F(VideoSource, SinkListKeepsDuplicatesAndRemovesAllOfThem) {
  auto source = lf::new_video_track_source({0, 0}, false);
  auto track = lf::create_video_track(*factory_, "camera", source);
  auto inbox = std::make_shared<FrameInbox>();
  auto sink = lf::new_native_video_sink(std::make_unique<RecordingSink>(inbox));
  auto other = lf::new_native_video_sink(std::make_unique<RecordingSink>(std::make_shared<FrameInbox>()));
  lf::VideoSinkList sinks(track);
  sinks.add_sink(sink);
  sinks.add_sink(sink);
  EXPECT_EQ(sinks.size(), 2u);
  sinks.remove_sink(other);  // never attached: the list is unchanged
  EXPECT_EQ(sinks.size(), 2u);
  sinks.remove_sink(sink);
  EXPECT_EQ(sinks.size(), 0u);
  // The source declines again as if it never had a sink, so both entries were detached from the
  // track and not just dropped from the list.
  EXPECT_FALSE(source->on_captured_frame(*make_frame(64, 48, 10), {}));
  EXPECT_EQ(inbox->size(), 0u);
}
