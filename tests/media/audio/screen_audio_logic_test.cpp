// Window and system audio without a sound server or a room: the framer and
// its queue, the scope registry's actions, the delivery task's report and
// verdicts, and the share audio state the pages read.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/runtime.hpp"
#include "media/audio/screen_audio.hpp"
#include "media/audio/screen_audio_framer.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::audio {
namespace {

using namespace std::chrono_literals;
using session::ScreenAudioScope;
using Kind = ScreenAudioAction::Kind;

// Polls on the calling thread with 5 ms sleeps. The condition is tried before the deadline is
// looked at, so one that already holds returns true at once. It may read data that a runtime
// thread writes, so the condition takes the needed lock itself.
template <class F>
bool test_eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<float> as_floats(const std::vector<int16_t>& samples) {
  std::vector<float> out;
  for (int16_t s : samples) out.push_back(pcm_to_float(s));
  return out;
}

// Stops at the first empty pop and does not wait for more, so it returns what is queued at that
// moment. It also works on a closed queue, whose remaining frames can still be popped.
std::vector<ScreenAudioFrame> drain(ScreenAudioFrameQueue& queue) {
  std::vector<ScreenAudioFrame> out;
  while (auto f = queue.pop()) out.push_back(std::move(*f));
  return out;
}

// ---- chunks and the framer ----

TEST(PcmChunk, RefusesBadShapesInOrderAndClampsSamples) {
  // The order of the checks shows in the first two rows: rate 0 with 0 channels reports the rate,
  // and 0 channels is reported before the divisibility check, which would otherwise divide by
  // zero. No samples at all is a valid shape, since 0 divides by 6.
  struct Case {
    std::size_t samples;
    uint32_t rate;
    std::size_t channels;
    std::string error;  // empty: accepted
  } cases[] = {{4, 0, 0, "audio sample rate must be positive"},
               {4, 48000, 0, "audio channel count must be positive"},
               {5, 48000, 2, "audio sample count 5 is not divisible by 2 channels"},
               {0, 48000, 6, ""},
               {12, 44100, 6, ""}};
  for (const auto& c : cases) {
    auto chunk = PcmChunk::make(std::vector<float>(c.samples, 0.5f), c.rate, c.channels);
    if (c.error.empty()) {
      EXPECT_TRUE(chunk.has_value()) << c.samples;
    } else {
      ASSERT_FALSE(chunk.has_value()) << c.error;
      EXPECT_EQ(chunk.error(), c.error);
    }
  }
  // Out-of-range samples are pulled to the nearest bound, 2.0 to 1.0 and -3.0 to -1.0. NaN
  // compares false with both bounds, so it needs its own rule and becomes 0.
  auto clamped = PcmChunk::make({2.0f, -3.0f, 0.25f, NAN}, 48000, 2);
  ASSERT_TRUE(clamped.has_value());
  EXPECT_EQ(clamped->samples, (std::vector<float>{1.0f, -1.0f, 0.25f, 0.0f}));
  // The first argument counts samples per channel, not values: 480 of them in 2 channels make 960
  // floats. The rate and channel checks of make hold here as well.
  auto silent = PcmChunk::silence(480, 48000, 2);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->samples.size(), 960u);
  EXPECT_FALSE(PcmChunk::silence(10, 0, 2).has_value());
}

TEST(ScreenAudioFramer, AtFortyEightKilohertzStereoEverySampleComesOutUnchanged) {
  ScreenAudioFramer framer;
  // Both ends of the 16-bit range, the values around zero and ordinary ones. The eight repeat 120
  // times to fill 960 values, which is 480 stereo pairs or 10 ms at 48 kHz.
  const std::vector<int16_t> edge = {-32768, 0, 1, -1, 32767, -32766, 12345, -12345};
  std::vector<int16_t> input;
  while (input.size() < 960) input.insert(input.end(), edge.begin(), edge.end());
  input.resize(960);
  // Three calls show that nothing is left over between chunks: a pair held back or added in one
  // call would shift the next frame against the input.
  for (int call = 0; call < 3; ++call) {
    auto chunk = PcmChunk::make(as_floats(input), 48000, 2);
    ASSERT_TRUE(chunk.has_value());
    auto made = frame_10ms(framer, *chunk);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(*made, 1u) << "call " << call;
  }
  auto frames = drain(*framer.queue());
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f, input);
  EXPECT_GT(framer.last_frame_micros(), 0u);
  // -32767 reads as exactly -1.0, which leaves as -32768.
  std::vector<int16_t> low(960, -32767);
  // Dereferencing the results directly is fine for the test because the shape is known to be
  // valid: 960 samples, a positive rate and 2 channels.
  ASSERT_EQ(*frame_10ms(framer, *PcmChunk::make(as_floats(low), 48000, 2)), 1u);
  EXPECT_EQ(framer.queue()->pop()->front(), -32768);
}

