// Push-audio sources (queued and direct), the native audio sink's
// conversion, and the remote stream's ring.
#include <api/media_stream_interface.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "rtc/bindings/audio_frame_ring.hpp"
#include "rtc/bindings/audio_source.hpp"
#include "rtc/native/audio_track.hpp"
#include "tavix_test/log_capture.hpp"

namespace lf = livekit_ffi;
namespace trtc = tavix::rtc;
using namespace std::chrono_literals;

namespace {

// Records every block a source hands out.
struct CollectingSink : webrtc::AudioTrackSinkInterface {
  // Guards the counters and vectors below. Blocks may arrive on another thread while a test reads
  // them, so tests lock it before touching the fields directly.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int16_t> audible;  // non-silent blocks, concatenated
  std::size_t blocks = 0;
  std::size_t silent_blocks = 0;
  std::vector<std::size_t> frames;
  std::vector<int> rates;

  // The block length is channels times frames, so 480 stereo frames make 960 samples. A block
  // counts as silent only if all its samples are zero; one non-zero sample puts the whole block
  // into audible, zeros included. The samples are copied here, so nothing points into the source's
  // buffer afterwards.
  void OnData(const void* data, int bits, int rate, size_t channels, size_t number_of_frames) override {
    EXPECT_EQ(bits, 16);
    const auto* samples = static_cast<const int16_t*>(data);
    const std::size_t n = channels * number_of_frames;
    std::lock_guard lock(mutex);
    ++blocks;
    frames.push_back(number_of_frames);
    rates.push_back(rate);
    if (std::all_of(samples, samples + n, [](int16_t s) { return s == 0; })) ++silent_blocks;
    else audible.insert(audible.end(), samples, samples + n);
    // Signalled for silent blocks too, because one test waits on the block count while nothing
    // audible arrives.
    cv.notify_all();
  }

  // Counts single samples over all channels, not frames: 4,800 stereo frames are 9,600. Returns
  // false when the limit runs out, so callers must check the result.
  bool wait_for_audible(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return audible.size() >= count; });
  }
  std::size_t block_count() {
    std::lock_guard lock(mutex);
    return blocks;
  }
};

// Never silent, so the sink can tell real samples from underrun silence.
std::vector<int16_t> ramp(std::size_t n, int start = 0) {
  std::vector<int16_t> out(n);
  // Values run from 1 to 1000 and wrap, never reaching 0. A start offset continues an earlier
  // ramp: ramp(9600) ends on 600 and ramp(19200, 9600) begins with 601, so a lost or swapped block
  // at the seam shows up.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>((start + i) % 1000 + 1);
  return out;
}

// Both pointers are borrowed and may be null. What they point to must outlive the context, which
// can sit in the source until a later delivery.
struct Fired : lf::AudioCaptureContext {
  std::promise<std::chrono::steady_clock::time_point>* promise = nullptr;
  std::atomic<int>* count = nullptr;
};

// Owns the context, which is destroyed on return. The downcast holds because every push here
// passes a Fired. The count goes up before the promise is set, so a test woken by the promise
// already sees the new count.
void on_fired(std::unique_ptr<lf::AudioCaptureContext> context) {
  auto* fired = static_cast<Fired*>(context.get());
  if (fired->count) fired->count->fetch_add(1);
  if (fired->promise) fired->promise->set_value(std::chrono::steady_clock::now());
}

std::unique_ptr<Fired> fired_context(std::atomic<int>& count,
                                     std::promise<std::chrono::steady_clock::time_point>* promise = nullptr) {
  auto context = std::make_unique<Fired>();
  context->count = &count;
  context->promise = promise;
  return context;
}

}  // namespace

