// The transformer on its own, driven with hand-made encoded frames: what the
// send path appends, what the receive path strips and remembers, the timing
// stages, the tables' bounds and the capture-time link of the encoders.
#include <gtest/gtest.h>

#include <api/frame_transformer_interface.h>
#include <rtc_base/ref_counted_object.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/bindings/packet_trailer.hpp"
#include "rtc/native/capture_time.hpp"
#include "rtc/native/packet_trailer.hpp"
#include "rtc/native/packet_trailer_transformer.hpp"

namespace lf = livekit_ffi;

namespace {

using Bytes = std::vector<uint8_t>;

// An encoded frame whose SSRC and RTP timestamp each test chooses. Both steer the transformer: the
// SSRC selects the output callback and decides when the receive table is dropped, and the RTP
// timestamp is the key of capture times and received values.
class FakeFrame final : public webrtc::TransformableVideoFrameInterface {
 public:
  FakeFrame(Bytes data, uint32_t ssrc, uint32_t rtp_timestamp)
      : data_(std::move(data)), ssrc_(ssrc), rtp_timestamp_(rtp_timestamp) {}
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  // Builds the new vector before replacing the old one, so the caller may pass a view into this
  // frame's own data. The view returned earlier by GetData() is no longer valid afterwards.
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_ = Bytes(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return 96; }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return rtp_timestamp_; }
  bool IsKeyFrame() const override { return false; }
  std::vector<uint8_t> GetAdditionalData() const override { return {}; }
  // The trailer never reads the RTP header metadata.
  const webrtc::VideoFrameMetadata& GetMetadata() const override { std::abort(); }

 private:
  Bytes data_;
  uint32_t ssrc_;
  uint32_t rtp_timestamp_;
};

// Keeps a copy of each payload in order of arrival. The tests read frames without the lock, which
// works because Transform() calls back before it returns, on the calling thread.
struct Output : webrtc::TransformedFrameCallback {
  std::mutex mutex;
  std::vector<Bytes> frames;
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    auto data = frame->GetData();
    std::lock_guard lock(mutex);
    frames.emplace_back(data.begin(), data.end());
  }
};

struct Events {
  std::mutex mutex;
  std::vector<lf::TimingEvent> list;
  void add(const lf::TimingEvent& e) {
    std::lock_guard lock(mutex);
    list.push_back(e);
  }
};

// Sets the caller's flag from its destructor, so a test can see the moment the transformer lets go
// of it. The flag must outlive the observer; a null pointer turns this off.
struct PublishObserver : lf::VideoPublishTimingObserverWrapper {
  std::shared_ptr<Events> events;
  bool* released = nullptr;
  explicit PublishObserver(std::shared_ptr<Events> e, bool* r = nullptr) : events(std::move(e)), released(r) {}
  ~PublishObserver() override {
    if (released) *released = true;
  }
  void on_publish_timing(const lf::TimingEvent& e) override { events->add(e); }
};

struct SubscribeObserver : lf::VideoSubscribeTimingObserverWrapper {
  std::shared_ptr<Events> events;
  explicit SubscribeObserver(std::shared_ptr<Events> e) : events(std::move(e)) {}
  void on_subscribe_timing(const lf::TimingEvent& e) override { events->add(e); }
};

std::unique_ptr<FakeFrame> frame(const std::string& text, uint32_t ssrc, uint32_t rtp_timestamp) {
  return std::make_unique<FakeFrame>(Bytes(text.begin(), text.end()), ssrc, rtp_timestamp);
}

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The injected clock's fixed reading in microseconds. It differs from the capture times and user
// timestamps used with it, so a mix-up in an event's time field shows.
constexpr int64_t kClock = 1'700'000'000'000'000;

// A send transformer whose capture times come from a fixed map of RTP
// timestamps, with a fixed clock.
struct SendSide {
  // Filled by the tests after construction; the transformer's capture-time function reads it
  // through this at each call. A copied SendSide would therefore still read the original's map.
  std::map<uint32_t, int64_t> capture_times;
  rtc::scoped_refptr<lf::PacketTrailerTransformer> transformer;
  lf::PacketTrailerHandler handler;
  rtc::scoped_refptr<Output> output = rtc::make_ref_counted<Output>();
  std::shared_ptr<Events> events = std::make_shared<Events>();

