/*
 * Runs, for each remote window track, a coroutine that takes decoded frames from the track, copies
 * them into pooled planes and puts them in the compositor's frame inbox. One doorbell, rung by new
 * frames and by cancellation, wakes the loop, and a 1 s tick drives the quality machine that moves
 * the subscription between LOW and HIGH. Quality requests go through the publication stored under
 * the window's key, so spawn_quality_request has to store it before the loop's requests can reach
 * the server. The instants of HIGH re-assertions are shared by all streams of the process under
 * one mutex.
 */
#include "view/subscriber/window_stream.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_map>

#include "base/doorbell.hpp"
#include "base/frame_timeline.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"
#include "rtc/bindings/video_stream.hpp"
#include "view/compositor/frame_inbox.hpp"
#include "view/compositor/plane_pool.hpp"
#include "view/compositor/registry.hpp"
#include "view/subscriber/log.hpp"
#include "view/subscriber/quality.hpp"

namespace tavix::subscriber {
namespace {

using namespace std::chrono_literals;

// The instant of the last granted re-assertion by window id. The owner is not part of the key, so
// equal ids from two owners share one slot.
struct ReassertTable {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, MonoTime> at;
};

// Built on first use and never destroyed, so a stream still running while the process exits cannot
// reach a dead mutex or map.
ReassertTable& reassert_table() {
  static auto* t = new ReassertTable;  // lives for the process
  return *t;
}

// Each thread seeds an engine of its own once, so streams on different threads need no lock here.
bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}

const char* buffer_type_name(rtc::VideoBufferType t) {
  switch (t) {
    case rtc::VideoBufferType::Native: return "Native";
    case rtc::VideoBufferType::I420: return "I420";
    case rtc::VideoBufferType::I420A: return "I420A";
    case rtc::VideoBufferType::I422: return "I422";
    case rtc::VideoBufferType::I444: return "I444";
    case rtc::VideoBufferType::I010: return "I010";
    case rtc::VideoBufferType::NV12: return "NV12";
  }
  return "Unknown";
}

// Without a stored publication the request is dropped silently, although the quality machine has
// already moved to its new state.
void ask_quality(const WindowKey& key, room::VideoQuality quality) {
  // Cloned out of the table first: the call runs without its lock.
  if (auto publication = window_publication(key)) publication->set_video_quality(quality);
}

// The advertised size is looked up anew on each call, so a change during the stream is picked up.
// A missing publication and a zero side both answer "unknown", which same_shape accepts.
std::optional<std::pair<std::uint32_t, std::uint32_t>> canonical_dimensions(const WindowKey& key) {
  auto publication = window_publication(key);
  if (!publication) return std::nullopt;
  auto [w, h] = publication->dimension();
  if (w == 0 || h == 0) return std::nullopt;
  return std::make_pair(w, h);
}

// The size test has to come before the slot: take_reassert_slot records the instant, so asking it
// first would let a full-size frame use up the window's ten seconds. An unknown advertised size
// ends here without a request.
void reassert_high(const WindowKey& key, std::uint32_t w, std::uint32_t h) {
  auto publication = window_publication(key);
  if (!publication) return;
  auto [cw, ch] = publication->dimension();
  if (cw == 0 || ch == 0 || !below_canonical(w, h, cw, ch)) return;
  if (!take_reassert_slot(key.window_id, std::chrono::steady_clock::now())) return;
  publication->set_video_quality(room::VideoQuality::High);
  TAVIX_INFO(kLogTarget,
             "compositor feed: re-asserted HIGH subscription for window {} from '{}' after low-layer drop ({}x{} < "
             "canonical {}x{})",
             key.window_id, logging::neutralize_quotes(key.owner_identity), w, h, cw, ch);
}

}  // namespace

// Has to be checked before decoded_planes, since converting a picture outside this range can abort
// the process.
bool valid_frame_size(std::uint32_t w, std::uint32_t h) { return w >= 1 && w <= 16384 && h >= 1 && h <= 16384; }

// The caller increments before asking, so counts start at 1 and the drops numbered 1, 300, 600 and
// so on are logged.
bool log_invalid_frame(std::uint64_t count) { return count == 1 || count % 300 == 0; }

