// The trailer over two real peer connections of one process, per codec: the
// values the core attaches to captured frames come back for the decoded
// frames, and the frames still decode with the trailer stripped.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rtc/native/data_channel.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/packet_trailer.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/native/webrtc.hpp"
#include "tavix_test/precondition.hpp"

namespace lf = livekit_ffi;
using namespace std::chrono_literals;

namespace {

#include "loopback_peers.inc"

constexpr uint32_t kWidth = 320, kHeight = 180;

// Uses the system clock, not the steady one, because the same reading serves as the user timestamp
// put in the trailer and as the receive time. The test subtracts one from the other, so both must
// come from this function.
int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One decoded frame as the sink saw it. An empty values means the trailer lookup missed; such a
// frame still counts as decoded but not as tagged.
struct Decoded {
  uint32_t width = 0, height = 0;
  uint8_t luma = 0;
  std::optional<lf::TrailerValues> values;
  int64_t received_us = 0;
};

// Shared by the sink, which runs on whatever thread delivers decoded frames, and the test body.
// The mutex guards both frames and handler, so take it for any access to either.
struct DecodedInbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Decoded> frames;
  std::shared_ptr<lf::PacketTrailerHandler> handler;  // set before frames flow
};

// The core's sink for a subscribed track: looks each decoded frame up by
// its RTP timestamp and reports subscribe stage 2, as the frame stream does.
struct LookupSink : lf::VideoSinkWrapper {
  std::shared_ptr<DecodedInbox> inbox;
  explicit LookupSink(std::shared_ptr<DecodedInbox> i) : inbox(std::move(i)) {}
  void on_frame(std::unique_ptr<lf::VideoFrame> frame) override {
    Decoded d;
    auto i420 = frame->video_frame_buffer()->to_i420();
    d.width = i420->width();
    d.height = i420->height();
    // Picks the middle pixel. Rows are stride_y bytes apart, which may be more than the width, so
    // the row is multiplied by the stride: at 320x180 this reads row 90, column 160. The size
    // comes from the decoded frame, so a frame decoded at another size still yields its centre.
    d.luma = i420->data_y()[(d.height / 2) * i420->stride_y() + d.width / 2];
    d.received_us = wall_us();
    std::shared_ptr<lf::PacketTrailerHandler> handler;
    {
      // Copies the handler out and lets go of the lock before using it. The function locks the
      // same mutex again further down, and std::mutex is not recursive, so widening this scope
      // would deadlock.
      std::lock_guard lock(inbox->mutex);
      handler = inbox->handler;
    }
    if (handler) {
      // The lookup and last_frame_id() form one answer in two calls: the second gives the id
      // belonging to the last hit. Nothing may look up another frame on this handler in between,
      // or the id would belong to the wrong frame.
      const uint64_t user_timestamp = handler->lookup(frame->rtp_timestamp());
      if (user_timestamp != lf::kNoUserTimestamp) {
        d.values = lf::TrailerValues{user_timestamp, handler->last_frame_id()};
        handler->notify_subscribe_timing(2, user_timestamp, d.values->frame_id);
      }
    }
    std::lock_guard lock(inbox->mutex);
    inbox->frames.push_back(d);
    inbox->cv.notify_all();
  }
};

struct EventLog {
  std::mutex mutex;
  std::vector<lf::TimingEvent> events;
};

// The handler takes ownership of the observer, so the events are kept in a separately shared log
// that the test can read without holding on to the observer itself.
struct PublishLog : lf::VideoPublishTimingObserverWrapper {
  std::shared_ptr<EventLog> log;
  explicit PublishLog(std::shared_ptr<EventLog> l) : log(std::move(l)) {}
  void on_publish_timing(const lf::TimingEvent& e) override {
    std::lock_guard lock(log->mutex);
    log->events.push_back(e);
  }
};

struct SubscribeLog : lf::VideoSubscribeTimingObserverWrapper {
  std::shared_ptr<EventLog> log;
  explicit SubscribeLog(std::shared_ptr<EventLog> l) : log(std::move(l)) {}
  void on_subscribe_timing(const lf::TimingEvent& e) override {
    std::lock_guard lock(log->mutex);
    log->events.push_back(e);
  }
};

