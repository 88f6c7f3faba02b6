// The core's packet-trailer handler: events as the core receives them, and
// decoded frames of a remote track's streams carrying their metadata.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/bindings/peer_connection_factory.hpp"
#include "rtc/bindings/rtp_receiver.hpp"
#include "rtc/bindings/rtp_sender.hpp"
#include "rtc/bindings/video_source.hpp"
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
namespace tr = tavix::rtc;
using namespace std::chrono_literals;

namespace {

#include "loopback_peers.inc"

}  // namespace

// No connection is needed here: each row goes straight through timing_event_from_native, and the
// fixed 1234 and 77 must come out unchanged.
TEST(TrailerBindings, EventsAreConvertedOnArrival) {
  struct Case {
    uint32_t stage;
    uint32_t frame_id;
    tr::VideoTimingStage expected_stage;
    std::optional<uint32_t> expected_frame_id;
  };
  // A native frame id of 0 becomes an empty optional, while 5 and 1 are kept. Stage 9 is above the
  // highest stage and is expected as Stage2, not as an error.
  const Case cases[] = {{0, 0, tr::VideoTimingStage::Stage0, std::nullopt},
                        {1, 5, tr::VideoTimingStage::Stage1, 5u},
                        {2, 1, tr::VideoTimingStage::Stage2, 1u},
                        {9, 0, tr::VideoTimingStage::Stage2, std::nullopt}};
  for (const auto& c : cases) {
    // The native event is filled by position: stage, steady time, user timestamp, frame id. Time
    // and timestamp differ so that swapping them would fail the checks below.
    const auto event = tr::timing_event_from_native({c.stage, 1234, 77, c.frame_id});
    EXPECT_EQ(event.stage, c.expected_stage);
    EXPECT_EQ(event.frame_id, c.expected_frame_id);
    EXPECT_EQ(event.steady_time_us, 1234u);
    EXPECT_EQ(event.user_timestamp, 77u);
  }
}

// Nothing is negotiated and no media flows; the test raises publish events by hand on the native
// handle, so each count depends only on which observer is set at that moment.
TEST(TrailerBindings, ReplacedObserverIsReleasedAndNoneStopsEvents) {
  auto created = lf::create_peer_connection_factory({.allow_loopback = true});
  ASSERT_TRUE(created.has_value());
  Peer a = make_peer(**created);
  lf::RtpTransceiverInit init;
  init.direction = static_cast<int32_t>(lf::RtpTransceiverDirection::SendOnly);
  // The transceiver exists only to supply a sender to build the handler from.
  auto transceiver = a.pc->add_transceiver_for_media(static_cast<int32_t>(lf::MediaType::Video), init);
  ASSERT_TRUE(transceiver.has_value());
  auto handler = tr::PacketTrailerHandler::new_for_sender(
      tr::PeerConnectionFactory(tr::SharedHandle<lf::PeerConnectionFactory>(*created)),
      tr::RtpSender(tr::SharedHandle<lf::RtpSender>((*transceiver)->sender())));

  // The observer captures a copy of this pointer, and the weak pointer watches the integer without
  // keeping it alive. That makes the observer's lifetime visible from outside.
  auto first = std::make_shared<int>(0);
  std::weak_ptr<int> first_alive = first;
  handler.set_publish_timing_observer([first](const tr::VideoTimingEvent&) { ++*first; });
  handler.handle().deref().notify_publish_timing(0, 1, 2);
  EXPECT_EQ(*first, 1);
  int second = 0;
  handler.set_publish_timing_observer([&second](const tr::VideoTimingEvent&) { ++second; });
  // Dropping the test's own reference leaves the observer's copy as the only possible owner, so
  // the weak pointer expires only if replacing the observer also destroyed it. Checking before
  // this reset would always find the integer alive.
  first.reset();
  EXPECT_TRUE(first_alive.expired());  // the box of the first handler is gone
  handler.handle().deref().notify_publish_timing(0, 1, 2);
  // An empty optional removes the observer. The notification after it must leave the count at 1,
  // which came from the one sent while the second observer was set.
  handler.set_publish_timing_observer(std::nullopt);
  handler.handle().deref().notify_publish_timing(0, 1, 2);
  EXPECT_EQ(second, 1);
  a.pc->close();
}