TEST(AudioTrackSource, QueuedPushesArePacedByTheirCompletion) {
  // 48,000 Hz times 2 channels times 100 ms gives the limit of 9,600 samples checked next.
  auto source = lf::create_audio_track_source({}, 48000, 2, 100);
  EXPECT_EQ(source->queue_limit_samples(), 9600);
  CollectingSink sink;
  source->engine_source()->AddSink(&sink);

  // One queue length into an empty queue completes before the call returns.
  std::atomic<int> fired{0};
  const auto first = ramp(9600);
  ASSERT_TRUE(source->capture_frame(first, 48000, 2, 4800, fired_context(fired), on_fired));
  EXPECT_EQ(fired.load(), 1);
  // Waits until the whole first push has been delivered, so the second one meets an empty queue
  // and the timing below starts from a known level.
  ASSERT_TRUE(sink.wait_for_audible(9600));

  // Two queue lengths are taken but owe their completion; until it fires
  // every further push is refused.
  std::promise<std::chrono::steady_clock::time_point> drained;
  auto drained_at = drained.get_future();
  const auto second = ramp(19200, 9600);
  // Stamped before the push, so the measured span covers the whole wait and the lower bound cannot
  // fail through a late start.
  const auto pushed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(source->capture_frame(second, 48000, 2, 9600, fired_context(fired, &drained), on_fired));
  EXPECT_EQ(fired.load(), 1);
  // A single stereo frame is enough to show the refusal: it depends on the completion still owed,
  // not on the size of the new push.
  EXPECT_FALSE(source->capture_frame(ramp(2), 48000, 2, 1, fired_context(fired), on_fired));
  // A completion that never fires fails here after five seconds; without this check, get() below
  // would block forever.
  ASSERT_EQ(drained_at.wait_for(5s), std::future_status::ready);
  // Ten 10 ms deliveries bring 19,200 samples down to 9,600.
  EXPECT_GE(drained_at.get() - pushed_at, 80ms);
  EXPECT_TRUE(source->capture_frame(ramp(2), 48000, 2, 1, fired_context(fired), on_fired));

  // Everything came out in order, in 10 ms blocks of the source's format.
  ASSERT_TRUE(sink.wait_for_audible(9600 + 19200 + 2 - 2));
  // The source was handed a raw pointer and the sink, declared later, is destroyed first, so it
  // has to be unregistered before the test ends.
  source->engine_source()->RemoveSink(&sink);
  std::lock_guard lock(sink.mutex);
  std::vector<int16_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  // Must stop the test when too little arrived, since the comparison below walks the full expected
  // length and would read past the end of audible.
  ASSERT_GE(sink.audible.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.audible.begin()));
  // 480 frames per channel are 10 ms at 48,000 Hz. Silent blocks are recorded as well, so underrun
  // blocks have to keep the same size and rate.
  EXPECT_TRUE(std::all_of(sink.frames.begin(), sink.frames.end(), [](std::size_t f) { return f == 480; }));
  EXPECT_TRUE(std::all_of(sink.rates.begin(), sink.rates.end(), [](int r) { return r == 48000; }));
}

