// The video source's side of the trailer: metadata recorded under the
// aligned capture time the sinks see, publish stage 0, and the core's
// observer called without the source's lock held.
#include <gtest/gtest.h>

#include <api/frame_transformer_interface.h>
#include <rtc_base/ref_counted_object.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/native/media_stream.hpp"
#include "rtc/native/packet_trailer.hpp"
#include "rtc/native/packet_trailer_transformer.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/video_track_source.hpp"

namespace lf = livekit_ffi;
using namespace std::chrono_literals;

namespace {

struct Timestamps {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int64_t> list;
  // Returns false if fewer than n frames arrive within ten seconds. The predicate is tested under
  // the lock before waiting, so a frame delivered before the call is not missed.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return list.size() >= n; });
  }
};

struct TimestampSink : lf::VideoSinkWrapper {
  std::shared_ptr<Timestamps> out;
  explicit TimestampSink(std::shared_ptr<Timestamps> o) : out(std::move(o)) {}
  void on_frame(std::unique_ptr<lf::VideoFrame> frame) override {
    std::lock_guard lock(out->mutex);
    out->list.push_back(frame->timestamp_us());
    out->cv.notify_all();
  }
};

// on_event must be set before the observer is handed over, since calling an empty std::function
// throws. It runs on the thread that reports the event, with no locking of its own.
struct Stage0 : lf::VideoPublishTimingObserverWrapper {
  std::function<void(const lf::TimingEvent&)> on_event;
  void on_publish_timing(const lf::TimingEvent& e) override { on_event(e); }
};

// Keeps just the latest payload. The bytes are copied because the view returned by GetData()
// belongs to the frame, which is destroyed when the callback returns.
struct Output : webrtc::TransformedFrameCallback {
  std::vector<uint8_t> last;
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    auto data = frame->GetData();
    last.assign(data.begin(), data.end());
  }
};

class EncodedFrame final : public webrtc::TransformableVideoFrameInterface {
 public:
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return 96; }
  uint32_t GetSsrc() const override { return 1; }
  uint32_t GetTimestamp() const override { return 1; }
  bool IsKeyFrame() const override { return true; }
  std::vector<uint8_t> GetAdditionalData() const override { return {}; }
  // The trailer never reads the RTP header metadata.
  const webrtc::VideoFrameMetadata& GetMetadata() const override { std::abort(); }

 private:
  std::vector<uint8_t> data_{0x9D};
};

// The pixels are left unset: these tests look at timestamps and metadata, not at the picture.
std::unique_ptr<lf::VideoFrame> make_frame(int64_t timestamp_us) {
  auto buffer = lf::new_i420_buffer(64, 48);
  auto builder = lf::new_video_frame_builder();
  builder->set_video_frame_buffer(*buffer->as_buffer());
  builder->set_timestamp_us(timestamp_us);
  return builder->build();
}

class TrailerSource : public testing::Test {
 protected:
  void SetUp() override {
    auto created = lf::create_peer_connection_factory({.allow_loopback = true});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the members
    // below without checking them for null.
    ASSERT_TRUE(created.has_value()) << created.error();
    factory_ = *created;
    source_ = lf::new_video_track_source({0, 0}, false);
    track_ = lf::create_video_track(*factory_, "cam", source_);
    sinks_ = std::make_unique<lf::VideoSinkList>(track_);
  }
  // Releases the sinks while the rest of the fixture is still alive. Left to member destruction,
  // delivered_ would be let go before sinks_, as members die in reverse order of declaration.
  void TearDown() override { sinks_.reset(); }

  void attach_sink() { sinks_->add_sink(lf::new_native_video_sink(std::make_unique<TimestampSink>(delivered_))); }

  std::shared_ptr<lf::PeerConnectionFactory> factory_;
  std::shared_ptr<lf::VideoTrackSource> source_;
  std::shared_ptr<lf::VideoTrack> track_;
  std::unique_ptr<lf::VideoSinkList> sinks_;
  std::shared_ptr<Timestamps> delivered_ = std::make_shared<Timestamps>();
};

}  // namespace