bool same_shape(std::uint32_t w, std::uint32_t h, std::optional<std::pair<std::uint32_t, std::uint32_t>> canonical) {
  if (!canonical) return true;
  const auto [cw, ch] = *canonical;
  if (w == 0 || h == 0 || cw == 0 || ch == 0) return true;
  const double want = double(cw) / double(ch);
  // The error is relative to the advertised ratio. Against 1920x1080 (1.778), 960x540 differs by 0
  // and matches, while 960x600 (1.6) is off by 10 % and does not.
  return std::abs((double(w) / double(h) - want) / want) <= 0.05;
}

// For 1920x1080 the limits are 1728 and 972: 1728x972 is not below, 1727x1080 is, because one
// short side is enough.
bool below_canonical(std::uint32_t w, std::uint32_t h, std::uint32_t cw, std::uint32_t ch) {
  auto ninety = [](std::uint32_t v) {
    // Multiplied in 64 bits and capped at the 32-bit maximum, so a huge advertised side cannot
    // wrap round to a small limit.
    const std::uint64_t nine = std::min<std::uint64_t>(std::uint64_t(v) * 9, std::numeric_limits<std::uint32_t>::max());
    return static_cast<std::uint32_t>(nine / 10);
  };
  return !(w >= ninety(cw) && h >= ninety(ch));
}

// The test and the recording share one lock, so two streams cannot both win the same slot. Seconds
// are truncated: 9.9 s counts as 9 and is refused, 10.0 s is granted. An instant earlier than the
// recorded one is granted too.
bool take_reassert_slot(std::uint32_t window_id, MonoTime now) {
  auto& t = reassert_table();
  std::lock_guard lock(t.mutex);
  auto it = t.at.find(window_id);
  if (it != t.at.end() && now >= it->second &&
      std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() <= 9)
    return false;
  // A refusal leaves the old instant alone; otherwise a steady run of small frames would push the
  // next grant away for ever.
  t.at[window_id] = now;
  return true;
}