TEST(AudioTrackSource, PartialBlocksWaitAndClearingFiresThePendingCompletion) {
  auto source = lf::create_audio_track_source({}, 48000, 1, 100);
  CollectingSink sink;
  source->engine_source()->AddSink(&sink);
  std::atomic<int> fired{0};

  // Fewer samples than a block are held back; sinks get silence meanwhile.
  ASSERT_TRUE(source->capture_frame(ramp(100), 48000, 1, 100, fired_context(fired), on_fired));
  // Read after the push, so the three further blocks awaited below were all delivered while the
  // 100 samples were already waiting.
  const std::size_t before = sink.block_count();
  {
    std::unique_lock lock(sink.mutex);
    // Reads the field directly; block_count() would lock the mutex this thread already holds.
    EXPECT_TRUE(sink.cv.wait_for(lock, 5s, [&] { return sink.blocks >= before + 3; }));
  }
  EXPECT_EQ(source->queued_samples(), 100u);
  {
    std::lock_guard lock(sink.mutex);
    EXPECT_TRUE(sink.audible.empty());
  }

  // A pending completion survives the clear and fires on the next delivery.
  std::promise<std::chrono::steady_clock::time_point> done;
  auto done_at = done.get_future();
  // With the 100 samples held back this makes 9,100, above the mono limit of 4,800, so the
  // completion stays owed. Draining 4,300 samples would take nine deliveries of 480; the clear
  // makes that unnecessary.
  ASSERT_TRUE(source->capture_frame(ramp(9000), 48000, 1, 9000, fired_context(fired, &done), on_fired));
  source->clear_buffer();
  ASSERT_EQ(done_at.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(source->queued_samples(), 0u);
  source->engine_source()->RemoveSink(&sink);
}

// A block labelled with the source's format but holding another would
// reach the far end as noise, so it is refused outright.
TEST(AudioTrackSource, RefusesSamplesOfAnotherFormat) {
  struct Case {
    int32_t queue_ms;
    uint32_t rate;
    uint32_t channels;
  };
  // Crosses a wrong rate and a wrong channel count with both modes, as a queue of 0 ms selects
  // direct delivery and takes a different path from a queued source.
  for (const Case c : {Case{100, 44100, 2}, Case{100, 48000, 1}, Case{0, 44100, 2}, Case{0, 48000, 1}}) {
    SCOPED_TRACE("queue " + std::to_string(c.queue_ms) + " ms, " + std::to_string(c.rate) + " Hz, " +
                 std::to_string(c.channels) + " channels");
    auto source = lf::create_audio_track_source({}, 48000, 2, c.queue_ms);
    CollectingSink sink;
    source->engine_source()->AddSink(&sink);
    std::atomic<int> fired{0};
    // 960 samples divide evenly into 480 stereo or 960 mono frames, so the label is the only thing
    // wrong with the push.
    const auto samples = ramp(960);
    EXPECT_FALSE(source->capture_frame(samples, c.rate, c.channels, 960 / c.channels, fired_context(fired), on_fired));
    // Three delivery periods, enough for a queued source to hand out samples it had wrongly
    // accepted before the sink is checked.
    std::this_thread::sleep_for(30ms);
    source->engine_source()->RemoveSink(&sink);
    // A refused push must not run its completion, or a caller would take the samples as accepted.
    EXPECT_EQ(fired.load(), 0);
    EXPECT_EQ(source->queued_samples(), 0u);
    std::lock_guard lock(sink.mutex);
    EXPECT_TRUE(sink.audible.empty());
  }
}

TEST(AudioTrackSource, DirectPushesReachEverySinkEntryAtOnce) {
  auto source = lf::create_audio_track_source({}, 48000, 1, 0);
  EXPECT_EQ(source->queue_limit_samples(), 0);
  std::atomic<int> fired{0};
  EXPECT_TRUE(source->capture_frame(ramp(480), 48000, 1, 480, fired_context(fired), on_fired));  // no sinks

  CollectingSink sink;
  source->engine_source()->AddSink(&sink);
  // Registering the same sink twice makes two entries, so one push yields two blocks, while a
  // single RemoveSink takes both away.
  source->engine_source()->AddSink(&sink);
  EXPECT_TRUE(source->capture_frame(ramp(480), 48000, 1, 480, fired_context(fired), on_fired));
  EXPECT_EQ(sink.block_count(), 2u);           // on this thread, before the call returned
  source->engine_source()->RemoveSink(&sink);  // both entries
  EXPECT_TRUE(source->capture_frame(ramp(480), 48000, 1, 480, fired_context(fired), on_fired));
  EXPECT_EQ(sink.block_count(), 2u);
  EXPECT_EQ(fired.load(), 0);  // direct pushes owe no completion
}

namespace {

// Keeps a copy of the samples for comparing contents. The data pointer is kept only to compare
// addresses and is never read through.
struct Received {
  std::vector<int16_t> samples;
  int32_t rate = 0;
  uint32_t channels = 0;
  std::size_t frames = 0;
  const int16_t* data = nullptr;
};

// Borrows the vector, which therefore has to be declared before the sink that owns this wrapper.
struct RecordingWrapper : lf::AudioSinkWrapper {
  std::vector<Received>* out;
  explicit RecordingWrapper(std::vector<Received>* o) : out(o) {}
  void on_data(std::span<const int16_t> samples, int32_t rate, uint32_t channels, std::size_t frames) override {
    out->push_back({std::vector<int16_t>(samples.begin(), samples.end()), rate, channels, frames, samples.data()});
  }
};

}  // namespace

TEST(NativeAudioSink, PassesMatchingBlocksThroughAndConvertsTheRest) {
  std::vector<Received> received;
  auto sink = lf::create_native_audio_sink(std::make_unique<RecordingWrapper>(&received), 48000, 2);
  auto* engine_sink = sink->engine_sink();

  const auto stereo = ramp(960);
  engine_sink->OnData(stereo.data(), 16, 48000, 2, 480);
  // 160 mono frames at 16,000 Hz last 10 ms. Converted to 48,000 Hz they become 480 frames, and
  // doubled to stereo 960 samples.
  const auto mono16k = ramp(160);
  engine_sink->OnData(mono16k.data(), 16, 16000, 1, 160);
  // An empty block with a null pointer still reaches the wrapper, as a third record without
  // samples.
  engine_sink->OnData(nullptr, 16, 48000, 2, 0);

  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].data, stereo.data());  // no copy in between
  EXPECT_EQ(received[0].samples, stereo);
  EXPECT_EQ(received[1].rate, 48000);
  EXPECT_EQ(received[1].channels, 2u);
  EXPECT_EQ(received[1].frames, 480u);
  EXPECT_EQ(received[1].samples.size(), 960u);
  EXPECT_TRUE(received[2].samples.empty());
}

