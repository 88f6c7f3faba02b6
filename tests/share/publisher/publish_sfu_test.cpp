// A window share through the test media server: frames pushed through the
// publisher arrive at a second room with their pixels and their trailer.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/bindings/video_stream.hpp"
#include "rtc/rtc_engine/rtc_session.hpp"
#include "share/publisher/publication.hpp"
#include "share/publisher/source_metadata.hpp"
#include "tavix_test/log_capture.hpp"
#include "tests/support/e2e/room_fixture.hpp"

namespace tavix::publisher {
namespace {

using namespace std::chrono_literals;
using room::test::block;
using room::test::block_result;
using room::test::join;
using room::test::runtime;
using room::test::test_options;
namespace room_event = room::room_event;

constexpr std::uint32_t kWidth = 320, kHeight = 240;

// Four flat quadrants (red, green, blue, grey) and a bar whose position
// moves with the frame number, so the encoder always has work.
std::vector<std::uint8_t> pattern(std::uint32_t n) {
  std::vector<std::uint8_t> px(std::size_t(kWidth) * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::array<std::uint8_t, 3> rgb = y < kHeight / 2 ? (x < kWidth / 2 ? std::array<std::uint8_t, 3>{255, 0, 0}
                                                                          : std::array<std::uint8_t, 3>{0, 255, 0})
                                                        : (x < kWidth / 2 ? std::array<std::uint8_t, 3>{0, 0, 255}
                                                                          : std::array<std::uint8_t, 3>{128, 128, 128});
      if (x / 8 == n % (kWidth / 8) && y >= kHeight - 16) rgb = {255, 255, 255};
      std::uint8_t* p = &px[(std::size_t(y) * kWidth + x) * 4];
      p[0] = rgb[2];
      p[1] = rgb[1];
      p[2] = rgb[0];
      p[3] = 255;
    }
  }
  return px;
}

std::uint64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(PublishThroughTheServer, PushedFramesArriveWithTheirPixelsAndTrailer) {
  tavix::test::LogCapture logs(logging::LevelFilter::info);
  room::test::SfuServer sfu;
  auto alice = join(sfu, "alice", "share", test_options(), {{"canUpdateOwnMetadata", true}});
  auto bob = join(sfu, "bob", "share");

  SourceMetadata metadata;
  auto send = room_metadata_sender(alice.room.local_participant());
  block(metadata.publish_share_entries(send, 77, ShareEntries{.title = "Pattern"}));

  WindowShareRequest request;
  request.window_id = 77;
  request.width = kWidth;
  request.height = kHeight;
  request.requested_fps = 30;
  auto published = runtime().block_on([&]() -> Task<std::optional<Result<PublishedVideo>>> {
    co_return co_await publish_window_share(alice.room, request);
  }());
  ASSERT_TRUE(published && *published) << (published && !*published ? published->error() : "");
  auto share = std::move(**published);
  EXPECT_EQ(share.floor_bps, 4'000'000u) << "the ceiling of a 320x240 share, which the floor equals";
  std::atomic<int> recoveries{0};
  start_window_share_tasks(runtime(), share, WedgedEncoderRecovery{[&](std::uint32_t) { ++recoveries; }, 0});

  // Bob subscribes to the track by its name.
  auto announced = bob.events.take<room_event::TrackPublished>(
      [](const auto& e) { return e.publication.name() == "tavix-window-77"; });
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->publication.dimension(), (std::pair<std::uint32_t, std::uint32_t>{kWidth, kHeight}));
  announced->publication.set_subscribed(true);
  auto subscribed = bob.events.take<room_event::TrackSubscribed>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); });
  ASSERT_TRUE(subscribed);
  auto remote = subscribed->track.rtc_track();
  ASSERT_TRUE(remote.video());
  // A clear room: the room attached the trailer reader for the publisher's
  // advertised features before it announced the track, so a stream made on
  // the event reads each frame's metadata.
  EXPECT_FALSE(bob.room.e2ee_manager().enabled());
  ASSERT_NE(remote.video()->packet_trailer_handler(), nullptr) << "no trailer reader on the subscribed track";
  rtc::NativeVideoStream stream(*remote.video(), 0);

  // What the receiver should see: each frame's capture time and frame id.
  std::map<std::uint64_t, std::uint32_t> sent;
  std::set<std::uint32_t> received_ids;
  int checked = 0;
  int without_trailer = 0;
  std::array<int, 4> worst{};
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  for (std::uint32_t n = 0; std::chrono::steady_clock::now() < deadline && checked < 20; ++n) {
    const auto pixels = pattern(n);
    ShareFrame frame;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.payload = BgraPayload{pixels, kWidth * 4};
    const std::uint64_t capture = now_us();
    auto report = push_frame(*share.push, frame, capture);
    // The engine's adapter may decline a frame (its frame-rate budget, or no
    // encoder attached yet); only what it took can arrive.
    if (report.accepted == 1) sent[capture] = report.frame_id;
    std::this_thread::sleep_for(33ms);
    while (auto got = stream.try_next()) {
      auto i420 = got->buffer->to_i420();
      ASSERT_EQ(i420.width(), kWidth);
      ASSERT_EQ(i420.height(), kHeight);
      if (!got->frame_metadata || !got->frame_metadata->user_timestamp) {
        ++without_trailer;
        continue;
      }
      const auto ts = *got->frame_metadata->user_timestamp;
      ASSERT_TRUE(sent.count(ts)) << "a capture time that was never sent: " << ts;
      EXPECT_EQ(got->frame_metadata->frame_id, sent[ts]);
      received_ids.insert(sent[ts]);
      // Quadrant centres against the full-range BT.709 lumas of the pattern.
      auto d = i420.data();
      const auto stride = i420.strides().y;
      const std::array<std::pair<std::uint32_t, std::uint32_t>, 4> centres = {
          {{80, 60}, {240, 60}, {80, 170}, {240, 170}}};
      const std::array<int, 4> want = {54, 182, 18, 128};
      for (int q = 0; q < 4; ++q) {
        const int y = d.y[centres[q].second * stride + centres[q].first];
        worst[q] = std::max(worst[q], std::abs(y - want[q]));
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 20) << "frames with a trailer that reached Bob";
  EXPECT_EQ(without_trailer, 0) << "every frame carries its capture time";
  for (int q = 0; q < 4; ++q) EXPECT_LE(worst[q], 6) << "quadrant " << q;
  EXPECT_GE(received_ids.size(), 10u) << "the frame ids advance";

  // The encoder confirmation found the engine's encoder in the sender's
  // statistics (the H.264 encoder this build pins).
  const auto confirmed = logs.containing("CONFIRMED encoder_implementation = '");
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(recoveries.load(), 0);
  EXPECT_FALSE(share.sender->sender_encodings().empty());

  // The metadata names the share's title on Bob's side.
  auto alice_there = bob.room.remote_participants().at("alice");
  EXPECT_NE(alice_there.metadata().find(R"("tavixWindowTitles":{"77":"Pattern"})"), std::string::npos)
      << alice_there.metadata();

  // Unpublishing cancels the publication's token and takes the track away.
  auto done = block(unpublish_track(share));
  EXPECT_TRUE(done) << (done ? "" : done.error().display());
  EXPECT_TRUE(share.token.is_cancelled());
  EXPECT_TRUE(bob.events.take<room_event::TrackUnpublished>(
      [&](const auto& e) { return e.publication.sid() == announced->publication.sid(); }));

  // A second unpublish of the same track is the room model's error.
  auto again = block(unpublish_track(share));
  EXPECT_FALSE(again);

  // A recovery unpublish in a room that has since closed answers the room
  // model's error within its limit, and the publication's token is cancelled.
  auto second = runtime().block_on([&]() -> Task<std::optional<Result<PublishedVideo>>> {
    co_return co_await publish_window_share(alice.room, request);
  }());
  ASSERT_TRUE(second && *second);
  (void)block_result(alice.room.close());
  auto recovery = runtime().block_on([&]() -> Task<std::optional<tavix::expected<void, RecoveryUnpublishError>>> {
    co_return co_await unpublish_for_recovery(**second, 5s);
  }());
  ASSERT_TRUE(recovery);
  ASSERT_FALSE(*recovery);
  EXPECT_TRUE(std::holds_alternative<room::RoomModelError>(recovery->error()));
  EXPECT_TRUE((*second)->token.is_cancelled());

  // Bob's room is closed too: a room left open keeps the engine's session task
  // alive until the process exits, where the runtime's shutdown destroys it
  // beside the channels it would still send on.
  (void)block_result(bob.room.close());
}

}  // namespace
}  // namespace tavix::publisher
