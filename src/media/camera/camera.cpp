/*
 * Moves camera frames from a producing source to the self-view and into a single newest-frame slot
 * that a slower reader empties. Delivery fills the slot, updates the counters and then signals
 * readiness; `take_latest` and `stats_snapshot` read the same shared state under separate locks.
 * The rest chooses between synthetic and real capture, and keeps and words errors.
 */
#include "media/camera/camera.hpp"

#include <fmt/format.h>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "media/camera/self_view.hpp"
#include "media/camera/synthetic.hpp"

namespace tavix::camera {

CameraError CameraError::context(std::string_view phrase, std::string_view system_error) {
  return other(fmt::format("{}: {}", phrase, system_error));
}

std::string CameraError::text() const {
  switch (kind_) {
    case Kind::no_devices: return "no camera devices are available";
    case Kind::no_device: return "no camera device available";
    case Kind::permission: return fmt::format("camera permission not granted (status: {})", detail_);
    case Kind::configuration: return fmt::format("camera configuration failed: {}", detail_);
    // This kind has no fixed wording, so its detail is the whole message.
    case Kind::other: break;
  }
  return detail_;
}

std::optional<std::string> CaptureStatus::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

// Test and store share one lock, so with several failing threads the first error wins and later
// ones cannot hide it.
bool CaptureStatus::set_error_once(std::string text) {
  std::lock_guard lock(mutex_);
  if (last_error_) return false;
  last_error_ = std::move(text);
  return true;
}

// The test subtracts instead of adding, so it cannot wrap itself: with `b` = 3, any `a` above max
// - 3 yields max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The flag changes under the mutex so that a waiter between checking it and going to sleep cannot
// miss the wake-up.
void FrameSink::Shared::notify_ready() {
  {
    std::lock_guard lock(ready_mutex);
    frame_ready = true;
  }
  ready_cv.notify_all();
}

FrameSink::FrameSink(Executor executor) : shared(std::make_shared<Shared>(executor)) {}

// Swapping with an empty optional clears the slot, so a frame is handed out once and its planes
// are not copied.
std::optional<CameraFrame> FrameSink::take_latest() {
  std::lock_guard lock(shared->latest_mutex);
  std::optional<CameraFrame> out;
  out.swap(shared->latest_frame);
  return out;
}

CameraStats FrameSink::stats_snapshot() {
  std::lock_guard lock(shared->stats_mutex);
  return shared->stats;
}

std::uint64_t wall_clock_micros() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // timestamp.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

void deliver_frame(FrameSink& sink, CameraFrame frame) {
  // The self-view and the size below both need the frame before it is moved into the slot.
  camera_self_view::publish_frame(frame);
  const std::pair<std::uint32_t, std::uint32_t> size{frame.width, frame.height};
  auto& s = *sink.shared;
  // The exchange lets one call alone see false, so the size is sent once per sink, even across
  // copies.
  const bool was_seen = s.first_frame_seen.exchange(true);
  {
    std::lock_guard stats(s.stats_mutex);
    s.stats.captured = saturating_add(s.stats.captured, 1);
  }
  // Declared outside the locked block so that the replaced frame's buffers are freed after the
  // lock is released, without holding up the reader.
  std::optional<CameraFrame> old;
  {
    std::lock_guard latest(s.latest_mutex);
    if (s.latest_frame) {
      std::lock_guard stats(s.stats_mutex);
      s.stats.overwritten_latest = saturating_add(s.stats.overwritten_latest, 1);
    }
    old.swap(s.latest_frame);
    s.latest_frame = std::move(frame);
  }
  s.notify_ready();
  if (!was_seen) s.first_frame.try_send(size);
}

CameraResult<std::unique_ptr<CameraCapture>> start_capture(CaptureBackend& backend,
                                                           const std::optional<std::string>& device_id,
                                                           const std::optional<CameraFormatPreference>& preference,
                                                           FrameSink sink) {
  if (env_is_one(kSynthSourceVar)) return start_synthetic_capture(std::move(sink));
  return backend.start(device_id, preference, std::move(sink));
}

}  // namespace tavix::camera