TEST_F(TrailerSource, MetadataIsFoundUnderTheTimestampTheEncoderSees) {
  attach_sink();
  int64_t seen_capture_us = 0;
  // The capture-time function reads seen_capture_us by reference, so the test can fill it in after
  // the sink has shown which timestamp the source really used.
  auto transformer = rtc::make_ref_counted<lf::PacketTrailerTransformer>(
      lf::TransformDirection::Send, [&](uint32_t, uint32_t) -> std::optional<int64_t> { return seen_capture_us; });
  auto output = rtc::make_ref_counted<Output>();
  transformer->RegisterTransformedFrameCallback(output);
  source_->set_packet_trailer_handler(std::make_shared<lf::PacketTrailerHandler>(transformer));

  // The core's timestamp is not what the sinks get: the source aligns it to
  // the engine's clock first, and records under the aligned value.
  ASSERT_TRUE(source_->on_captured_frame(*make_frame(123), {true, 0xFEEDull, 12}));
  ASSERT_TRUE(delivered_->wait_for(1));
  // Integer division cuts the time to a whole millisecond, the form under which metadata is filed:
  // 1'234'567 would become 1'234'000. The list can be read without its lock because the one pushed
  // frame has already arrived.
  seen_capture_us = delivered_->list[0] / 1000 * 1000;
  transformer->Transform(std::make_unique<EncodedFrame>());
  const auto parsed = lf::parse_trailer(output->last);
  ASSERT_TRUE(parsed.values.has_value());
  // The match shows which key was used. Had the source recorded under the raw 123, the entry would
  // sit at millisecond 0, the lookup would miss, and the trailer would hold zeros.
  EXPECT_EQ(*parsed.values, (lf::TrailerValues{0xFEED, 12}));
}

TEST_F(TrailerSource, StageZeroFollowsTheMetadataAndDeclinedFramesAreStillRecorded) {
  auto transformer = rtc::make_ref_counted<lf::PacketTrailerTransformer>(lf::TransformDirection::Send);
  auto handler = std::make_shared<lf::PacketTrailerHandler>(transformer);
  std::vector<lf::TimingEvent> events;
  auto observer = std::make_unique<Stage0>();
  // Appends without a lock, and the test reads events straight after on_captured_frame(). Both
  // rely on the observer running inside that call, on the calling thread.
  observer->on_event = [&](const lf::TimingEvent& e) { events.push_back(e); };
  handler->set_publish_timing_observer(std::move(observer));

  // No handler yet: nothing recorded, nothing reported.
  attach_sink();
  ASSERT_TRUE(source_->on_captured_frame(*make_frame(1'000'000), {true, 1, 1}));
  source_->set_packet_trailer_handler(handler);
  // A frame without metadata still reports stage 0, with zeros, but takes no entry in the capture
  // table. That is why two handled frames leave a table size of 1 below.
  ASSERT_TRUE(source_->on_captured_frame(*make_frame(1'033'000), {}));
  // Lets real time pass along with the 33 ms step in the frame timestamps, since the source aligns
  // them to the engine's clock.
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(source_->on_captured_frame(*make_frame(1'066'000), {true, 0, 5}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].stage, 0u);
  EXPECT_EQ(events[0].user_timestamp, 0u);
  EXPECT_EQ(events[0].frame_id, 0u);
  // A user timestamp of 0 marked as present is genuine metadata: it is recorded together with
  // frame id 5, unlike the empty metadata before it.
  EXPECT_EQ(events[1].user_timestamp, 0u);
  EXPECT_EQ(events[1].frame_id, 5u);
  EXPECT_EQ(transformer->capture_table_size(), 1u);

  // Without sinks the adapter declines the frame: recorded, not reported.
  sinks_ = std::make_unique<lf::VideoSinkList>(track_);
  std::this_thread::sleep_for(40ms);
  // The table grows from 1 to 2 while the events stay at 2. So the source records before it offers
  // the frame to the adapter and reports stage 0 after the frame is accepted; swapping those steps
  // would break one of the two checks.
  EXPECT_FALSE(source_->on_captured_frame(*make_frame(1'100'000), {true, 9, 9}));
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(transformer->capture_table_size(), 2u);
}

TEST_F(TrailerSource, ObserverMayCallBackIntoTheSource) {
  attach_sink();
  auto handler = std::make_shared<lf::PacketTrailerHandler>(
      rtc::make_ref_counted<lf::PacketTrailerTransformer>(lf::TransformDirection::Send));
  std::atomic<int> answered{0}, stuck{0};
  auto observer = std::make_unique<Stage0>();
  observer->on_event = [&](const lf::TimingEvent&) {
    // Another thread asks the source for its size while the observer runs;
    // had the source kept its lock, the question would wait for us.
    auto size = std::async(std::launch::async, [&] { return source_->video_resolution(); });
    // Only a ready result counts as answered. std::launch::async matters here: a deferred task
    // would not run on a second thread, and wait_for would return deferred, which lands in the
    // stuck count.
    if (size.wait_for(2s) == std::future_status::ready) {
      ++answered;
    } else {
      ++stuck;
    }
    // Swapping the handler from inside its own observer is allowed too.
    source_->set_packet_trailer_handler(handler);
  };
  // The observer is owned by the handler and refers to it by reference; a shared_ptr captured by
  // value would form a cycle. The references stay valid because the one capture happens before the
  // test body ends.
  handler->set_publish_timing_observer(std::move(observer));
  source_->set_packet_trailer_handler(handler);
  ASSERT_TRUE(source_->on_captured_frame(*make_frame(2'000'000), {true, 1, 1}));
  // Exactly one: a single accepted frame reports stage 0 once, and setting the handler again from
  // inside the observer does not report it a second time.
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(stuck.load(), 0);
}
