// Media through the engine: one engine publishes a synthetic video track
// (AddTrack, TrackPublished, send-only transceiver, renegotiation) and the
// other receives it on its subscriber connection as decoded frames of the
// published size; plus the pure pieces of sender set-up.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "rtc/bindings/video_source.hpp"
#include "rtc/native/data_channel.hpp"
#include "rtc/native/jsep.hpp"
#include "rtc/native/media_stream.hpp"
#include "rtc/native/peer_connection.hpp"
#include "rtc/native/peer_connection_factory.hpp"
#include "rtc/native/rtp_sender.hpp"
#include "rtc/native/video_frame.hpp"
#include "rtc/native/video_frame_buffer.hpp"
#include "rtc/native/video_track_source.hpp"
#include "rtc/rtc_engine/lk_runtime.hpp"
#include "rtc/rtc_engine/peer_transport.hpp"
#include "rtc/rtc_engine/rtc_engine.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/test_runtime.hpp"
#include "tests/rtc/native/x264_stream.hpp"
#include "tests/rtc/rtc_engine/raw_publisher.hpp"
#include "tests/rtc/rtc_engine/sfu_fixture.hpp"

namespace tavix::rtc_engine {
namespace {

namespace lf = livekit_ffi;
using namespace std::chrono_literals;
using tavix::test::RawPublisher;
using test::SfuServer;

#include "../native/loopback_peers.inc"

// The function-local static binds to one runtime on the first call, so the tests here share it.
// The test thread enters it through block_on, while event pumps and spawned futures run on its
// workers.
Runtime& runtime() {
  static Runtime& rt = test::test_runtime(Runtime::Options{.workers = 4, .blocking_threads = 1, .name = "media-test"});
  return rt;
}

// The static initialiser sets the factory option once per process, on the first call. join()
// evaluates this as an argument of connect, so the option is in place before the first engine
// starts connecting.
EngineOptions loopback_options() {
  static bool once = [] {
    LkRuntime::set_factory_options({.allow_loopback = true});
    return true;
  }();
  (void)once;
  EngineOptions o;
  // With no retries a failed join comes back as an error at once, and join() turns it into an
  // exception.
  o.join_retries = 0;
  return o;
}

// Engine events kept for the test; answers those that wait for the room.
struct Events {
  // Guards items: pump appends from a runtime worker while the test thread searches and erases.
  std::mutex mutex;
  std::condition_variable cv;
  // Kept in order of arrival. Events of a type that no test asks for stay here, so taking one type
  // never loses another.
  std::vector<EngineEvent> items;

  // Removes and returns the oldest event of type T, waiting up to the limit for one to arrive;
  // empty on timeout. A limit of 0ms is a plain poll, because wait_for tests the predicate before
  // it waits.
  template <class T>
  std::optional<T> take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    std::optional<T> out;
    // The predicate does the removal itself, under the lock. That works because wait_for returns
    // as soon as the predicate yields true and does not call it again, so one call takes at most
    // one event.
    cv.wait_for(lock, limit, [&] {
      for (auto it = items.begin(); it != items.end(); ++it)
        if (auto* e = std::get_if<T>(&*it)) {
          // The move must come before the erase, since e points into the element being erased.
          out = std::move(*e);
          items.erase(it);
          return true;
        }
      return false;
    });
    return out;
  }
};

// Both pointers are taken by value so that the coroutine frame owns them; the task runs on after
// join() has returned. It ends when receive() yields nothing.
Task<void> pump(std::shared_ptr<EngineEventChannel> ch, std::shared_ptr<Events> events) {
  while (auto e = co_await ch->receive()) {
    std::visit(
        [](auto& v) {
          // Compiled in only for event types that have a tx with reply(). The reply goes out
          // before the event is stored, so whoever waits for it does not depend on the test ever
          // taking the event.
          if constexpr (requires { v.tx.reply(); }) v.tx.reply();
        },
        *e);
    // Taken after the co_await and released at the end of each pass, so the lock is never held
    // while the coroutine is suspended.
    std::lock_guard lock(events->mutex);
    events->items.push_back(std::move(*e));
    events->cv.notify_all();
  }
}

struct Joined {
  RtcEngine engine;
  // Shared with the pump task, which may outlive this struct and still append.
  std::shared_ptr<Events> events = std::make_shared<Events>();
};

// Failure is thrown because ASSERT macros need a function returning void; GoogleTest reports the
// exception as a failure of the calling test.
Joined join(const SfuServer& sfu, const std::string& identity, const std::string& room) {
  auto r = runtime().block_on(
      RtcEngine::connect(runtime().executor(), sfu.url(), SfuServer::token(identity, room), loopback_options()));
  if (!r) throw std::runtime_error("join failed: " + r.error().display());
  Joined j{r->engine};
  runtime().spawn("media-events", pump(r->events, j.events));
  return j;
}

// Counts decoded frames by size.
class SizeSink final : public lf::VideoSinkWrapper {
 public:
  // Held apart from the sink and shared with it: the sink itself is given away as a unique_ptr,
  // and the test still has to read the counts afterwards.
  struct Seen {
    std::mutex mutex;
    std::map<std::pair<uint32_t, uint32_t>, int> sizes;
  };
  explicit SizeSink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void on_frame(std::unique_ptr<lf::VideoFrame> frame) override {
    auto buffer = frame->video_frame_buffer();
    std::lock_guard lock(seen_->mutex);
    // Indexing creates a zero entry for a size not met before, so the first 320x180 frame sets its
    // count to 1.
    ++seen_->sizes[{buffer->width(), buffer->height()}];
  }

