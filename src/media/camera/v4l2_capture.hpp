#pragma once
// Real cameras over the V4L2 layer: the camera list and a camera's modes for
// the settings page, the negotiation of a ranked mode, the conversion of each
// dequeued buffer (NV12, YUYV or MJPEG) into one NV12 frame, and the capture
// handle. An id from a page is only matched against a fresh listing, never
// opened as a path.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/camera/camera.hpp"
#include "media/camera/layout.hpp"
#include "platform/v4l2/v4l2.hpp"

namespace tavix::camera {

inline constexpr std::size_t kMaxNegotiationAttempts = 16;

struct CameraDevice {
  std::string id;
  std::string name;
};

// Capture nodes in node order, read afresh.
std::vector<CameraDevice> list_cameras(platform::v4l2::DeviceIo& io);

// The chosen camera's modes (the id's, else the first camera's), sorted and
// without repeats; empty without a camera.
CameraResult<std::vector<CameraMode>> list_native_modes(platform::v4l2::DeviceIo& io,
                                                        const std::optional<std::string>& device_id);

// A candidate as the driver offers it.
struct DriverMode {
  platform::v4l2::Mode mode;
  NativeMode native;  // the same mode for the ranking; nv12 for native NV12
};
std::vector<DriverMode> driver_modes(const std::vector<platform::v4l2::Mode>& modes);

struct NegotiatedFormat {
  Nv12Layout layout;
  std::uint32_t rate_numerator = 0;
  std::uint32_t rate_denominator = 0;
  std::uint32_t pixel_format = 0;  // what the driver delivers, converted to NV12 per frame
  std::uint32_t bytes_per_line = 0;
};

// Tries the ranked candidates in order through `try_mode` (the driver's
// answer, or the ioctl's error) until the driver answers the format and size
// asked for. An answer with another format or size costs one attempt and
// rules that format out; at most 16 attempts.
using TryMode = std::function<Result<platform::v4l2::FormatAnswer>(const platform::v4l2::Mode&)>;
CameraResult<NegotiatedFormat> negotiate(const std::vector<DriverMode>& candidates,
                                         const std::optional<CameraFormatPreference>& preference,
                                         const TryMode& try_mode);

// One dequeued buffer as exactly y_len + uv_len NV12 bytes; none when the
// buffer is short or its JPEG does not decode (the frame is dropped).
std::optional<std::vector<std::uint8_t>> convert_to_nv12(const NegotiatedFormat& format,
                                                         std::span<const std::uint8_t> bytes);

class V4l2Backend final : public CaptureBackend {
 public:
  explicit V4l2Backend(platform::v4l2::DeviceIo& io) : io_(io) {}
  CameraResult<std::unique_ptr<CameraCapture>> start(const std::optional<std::string>& device_id,
                                                     const std::optional<CameraFormatPreference>& preference,
                                                     FrameSink sink) override;

 private:
  platform::v4l2::DeviceIo& io_;
};

// The frames a running V4L2 capture dropped as corrupt.
std::uint64_t dropped_frames(const CameraCapture& capture);

}  // namespace tavix::camera