// Output pair k reads input position k * 44100 / 48000. The last input of the first chunk is 440,
// which reaches k = 478, so there are 479 pairs, one short of a frame. The second chunk brings the
// total to 959, which gives one frame and leaves 479 waiting again, and so on for each later
// chunk.
TEST(ScreenAudioFramer, AtFortyFourPointOneKilohertzTheFirstChunkWaitsThenOneFramePerChunk) {
  ScreenAudioFramer framer;
  std::vector<float> chunk_samples(441 * 2, 0.25f);
  std::vector<std::size_t> produced;
  for (int call = 0; call < 20; ++call) {
    auto made = frame_10ms(framer, *PcmChunk::make(chunk_samples, 44100, 2));
    ASSERT_TRUE(made.has_value());
    produced.push_back(*made);
  }
  EXPECT_EQ(produced[0], 0u);
  for (std::size_t i = 1; i < produced.size(); ++i) EXPECT_EQ(produced[i], 1u) << "call " << i;
  // A constant signal stays constant through the interpolation.
  for (const auto& f : drain(*framer.queue()))
    for (int16_t s : f) ASSERT_EQ(s, static_cast<int16_t>(std::lround(0.25 * 32767)));
}

TEST(ScreenAudioFramer, ResamplesASineWithoutChangingItsPitch) {
  ScreenAudioFramer framer;
  std::vector<int16_t> left;
  // The phase runs on across the calls, so the input has no jump at the chunk borders. A click in
  // the output would then come from the framer losing its position between chunks.
  double phase = 0;
  for (int call = 0; call < 100; ++call) {
    std::vector<float> samples;
    for (int i = 0; i < 441; ++i) {
      const auto v = static_cast<float>(0.5 * std::sin(phase));
      phase += 2 * M_PI * 1000.0 / 44100.0;
      samples.push_back(v);
    }
    ASSERT_TRUE(frame_10ms(framer, *PcmChunk::make(samples, 44100, 1)).has_value());
    for (const auto& f : drain(*framer.queue()))  // the queue keeps only 40
      for (std::size_t i = 0; i < f.size(); i += 2) left.push_back(f[i]);
  }
  // 100 chunks make 47999 output pairs, so 99 whole frames and 47520 left samples. The bound of
  // 37920 leaves slack while still giving the frequency measurement enough signal.
  ASSERT_GE(left.size(), 48000u * 8 / 10 - 480);
  // The Goertzel recurrence: it measures the energy of the signal at a single frequency without a
  // full Fourier transform. k depends on the output rate, 48000, because the samples in left have
  // already been resampled.
  auto power = [&](double frequency) {
    const double k = 2 * std::cos(2 * M_PI * frequency / 48000.0);
    double s1 = 0, s2 = 0;
    for (int16_t x : left) {
      const double s0 = x + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
  };
  EXPECT_GT(power(1000), 1000 * power(1088));  // 44.1 kHz read as 48 kHz would land near 1088 Hz
}

// Even channels are averaged into the left output and odd ones into the right, while mono feeds
// both. For six channels the left is (0.3 + 0.6 + 0.0) / 3 = 0.3 and the right is (-0.3 + 0.0 -
// 0.6) / 3 = -0.3.
TEST(ScreenAudioFramer, MixesAnyLayoutDownToStereo) {
  struct Case {
    std::size_t channels;
    std::vector<float> frame;  // one input sample frame
    float left, right;
  } cases[] = {
      {1, {0.5f}, 0.5f, 0.5f},
      {2, {0.25f, -0.5f}, 0.25f, -0.5f},
      {3, {0.2f, 0.6f, 0.4f}, 0.3f, 0.6f},                      // left (c0 + c2) / 2, right c1
      {6, {0.3f, -0.3f, 0.6f, 0.0f, 0.0f, -0.6f}, 0.3f, -0.3f}  // evens left, odds right
  };
  for (const auto& c : cases) {
    // A fresh framer per layout, so no waiting samples or interpolation position carry over. 480
    // input pairs at 48 kHz then give exactly one frame.
    ScreenAudioFramer framer;
    std::vector<float> samples;
    for (int i = 0; i < 480; ++i) samples.insert(samples.end(), c.frame.begin(), c.frame.end());
    ASSERT_EQ(*frame_10ms(framer, *PcmChunk::make(samples, 48000, c.channels)), 1u);
    auto frame = framer.queue()->pop();
    ASSERT_TRUE(frame.has_value());
    // lround sends halves away from zero, and the framer has to agree: 0.5 * 32767 is 16383.5 and
    // is expected as 16384.
    EXPECT_EQ((*frame)[0], static_cast<int16_t>(std::lround(c.left * 32767))) << c.channels << " channels";
    EXPECT_EQ((*frame)[1], static_cast<int16_t>(std::lround(c.right * 32767))) << c.channels << " channels";
  }
}

TEST(ScreenAudioFramer, ABadChunkIsRefusedAndCountedWithoutTouchingTheState) {
  ScreenAudioFramer framer;
  // 400 pairs are fewer than the 480 of a frame, so they stay inside the framer. They are the
  // state that the refused chunk must leave alone.
  ASSERT_EQ(*frame_10ms(framer, *PcmChunk::make(std::vector<float>(400 * 2, 0.1f), 48000, 2)), 0u);
  // Direct initialisation bypasses the checks in PcmChunk::make, so frame_10ms has to check the
  // shape again before it reads a sample. Reading first could mix half a pair into the waiting
  // samples.
  PcmChunk bad{std::vector<float>(7, 0.1f), 2, 48000};  // filled by hand
  auto refused = frame_10ms(framer, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "audio sample count 7 is not divisible by 2 channels");
  EXPECT_EQ(framer.rejected_chunks(), 1u);
  // The 400 pairs still wait: 80 more finish the frame.
  EXPECT_EQ(*frame_10ms(framer, *PcmChunk::make(std::vector<float>(80 * 2, 0.1f), 48000, 2)), 1u);
}

TEST(ScreenAudioFramer, ANewRateDiscardsWhatWaitedInTheOldOne) {
  ScreenAudioFramer framer;
  ASSERT_EQ(*frame_10ms(framer, *PcmChunk::make(std::vector<float>(400 * 2, 0.5f), 48000, 2)), 0u);
  // 441 pairs at 44.1 kHz give 479 output pairs: a frame only if the 400
  // old pairs had been kept.
  EXPECT_EQ(*frame_10ms(framer, *PcmChunk::make(std::vector<float>(441 * 2, 0.5f), 44100, 2)), 0u);
  // The queue's own counter confirms the return value: no frame was queued during the change of
  // rate, not even one that was later dropped.
  EXPECT_EQ(framer.queue()->snapshot().pushed, 0u);
}

TEST(ScreenAudioFrameQueue, KeepsFortyFramesDropsTheOldestAndEndsAfterClose) {
  ScreenAudioFrameQueue queue(process_runtime().executor());
  // Each frame is filled with its own index, so the first sample of a popped frame tells which
  // push it came from. A push on a full queue neither waits nor fails; it makes room by dropping.
  for (int16_t i = 0; i < 45; ++i) queue.push(ScreenAudioFrame(960, i));
  auto snap = queue.snapshot();
  EXPECT_EQ(snap.length, 40u);
  // pushed counts what was offered, including what was dropped later: 45 = 40 still queued + 5
  // dropped.
  EXPECT_EQ(snap.pushed, 45u);
  EXPECT_EQ(snap.dropped, 5u);
  EXPECT_EQ(queue.pop()->front(), 5);  // the five oldest went
  queue.close();
  queue.push(ScreenAudioFrame(960, 99));  // after close: nothing
  EXPECT_EQ(queue.snapshot().pushed, 45u);
  auto rest = drain(queue);
  // One of the 40 was popped before the close, so frames 6 to 44 remain, 39 in all. Closing
  // refuses new frames but keeps the queued ones readable.
  EXPECT_EQ(rest.size(), 39u);
  EXPECT_EQ(rest.back().front(), 44);
  EXPECT_EQ(queue.snapshot().popped, 40u);
}

// A coroutine of its own: a capturing lambda coroutine would outlive its
// closure.
Task<bool> wait_briefly(ScreenAudioFrameQueue& queue) {
  // The time limit turns a lost wake-up into a false result instead of a test that hangs. The
  // queue is taken by reference, so the caller has to keep it alive until the future is ready.
  co_return co_await with_timeout(queue.wait(), std::chrono::seconds(2));
}

TEST(ScreenAudioFrameQueue, AWakeUpGivenBeforeTheWaitIsNotLost) {
  // Declared before the queue so that it is destroyed after it: the queue is built on this
  // runtime's executor.
  Runtime rt({.workers = 2, .blocking_threads = 1, .name = "queue-test"});
  ScreenAudioFrameQueue queue(rt.executor());
  queue.push(ScreenAudioFrame(960, 1));  // nobody waits yet
  auto waited = rt.spawn_future(wait_briefly(queue));
  EXPECT_TRUE(waited.get());
}

// ---- scopes ----

TEST(ScreenAudioScopes, ActionsFollowTheActiveSet) {
  const auto sys = ScreenAudioScope::system();
  const auto p100 = ScreenAudioScope::process(100);
  const auto p200 = ScreenAudioScope::process(200);
  // One change to the registry with the actions it must return and the set that must be active
  // afterwards. For a removal the scope is unused and left as {}.
  struct Step {
    bool set;  // else remove
    uint64_t share;
    ScreenAudioScope scope;
    std::vector<ScreenAudioAction> actions;
    std::vector<ScreenAudioScope> active;
  };
  // The rules behind the rows: while some share has the system scope, the active set is just that
  // scope; otherwise it is the distinct processes in order. The actions are the difference between
  // the set before and after, with unpublishes ahead of publishes.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"system hides processes, and its end brings them back",
       {{true, 1, sys, {{Kind::Publish, sys}}, {sys}},
        {true, 2, p100, {}, {sys}},
        {false, 1, {}, {{Kind::Unpublish, sys}, {Kind::Publish, p100}}, {p100}}}},
      {"two shares of one process publish once and unpublish with the last",
       {{true, 1, p100, {{Kind::Publish, p100}}, {p100}},
        {true, 2, p100, {}, {p100}},
        {false, 1, {}, {}, {p100}},
        {false, 2, {}, {{Kind::Unpublish, p100}}, {}}}},
      {"the same scope again changes nothing",
       {{true, 1, p100, {{Kind::Publish, p100}}, {p100}}, {true, 1, p100, {}, {p100}}}},
      {"a share moved to another process",
       {{true, 1, p100, {{Kind::Publish, p100}}, {p100}},
        {true, 1, p200, {{Kind::Unpublish, p100}, {Kind::Publish, p200}}, {p200}}}},
      {"system arriving over processes unpublishes them first, in scope order",
       {{true, 1, p200, {{Kind::Publish, p200}}, {p200}},
        {true, 2, p100, {{Kind::Publish, p100}}, {p100, p200}},
        {true, 3, sys, {{Kind::Unpublish, p100}, {Kind::Unpublish, p200}, {Kind::Publish, sys}}, {sys}}}},
      {"removing a share that was never recorded", {{false, 7, {}, {}, {}}}},
  };
  for (const auto& c : cases) {
    ScreenAudioScopes scopes;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      auto actions = step.set ? session::screen_audio_set_share_scope(scopes, step.share, step.scope)
                              : session::screen_audio_remove_share(scopes, step.share);
      // The whole list is compared, so the order of the actions counts as well as their content.
      EXPECT_EQ(actions, step.actions) << c.name << ", step " << i;
      EXPECT_EQ(session::screen_audio_active_scopes(scopes), step.active) << c.name << ", step " << i;
    }
  }
}

