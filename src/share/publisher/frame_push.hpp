#pragma once
// The frame push of a published video track: each captured frame is
// converted to I420 of the published size and handed to the engine's video
// source with its capture time and frame id, which the packet trailer
// carries to the receivers.
//
// Window shares arrive as BGRA and are converted with integer BT.709 (or
// BT.601) arithmetic, bit-exact, in the frame's own range; cameras arrive as
// NV12. A frame of another size than the published one is letterboxed into
// it; a window that keeps its new size for 2 s re-anchors the published
// size. Delivery refuses degenerate frames, spaces the calls into the source
// at least 1.1 ms apart and accounts for the outcome.
//
// A track's push path is one thread's: the thread that pushes its frames
// (a window share's pump runs every push on a push thread of its own, a
// camera's pump is a thread of its own), bound by the first push and
// checked at every entry. What the path keeps (the buffer pool, the
// scratch planes, the resize settle, the native-buffer back-off, the
// delivery's pacing, logs and drop streak, a camera's size mismatch) so
// needs no lock. Other threads read only what the path publishes: the
// published size and the count of accepted frames, atomics that only the
// owner writes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/expected.hpp"
#include "rtc/bindings/video_frame_buffer.hpp"
#include "rtc/bindings/video_source.hpp"
#include "rtc/bindings/video_stream.hpp"
#include "share/publisher/source_metadata.hpp"
#include "share/publisher/video_sender.hpp"

namespace tavix::publisher {

// ---- conversion -------------------------------------------------------------------------------

// Destination planes and their strides (bytes a row).
struct I420Planes {
  std::span<std::uint8_t> y, u, v;
  std::uint32_t stride_y = 0, stride_u = 0, stride_v = 0;
};

enum class BgraCheck { Ok, Invalid, ChromaTooSmall };
// The validation of one BGRA frame against its destination planes.
BgraCheck check_bgra(std::uint32_t width, std::uint32_t height, std::uint64_t src_stride, std::size_t src_length,
                     const I420Planes& dst);

// Integer BGRA -> I420: BT.601 or BT.709 weights, full or video range,
// each 2x2 block's chroma the rounded mean of its pixels' (cut at the
// right and bottom edges). A frame of more than 191 rows is cut into bands
// of whole block rows shared with the process's two conversion helpers (the
// caller takes what a busy helper leaves). The input must have passed
// `check_bgra`.
void bgra_to_i420(const std::uint8_t* src, std::uint32_t src_stride, std::uint32_t width, std::uint32_t height,
                  MatrixCoefficients matrix, PixelRange range, const I420Planes& dst);

namespace testing {
// Switches the eight-pixel conversion path on or off (it is on where the
// processor has AVX2); answers whether it was on.
bool set_vector_conversion(bool enabled);
// Sets the most bands a frame's conversion is cut into (1: the caller's
// thread alone); answers the previous figure.
std::uint32_t set_conversion_bands(std::uint32_t most);
}  // namespace testing

// The black a letterbox bar is filled with: full-range frames (window
// shares, which receivers convert as full range) need Y 0, video-range
// ones (cameras) Y 16; U and V are 128 in both.
std::uint8_t black_luma(PixelRange range);

struct LetterboxPlacement {
  std::uint32_t width = 0, height = 0;  // the scaled picture
  std::uint32_t x = 0, y = 0;           // its offset in the destination
  friend bool operator==(const LetterboxPlacement&, const LetterboxPlacement&) = default;
};
LetterboxPlacement letterbox_placement(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                                       std::uint32_t dst_height);
// Fills `dst` with black of `range` and scales `src` (bilinear) into the
// placement; false (with its WARN line) when the scale fails.
bool letterbox_scale_i420(const rtc::I420Buffer& src, rtc::I420Buffer& dst, PixelRange range);

// Copies `rows` rows of `width` bytes into `scratch` with a stride of the
// width rounded up to 64, plus 64; answers the stride.
Result<std::uint32_t> copy_plane(std::span<const std::uint8_t> src, std::uint32_t src_stride, std::uint32_t width,
                                 std::uint32_t rows, std::vector<std::uint8_t>& scratch);

// ---- the buffer pool --------------------------------------------------------------------------

// Up to three I420 buffers of one size, handed out in turn. A buffer that
// the engine still holds (an encoder's queue, a frame in flight) is never
// written again: it is replaced by a new one.
class I420Pool {
 public:
  I420Pool(std::uint32_t width = 0, std::uint32_t height = 0) : width_(width), height_(height) {}
  rtc::I420Buffer& buffer_for(std::uint32_t width, std::uint32_t height);
  std::size_t size() const { return buffers_.size(); }

 private:
  std::uint32_t width_, height_;
  std::vector<rtc::I420Buffer> buffers_;
  std::size_t next_ = 0;
};

// ---- frames and reports -----------------------------------------------------------------------

struct BgraPayload {
  std::span<const std::uint8_t> data;
  std::uint32_t stride = 0;
};
struct Nv12Payload {
  std::span<const std::uint8_t> y;
  std::uint32_t y_stride = 0;
  std::span<const std::uint8_t> uv;
  std::uint32_t uv_stride = 0;
};
// A platform buffer (zero-copy capture); this platform cannot publish one.
struct NativePayload {};

struct ShareFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorProfile profile;  // transfer srgb, matrix bt709, range full for window shares
  std::variant<BgraPayload, Nv12Payload, NativePayload> payload;
};

