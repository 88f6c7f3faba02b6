// The delivery task of a window or system audio publication: frames from
// the capture's queue into the native source, one by one, with a report
// line every few seconds that says whether audio flows and is audible.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>

#include "logging/log.hpp"
#include "media/audio/audio_session.hpp"
#include "media/audio/internal.hpp"
#include "media/audio/screen_audio.hpp"

namespace tavix::audio {

std::string_view screen_audio_verdict_name(ScreenAudioVerdict verdict) {
  switch (verdict) {
    case ScreenAudioVerdict::NoFrames: return "NoFrames";
    case ScreenAudioVerdict::Silence: return "Silence";
    case ScreenAudioVerdict::Audio: return "Audio";
  }
  // Reached only by a value that matches no enumerator, since each case above returns.
  return "NoFrames";
}

uint16_t frame_peak(std::span<const int16_t> frame) {
  int peak = 0;
  for (int16_t s : frame) {
    // The sample is widened to int before the sign flips, because 32768 does not fit in int16_t: a
    // frame of {-32768, 100} peaks at 32768, which the uint16_t result still holds. An empty frame
    // gives 0.
    const int magnitude = s < 0 ? -static_cast<int>(s) : s;
    peak = std::max(peak, magnitude);
  }
  return static_cast<uint16_t>(peak);
}

DeliveryReport format_screen_audio_report(DeliveryReportState& state, const DeliveryWindow& window,
                                          const QueueSnapshot& queue, std::chrono::nanoseconds window_length,
                                          bool final_report) {
  // No frames outranks silence, so an idle capture is told apart from one that delivers quiet
  // frames: 0 frames is NoFrames, 250 frames with 0 audible is Silence, and a single audible frame
  // makes the window Audio.
  const ScreenAudioVerdict verdict = window.frames == 0    ? ScreenAudioVerdict::NoFrames
                                     : window.audible == 0 ? ScreenAudioVerdict::Silence
                                                           : ScreenAudioVerdict::Audio;
  // The queue's count is a running total, so the line shows the growth since the last report: 10
  // before and 14 now gives 4. A total below the remembered one gives 0, where the unsigned
  // subtraction would wrap.
  const uint64_t dropped = queue.dropped >= state.last_dropped ? queue.dropped - state.last_dropped : 0;
  state.last_dropped = queue.dropped;
  // An unset last verdict differs from every verdict, so the first report is at info level; after
  // that only a change of verdict or the final report is. This must be worked out before the new
  // verdict is stored.
  const bool info = final_report || state.last_verdict != verdict;
  state.last_verdict = verdict;
  const uint64_t silent = window.frames >= window.audible ? window.frames - window.audible : 0;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(window_length).count());
  std::string line = "audio: screen-audio scope=" + state.scope +
                     " verdict=" + std::string(screen_audio_verdict_name(verdict)) +
                     " frames=" + std::to_string(window.frames) + " audible=" + std::to_string(window.audible) +
                     " silent=" + std::to_string(silent) + " peak=" + std::to_string(window.peak) +
                     " delivery_failures=" + std::to_string(window.delivery_failures) +
                     " dropped=" + std::to_string(dropped) + " queue_depth=" + std::to_string(queue.length) + " over " +
                     seconds + "s" + (final_report ? " (final)" : "");
  return {info, verdict, std::move(line)};
}

namespace {

void write_report(DeliveryReportState& state, const DeliveryWindow& window, const ScreenAudioFrameQueue& queue,
                  std::chrono::steady_clock::time_point start, bool final_report) {
  auto report = format_screen_audio_report(state, window, queue.snapshot(), std::chrono::steady_clock::now() - start,
                                           final_report);
  if (report.info) {
    TAVIX_INFO(kLogTarget, "{}", report.line);
  } else {
    TAVIX_DEBUG(kLogTarget, "{}", report.line);
  }
}

}  // namespace

Task<void> run_screen_audio_delivery(FramePush push, std::string scope_word,
                                     std::shared_ptr<ScreenAudioFrameQueue> queue, ScreenAudioErrorHandler on_error,
                                     std::shared_ptr<std::atomic<bool>> delivery_failed,
                                     std::shared_ptr<std::atomic<bool>> cancelled, DeliveryOptions options) {
  using namespace asio::experimental::awaitable_operators;
  DeliveryReportState state{std::move(scope_word), 0, std::nullopt};
  DeliveryWindow window;
  auto window_start = std::chrono::steady_clock::now();
  // Deadlines step from the previous deadline, not from the time a report was written, so late
  // reports do not shift the schedule.
  auto next_tick = window_start + options.report_interval;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  rtc::AudioFrame frame;
  frame.sample_rate = kScreenAudioRate;
  frame.num_channels = 2;
  // The sample constant counts both interleaved channels, so one channel has half of it.
  frame.samples_per_channel = static_cast<uint32_t>(kScreenAudioFrameSamples / 2);
  for (;;) {
    // Cancelling returns without a final report. The flag is read once per pass, so a task waiting
    // below sees it only after the queue wakes it or the next tick is due.
    if (cancelled && cancelled->load()) co_return;
    const auto now = std::chrono::steady_clock::now();
    // Checked before taking a frame, so reports keep their pace both under a steady flow and when
    // nothing arrives.
    if (now >= next_tick) {
      write_report(state, window, *queue, window_start, false);
      // Only the window's counts start over; the state keeps the dropped total and the verdict for
      // the next comparison.
      window = {};
      window_start = now;
      // Ticks missed while busy are skipped, not caught up.
      while (next_tick <= now) next_tick += options.report_interval;
    }
    // Popping comes before the closed check, so frames still queued at the close are delivered
    // first.
    auto next = queue->pop();
    if (!next) {
      if (queue->closed()) {
        write_report(state, window, *queue, window_start, true);
        co_return;
      }
      timer.expires_at(next_tick);
      // Whichever side finishes first cancels the other. as_tuple returns the timer's error as a
      // value, so a cancelled timer does not throw.
      co_await on_strand(queue->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      continue;
    }
    ++window.frames;
    // The peak has to be read before the samples are moved into the outgoing frame below.
    const uint16_t peak = frame_peak(*next);
    window.peak = std::max(window.peak, peak);
    if (peak >= kAudibleFloor) ++window.audible;
    frame.data = std::move(*next);
    auto pushed = co_await push(frame);
    if (pushed) continue;
    ++window.delivery_failures;
    const std::string message = "screen audio delivery failed: " + pushed.error();
    // The flag is set before the handler runs, so a handler that checks it already sees the
    // failure.
    if (delivery_failed) delivery_failed->store(true);
    queue->close();
    if (on_error) on_error(message);
    write_report(state, window, *queue, window_start, true);
    co_return;
  }
}

}  // namespace tavix::audio