TEST(ScreenAudioScopes, NamesAndOrder) {
  const auto sys = ScreenAudioScope::system();
  EXPECT_EQ(session::screen_audio_scope_word(sys), "system");
  EXPECT_EQ(session::screen_audio_scope_page_name(sys), "systemOutput");
  EXPECT_EQ(session::screen_audio_scope_label(sys), "tavix-window-audio-system");
  EXPECT_EQ(session::screen_audio_scope_label(ScreenAudioScope::process(4242)), "tavix-window-audio-process-4242");
  EXPECT_EQ(session::screen_audio_scope_page_name(ScreenAudioScope::process(1)), "process");
  // The system scope sorts ahead of any process, even pid 0. Pids compare as numbers, so 3 comes
  // before 20, where text order would reverse them. Scopes also serve as keys of
  // screen_audio_publications, so changing order or equality affects those lookups.
  EXPECT_TRUE(sys < ScreenAudioScope::process(0));
  EXPECT_TRUE(ScreenAudioScope::process(3) < ScreenAudioScope::process(20));
  EXPECT_EQ(sys, (ScreenAudioScope{true, 77}));  // a system pid means nothing
  EXPECT_FALSE(ScreenAudioScope::process(3) == ScreenAudioScope::process(4));
}

TEST(ScreenAudioPublishOptions, CarryTheLabelAndTheBitrate) {
  auto options = screen_audio_publish_options(ScreenAudioScope::process(4242));
  ASSERT_TRUE(options.audio_encoding.has_value());
  EXPECT_EQ(options.audio_encoding->max_bitrate, 128000u);
  EXPECT_FALSE(options.dtx);
  EXPECT_FALSE(options.red);
  EXPECT_EQ(options.source, room::TrackSource::ScreenShareAudio);
  // The stream name equals the label that screen_audio_scope_label gives for the same scope, so
  // the two have to change together.
  EXPECT_EQ(options.stream, "tavix-window-audio-process-4242");
}