// Two streams read the same remote track, and each frame's metadata must reach exactly one of
// them. The subscribe events are checked the same way: one Stage2 event per frame, not one per
// stream.
TEST(TrailerBindings, RemoteStreamsGetEachFramesMetadataOnce) {
  auto factory = loopback_factory();
  ASSERT_NE(factory, nullptr);
  const tr::PeerConnectionFactory core_factory{tr::SharedHandle<lf::PeerConnectionFactory>(factory)};
  auto [a, b] = connected_peers(*factory);

  auto sent_video = add_sent_video(*factory, a, "screen", 160, 96, "s", true);
  ASSERT_NE(sent_video.transceiver, nullptr);
  auto& source = sent_video.source;
  auto sender_trailer = tr::PacketTrailerHandler::new_for_sender(
      core_factory, tr::RtpSender(tr::SharedHandle<lf::RtpSender>(sent_video.transceiver->sender())));
  // The handler built for the sender is also given to the source, which joins the metadata passed
  // at capture to the sender that transmits the frames.
  source->set_packet_trailer_handler(sender_trailer.handle().shared());

  negotiate(a, b);
  auto remote = wait_remote_video(b);
  ASSERT_NE(remote.transceiver, nullptr);
  // The receiver comes from the remote transceiver, so this must follow negotiation and the wait
  // for the remote video. The handler is shared because the remote track takes it too.
  auto receiver_trailer = std::make_shared<tr::PacketTrailerHandler>(tr::PacketTrailerHandler::new_for_receiver(
      core_factory, tr::RtpReceiver(tr::SharedHandle<lf::RtpReceiver>(remote.transceiver->receiver()))));
  std::mutex events_mutex;
  std::vector<tr::VideoTimingEvent> stage2;
  // The observer may run on a thread other than the test's, so it appends under the mutex, and the
  // final check takes the same lock.
  receiver_trailer->set_subscribe_timing_observer([&](const tr::VideoTimingEvent& e) {
    std::lock_guard lock(events_mutex);
    if (e.stage == tr::VideoTimingStage::Stage2) stage2.push_back(e);
  });
  tr::RtcVideoTrack remote_track(tr::SharedHandle<lf::VideoTrack>(remote.track));
  remote_track.set_packet_trailer_handler(receiver_trailer);
  std::vector<std::unique_ptr<tr::NativeVideoStream>> streams;
  streams.push_back(std::make_unique<tr::NativeVideoStream>(remote_track, 0));
  streams.push_back(std::make_unique<tr::NativeVideoStream>(remote_track, 0));

  // Odd frames carry a frame id, even ones only a user timestamp.
  std::map<uint64_t, uint32_t> sent;         // user timestamp -> frame id
  // Both streams see the same RTP timestamp for a frame, so metadata delivered to both would show
  // here as a count of 2.
  std::map<uint32_t, int> metadata_per_rtp;  // rtp timestamp -> streams that got metadata
  std::set<uint32_t> seen_rtp;
  int64_t ts = 5'000'000;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (uint64_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
    // 0 stands for no frame id: n = 1 sends id 1 with timestamp 1000001, n = 2 sends only
    // timestamp 1000002.
    const uint32_t frame_id = n % 2 ? static_cast<uint32_t>(n) : 0;
    sent[1'000'000 + n] = frame_id;
    source->on_captured_frame(*uniform_frame(160, 96, 90, ts), {true, 1'000'000 + n, frame_id});
    // The capture time advances by 33333 microseconds, in step with the 33 ms sleep, for about 30
    // frames a second.
    ts += 33'333;
    std::this_thread::sleep_for(33ms);
    for (auto& stream : streams) {
      while (auto frame = stream->try_next()) {
        // Recorded before the metadata test, so the failure message can tell a run where no frames
        // arrived from one where they came without metadata.
        seen_rtp.insert(frame->rtp_timestamp);
        if (!frame->frame_metadata) continue;
        ++metadata_per_rtp[frame->rtp_timestamp];
        ASSERT_TRUE(frame->frame_metadata->user_timestamp.has_value());
        const uint64_t user_timestamp = *frame->frame_metadata->user_timestamp;
        // The lookup is checked first because indexing the map with an unknown timestamp would
        // insert it with id 0 and hide the error.
        ASSERT_TRUE(sent.count(user_timestamp));
        const uint32_t expected_id = sent[user_timestamp];
        // A frame sent without an id must come back with an empty optional, not with an id of 0.
        if (expected_id == 0) {
          EXPECT_FALSE(frame->frame_metadata->frame_id.has_value());
        } else {
          EXPECT_EQ(frame->frame_metadata->frame_id, expected_id);
        }
      }
    }
    if (metadata_per_rtp.size() >= 12) break;
  }
  streams.clear();
  ASSERT_GE(metadata_per_rtp.size(), 12u) << "frames seen: " << seen_rtp.size();
  for (const auto& [rtp, count] : metadata_per_rtp) EXPECT_EQ(count, 1) << "rtp " << rtp;
  {
    // The event fires as a stream receives the frame, so frames decoded
    // after the last pull have events too; none may have two.
    std::lock_guard lock(events_mutex);
    EXPECT_GE(stage2.size(), metadata_per_rtp.size());
    std::map<uint64_t, int> per_user_timestamp;
    // User timestamps are unique per sent frame, so they identify the frame an event belongs to.
    for (const auto& e : stage2) ++per_user_timestamp[e.user_timestamp];
    for (const auto& [user_timestamp, count] : per_user_timestamp)
      EXPECT_EQ(count, 1) << "user timestamp " << user_timestamp;
  }
  a.pc->close();
  b.pc->close();
}