struct PushReport {
  double convert_ms = 0;
  double capture_frame_return_ms = 0;
  double age_ms = 0;
  std::uint32_t frame_id = 0;
  std::uint8_t accepted = 2;  // 1 accepted, 0 refused by the source, 2 not delivered
};

// Size classes and axis names of the diagnostic events.
std::string_view size_class(std::uint32_t width, std::uint32_t height);

// ---- the push state ---------------------------------------------------------------------------

// Hands a frame to the engine; true when the source took it on.
using FrameSink = std::function<bool(const rtc::VideoFrame&)>;
FrameSink source_sink(rtc::NativeVideoSource source);

struct PushStateOptions {
  std::string track_name;
  std::uint32_t width = 0;  // published size
  std::uint32_t height = 0;
  std::uint32_t cadence = 30;  // frames a second
  std::uint32_t min_edge = 4;
  FrameSink sink;
  // The track's sender, for the cadence re-apply of a re-anchor; none in
  // tests that do not resize.
  std::shared_ptr<VideoSender> sender;
  Clocks* clocks = nullptr;                             // the system's when null
  std::function<void(std::chrono::nanoseconds)> sleep;  // std::this_thread::sleep_for when empty
};

class PushState {
 public:
  explicit PushState(PushStateOptions options);

  const std::string& track_name() const { return track_name_; }
  bool is_camera() const;
  std::uint32_t published_width() const { return published_width_.load(); }
  std::uint32_t published_height() const { return published_height_.load(); }
  std::uint32_t cadence() const { return cadence_.load(); }
  // On the push thread (or, as its first call, the thread that will push).
  void set_cadence(std::uint32_t fps);
  // Frames the source accepted; the statistics poll reads it.
  std::uint64_t pushed_frames() const { return pushed_frames_->load(); }
  std::shared_ptr<std::atomic<std::uint64_t>> pushed_frames_counter() const { return pushed_frames_; }

 private:
  friend PushReport push_frame(PushState&, const ShareFrame&, std::uint64_t);
  friend PushReport push_camera_frame(PushState&, const Nv12Payload&, std::uint32_t, std::uint32_t, std::uint64_t);
  friend struct Delivery;
  friend void record_push_outcome(PushState&, std::uint8_t, std::uint8_t);

  // Binds the calling thread at the first call; a call from another thread
  // after that fails its check.
  void check_owner();
  std::atomic<std::thread::id> owner_{};

  Clocks& clocks_;
  std::function<void(std::chrono::nanoseconds)> sleep_;
  FrameSink sink_;
  std::shared_ptr<VideoSender> sender_;
  std::string track_name_;
  std::uint32_t min_edge_;

  // Published to other threads; only the owner writes them.
  std::atomic<std::uint32_t> published_width_;
  std::atomic<std::uint32_t> published_height_;
  std::atomic<std::uint32_t> cadence_;
  std::shared_ptr<std::atomic<std::uint64_t>> pushed_frames_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  // The owner's alone from here on.
  // The packet trailer reads a frame id of 0 as "no id", so ids start at 1
  // and skip 0 when the counter wraps.
  std::uint32_t frame_counter_ = 1;
  std::uint32_t next_frame_id() {
    std::uint32_t id = frame_counter_++;
    while (id == 0) id = frame_counter_++;
    return id;
  }
  bool cadence_warned_ = false;

  I420Pool pool_;
  std::vector<std::uint8_t> scratch_y_, scratch_uv_;
  std::optional<std::pair<std::pair<std::uint32_t, std::uint32_t>, MonoTime>> pending_size_;
  std::chrono::milliseconds native_backoff_{1000};
  std::optional<MonoTime> native_reprobe_at_;
  bool native_failed_once_ = false;

  // Delivery.
  std::optional<MonoTime> degenerate_logged_at_;
  std::optional<MonoTime> last_source_return_;
  std::optional<MonoTime> boundary_logged_at_;
  std::uint32_t drop_streak_ = 0;
  std::optional<MonoTime> drop_streak_start_;

  // Camera size mismatch.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> mismatch_size_;
  std::optional<MonoTime> mismatch_first_seen_;
  std::uint32_t mismatch_frames_ = 0;
  bool mismatch_reported_ = false;
  bool mismatch_recovered_ = false;
  std::optional<MonoTime> last_reanchor_;
  std::optional<MonoTime> reanchor_window_start_;
  std::uint32_t reanchor_window_count_ = 0;
  bool reanchor_disabled_ = false;
};

// One window-share frame; never fails (a frame that cannot be published is
// reported with `accepted` 2). `capture_us` is wall-clock microseconds
// since the Unix epoch.
PushReport push_frame(PushState& state, const ShareFrame& frame, std::uint64_t capture_us);

// One NV12 camera frame. A camera that changes its size drops frames for up
// to 1 s or 30 frames, then re-anchors the published size (at most once
// every 5 s, and never after a third time inside 30 s) or letterboxes.
PushReport push_camera_frame(PushState& state, const Nv12Payload& frame, std::uint32_t width, std::uint32_t height,
                             std::uint64_t capture_us);

// Outcome accounting: reason 0 (conversion, scaling, buffer failure) or 1
// (degenerate frame); outcome 1 accepted, 0 refused, 2 not delivered.
void record_push_outcome(PushState& state, std::uint8_t reason, std::uint8_t outcome);

}  // namespace tavix::publisher