// ---- the delivery report ----

TEST(ScreenAudioReport, VerdictsLevelsAndDroppedDifferences) {
  // Carried from row to row: it remembers the last verdict and the last total of dropped frames.
  // The rows therefore depend on their order and cannot be moved or run alone.
  DeliveryReportState state{"process", 0, std::nullopt};
  // A window holds frames, audible frames, delivery failures and peak; silent is derived, as in
  // 500 - 2 = 498. The queue's dropped value is a running total and the line prints the growth:
  // totals 4, 4, 9 print 4, 0, 5. Two audible frames among 500 are enough for the Audio verdict.
  // The last row repeats that verdict and is still at info because it is final.
  struct Case {
    DeliveryWindow window;
    QueueSnapshot queue;
    bool final_report;
    bool info;
    std::string line;
  } cases[] = {
      {{0, 0, 0, 0},
       {3, 0, 0, 0},
       false,
       true,
       "audio: screen-audio scope=process verdict=NoFrames frames=0 audible=0 silent=0 peak=0 delivery_failures=0 "
       "dropped=0 queue_depth=3 over 5.0s"},
      {{10, 0, 0, 63},
       {0, 10, 10, 4},
       false,
       true,
       "audio: screen-audio scope=process verdict=Silence frames=10 audible=0 silent=10 peak=63 "
       "delivery_failures=0 dropped=4 queue_depth=0 over 5.0s"},
      {{10, 0, 0, 12},
       {0, 20, 20, 4},
       false,
       false,  // unchanged verdict: debug, nothing new dropped
       "audio: screen-audio scope=process verdict=Silence frames=10 audible=0 silent=10 peak=12 "
       "delivery_failures=0 dropped=0 queue_depth=0 over 5.0s"},
      {{500, 2, 0, 32768},
       {1, 520, 519, 9},
       false,
       true,
       "audio: screen-audio scope=process verdict=Audio frames=500 audible=2 silent=498 peak=32768 "
       "delivery_failures=0 dropped=5 queue_depth=1 over 5.0s"},
      {{1, 1, 1, 900},
       {0, 521, 521, 2},
       true,
       true,  // a counter that went down counts 0
       "audio: screen-audio scope=process verdict=Audio frames=1 audible=1 silent=0 peak=900 delivery_failures=1 "
       "dropped=0 queue_depth=0 over 5.0s (final)"},
  };
  for (const auto& c : cases) {
    auto report = format_screen_audio_report(state, c.window, c.queue, 5s, c.final_report);
    EXPECT_EQ(report.line, c.line);
    EXPECT_EQ(report.info, c.info) << c.line;
  }
  // The magnitude of -32768 does not fit in int16_t, so the peak has to be computed in a wider
  // type before the sign is dropped.
  EXPECT_EQ(frame_peak(std::vector<int16_t>{0, -32768, 5}), 32768);
  EXPECT_EQ(frame_peak(std::vector<int16_t>{-64, 63}), 64);
}