  SendSide()
      : transformer(rtc::make_ref_counted<lf::PacketTrailerTransformer>(
            lf::TransformDirection::Send,
            [this](uint32_t, uint32_t ts) -> std::optional<int64_t> {
              auto it = capture_times.find(ts);
              // No answer is a case of its own, separate from a capture time that has no recorded
              // entry. Both end in a trailer of zeros.
              if (it == capture_times.end()) return std::nullopt;
              return it->second;
            },
            [] { return kClock; })),
        handler(transformer) {
    // Registered for SSRC 1111 alone, with no general callback. Frames sent through this struct
    // must carry that SSRC, or they are dropped and output stays empty.
    transformer->RegisterTransformedFrameSinkCallback(output, 1111);
    handler.set_publish_timing_observer(std::make_unique<PublishObserver>(events));
  }
};

struct ReceiveSide {
  // Declared before handler, which is initialised from it, so the order of these members matters.
  // The capture-time function is null because these tests look up capture times on the send side
  // alone.
  rtc::scoped_refptr<lf::PacketTrailerTransformer> transformer = rtc::make_ref_counted<lf::PacketTrailerTransformer>(
      lf::TransformDirection::Receive, nullptr, [] { return kClock; });
  lf::PacketTrailerHandler handler{transformer};
  rtc::scoped_refptr<Output> output = rtc::make_ref_counted<Output>();
  std::shared_ptr<Events> events = std::make_shared<Events>();

  ReceiveSide() {
    // The general callback, so frames of any SSRC reach output, unlike in SendSide.
    transformer->RegisterTransformedFrameCallback(output);
    handler.set_subscribe_timing_observer(std::make_unique<SubscribeObserver>(events));
  }
};

// Also demands the fixed clock, so it suits SendSide and ReceiveSide but not a transformer built
// without an injected clock.
void expect_event(const lf::TimingEvent& e, uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  EXPECT_EQ(e.stage, stage);
  EXPECT_EQ(e.time_us, kClock);
  EXPECT_EQ(e.user_timestamp, user_timestamp);
  EXPECT_EQ(e.frame_id, frame_id);
}

}  // namespace

TEST(TrailerTransformer, SenderAppendsWhatTheReceiverStripsAndHandsOutOnce) {
  SendSide send;
  // The source records under the capture time cut to a whole millisecond;
  // the encoded frame's capture time (whole milliseconds) finds it.
  send.handler.record_frame_metadata(1'234'567, 0xABCDEF, 77);
  // The link in numbers: metadata recorded at 1'234'567 is filed under 1'234'000, and RTP
  // timestamp 90'000 maps to that same value.
  send.capture_times[90'000] = 1'234'000;
  send.transformer->Transform(frame("payload", 1111, 90'000));
  ASSERT_EQ(send.output->frames.size(), 1u);
  const Bytes wire = send.output->frames[0];
  EXPECT_EQ(wire, lf::append_trailer(bytes("payload"), {0xABCDEF, 77}));
  // A sent frame yields stage 1 and then stage 2, both with the values found for its capture.
  ASSERT_EQ(send.events->list.size(), 2u);
  expect_event(send.events->list[0], 1, 0xABCDEF, 77);
  expect_event(send.events->list[1], 2, 0xABCDEF, 77);
  // Every simulcast layer of the capture finds the entry again.
  send.transformer->Transform(frame("layer2", 1111, 90'000));
  // The send side's lookup leaves the entry in place, in contrast to the receive side below, where
  // a lookup uses it up.
  EXPECT_EQ(send.output->frames[1], lf::append_trailer(bytes("layer2"), {0xABCDEF, 77}));

  ReceiveSide recv;
  // SSRC and RTP timestamp differ from the sender's on purpose: the values travel in the payload
  // bytes, and the receiver files them under the timestamp it sees itself, 5555.
  recv.transformer->Transform(std::make_unique<FakeFrame>(wire, 2222, 5555));
  ASSERT_EQ(recv.output->frames.size(), 1u);
  EXPECT_EQ(recv.output->frames[0], bytes("payload"));
  ASSERT_EQ(recv.events->list.size(), 2u);
  expect_event(recv.events->list[0], 0, 0xABCDEF, 77);
  expect_event(recv.events->list[1], 1, 0xABCDEF, 77);

  EXPECT_EQ(recv.handler.lookup(5555), 0xABCDEFu);
  EXPECT_EQ(recv.handler.last_frame_id(), 77u);
  // The first lookup removed the entry, so the second one misses. Each decoded frame can collect
  // its values once.
  EXPECT_EQ(recv.handler.lookup(5555), lf::kNoUserTimestamp);
  EXPECT_EQ(recv.handler.last_frame_id(), 77u);  // a miss leaves it
  EXPECT_EQ(recv.transformer->rtp_table_size(), 0u);
}

// The core's lookup: a frame id of 0 is no frame id, and a stored user
// timestamp of all ones cannot be told from a miss, so it counts as none.
TEST(TrailerTransformer, CoreLookupTurnsTheTwoCallsIntoOptionalMetadata) {
  ReceiveSide recv;
  // A second handler over the same transformer. The received values live in the transformer, so
  // this one finds what recv's frames put there.
  tavix::rtc::PacketTrailerHandler core(
      tavix::rtc::SharedHandle<lf::PacketTrailerHandler>(std::make_shared<lf::PacketTrailerHandler>(recv.transformer)));
  recv.transformer->Transform(std::make_unique<FakeFrame>(lf::append_trailer(bytes("a"), {42, 0}), 1, 100));
  // All ones equals the value lookup() returns for a miss, so the valid frame id 9 is lost along
  // with it.
  recv.transformer->Transform(std::make_unique<FakeFrame>(lf::append_trailer(bytes("b"), {~0ull, 9}), 1, 200));
  recv.transformer->Transform(std::make_unique<FakeFrame>(lf::append_trailer(bytes("c"), {43, 8}), 1, 300));
  // Traced: {42, 0} keeps its user timestamp but has no frame id, {~0, 9} becomes no metadata at
  // all, and {43, 8} comes back whole, once.
  EXPECT_EQ(core.lookup(100), (tavix::rtc::FrameMetadata{42u, std::nullopt}));
  EXPECT_EQ(core.lookup(200), std::nullopt);
  EXPECT_EQ(core.lookup(300), (tavix::rtc::FrameMetadata{43u, 8u}));
  EXPECT_EQ(core.lookup(300), std::nullopt);
}

TEST(TrailerTransformer, SenderWithoutCaptureTimeOrEntryWritesZeros) {
  SendSide send;
  send.handler.record_frame_metadata(5'000'000, 9, 9);
  // The entry above sits at 5'000'000, so 6'000'000 finds nothing, although a capture time is
  // known.
  send.capture_times[100] = 6'000'000;  // a capture time with no recorded entry
  send.transformer->Transform(frame("a", 1111, 100));
  send.transformer->Transform(frame("b", 1111, 200));  // no capture time at all
  ASSERT_EQ(send.output->frames.size(), 2u);
  // An enabled sender appends a trailer even when it has no values. Sending zeros keeps the layout
  // the same for each frame.
  EXPECT_EQ(send.output->frames[0], lf::append_trailer(bytes("a"), {0, 0}));
  EXPECT_EQ(send.output->frames[1], lf::append_trailer(bytes("b"), {0, 0}));
  // Two frames with two stages each; a missing entry does not suppress the reports.
  ASSERT_EQ(send.events->list.size(), 4u);
  for (const auto& e : send.events->list) EXPECT_EQ(e.user_timestamp, 0u);
}

TEST(TrailerTransformer, DisabledSidesPassFramesUntouched) {
  SendSide send;
  send.handler.set_enabled(false);
  // Recording goes on while the sender is disabled, and the entry is still found: the stage 2
  // event below carries 5 and 6 although the payload is left alone.
  send.handler.record_frame_metadata(1'000'000, 5, 6);
  send.capture_times[1] = 1'000'000;
  send.transformer->Transform(frame("plain", 1111, 1));
  ASSERT_EQ(send.output->frames.size(), 1u);
  EXPECT_EQ(send.output->frames[0], bytes("plain"));
  // A disabled sender still reports its stages.
  ASSERT_EQ(send.events->list.size(), 2u);
  expect_event(send.events->list[1], 2, 5, 6);

  ReceiveSide recv;
  recv.handler.set_enabled(false);
  const auto framed = lf::append_trailer(bytes("x"), {1, 2});
  recv.transformer->Transform(std::make_unique<FakeFrame>(framed, 3, 4));
  ASSERT_EQ(recv.output->frames.size(), 1u);
  EXPECT_EQ(recv.output->frames[0], framed);
  // Unlike the sender, a disabled receiver reports no stages and stores nothing, so the following
  // lookup misses even though the frame did carry a trailer.
  EXPECT_TRUE(recv.events->list.empty());
  EXPECT_EQ(recv.handler.lookup(4), lf::kNoUserTimestamp);

  // Switching back on takes effect with the next frame.
  recv.handler.set_enabled(true);
  // The same bytes and timestamp as before, so the switch is the one thing that changed.
  recv.transformer->Transform(std::make_unique<FakeFrame>(framed, 3, 4));
  EXPECT_EQ(recv.output->frames[1], bytes("x"));
}

TEST(TrailerTransformer, ReceivedFrameWithoutTrailerGoesOnAndReportsZeros) {
  ReceiveSide recv;
  // Magic present but no known element: not stripped.
  const Bytes foreign = {0x10, 0x20, static_cast<uint8_t>(~5), 'L', 'K', 'T', 'S'};
  recv.transformer->Transform(std::make_unique<FakeFrame>(foreign, 3, 4));
  ASSERT_EQ(recv.output->frames.size(), 1u);
  EXPECT_EQ(recv.output->frames[0], foreign);
  ASSERT_EQ(recv.events->list.size(), 2u);
  // Both receive stages are still reported, with zeros, but no table entry is made. A later lookup
  // for this frame would be a miss and not a hit on zeros.
  expect_event(recv.events->list[0], 0, 0, 0);
  expect_event(recv.events->list[1], 1, 0, 0);
  EXPECT_EQ(recv.transformer->rtp_table_size(), 0u);
}

TEST(TrailerTransformer, OutputCallbacksPerSsrcThenGeneralElseDropped) {
  auto transformer = rtc::make_ref_counted<lf::PacketTrailerTransformer>(lf::TransformDirection::Receive);
  lf::PacketTrailerHandler handler(transformer);
  auto events = std::make_shared<Events>();
  handler.set_subscribe_timing_observer(std::make_unique<SubscribeObserver>(events));
  const auto framed = lf::append_trailer(bytes("x"), {1, 2});

  // No callback at all: recorded, stage 0 only, dropped.
  transformer->Transform(std::make_unique<FakeFrame>(framed, 7, 1));
  // Stage 1 is absent because it belongs to handing the frame on, and there was no callback to
  // hand it to.
  ASSERT_EQ(events->list.size(), 1u);
  EXPECT_EQ(events->list[0].stage, 0u);

  auto general = rtc::make_ref_counted<Output>();
  auto for_seven = rtc::make_ref_counted<Output>();
  transformer->RegisterTransformedFrameCallback(general);
  transformer->RegisterTransformedFrameSinkCallback(for_seven, 7);
  transformer->Transform(std::make_unique<FakeFrame>(framed, 7, 2));
  transformer->Transform(std::make_unique<FakeFrame>(framed, 8, 3));
  // One frame each: SSRC 7 goes to its own callback and not to the general one as well, while SSRC
  // 8 has none of its own and falls back.
  EXPECT_EQ(for_seven->frames.size(), 1u);
  EXPECT_EQ(general->frames.size(), 1u);

  transformer->UnregisterTransformedFrameSinkCallback(7);
  transformer->Transform(std::make_unique<FakeFrame>(framed, 7, 4));
  // With its own callback gone, SSRC 7 falls back to the general one, taking its count from 1 to
  // 2.
  EXPECT_EQ(general->frames.size(), 2u);
  transformer->UnregisterTransformedFrameCallback();
  transformer->Transform(std::make_unique<FakeFrame>(framed, 7, 5));
  // Still 2: with both callbacks unregistered the frame is dropped, as at the start.
  EXPECT_EQ(general->frames.size(), 2u);
}

TEST(TrailerTransformer, TablesStayBoundedAndFollowTheSsrc) {
  auto send = rtc::make_ref_counted<lf::PacketTrailerTransformer>(lf::TransformDirection::Send);
  // Multiplying by 1000 gives each entry a millisecond of its own, from 0 to 300'000. That makes
  // 301 distinct keys against a bound of 300.
  for (int i = 0; i < 301; ++i) send->record_frame_metadata(int64_t{i} * 1000, i, 0);
  EXPECT_EQ(send->capture_table_size(), 300u);
  // Recording the same millisecond again overwrites, it does not grow.
  send->record_frame_metadata(300'999, 1, 1);
  // 300'999 is cut to 300'000, the key of the last entry from the loop, so it replaces that one.
  EXPECT_EQ(send->capture_table_size(), 300u);

  auto recv = rtc::make_ref_counted<lf::PacketTrailerTransformer>(lf::TransformDirection::Receive);
  auto output = rtc::make_ref_counted<Output>();
  recv->RegisterTransformedFrameCallback(output);
  // Writes the RTP timestamp as the user timestamp and the SSRC as the frame id, so a lookup tells
  // which stream an entry came from.
  auto push = [&](uint32_t ssrc, uint32_t ts) {
    recv->Transform(std::make_unique<FakeFrame>(lf::append_trailer(bytes("f"), {ts, ssrc}), ssrc, ts));
  };
  for (uint32_t ts = 1; ts <= 301; ++ts) push(10, ts);
  EXPECT_EQ(recv->rtp_table_size(), 300u);
  EXPECT_FALSE(recv->lookup(1).has_value());  // the oldest went first
  // One entry over the bound pushes out one entry: timestamp 1 is gone and 2 is still there. This
  // lookup also removes it.
  EXPECT_TRUE(recv->lookup(2).has_value());

  // The first frame of another SSRC drops every entry of the old one.
  push(20, 5000);
  EXPECT_EQ(recv->rtp_table_size(), 1u);
  push(20, 5001);
  push(10, 6000);
  // 5001 had brought the table to two entries. Going back to SSRC 10 counts as a change like any
  // other, so both are dropped and 6000 stands alone; the entries stored earlier for SSRC 10 do
  // not return.
  EXPECT_EQ(recv->rtp_table_size(), 1u);
  auto found = recv->lookup(6000);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->frame_id, 10u);
}

TEST(TrailerTransformer, ReplacingOrClearingAnObserverReleasesIt) {
  auto transformer = rtc::make_ref_counted<lf::PacketTrailerTransformer>(lf::TransformDirection::Send);
  lf::PacketTrailerHandler handler(transformer);
  auto first_events = std::make_shared<Events>(), second_events = std::make_shared<Events>();
  bool first_released = false, second_released = false;
  handler.set_publish_timing_observer(std::make_unique<PublishObserver>(first_events, &first_released));
  handler.notify_publish_timing(0, 1, 2);
  handler.set_publish_timing_observer(std::make_unique<PublishObserver>(second_events, &second_released));
  // The old observer is destroyed by the time the setter returns, so nothing it refers to is
  // needed from here on.
  EXPECT_TRUE(first_released);
  handler.notify_publish_timing(0, 3, 4);
  handler.clear_publish_timing_observer();
  EXPECT_TRUE(second_released);
  // Reporting with no observer set does nothing, which the counts of one below confirm.
  handler.notify_publish_timing(0, 5, 6);
  ASSERT_EQ(first_events->list.size(), 1u);
  ASSERT_EQ(second_events->list.size(), 1u);
  EXPECT_EQ(second_events->list[0].user_timestamp, 3u);
  // No clock was injected, so the default one is in use. The bound is 1.6e15 microseconds since
  // the epoch, far beyond a clock counting from system start; the int64_t keeps the product from
  // overflowing int.
  EXPECT_GT(second_events->list[0].time_us, int64_t{1'600'000'000} * 1'000'000);  // wall clock, not steady
}

TEST(CaptureTimeLink, InFlightFrameTeachesTheSsrcOffset) {
  constexpr uint32_t kSsrc = 0x5EED0001;
  // Nothing is in flight and no offset is known yet. What is learned below outlasts the scopes and
  // belongs to no object here, so the test needs an SSRC that other tests do not use.
  EXPECT_FALSE(lf::encoded_frame_capture_time_us(kSsrc, 1000).has_value());
  // The encoder delivered timestamp 1000 captured at 7.654321 s; on the wire
  // its RTP timestamp carries a random start offset.
  constexpr uint32_t kOffset = 0xFFFFFF00;  // wraps
  {
    lf::capture_time_internal::InFlightScope scope(1000, 7'654'321);
    // The sum wraps in 32 bits: 1000 + 0xFFFFFF00 is 744. The lookup pairs 744 with the in-flight
    // timestamp 1000 and so learns the offset for this SSRC. The capture time 7'654'321 comes back
    // as 7'654'000, cut to the millisecond like the recorded metadata.
    EXPECT_EQ(lf::encoded_frame_capture_time_us(kSsrc, 1000 + kOffset), 7'654'000);
  }
  // Later frames of that SSRC are found without being in flight, e.g. when
  // a transformer ahead in the chain defers them to another thread.
  { lf::capture_time_internal::InFlightScope scope(4000, 7'687'654); }
  // On the wire this is 3744; taking the learned offset away modulo 2^32 gives 4000, whose capture
  // time was kept after its scope closed.
  EXPECT_EQ(lf::encoded_frame_capture_time_us(kSsrc, 4000 + kOffset), 7'687'000);
  // The offset is known, but the encoder delivered no frame with timestamp 5000, so there is no
  // capture time to return.
  EXPECT_FALSE(lf::encoded_frame_capture_time_us(kSsrc, 5000 + kOffset).has_value());
  // Offsets are kept per SSRC: the neighbouring one has learned none and has no frame in flight to
  // learn from, so the known frame 4000 does not help it.
  EXPECT_FALSE(lf::encoded_frame_capture_time_us(kSsrc + 1, 4000 + kOffset).has_value());
}