// The publishing side through the bindings' own source and track: frames of
// a bindings buffer, their metadata flattened on the way in, reach the
// remote streams with it.
TEST(TrailerBindings, FramesCapturedThroughTheBindingsSourceCarryTheirMetadata) {
  EXPECT_EQ(tr::flatten_frame_metadata(std::nullopt).has_metadata, false);
  // With a timestamp but no id, the flat form still says it has metadata and writes the missing id
  // as 0, the same value the native side uses for none.
  const auto only_timestamp = tr::flatten_frame_metadata(tr::FrameMetadata{7, std::nullopt});
  EXPECT_TRUE(only_timestamp.has_metadata);
  EXPECT_EQ(only_timestamp.user_timestamp, 7u);
  EXPECT_EQ(only_timestamp.frame_id, 0u);

  auto factory = loopback_factory();
  ASSERT_NE(factory, nullptr);
  const tr::PeerConnectionFactory core_factory{tr::SharedHandle<lf::PeerConnectionFactory>(factory)};
  auto [a, b] = connected_peers(*factory);
  // A zero size takes the first frame's.
  tr::NativeVideoSource source({0, 0}, true);
  auto track = tr::create_video_track(core_factory, "screen", source);
  EXPECT_EQ(track.id(), "screen");
  lf::RtpTransceiverInit init;
  init.direction = static_cast<int32_t>(lf::RtpTransceiverDirection::SendOnly);
  init.stream_ids = {"s"};
  auto transceiver = a.pc->add_transceiver(lf::video_to_media(track.handle().shared()), init);
  ASSERT_TRUE(transceiver);
  auto sender_trailer = tr::PacketTrailerHandler::new_for_sender(
      core_factory, tr::RtpSender(tr::SharedHandle<lf::RtpSender>((*transceiver)->sender())));
  // Set before the first capture, so that no frame enters the source without a handler.
  source.set_packet_trailer_handler(sender_trailer);

  negotiate(a, b);
  auto remote = wait_remote_video(b);
  ASSERT_NE(remote.transceiver, nullptr);
  auto receiver_trailer = std::make_shared<tr::PacketTrailerHandler>(tr::PacketTrailerHandler::new_for_receiver(
      core_factory, tr::RtpReceiver(tr::SharedHandle<lf::RtpReceiver>(remote.transceiver->receiver()))));
  tr::RtcVideoTrack remote_track(tr::SharedHandle<lf::VideoTrack>(remote.track));
  remote_track.set_packet_trailer_handler(receiver_trailer);
  tr::NativeVideoStream stream(remote_track, 0);

  // Ids are kept as optionals here, so the comparison below covers a missing id as well: it must
  // survive being flattened to 0 and restored.
  std::map<uint64_t, std::optional<uint32_t>> sent;  // user timestamp -> frame id
  int with_metadata = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The loop ends at eight frames with metadata or after 20 seconds, whichever comes first; the
  // count check after it turns a timeout into a failure.
  for (uint64_t n = 1; std::chrono::steady_clock::now() < deadline && with_metadata < 8; ++n) {
    tr::VideoFrame frame;
    // The pixels are left unfilled because only the metadata is compared.
    frame.buffer = std::make_unique<tr::I420Buffer>(tr::I420Buffer::create(160, 96));
    frame.timestamp_us = 0;  // now
    tr::FrameMetadata metadata{2'000'000 + n, n % 2 ? std::optional<uint32_t>(uint32_t(n)) : std::nullopt};
    sent[2'000'000 + n] = metadata.frame_id;
    frame.frame_metadata = metadata;
    source.capture_frame(frame);
    std::this_thread::sleep_for(33ms);
    while (auto got = stream.try_next()) {
      if (!got->frame_metadata) continue;
      ASSERT_TRUE(got->frame_metadata->user_timestamp);
      ASSERT_TRUE(sent.count(*got->frame_metadata->user_timestamp));
      EXPECT_EQ(got->frame_metadata->frame_id, sent[*got->frame_metadata->user_timestamp]);
      ++with_metadata;
    }
  }
  EXPECT_GE(with_metadata, 8);
  // The source started at 0 by 0 and must now report the size of the captured buffers.
  EXPECT_EQ(source.video_resolution(), (tr::VideoResolution{160, 96}));
  a.pc->close();
  b.pc->close();
}