 private:
  std::shared_ptr<Seen> seen_;
};

livekit::AddTrackRequest video_request(const std::string& cid, uint32_t width, uint32_t height) {
  livekit::AddTrackRequest req;
  req.set_cid(cid);
  req.set_name("synthetic");
  req.set_type(livekit::VIDEO);
  req.set_width(width);
  req.set_height(height);
  req.set_source(livekit::CAMERA);
  return req;
}

// Writes through a raw pointer, so out must stay alive until the task ends. The other arguments
// are by value and live in the coroutine frame.
Task<void> create_sender_into(std::optional<EngineResult<rtc::RtpTransceiver>>* out, RtcEngine engine,
                              rtc::MediaStreamTrack track, SenderOptions options,
                              std::vector<rtc::RtpEncodingParameters> encodings) {
  auto created = co_await engine.create_sender(std::move(track), options, std::move(encodings));
  out->emplace(std::move(created));
}

// The engine's create_sender, waited for here. Its result has no empty
// state, which block_on needs, so the wait goes through an optional.
EngineResult<rtc::RtpTransceiver> create_sender(RtcEngine engine, rtc::MediaStreamTrack track, SenderOptions options,
                                                std::vector<rtc::RtpEncodingParameters> encodings) {
  std::optional<EngineResult<rtc::RtpTransceiver>> out;
  runtime().block_on(create_sender_into(&out, std::move(engine), std::move(track), options, std::move(encodings)));
  // The optional is filled by now: block_on returns only after the task has run its emplace.
  return std::move(*out);
}

TEST(EngineMedia, APublishedVideoTrackArrivesAtTheOtherEngineAtItsSize) {
  constexpr uint32_t kWidth = 320, kHeight = 180;
  SfuServer sfu;
  auto alice = join(sfu, "alice", "media-room");
  auto bob = join(sfu, "bob", "media-room");

  auto rt = LkRuntime::get();
  // Published the way the application publishes: the bindings' source and
  // the factory's track over it.
  rtc::NativeVideoSource source({kWidth, kHeight}, false);
  auto track = rtc::create_video_track(rt->factory(), "synthetic-camera", source);

  // The track's own id serves as the cid, which ties the announcement to the track that is later
  // handed to create_sender.
  auto info = runtime().block_on(alice.engine.add_track(video_request(track.id(), kWidth, kHeight)));
  ASSERT_TRUE(info) << info.error().display();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(info->sid().rfind("TR_", 0), 0u);
  EXPECT_EQ(info->width(), kWidth);
  rtc::RtpEncodingParameters encoding;
  encoding.max_bitrate = 800'000;
  encoding.max_framerate = 30;
  rtc::MediaStreamTrack local{track};
  auto transceiver = create_sender(alice.engine, local, SenderOptions{.source = livekit::CAMERA}, {encoding});
  ASSERT_TRUE(transceiver) << transceiver.error().display();
  EXPECT_EQ(transceiver->direction(), rtc::RtpTransceiverDirection::SendOnly);
  // The new transceiver reaches the server only through a fresh offer, so negotiation is asked for
  // once the sender exists. The same call follows remove_track below.
  alice.engine.publisher_negotiation_needed();

  // Bob's subscriber connection gets the track, announced once.
  std::optional<ev::MediaTrack> remote;
  auto seen = std::make_shared<SizeSink::Seen>();
  std::unique_ptr<lf::VideoSinkList> sinks;
  // Microseconds. Each frame adds 33'333, about 30 frames a second, in step with the 33ms sleep
  // and the encoding's max_framerate.
  int64_t ts = 1'000'000;
  int full_size = 0;
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  // Frames are captured all the while, also before Bob has the track, since he can decode nothing
  // unless media keeps flowing. The loop ends after five full-size frames or at the deadline; the
  // checks below tell the two apart.
  while (std::chrono::steady_clock::now() < deadline && full_size < 5) {
    rtc::VideoFrame frame;
    auto buffer = rtc::I420Buffer::create(kWidth, kHeight);
    auto planes = buffer.data_mut();
    // A flat grey picture: constant luma, with both chroma planes at their neutral midpoint of
    // 128.
    std::fill(planes.y.begin(), planes.y.end(), uint8_t(180));
    std::fill(planes.u.begin(), planes.u.end(), uint8_t(128));
    std::fill(planes.v.begin(), planes.v.end(), uint8_t(128));
    frame.buffer = std::make_unique<rtc::I420Buffer>(std::move(buffer));
    frame.timestamp_us = ts;
    source.capture_frame(frame);
    ts += 33'333;
    if (!remote) {
      // Polled without waiting, so that looking for the track does not hold up the next frame.
      remote = bob.events->take<ev::MediaTrack>(0ms);
      if (remote) {
        ASSERT_TRUE(remote->track.is_video());
        EXPECT_FALSE(remote->stream.id().empty());
        EXPECT_TRUE(remote->transceiver.mid());
        sinks = std::make_unique<lf::VideoSinkList>(remote->track.video()->handle().shared());
        sinks->add_sink(lf::new_native_video_sink(std::make_unique<SizeSink>(seen)));
      }
    }
    {
      std::lock_guard lock(seen->mutex);
      // Only frames of exactly the published size count. If the encoder scales down for a while,
      // those frames land under another key and the loop goes on.
      full_size = seen->sizes[{kWidth, kHeight}];
    }
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(remote) << "no remote track at bob";
  EXPECT_GE(full_size, 5);
  // The 200ms leave time for a late second announcement; the first was already removed from the
  // list by take.
  EXPECT_FALSE(bob.events->take<ev::MediaTrack>(200ms)) << "the track was announced twice";
  // The publisher's own subscriber never sees its own track.
  EXPECT_FALSE(alice.events->take<ev::MediaTrack>(0ms));

  // Taking the sender off ends the publication for the server.
  EXPECT_TRUE(runtime().block_on(alice.engine.remove_track(transceiver->sender())));
  alice.engine.publisher_negotiation_needed();

  // Detaches the sink before the engines, and with them the connection that feeds the track, are
  // closed.
  sinks.reset();
  runtime().block_on(alice.engine.close());
  runtime().block_on(bob.engine.close());
  EXPECT_FALSE(runtime().block_on(alice.engine.remove_track(transceiver->sender()))) << "a closed engine refuses";
}

// A remote publisher's H.264 in formats our decoder cannot output, sent
// under the High profile through the media server as written: each is
// refused as a decode error, and the process and the track go on to decode
// the ordinary frames that follow in the same stream.
TEST(EngineMedia, RemoteH264OurDecoderCannotOutputIsRefusedAndTheFramesAfterItStillArrive) {
  struct Case {
    const char* name;
    AVPixelFormat format;
  };
  const Case cases[] = {{"10-bit 4:4:4", AV_PIX_FMT_YUV444P10LE}, {"10-bit monochrome", AV_PIX_FMT_GRAY10LE}};
  constexpr int kFrames = 10;
  // 96x64 differs from the 64x64 checked for the refused formats, so the size of a decoded frame
  // alone tells which part of the stream it came from.
  const auto good = tavix::test::x264_stream(AV_PIX_FMT_YUV420P, kFrames, 96, 64);
  ASSERT_EQ(good.size(), std::size_t(kFrames)) << "libx264 made no stream";
  SfuServer sfu;
  tavix::test::LogCapture log(logging::LevelFilter::warn);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture serves both cases; clearing it makes the count at the end belong to the current
    // case.
    log.clear();
    // A room for each case, hostile-h264-0 and then hostile-h264-1, keeps the tracks of one case
    // away from the watcher of the next.
    const std::string room = "hostile-h264-" + std::to_string(n++);
    auto watcher = join(sfu, "watcher", room);
    auto units = tavix::test::x264_stream(c.format, kFrames);
    ASSERT_EQ(units.size(), std::size_t(kFrames)) << "libx264 cannot make this stream";
    // Read before the ordinary frames are appended: 10 here, while units then grows to 20.
    const std::size_t hostile_units = units.size();
    units.insert(units.end(), good.begin(), good.end());
    RawPublisher publisher(sfu.url(), SfuServer::token("raw-publisher", room), "64001f", units);
    ASSERT_FALSE(publisher.sid().empty()) << "the raw publisher did not publish";

    auto remote = watcher.events->take<ev::MediaTrack>(15s);
    ASSERT_TRUE(remote) << "no remote track at the watcher";
    auto seen = std::make_shared<SizeSink::Seen>();
    lf::VideoSinkList sinks(remote->track.video()->handle().shared());
    sinks.add_sink(lf::new_native_video_sink(std::make_unique<SizeSink>(seen)));
    auto count = [&](uint32_t w, uint32_t h) {
      std::lock_guard lock(seen->mutex);
      return seen->sizes[{w, h}];
    };
    // Three rounds of the stream: the ordinary frames keep coming out.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each round holds 10 ordinary frames, so 30 are awaited. A single round would not show that
    // decoding recovers again when the refused units come back.
    while (std::chrono::steady_clock::now() < deadline && count(96, 64) < 3 * kFrames)
      std::this_thread::sleep_for(50ms);
    EXPECT_GE(count(96, 64), 3 * kFrames);
    EXPECT_EQ(count(64, 64), 0) << hostile_units << " access units of the hostile format came out as frames";
    EXPECT_FALSE(watcher.engine.session()->is_closed());
    EXPECT_GT(log.count("Failed to decode frame"), 0u) << "the refusals were not reported";
    runtime().block_on(watcher.engine.close());
  }
}

TEST(EngineMedia, AddTrackWaitsForTheAnswerOfItsOwnCidOnly) {
  SfuServer sfu;
  auto alice = join(sfu, "alice", "addtrack-room");
  // The server is told to ignore AddTrack: the wait ends by its time limit,
  // and a second announcement of the same cid meanwhile is refused at once.
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"ignoreAddTrack", true}}), 200);
  auto started = std::chrono::steady_clock::now();
  // Runs on the runtime so that the test thread can make the second request meanwhile. The 200ms
  // pause lets this one register its cid first.
  auto first = runtime().spawn_future(alice.engine.add_track(video_request("cid-1", 640, 360)));
  std::this_thread::sleep_for(200ms);
  auto second = runtime().block_on(alice.engine.add_track(video_request("cid-1", 640, 360)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "internal error: track already published");
  auto timed_out = first.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(),
            "internal error: track publication timed out, no response received from the server");
  // The clock was started before the request was spawned, so the elapsed time cannot fall short of
  // the limit if the wait really ran to its end.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kTrackPublishTimeout);
  // The timed-out entry is gone: once the server answers again, the same cid publishes.
  ASSERT_EQ(sfu.admin("faults", {{"identity", "alice"}, {"ignoreAddTrack", false}}), 200);
  auto again = runtime().block_on(alice.engine.add_track(video_request("cid-1", 640, 360)));
  ASSERT_TRUE(again) << again.error().display();
  runtime().block_on(alice.engine.close());
  // A fresh cid, so that the refusal comes from the closed engine and not from a duplicate.
  auto closed = runtime().block_on(alice.engine.add_track(video_request("cid-2", 640, 360)));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "connection error: engine is closed");
}