std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class TrailerLoopback : public testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(TrailerLoopback, ValuesComeBackForDecodedFrames) {
  auto factory = loopback_factory();
  ASSERT_NE(factory, nullptr);

  std::vector<lf::RtpCodecCapability> codecs;
  // Keeps each entry with the wanted name, as one codec can be listed several times with different
  // parameters. Names are compared in upper case to match the test parameters.
  for (const auto& codec : factory->rtp_sender_capabilities(static_cast<int32_t>(lf::MediaType::Video)).codecs) {
    if (upper(codec.name) == GetParam()) codecs.push_back(codec);
  }
  if (codecs.empty())
    TAVIX_PRECONDITION_MISSING(std::string(GetParam()) + " is not offered by this engine's built-in encoder factory");

  auto [a, b] = connected_peers(*factory);

  auto sent_video = add_sent_video(*factory, a, "screen", kWidth, kHeight);
  ASSERT_NE(sent_video.transceiver, nullptr);
  // Has to come before negotiate(), since the preferences shape the offer. With just this codec's
  // entries in the list, the run cannot quietly settle on another video codec.
  ASSERT_TRUE(sent_video.transceiver->set_codec_preferences(codecs).has_value());
  auto& source = sent_video.source;

  auto sender_trailer = lf::PacketTrailerHandler::new_for_sender(*factory, sent_video.transceiver->sender());
  auto published = std::make_shared<EventLog>();
  sender_trailer->set_publish_timing_observer(std::make_unique<PublishLog>(published));
  source->set_packet_trailer_handler(sender_trailer);

  negotiate(a, b);
  auto remote = wait_remote_video(b);
  ASSERT_NE(remote.transceiver, nullptr);
  auto inbox = std::make_shared<DecodedInbox>();
  auto subscribed = std::make_shared<EventLog>();
  {
    auto handler = lf::PacketTrailerHandler::new_for_receiver(*factory, remote.transceiver->receiver());
    handler->set_subscribe_timing_observer(std::make_unique<SubscribeLog>(subscribed));
    // The handler is stored before the sink is added below. A frame that arrived with no handler
    // in the inbox would be kept without values and would not count towards the ten.
    std::lock_guard lock(inbox->mutex);
    inbox->handler = handler;
  }
  ASSERT_NE(remote.track, nullptr);
  auto sinks = std::make_unique<lf::VideoSinkList>(remote.track);
  sinks->add_sink(lf::new_native_video_sink(std::make_unique<LookupSink>(inbox)));

  // Bright frames at 30 fps, each tagged with its wall-clock capture time
  // and a running id, until enough decoded frames came back tagged.
  std::map<uint32_t, uint64_t> sent;  // frame id -> user timestamp
  // The frames' own clock in microseconds, starting at an arbitrary one second and stepping 33'333
  // per frame. It is separate from the wall-clock user timestamp, which is what the trailer
  // carries.
  int64_t ts = 1'000'000;
  uint32_t next_id = 1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Takes no lock itself; both callers already hold inbox->mutex.
  auto tagged = [&] {
    return std::count_if(inbox->frames.begin(), inbox->frames.end(), [](const Decoded& d) { return d.values; });
  };
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(inbox->mutex);
      if (tagged() >= 10) break;
    }
    const uint64_t user_timestamp = static_cast<uint64_t>(wall_us());
    sent[next_id] = user_timestamp;
    source->on_captured_frame(*uniform_frame(kWidth, kHeight, 200, ts), {true, user_timestamp, next_id});
    ++next_id;
    ts += 33'333;
    std::this_thread::sleep_for(33ms);
  }
  sinks.reset();

  std::lock_guard lock(inbox->mutex);
  ASSERT_GE(tagged(), 10) << "decoded " << inbox->frames.size() << " frames, pushed " << next_id - 1;
  int bright = 0;
  for (const auto& d : inbox->frames) {
    // The frames are sent with luma 200, and lossy coding may shift it, so 186 to 214 passes.
    // Untagged frames are counted here too, because this checks the picture and not the trailer.
    if (d.luma > 185 && d.luma < 215) ++bright;
    if (!d.values) continue;
    // Checked first because operator[] on the next line would insert a zero entry for an unknown
    // id and hide the real mistake.
    ASSERT_TRUE(sent.count(d.values->frame_id)) << "unknown frame id " << d.values->frame_id;
    EXPECT_EQ(d.values->user_timestamp, sent[d.values->frame_id]);
    // Capture to decode on one machine: well under a second.
    EXPECT_LT(d.received_us - static_cast<int64_t>(d.values->user_timestamp), 1'000'000);
  }
  EXPECT_GE(bright, 10);

  // The sender found each encoded frame's capture time: stage 1 carried the
  // values recorded for that capture, not zeros.
  {
    std::lock_guard plock(published->mutex);
    int linked = 0;
    for (const auto& e : published->events) {
      // Ids start at 1, so a frame id of 0 marks an encoded frame for which no recorded values
      // were found. Those are skipped, and ten linked ones are enough.
      if (e.stage == 1 && e.frame_id != 0) {
        ++linked;
        EXPECT_EQ(e.user_timestamp, sent[e.frame_id]);
      }
    }
    EXPECT_GE(linked, 10);
  }
  {
    std::lock_guard slock(subscribed->mutex);
    int stage2 = 0;
    // Adds the comparison as 0 or 1. LookupSink reports stage 2 before it stores the frame, so the
    // tagged frames counted above have already been reported.
    for (const auto& e : subscribed->events) stage2 += e.stage == 2;
    EXPECT_GE(stage2, 10);
  }
  a.pc->close();
  b.pc->close();
}

// The parameter doubles as the test name suffix, which gtest restricts to letters, digits and
// underscores. A new codec name must fit that and be in upper case to match upper().
INSTANTIATE_TEST_SUITE_P(Codecs, TrailerLoopback, testing::Values("VP8", "VP9", "H264"),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });
