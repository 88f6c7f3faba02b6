// A room subscribed to H.264 that another publisher sends through the
// media server exactly as written, under the profile it names: Main, and
// High 4:4:4 (which no publisher of ours sends) in 8 and 10 bits. The room
// decodes what its decoder advertises (Main; 8-bit 4:4:4, brought down to
// 4:2:0), reports as decode failures what it cannot output (10-bit
// pictures), and goes on with the ordinary frames that follow.

#include "tavix_test/log_capture.hpp"
#include "tests/rtc/native/x264_stream.hpp"
#include "tests/rtc/rtc_engine/raw_publisher.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::room::test {
namespace {

TEST(RoomHostileMedia, RawH264MainAndHigh444StreamsAreDecodedOrRefusedAndTheRoomGoesOn) {
  struct Case {
    const char* name;
    const char* profile;
    AVPixelFormat format;
    bool decoded;
  } cases[] = {{"Main", "4d001f", AV_PIX_FMT_YUV420P, true},
               {"High 4:4:4", "f4001f", AV_PIX_FMT_YUV444P, true},
               {"High 4:4:4, 10-bit", "f4001f", AV_PIX_FMT_YUV444P10LE, false}};
  constexpr int kFrames = 10;
  // Ordinary 4:2:0 frames of another size follow each stream.
  const auto good = tavix::test::x264_stream(AV_PIX_FMT_YUV420P, kFrames, 96, 64);
  ASSERT_EQ(good.size(), std::size_t(kFrames)) << "libx264 made no stream";
  SfuServer sfu;
  tavix::test::LogCapture log(logging::LevelFilter::warn);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string room = "raw-h264-" + std::to_string(n++);
    auto bob = join(sfu, "bob", room);
    auto units = tavix::test::x264_stream(c.format, kFrames);
    ASSERT_EQ(units.size(), std::size_t(kFrames)) << "libx264 cannot make this stream";
    units.insert(units.end(), good.begin(), good.end());
    tavix::test::RawPublisher publisher(sfu.url(), SfuServer::token("raw", room), c.profile, units);
    ASSERT_FALSE(publisher.sid().empty()) << "the raw publisher did not publish";
    auto published = bob.events.take<room_event::TrackPublished>(
        [&](const auto& e) { return e.publication.sid() == publisher.sid(); });
    ASSERT_TRUE(published);
    published->publication.set_subscribed(true);
    auto subscribed = bob.events.take<room_event::TrackSubscribed>(
        [&](const auto& e) { return e.publication.sid() == publisher.sid(); });
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->track.sid(), publisher.sid());
    FrameCounter frames(subscribed->track);
    // Three rounds of the stream: the ordinary frames keep coming out.
    EXPECT_TRUE(frames.wait_more(96, 64, 3 * kFrames)) << frames.sizes();
    if (c.decoded) {
      EXPECT_GE(frames.count(64, 64), 2 * kFrames) << frames.sizes();
      EXPECT_EQ(log.count("Failed to decode frame"), 0u);
    } else {
      EXPECT_EQ(frames.count(64, 64), 0) << "10-bit pictures came out as frames: " << frames.sizes();
      EXPECT_GT(log.count("Failed to decode frame"), 0u) << "the refusals were not reported";
    }
    EXPECT_EQ(bob.room.connection_state(), ConnectionState::Connected);
    EXPECT_FALSE(bob.events.take<room_event::Disconnected>(0ms));
    block_result(bob.room.close());
  }
}

}  // namespace
}  // namespace tavix::room::test