// A capability whose format line carries `profile` (none without one), as
// the engine writes it.
rtc::RtpCodecCapability cap(std::string mime, std::string profile = {}) {
  rtc::RtpCodecCapability c;
  c.mime_type = std::move(mime);
  // Without a profile the line stays unset rather than empty. With "42e01f" it reads
  // "level-asymmetry-allowed=1;profile-level-id=42e01f".
  if (!profile.empty()) c.sdp_fmtp_line = "level-asymmetry-allowed=1;profile-level-id=" + profile;
  return c;
}

rtc::RtpCodecCapability cap_line(std::string mime, std::string line) {
  rtc::RtpCodecCapability c;
  c.mime_type = std::move(mime);
  c.sdp_fmtp_line = std::move(line);
  return c;
}

TEST(SenderSetup, CodecPreferencesKeepOneCodecAndOrderH264Profiles) {
  // Shortens each capability to "mime:profile", or "mime:-" without one. It takes everything after
  // the key up to the end of the line, which fits because cap() writes the profile last.
  auto ids = [](const std::vector<rtc::RtpCodecCapability>& v) {
    static const std::string key = "profile-level-id=";
    std::vector<std::string> out;
    for (const auto& c : v) {
      std::string id = "-";
      if (c.sdp_fmtp_line && c.sdp_fmtp_line->find(key) != std::string::npos)
        id = c.sdp_fmtp_line->substr(c.sdp_fmtp_line->find(key) + key.size());
      out.push_back(c.mime_type + ":" + id);
    }
    return out;
  };
  // The order matters: entries without a preferred profile are expected to keep it. The rtx entry
  // must be dropped, and the H264 entry without a profile must be kept.
  std::vector<rtc::RtpCodecCapability> h264 = {cap("video/H264", "42e01f"),
                                               cap("video/H264", "640c1f"),
                                               cap("video/H264", "64001f"),
                                               cap("video/H264", "4d001f"),
                                               cap("video/rtx"),
                                               cap("video/H264")};
  struct Case {
    uint32_t codec;
    // When true, 64001f is expected first and 640c1f second, with the rest in input order. When
    // false, 42e01f leads, which it already does here, so only rtx disappears.
    bool high;
    std::vector<rtc::RtpCodecCapability> caps;
    std::vector<std::string> want;
  } cases[] = {
      {1,
       true,
       h264,
       {"video/H264:64001f", "video/H264:640c1f", "video/H264:42e01f", "video/H264:4d001f", "video/H264:-"}},
      {1,
       false,
       h264,
       {"video/H264:42e01f", "video/H264:640c1f", "video/H264:64001f", "video/H264:4d001f", "video/H264:-"}},
      {0,
       false,
       {cap("video/VP8"), cap("video/vp8"), cap("video/VP9"), cap("video/red")},
       {"video/VP8:-", "video/vp8:-"}},
      {3, false, {cap("video/VP8")}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(video_codec_preferences(c.caps, c.codec, c.high)), c.want) << c.codec << c.high;

  // The profile is read from anywhere in the format line, in any letter case
  // and with blanks around key and value; a lone value or a longer key is no
  // profile.
  struct LineCase {
    // In the first case only the third line holds a readable 64001F, so it moves to the front and
    // the other two follow in their order. In the second, the 42E01F line overtakes the one
    // without a profile.
    bool high;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  } line_cases[] = {
      {true,
       {"packetization-mode=1; 64001f", "x-profile-level-id=64001f",
        "packetization-mode=1; Profile-Level-Id = 64001F "},
       {"packetization-mode=1; Profile-Level-Id = 64001F ", "packetization-mode=1; 64001f",
        "x-profile-level-id=64001f"}},
      {false,
       {"packetization-mode=1", " PROFILE-LEVEL-ID=42E01F"},
       {" PROFILE-LEVEL-ID=42E01F", "packetization-mode=1"}},
  };
  for (const auto& c : line_cases) {
    std::vector<rtc::RtpCodecCapability> caps;
    for (const auto& line : c.lines) caps.push_back(cap_line("video/H264", line));
    std::vector<std::string> got;
    // Compares whole lines, since ids() finds the key only in lower case, and this also shows that
    // the lines come back unaltered.
    for (const auto& kept : video_codec_preferences(caps, 1, c.high)) got.push_back(kept.sdp_fmtp_line.value_or("-"));
    EXPECT_EQ(got, c.want) << c.high;
  }
}

TEST(SenderSetup, StartBitrateIsSeventyPercentFromThreeHundredKbps) {
  // Input is in bits per second and the result in kilobits: 300'000 gives 300 x 0.7 = 210, and
  // 2'500'000 gives 1750. No maximum, or one just below the threshold, yields no value rather than
  // zero.
  EXPECT_EQ(start_bitrate_kbps(std::nullopt), std::nullopt);
  EXPECT_EQ(start_bitrate_kbps(299'999), std::nullopt);
  EXPECT_EQ(start_bitrate_kbps(300'000), 210u);
  EXPECT_EQ(start_bitrate_kbps(2'500'000), 1750u);
}

}  // namespace
}  // namespace tavix::rtc_engine