// The delivery task on a real runtime, with a push that records or refuses.
struct DeliveryRun {
  // The task started by start writes to this struct through captured pointers. A test has to wait
  // for the returned future before the struct goes out of scope.
  Runtime rt{Runtime::Options{.workers = 2, .blocking_threads = 1, .name = "delivery-test"}};
  std::shared_ptr<ScreenAudioFrameQueue> queue = std::make_shared<ScreenAudioFrameQueue>(rt.executor());
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::vector<std::string> errors;
  std::vector<std::vector<int16_t>> pushed;

  // refuse_at is the number of frames accepted before a refusal: 2 records two frames and refuses
  // the third. -1 matches no size, so nothing is refused.
  std::future<void> start(int refuse_at, std::chrono::milliseconds interval) {
    FramePush push = [this, refuse_at](const rtc::AudioFrame& frame) -> Task<Result<void>> {
      // Holding the lock through the coroutine body works because there is no co_await in it: the
      // lock is released on the thread that took it. With a suspension point inside, that would no
      // longer be certain.
      std::lock_guard lock(mutex);
      EXPECT_EQ(frame.sample_rate, 48000u);
      EXPECT_EQ(frame.num_channels, 2u);
      EXPECT_EQ(frame.samples_per_channel, 480u);
      // The cast keeps the comparison signed; against an unsigned size, -1 would turn into a huge
      // number.
      if (static_cast<int>(pushed.size()) == refuse_at) co_return fail("failed to capture frame");
      pushed.push_back(frame.data);
      co_return Result<void>{};
    };
    auto on_error = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      errors.push_back(text);
    };
    return rt.spawn_future(
        run_screen_audio_delivery(push, "system", queue, on_error, failed, nullptr, DeliveryOptions{interval}));
  }
};

// rfind with position 0 tests for a prefix, so other log lines written during the run are left out
// of the counts.
std::vector<test::LogLine> report_lines(test::LogCapture& logs) {
  std::vector<test::LogLine> out;
  for (auto& l : logs.lines())
    if (l.message.rfind("audio: screen-audio scope=", 0) == 0) out.push_back(l);
  return out;
}

TEST(ScreenAudioDelivery, PushesEveryFrameInOrderAndReportsAtTheEnd) {
  test::LogCapture logs;
  DeliveryRun run;
  // With a 60 s interval no periodic report falls due during the test, so the single line expected
  // below is the final one.
  auto done = run.start(-1, 60s);
  // Frame 2 is at full negative scale and the others hold 0, 1, 3 and 4, too quiet to count as
  // audible. Hence audible=1, silent=4 and peak=32768.
  for (int16_t i = 0; i < 5; ++i) run.queue->push(ScreenAudioFrame(960, i == 2 ? -32768 : i));
  ASSERT_TRUE(test_eventually([&] {
    std::lock_guard lock(run.mutex);
    return run.pushed.size() == 5;
  }));
  // Closing is what ends the task: it finishes after the queue is closed and drained, and then
  // writes its last report.
  run.queue->close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Read without the lock, since the task has ended once the future is ready and nothing else
  // writes to pushed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(run.pushed[i][0], i == 2 ? -32768 : i);
  auto lines = report_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::info);
  EXPECT_NE(lines[0].message.find("verdict=Audio frames=5 audible=1 silent=4 peak=32768 delivery_failures=0"),
            std::string::npos)
      << lines[0].message;
  EXPECT_TRUE(lines[0].message.ends_with(" (final)"));
  EXPECT_TRUE(run.errors.empty());
}

TEST(ScreenAudioDelivery, ARefusedFrameEndsDeliveryOnceAndClosesTheQueue) {
  test::LogCapture logs;
  DeliveryRun run;
  auto done = run.start(2, 60s);
  // Some of these pushes may come after the refusal has closed the queue. They are then ignored,
  // so the outcome is the same whichever thread is faster.
  for (int16_t i = 0; i < 6; ++i) run.queue->push(ScreenAudioFrame(960, 1000));
  // The test does not close the queue here; the refusal alone has to end the task.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.errors, std::vector<std::string>{"screen audio delivery failed: failed to capture frame"});
  EXPECT_TRUE(run.failed->load());
  EXPECT_TRUE(run.queue->closed());
  auto lines = report_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  // The refused frame is counted as well: two accepted and one refused give frames=3 and
  // audible=3, with delivery_failures=1.
  EXPECT_NE(lines[0].message.find("frames=3 audible=3 silent=0 peak=1000 delivery_failures=1"), std::string::npos)
      << lines[0].message;
}

TEST(ScreenAudioDelivery, PeriodicReportsSayNoFramesSilenceAndAudioAtTheRightLevels) {
  test::LogCapture logs;
  DeliveryRun run;
  // Reports fall due at about 200, 400, 600 and 800 ms. The quiet frames arrive near 450 ms and
  // the loud one near 700 ms, each well inside its window, so the verdicts run NoFrames, NoFrames,
  // Silence, Audio. The close near 950 ms adds the final report.
  auto done = run.start(-1, 200ms);
  std::this_thread::sleep_for(450ms);                                      // two windows without frames
  for (int i = 0; i < 3; ++i) run.queue->push(ScreenAudioFrame(960, 10));  // digital near-silence
  std::this_thread::sleep_for(250ms);
  run.queue->push(ScreenAudioFrame(960, 5000));
  std::this_thread::sleep_for(250ms);
  run.queue->close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  auto lines = report_lines(logs);
  std::vector<std::pair<std::string, logging::Level>> seen;
  for (const auto& l : lines) {
    const auto at = l.message.find("verdict=");
    // 8 is the length of "verdict=". The word runs from there to the next space, so its length is
    // that space's position minus at minus 8.
    seen.emplace_back(l.message.substr(at + 8, l.message.find(' ', at) - at - 8), l.level);
  }
  // The first of each verdict at info, repeats at debug, the final at info.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("NoFrames"), logging::Level::info));
  EXPECT_EQ(seen[1], std::make_pair(std::string("NoFrames"), logging::Level::debug));
  // Searched for by name and not by index, because a slow machine may fit an extra window in
  // between. The first line of a verdict is at info since it differs from the one before it.
  auto silence = std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.first == "Silence"; });
  ASSERT_NE(silence, seen.end());
  EXPECT_EQ(silence->second, logging::Level::info);
  auto audio = std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.first == "Audio"; });
  ASSERT_NE(audio, seen.end());
  EXPECT_EQ(audio->second, logging::Level::info);
  EXPECT_TRUE(lines.back().message.ends_with(" (final)"));
  EXPECT_NE(lines.front().message.find("frames=0 audible=0"), std::string::npos);
}

// ---- share audio state ----

TEST(ShareAudioState, ReadsTheShareEntryWithKeysInOrder) {
  session::SessionState session(process_runtime().executor());
  // Without a joined room the answer is still a full object: the window asked for, all flags
  // false, a null scope and the text telling the user to share first.
  auto no_room = share_audio_state(session, 7);
  EXPECT_EQ(no_room.to_json().dump(),
            R"({"windowId":7,"enabled":false,"available":false,"publishing":false,"scope":null,)"
            R"("error":"Share this source before enabling audio"})");
  test::state_step(session, session.set_joined({}));
  session::ShareEntry share;
  // The serial differs from the window id on purpose: the state is looked up by window 7, while
  // the scope registry below knows the share by serial 11.
  share.serial = 11;
  share.window_id = 7;
  share.audio_scope = ScreenAudioScope::process(4242);
  share.audio_enabled = true;
  share.audio_available = false;
  share.audio_error = "captured process exited";
  test::change_joined(session, [&](auto* joined) { joined->shares.push_back(share); });
  EXPECT_EQ(share_audio_state(session, 7).to_json().dump(),
            R"({"windowId":7,"enabled":true,"available":false,"publishing":false,"scope":"process",)"
            R"("error":"captured process exited"})");
  // A window with no share in a joined room gets the same text as having no room at all.
  EXPECT_EQ(share_audio_state(session, 8).error, std::optional<std::string>(kShareFirstText));
  test::change_joined(session, [&](auto* joined) { joined->shares[0].audio_scope = ScreenAudioScope::system(); });
  EXPECT_EQ(share_audio_state(session, 7).scope, std::optional<std::string>("systemOutput"));

  // Publishing: the scope is active and its publication is live.
  struct Record : session::ScreenAudioPublicationRecord {
    bool is_live = true;
    bool live() const override { return is_live; }
  };
  auto record = std::make_shared<Record>();
  test::change_joined(session,
                      [&](auto* joined) { joined->screen_audio_publications[ScreenAudioScope::system()] = record; });
  // The live record alone is not enough: the share's scope is in the share entry but not yet in
  // screen_audio_scopes.
  EXPECT_FALSE(share_audio_state(session, 7).publishing) << "the scope is not active";
  test::change_joined(session, [](auto* joined) {
    session::screen_audio_set_share_scope(joined->screen_audio_scopes, 11, ScreenAudioScope::system());
  });
  EXPECT_TRUE(share_audio_state(session, 7).publishing);
  // The map holds the same object through the shared pointer, so the change is visible without
  // another step on the session.
  record->is_live = false;
  EXPECT_FALSE(share_audio_state(session, 7).publishing) << "a failed publication";
}

// A capture thread's failure report, which cannot wait for the state's
// strand: once the mark is made there, the scope's shares whose audio is on
// carry the failure and the pages hear of each of them. A report whose room
// went before its mark landed (a leave and a join between the two) leaves
// the next room's shares alone and tells the pages nothing.
TEST(ShareAudioState, AFailureReportMarksOnlyTheScopesSharesOfItsOwnRoom) {
  session::SessionState session(process_runtime().executor());
  // Shares start with audio available, so a mark made by the failure report shows up as a change
  // to false. The window id doubles as the serial.
  auto room_with = [](std::vector<std::tuple<uint32_t, ScreenAudioScope, bool>> shares) {
    session::JoinedRoom joined;
    for (auto& [window, scope, enabled] : shares) {
      session::ShareEntry share;
      share.serial = window;
      share.window_id = window;
      share.audio_scope = scope;
      share.audio_enabled = enabled;
      share.audio_available = true;
      joined.shares.push_back(share);
    }
    return joined;
  };
  const auto program = ScreenAudioScope::process(4242);
  // Window 7 is the one to be marked. Window 8 has the scope but its audio is off, and window 9
  // has its audio on but another scope.
  test::state_step(
      session,
      session.set_joined(room_with({{7, program, true}, {8, program, false}, {9, ScreenAudioScope::system(), true}})));
  std::mutex told_mutex;
  std::vector<std::string> told;
  ScreenAudioContext context;
  context.session = &session;
  context.emit = [&](std::string_view event, const json::OrderedJson& payload) {
    std::lock_guard lock(told_mutex);
    told.push_back(std::string(event) + " " + payload.dump());
  };
  // Pairs the shared generation counter with its value now. The handler can later compare the two
  // and see whether the room it was made for is still the current one.
  const GenerationStamp stamp{session.room_generation, session.room_generation->load()};
  auto report = share_audio_failure_handler(context, program, stamp);
  // The report runs on a foreign thread, as from a capture thread, and returns without waiting for
  // its mark to be made.
  std::thread([&] { report("captured process exited"); }).join();
  // An empty change used as a barrier: it runs on the strand after the work queued before it, so
  // the mark and its event are done when it returns.
  test::change_joined(session, [](session::JoinedRoom*) {});
  EXPECT_EQ(told, std::vector<std::string>{
                      R"(share-audio-state-changed {"windowId":7,"enabled":true,"available":false,"publishing":false,)"
                      R"("scope":"process","error":"captured process exited"})"});
  EXPECT_EQ(share_audio_state(session, 7).error, std::optional<std::string>("captured process exited"));
  EXPECT_EQ(share_audio_state(session, 8).error, std::nullopt) << "its audio is off";
  EXPECT_EQ(share_audio_state(session, 9).error, std::nullopt) << "another scope";

  // The strand is held while the report comes in; meanwhile the room goes
  // and another, with a share of the same program, takes its place.
  told.clear();
  std::promise<void> reported;
  // Occupies the strand until the report has been made, so the mark can only queue up behind this
  // change. If the report waited for the strand, the two would block each other until the 5 s
  // limit.
  session.post_change([&, done = reported.get_future()](session::JoinedRoom* joined) {
    (void)done.wait_for(5s);
    // One step for the leave and one for the join. The stamp taken earlier no longer matches,
    // although the new room has the same window and program.
    session.room_generation->fetch_add(2);
    *joined = room_with({{7, program, true}});
  });
  std::thread([&] {
    report("captured process exited");
    reported.set_value();
  }).join();
  // Waits for the room change and for the mark queued behind it. Without this the checks below
  // could pass simply because the late mark had not run yet.
  test::change_joined(session, [](session::JoinedRoom*) {});
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(share_audio_state(session, 7).error, std::nullopt) << "the next room's share is not marked";
  EXPECT_TRUE(share_audio_state(session, 7).available);
}

}  // namespace
}  // namespace tavix::audio