// ---- the bindings' source ----

namespace {

struct BindingsSource : ::testing::Test {
  tavix::Runtime runtime{tavix::Runtime::Options{.workers = 1, .blocking_threads = 1, .name = "audio-test"}};

  // Runs the asynchronous capture to its end on the fixture's runtime, so a test gets the result
  // as from a plain call and can time it.
  tavix::expected<void, trtc::RtcError> capture(const trtc::NativeAudioSource& source, const trtc::AudioFrame& frame) {
    return runtime.block_on(source.capture_frame(frame));
  }
};

trtc::AudioFrame frame_of(std::vector<int16_t> data, uint32_t rate, uint32_t channels) {
  trtc::AudioFrame frame;
  // Has to come before the move below, which leaves data without its length. The division rounds
  // down: 961 samples in stereo give 480 frames and hide the odd one, which only the length of
  // data reveals.
  frame.samples_per_channel = static_cast<uint32_t>(data.size() / channels);
  frame.data = std::move(data);
  frame.sample_rate = rate;
  frame.num_channels = channels;
  return frame;
}

}  // namespace

TEST_F(BindingsSource, RefusesFramesTheSourceCannotTake) {
  // The first three fields set up the source; the frame carries its own rate and channel count, so
  // the two can disagree.
  struct Case {
    uint32_t rate, channels, queue_ms;
    trtc::AudioFrame frame;
    std::string message;
  };
  const std::vector<Case> cases = {
      {48000, 2, 100, frame_of(ramp(882), 44100, 2), "sample_rate and num_channels don't match"},
      {48000, 2, 0, frame_of(ramp(960), 48000, 1), "sample_rate and num_channels don't match"},
      {48000, 1, 0, frame_of(ramp(441), 48000, 1), "direct capture requires 10ms frames: got 441 frames, expected 480"},
      {48000, 2, 0, frame_of(ramp(961), 48000, 2), "frame.data length not divisible by channel count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    trtc::NativeAudioSource source({}, c.rate, c.channels, c.queue_ms);
    auto result = capture(source, c.frame);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error_type, trtc::RtcErrorType::InvalidState);
    EXPECT_EQ(result.error().message, c.message);
  }
  trtc::NativeAudioSource direct({}, 48000, 2, 0);
  EXPECT_TRUE(capture(direct, frame_of(ramp(960), 48000, 2)).has_value());
  trtc::NativeAudioSource queued({}, 48000, 2, 100);
  EXPECT_TRUE(capture(queued, frame_of({}, 48000, 2)).has_value());  // nothing to send
}

// 15 ms is one and a half blocks. The constructor ends the process, so the death test runs it in a
// child process and matches the message there.
TEST(BindingsSourceDeathTest, QueueLengthMustBeWholeBlocks) {
  EXPECT_DEATH(trtc::NativeAudioSource({}, 48000, 1, 15), "queue_size_ms must be a multiple of 10");
}

// A long frame goes in chunks of one queue length, each awaited: the
// caller is held back to the 10 ms delivery pace, and nothing is lost or
// reordered on the way.
TEST_F(BindingsSource, LongFramesArePacedInQueueSizedChunks) {
  trtc::NativeAudioSource source({}, 48000, 1, 100);
  EXPECT_EQ(source.queue_size_samples(), 4800u);
  EXPECT_EQ(trtc::NativeAudioSource({}, 48000, 2, 1000).queue_size_samples(), 96000u);
  CollectingSink sink;
  source.handle().deref().engine_source()->AddSink(&sink);

  // Two and a half queue lengths, so the last chunk is a short one.
  const auto samples = ramp(12000);
  const auto start = std::chrono::steady_clock::now();
  auto result = capture(source, frame_of(samples, 48000, 1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Chunks of 4,800, 4,800 and 2,400: the second waits five deliveries,
  // the third five more.
  EXPECT_GE(elapsed, 70ms);
  // The frame holds 250 ms of audio, so two seconds leaves room for a slow machine but still
  // catches a stalled chunk.
  EXPECT_LT(elapsed, 2s);

  // 12,000 samples are 25 blocks; the wait asks for 24, and the clear drops whatever is still
  // queued. The comparison below therefore covers only the samples that arrived.
  ASSERT_TRUE(sink.wait_for_audible(12000 - 480));
  source.clear_buffer();
  source.handle().deref().engine_source()->RemoveSink(&sink);
  std::lock_guard lock(sink.mutex);
  const std::size_t n = std::min(sink.audible.size(), samples.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n), sink.audible.begin()));
}

