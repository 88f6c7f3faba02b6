#pragma once
// The front of camera capture: the NV12 frame record, the capture handle the
// camera publication owns, the sink every source delivers into, and the one
// delivery step (self-view first, then the newest-frame slot).
//
// Lock order in the sink: `latest_frame` may be held while `stats` is taken,
// never the reverse. The publication's own code keeps the same order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"

namespace tavix::camera {

inline constexpr const char* kCameraTarget = "desktop_lib::transport::camera";
inline constexpr const char* kSynthSourceVar = "TAVIX_CAMERA_SYNTH_SOURCE";
inline constexpr const char* kSynthFreezeVar = "TAVIX_CAMERA_SYNTH_FREEZE";

// One NV12 frame. Both strides equal the width; both sides even, non-zero.
struct CameraFrame {
  std::vector<std::uint8_t> y;   // width × height bytes
  std::vector<std::uint8_t> uv;  // width × height / 2 bytes, U then V
  std::uint64_t timestamp = 0;   // wall-clock microseconds since the epoch
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;
};

// Present only with all three values non-zero.
struct CameraFormatPreference {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;  // whole frames per second
  friend bool operator==(const CameraFormatPreference&, const CameraFormatPreference&) = default;
};

class CameraError {
 public:
  enum class Kind { no_devices, no_device, permission, configuration, other };

  static CameraError no_devices() { return CameraError(Kind::no_devices, {}); }
  static CameraError no_device() { return CameraError(Kind::no_device, {}); }
  static CameraError permission(std::string status) { return CameraError(Kind::permission, std::move(status)); }
  static CameraError configuration(std::string detail) { return CameraError(Kind::configuration, std::move(detail)); }
  static CameraError other(std::string text) { return CameraError(Kind::other, std::move(text)); }
  // "{context}: {system error}".
  static CameraError context(std::string_view phrase, std::string_view system_error);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The display text the pages and logs show.
  std::string text() const;

 private:
  CameraError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using CameraResult = tl::expected<T, CameraError>;

// Shared between a capture and whoever reads it; valid after `stop`.
class CaptureStatus {
 public:
  std::optional<std::string> last_error() const;
  // Stores `text` if no error is stored yet; true when it was stored.
  bool set_error_once(std::string text);
  std::atomic<std::uint64_t> frames{0};

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_error_;
};

// The publication's counters. Delivery adds to `captured` and
// `overwritten_latest`; the publication owns the other two.
struct CameraStats {
  std::uint64_t captured = 0;
  std::uint64_t pushed = 0;
  std::uint64_t dropped_push = 0;
  std::uint64_t overwritten_latest = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Built by the publication, moved into the source by `start_capture`; copies
// share one state.
struct FrameSink {
  explicit FrameSink(Executor executor);

  struct Shared {
    explicit Shared(Executor executor) : first_frame(executor, 1) {}
    BoundedChannel<std::pair<std::uint32_t, std::uint32_t>> first_frame;  // one-shot
    std::atomic<bool> first_frame_seen{false};
    std::mutex stats_mutex;
    CameraStats stats;
    std::mutex latest_mutex;
    std::optional<CameraFrame> latest_frame;
    // `frame_ready`: one pending wake-up at most; notifications while one
    // is pending coalesce. The pump waits on the condition.
    std::mutex ready_mutex;
    std::condition_variable ready_cv;
    bool frame_ready = false;
    bool stopping = false;  // set by the pump's owner to end its wait
    void notify_ready();
  };
  std::shared_ptr<Shared> shared;

  // Takes the newest frame out of the slot, if any.
  std::optional<CameraFrame> take_latest();
  CameraStats stats_snapshot();
};

// A running capture, owned by the camera publication. `stop` may run more
// than once; later calls do nothing. Destroying a handle stops it.
class CameraCapture {
 public:
  virtual ~CameraCapture() = default;
  virtual void stop() = 0;
  virtual std::pair<std::uint32_t, std::uint32_t> frame_size() const = 0;
  virtual std::pair<std::uint32_t, std::uint32_t> frame_rate() const = 0;
  virtual std::string device_id() const = 0;
  virtual bool used_default_fallback() const = 0;
  virtual std::shared_ptr<CaptureStatus> status() const = 0;
};

// Wall-clock microseconds since the epoch; 0 before it.
std::uint64_t wall_clock_micros();

// True only when the variable's value is exactly "1".
bool env_is_one(const char* name);

// Self-view, then the newest-frame slot, counters, wake-up and the first
// frame's size. Called on the producing thread, once per frame.
void deliver_frame(FrameSink& sink, CameraFrame frame);

// The device layer a real capture comes from; the default opens V4L2 nodes.
// Tests put their own in front.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual CameraResult<std::unique_ptr<CameraCapture>> start(const std::optional<std::string>& device_id,
                                                             const std::optional<CameraFormatPreference>& preference,
                                                             FrameSink sink) = 0;
};

// The synthetic source when TAVIX_CAMERA_SYNTH_SOURCE is exactly "1" (the id
// and preference are then ignored), else `backend`. Blocks until the source
// runs.
CameraResult<std::unique_ptr<CameraCapture>> start_capture(CaptureBackend& backend,
                                                           const std::optional<std::string>& device_id,
                                                           const std::optional<CameraFormatPreference>& preference,
                                                           FrameSink sink);

}  // namespace tavix::camera