void reset_reassert_for_test() {
  auto& t = reassert_table();
  std::lock_guard lock(t.mutex);
  t.at.clear();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> spawn_quality_request(room::RemoteTrackPublication publication,
                                                                             const std::string& owner_identity,
                                                                             std::uint32_t window_id,
                                                                             std::uint64_t generation) {
  const WindowKey key{owner_identity, window_id};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  if (auto [w, h] = publication.dimension(); w != 0 && h != 0) size = std::make_pair(w, h);
  store_window_publication(key, publication, generation);
  const std::string who = logging::neutralize_quotes(owner_identity);
  // The room model sends each request from a task of its own.
  publication.set_video_quality(room::VideoQuality::High);
  TAVIX_INFO(kLogTarget, "compositor feed: requested HIGH subscription for window {} from '{}'", window_id, who);
  // The size request goes through the stored publication, so it is left out when the lookup finds
  // none; the advertised size is still returned.
  if (size) {
    if (auto stored = window_publication(key)) {
      stored->set_video_dimensions(size->first, size->second);
      TAVIX_DEBUG(kLogTarget, "compositor feed: requested subscription dimensions {}x{} for window {} from '{}'",
                  size->first, size->second, window_id, who);
    }
  }
  return size;
}

compositor::DecodedFrame decoded_planes(const rtc::VideoBuffer& buffer) {
  // An I420 picture is read where it is (to_i420 would copy it once more
  // before the copy below); other kinds are converted first.
  std::optional<rtc::I420Buffer> converted;
  // The pointer refers either to the caller's buffer or to `converted`, which is declared outside
  // the branch so that it lives until the planes have been copied.
  const rtc::I420Buffer* i420 = buffer.as_i420();
  if (i420 == nullptr) i420 = &converted.emplace(buffer.to_i420());
  const auto planes = i420->data();
  const auto strides = i420->strides();
  // The planes are copied into buffers the compositor gave back (no
  // allocation a frame once the stream runs).
  compositor::DecodedFrame decoded;
  auto& pool = compositor::plane_pool();
  decoded.y = pool.take(planes.y.size());
  decoded.u = pool.take(planes.u.size());
  decoded.v = pool.take(planes.v.size());
  // assign sets both length and contents, so whatever a recycled buffer held before does not
  // matter. The source strides go along unchanged, as rows may be wider than the picture.
  decoded.y.assign(planes.y.begin(), planes.y.end());
  decoded.u.assign(planes.u.begin(), planes.u.end());
  decoded.v.assign(planes.v.begin(), planes.v.end());
  decoded.stride_y = strides.y;
  decoded.stride_u = strides.u;
  decoded.stride_v = strides.v;
  decoded.width = i420->width();
  decoded.height = i420->height();
  return decoded;
}

// The inputs are taken by value so that the coroutine owns them across its suspensions.
// Generation, cancellation and visibility are tested at the top of the loop, and each `continue`
// below leads back there.
Task<void> run_window_stream(WindowStreamInputs in) {
  const WindowKey key = in.key;
  const std::string window = compositor::format_key(key);
  auto rtc_track = in.track.rtc_track();
  auto* video = rtc_track.video();
  if (!video) {
    TAVIX_INFO(kLogTarget, "windows compositor feed: video stream ended for window {}", window);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // The ring callback shares ownership of the doorbell, so a copy of it kept elsewhere still rings
  // a live object.
  auto doorbell = std::make_shared<Doorbell>(executor);
  auto ring = [doorbell] { doorbell->ring(); };
  rtc::NativeVideoStream frames(*video, rtc::NativeVideoStream::kSingleSlot);
  auto cancelled_ring = in.token.on_cancel(ring);

  // Mirrors the track's last requested state, so set_enabled is called on changes alone. Starting
  // at true means a window that begins off screen is paused on the first turn.
  bool enabled = true;
  QualityMachine quality(std::chrono::steady_clock::now());
  bool first_frame_logged = false;
  std::uint64_t invalid_frames = 0;
  // The first tick is due at once, not after a second.
  auto next_tick = std::chrono::steady_clock::now();

  for (;;) {
    if (in.generation->load() != in.join_generation) {
      TAVIX_DEBUG(kLogTarget, "windows compositor feed: video stream exiting for stale room generation");
      co_return;
    }
    if (in.token.is_cancelled()) {
      TAVIX_INFO(kLogTarget,
                 "windows compositor feed: decode loop cancelled for window {} (window removed or replaced)", window);
      co_return;
    }
    const bool visible = compositor::is_window_visible(key);
    // Restarting the stall clock on return keeps the time spent hidden from counting as HIGH
    // having starved.
    if (visible != enabled) {
      video->set_enabled(visible);
      enabled = visible;
      if (visible) quality.on_visible_again(std::chrono::steady_clock::now());
      TAVIX_DEBUG(kLogTarget, "windows compositor feed: window {} {} — track {}", window,
                  visible ? "visible again" : "off-screen", visible ? "enabled" : "paused");
    }
    // Neither frames nor ticks are handled while hidden. This sleep does not listen to the
    // doorbell, so a cancellation or a return to view can go unnoticed for up to 50 ms.
    if (!enabled) {
      co_await sleep_for(50ms);
      continue;
    }

    // The frame source or the 1 s tick, whichever is ready first.
    std::optional<rtc::VideoFrame> frame;
    bool ended = false;
    bool tick = false;
    const auto now = std::chrono::steady_clock::now();
    // Answers true when there is nothing to wait for: a frame, the end, or a cancellation, in
    // which case the source is left unpolled.
    auto take = [&] {
      if (in.token.is_cancelled()) return true;
      auto polled = frames.poll(ring);
      if (polled.frame) frame = std::move(polled.frame);
      ended = polled.ended;
      return frame.has_value() || ended;
    };
    // With a tick due, the coin either runs it and leaves any frame in the source for the next
    // turn, or polls first; the tick then still runs if the poll finds nothing. Busy frames
    // therefore cannot shut out the tick for good.
    const bool tick_due = now >= next_tick;
    // Both ready: one picked at random, as the feed does.
    if (tick_due && coin()) {
      tick = true;
    } else if (!take() && tick_due) {
      tick = true;
    } else if (!frame && !ended && !in.token.is_cancelled()) {
      // The tick is not yet due on this path, so the duration is positive.
      asio::steady_timer timer(executor, next_tick - now);
      using namespace asio::experimental::awaitable_operators;
      // Whichever wait finishes first cancels the other. as_tuple delivers the timer's error as a
      // value, so its cancellation throws nothing; index 1 is the timer.
      auto woke = co_await on_strand(doorbell->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 1) tick = true;
      else continue;  // a frame, an end or a cancellation: seen on the next turn
    }

    if (tick) {
      // Late ticks are delayed, never fired in a burst.
      next_tick = std::max(next_tick + 1s, std::chrono::steady_clock::now());
      const auto t = std::chrono::steady_clock::now();
      // Both values are read before on_tick moves the state on, because the probe message
      // describes the LOW period that is ending.
      const auto on_low_s = quality.seconds_on_low(t);
      const auto frames_on_low = quality.frames_on_low;
      switch (quality.on_tick(t)) {
        case QualityStep::none: break;
        case QualityStep::to_low:
          ask_quality(key, room::VideoQuality::Low);
          TAVIX_WARN(kLogTarget,
                     "windows compositor feed: window {} no decoded frame for >= {}s; downgrading subscription to LOW "
                     "so the SFU serves the live layer (HIGH layer starved, e.g. bandwidth-killed; probe failures so "
                     "far: {})",
                     window, 5, quality.failures);
          break;
        case QualityStep::to_high:
          ask_quality(key, room::VideoQuality::High);
          // The failure count saturates at 32 bits, so one is added in 64 bits, where it cannot
          // wrap to 0.
          TAVIX_WARN(
              kLogTarget,
              "windows compositor feed: window {} recovery probe: re-requesting HIGH after {}s on LOW ({} frames "
              "on LOW; probe failure {})",
              window, on_low_s, frames_on_low, std::uint64_t(quality.failures) + 1);
          break;
      }
      continue;
    }
    // Cancellation can arrive after the test at the top. A frame taken in between is dropped, so
    // it does not reach the inbox for a removed window.
    if (in.token.is_cancelled()) {
      if (frame)
        TAVIX_DEBUG(kLogTarget,
                    "windows compositor feed: dropping one already-dequeued frame for window {} after cancellation",
                    window);
      continue;  // ends at the top of the loop
    }
    if (ended) {
      TAVIX_INFO(kLogTarget, "windows compositor feed: video stream ended for window {}", window);
      co_return;
    }
    if (!frame) continue;

    // Noted before the size check, so frames of invalid size still count as delivery and do not
    // cause a fall to LOW.
    quality.on_frame(std::chrono::steady_clock::now());
    if (frame->frame_metadata && frame->frame_metadata->user_timestamp)
      frame_timeline::note_now("stream_got", *frame->frame_metadata->user_timestamp, key.window_id);
    const auto& buffer = *frame->buffer;
    const std::uint32_t w = buffer.width(), h = buffer.height();
    if (!first_frame_logged) {
      first_frame_logged = true;
      TAVIX_INFO(kLogTarget, "windows compositor feed: window {} first decoded frame buffer_type={} {}x{}", window,
                 buffer_type_name(buffer.buffer_type()), w, h);
    }
    if (!valid_frame_size(w, h)) {
      ++invalid_frames;
      if (log_invalid_frame(invalid_frames))
        TAVIX_WARN(kLogTarget,
                   "windows compositor feed: window {} dropping decoded frame with invalid dimensions {}x{} (count {}) "
                   "-- to_i420 on such a frame aborts the process",
                   window, w, h, invalid_frames);
      continue;
    }
    // On LOW a small picture is expected, so it is no reason to ask for HIGH. The publication
    // lookup comes last and is skipped when either flag rules the request out.
    if (!quality.on_low && !in.is_display_region && same_shape(w, h, canonical_dimensions(key)))
      reassert_high(key, w, h);

    compositor::DecodedFrame decoded = decoded_planes(buffer);
    if (frame->frame_metadata) decoded.user_timestamp_us = frame->frame_metadata->user_timestamp;
    if (decoded.user_timestamp_us) frame_timeline::note_now("queued", *decoded.user_timestamp_us, key.window_id);
    compositor::record_frame_arrival(key);
    compositor::frame_inbox().put(key, std::move(decoded));
    // Counts frames handed to the inbox; invalid and cancelled ones are left out.
    in.frames_dispatched->fetch_add(1);
  }
}

}  // namespace tavix::subscriber