// ---- the remote stream's ring ----

TEST(FrameRing, DropsTheOldestAndLogsTheFirstAndEveryHundredthDrop) {
  tavix::test::LogCapture logs;
  trtc::FrameRing<int> ring(10, "libwebrtc::imp::audio_stream", "native audio stream queue overflow");
  // Fills the ring exactly to its capacity, which must not drop anything yet.
  for (int i = 0; i < 10; ++i) ring.push(i);
  EXPECT_EQ(ring.dropped_frames(), 0u);
  ring.push(10);
  EXPECT_EQ(ring.dropped_frames(), 1u);
  EXPECT_EQ(*ring.try_pop(), 1);  // frame 0 went
  // The pop left nine frames, so this one fits without a drop. The 99 pushes after it each push
  // one out, which with the earlier drop makes 100.
  ring.push(11);
  for (int i = 12; i < 111; ++i) ring.push(i);
  EXPECT_EQ(ring.dropped_frames(), 100u);
  EXPECT_EQ(logs.messages("libwebrtc::imp::audio_stream"),
            (std::vector<std::string>{"native audio stream queue overflow; dropped 1 queued frames",
                                      "native audio stream queue overflow; dropped 100 queued frames"}));
  // What is left is the newest ten, oldest first.
  std::vector<int> left;
  while (auto v = ring.try_pop()) left.push_back(*v);
  EXPECT_EQ(left, (std::vector<int>{101, 102, 103, 104, 105, 106, 107, 108, 109, 110}));
}

TEST(FrameRing, PollWaitsForTheNextFrameAndEndsAfterClose) {
  trtc::FrameRing<int> ring(2, "t", "m");
  std::atomic<int> wakes{0};
  // Polling an empty, open ring stores the callback, and the next push calls it once, before push
  // returns.
  auto first = ring.poll([&] { wakes++; });
  EXPECT_FALSE(first.frame.has_value());
  EXPECT_FALSE(first.ended);
  ring.push(7);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(*ring.poll([] {}).frame, 7);
  ring.push(8);
  ring.close();
  auto last = ring.poll([] {});
  EXPECT_FALSE(last.frame.has_value());  // queued frames go with the close
  EXPECT_TRUE(last.ended);
  // A push after the close is ignored, so the ring stays empty.
  ring.push(9);
  EXPECT_EQ(ring.size(), 0u);
}

// A producer racing a consumer that keeps emptying the ring: every frame
// is consumed, counted as dropped, or still queued at the end, and frames
// come out in order. A frame dropped uncounted (the ring emptied between
// the producer's "full" and its removal of the oldest) breaks the sum.
TEST(FrameRing, EveryFrameIsConsumedOrCountedUnderContention) {
  // Capacity 1 is the tightest case: each push onto an unread frame has to remove the very frame
  // the consumer may be taking.
  for (std::size_t capacity : {1u, 2u, 10u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    trtc::FrameRing<int> ring(capacity, "t", "m");
    constexpr int kFrames = 200000;
    std::atomic<bool> done{false};
    // This count and the two variables below are plain because only the consumer touches them
    // until join(); the main thread reads them afterwards.
    std::size_t consumed = 0;
    int last = -1;
    bool ordered = true;
    std::thread consumer([&] {
      while (!done.load() || ring.size() > 0) {
        if (auto v = ring.try_pop()) {
          ++consumed;
          // Only a strict increase is asked for, not consecutive numbers, since dropped frames
          // leave gaps.
          ordered = ordered && *v > last;
          last = *v;
        }
      }
    });
    for (int i = 0; i < kFrames; ++i) ring.push(i);
    done.store(true);
    consumer.join();
    while (ring.try_pop()) ++consumed;
    EXPECT_TRUE(ordered);
    EXPECT_EQ(consumed + ring.dropped_frames(), static_cast<std::size_t>(kFrames));
  }
}
