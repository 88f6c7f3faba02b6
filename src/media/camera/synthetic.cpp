/*
 * Runs a test camera: a thread renders the bar picture at a steady pace and passes it to the sink
 * through deliver_frame, while a handle lets the owner stop it and read its status. The stop flag
 * and the status are shared objects, held by both the thread and the handle. The pump looks at the
 * flag once per frame, so stop, which sets it and then joins, can wait for the current delivery
 * and the sleep after it.
 */
#include "media/camera/synthetic.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "base/thread.hpp"
#include "logging/log.hpp"

namespace tavix::camera {

bool synthetic_freeze_enabled() { return env_is_one(kSynthSourceVar) && env_is_one(kSynthFreezeVar); }

std::string synthetic_device_id() { return "tavix-synthetic-camera"; }

CameraFrame render_bar_frame(std::uint32_t width, std::uint32_t height, std::uint64_t index, std::uint64_t timestamp) {
  CameraFrame frame;
  frame.width = width;
  frame.height = height;
  frame.y_stride = width;
  frame.uv_stride = width;
  frame.timestamp = timestamp;
  frame.y.assign(std::size_t{width} * height, 128);
  frame.uv.assign(std::size_t{width} * height / 2, 128);
  // Without columns there is nothing to draw, and the modulo below would divide by zero.
  if (width == 0) return frame;
  const std::uint32_t bar = width < 8 ? 1 : width / 8;
  // At width 640 the bar is 80 wide; index 75 starts at column 600, so it covers 600 to 639 and
  // wraps to 0 to 39.
  const std::uint64_t start = (index * 8) % width;
  for (std::uint32_t n = 0; n < bar; ++n) {
    const std::size_t col = (start + n) % width;
    for (std::uint32_t r = 0; r < height; ++r) frame.y[std::size_t{r} * width + col] = 235;
  }
  return frame;
}

namespace {

void run_synthetic_pump(FrameSink sink, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<CaptureStatus> status,
                        bool freeze) {
  using clock = std::chrono::steady_clock;
  // Pacing uses the steady clock, so a change of the wall clock, which supplies the time stamps,
  // does not disturb it.
  auto deadline = clock::now();
  std::uint64_t count = 0;
  while (!stop->load()) {
    // A frozen source repeats the picture of index 0, but time stamps and the frame count still
    // advance.
    const std::uint64_t index = freeze ? 0 : count;
    deliver_frame(sink, render_bar_frame(kSyntheticWidth, kSyntheticHeight, index, wall_clock_micros()));
    status->frames.fetch_add(1);
    // Counted from the last deadline, not from now, so the time spent on rendering and delivery
    // does not stretch the period.
    deadline += std::chrono::nanoseconds(33'333'000);
    ++count;
    const auto now = clock::now();
    if (now < deadline) {
      std::this_thread::sleep_until(deadline);
    } else {
      deadline = now;  // late frames are not made up
    }
  }
}

class SyntheticCapture final : public CameraCapture {
 public:
  SyntheticCapture(std::shared_ptr<CaptureStatus> status, std::shared_ptr<std::atomic<bool>> stop, NamedThread thread)
      : status_(std::move(status)), stop_(std::move(stop)), thread_(std::move(thread)) {}
  ~SyntheticCapture() override { stop(); }

  void stop() override {
    // Makes concurrent calls take turns; a later one finds the thread no longer joinable and
    // returns, as does the destructor after an explicit stop.
    std::lock_guard lock(mutex_);
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::pair<std::uint32_t, std::uint32_t> frame_size() const override { return {kSyntheticWidth, kSyntheticHeight}; }
  std::pair<std::uint32_t, std::uint32_t> frame_rate() const override { return {kSyntheticFps, 1}; }
  std::string device_id() const override { return synthetic_device_id(); }
  bool used_default_fallback() const override { return false; }
  std::shared_ptr<CaptureStatus> status() const override { return status_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<CaptureStatus> status_;
  std::shared_ptr<std::atomic<bool>> stop_;
  NamedThread thread_;
};

}  // namespace

CameraResult<std::unique_ptr<CameraCapture>> start_synthetic_capture(FrameSink sink) {
  auto status = std::make_shared<CaptureStatus>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Read once here, so changing the variables later does not affect a running capture.
  const bool freeze = synthetic_freeze_enabled();
  NamedThread thread;
  // Creating a thread can throw; the caller gets that as an error result like other start
  // failures.
  try {
    thread = NamedThread({.name = "tavix-synthetic-camera"}, [sink = std::move(sink), stop, status, freeze]() mutable {
      try {
        run_synthetic_pump(std::move(sink), stop, status, freeze);
      } catch (...) {
        // A failure of the pump ends it; `stop` still joins.
      }
    });
  } catch (const std::exception& e) {
    return tl::unexpected(CameraError::other(fmt::format("synthetic camera pump failed to start: {}", e.what())));
  }
  TAVIX_WARN(kCameraTarget,
             "camera: TAVIX_CAMERA_SYNTH_SOURCE=1 -- publishing a synthetic {}x{}@{} test pattern INSTEAD of camera "
             "input (test hook; the rest of the publish path is unchanged; frozen={}, realistic={})",
             kSyntheticWidth, kSyntheticHeight, kSyntheticFps, freeze, false);
  return std::unique_ptr<CameraCapture>(new SyntheticCapture(status, stop, std::move(thread)));
}

}  // namespace tavix::camera
