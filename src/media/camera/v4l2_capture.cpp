/*
 * Turns V4L2 cameras into a stream of NV12 frames. V4l2Backend::start follows one path: pick a
 * node, open it, list its modes, settle format and size with the driver, then start the stream.
 * The stream's callbacks share a CaptureState with the returned handle, and the negotiated format
 * must be stored there before the stream starts, because buffers are converted by it. A buffer
 * that does not convert is dropped and counted, while a failed split or a stream error ends
 * delivery for good.
 */
#include "media/camera/v4l2_capture.hpp"

#include <fmt/format.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "logging/log.hpp"

namespace tavix::camera {

namespace v4l2 = platform::v4l2;

namespace {

inline constexpr const char* kV4l2Target = "desktop_lib::transport::camera::v4l2";

std::string rate_text(std::uint32_t num, std::uint32_t den) { return fmt::format("{}/{}", num, den); }

}  // namespace

std::vector<CameraDevice> list_cameras(v4l2::DeviceIo& io) {
  std::vector<CameraDevice> out;
  for (auto& node : v4l2::list_capture_nodes(io)) out.push_back({std::move(node.id), std::move(node.name)});
  return out;
}

namespace {

struct Chosen {
  v4l2::Node node;
  bool used_default_fallback = false;
};

// Lists the nodes afresh on each call. With nodes A and B, asking for B gives B; asking for an
// absent C gives A with the fallback flag set; no id or an empty one gives A without the flag,
// since no wish was missed.
std::optional<Chosen> choose_node(v4l2::DeviceIo& io, const std::optional<std::string>& device_id) {
  auto nodes = v4l2::list_capture_nodes(io);
  if (nodes.empty()) return std::nullopt;
  if (device_id && !device_id->empty()) {
    for (auto& n : nodes)
      if (n.id == *device_id) return Chosen{std::move(n), false};
    return Chosen{std::move(nodes.front()), true};
  }
  return Chosen{std::move(nodes.front()), false};
}

CameraResult<v4l2::OpenNode> open_chosen(v4l2::DeviceIo& io, const v4l2::Node& node) {
  auto open = v4l2::open_node(io, node.path);
  if (open) return std::move(*open);
  // Refused access gets an error kind of its own, so callers can tell it from a camera that fails
  // to open for another reason.
  if (open.error() == EACCES || open.error() == EPERM) return tl::unexpected(CameraError::permission("denied"));
  return tl::unexpected(CameraError::context("failed to open camera", v4l2::errno_text(open.error())));
}

}  // namespace

CameraResult<std::vector<CameraMode>> list_native_modes(v4l2::DeviceIo& io,
                                                        const std::optional<std::string>& device_id) {
  auto chosen = choose_node(io, device_id);
  // No camera is an empty list here, whereas V4l2Backend::start reports it as an error.
  if (!chosen) return std::vector<CameraMode>{};
  auto node = open_chosen(io, chosen->node);
  if (!node) return tl::unexpected(node.error());
  auto modes = v4l2::list_modes(io, node->fd());
  if (!modes) return tl::unexpected(CameraError::other(modes.error()));
  std::vector<CameraMode> out;
  for (const auto& m : *modes) {
    // Keeps sizes off the list that driver_modes would refuse as candidates anyway.
    if (!check_buffer_limits(m.width, m.height)) continue;
    out.push_back({m.width, m.height, m.rate_numerator, m.rate_denominator});
  }
  // The pixel format is not part of a listed mode, so 1280×720 at 30/1 in both YUYV and MJPEG
  // arrives here as two equal entries and leaves as one.
  return sort_listed_modes(std::move(out));
}

std::vector<DriverMode> driver_modes(const std::vector<v4l2::Mode>& modes) {
  std::vector<DriverMode> out;
  for (const auto& m : modes) {
    // A size the NV12 layout cannot hold is no candidate at all, so not even
    // an exact preferred match can choose it and fail the whole start.
    if (!v4l2::is_candidate_format(m.pixel_format) || !check_buffer_limits(m.width, m.height)) continue;
    // The driver's mode and its ranking twin stay side by side, so a ranked position leads
    // straight back to the mode to request.
    out.push_back(
        {m, NativeMode{m.width, m.height, m.rate_numerator, m.rate_denominator, m.pixel_format == v4l2::kNv12}});
  }
  return out;
}

// Asks the driver for one ranked candidate after another. If the order is MJPEG 1920×1080, MJPEG
// 1280×720, YUYV 640×480 and the driver substitutes something for the first, the second is skipped
// and YUYV is tried next.
CameraResult<NegotiatedFormat> negotiate(const std::vector<DriverMode>& candidates,
                                         const std::optional<CameraFormatPreference>& preference,
                                         const TryMode& try_mode) {
  std::vector<NativeMode> natives;
  // Built in the order of the candidates, so the positions returned by the ranking index both
  // vectors.
  for (const auto& c : candidates) natives.push_back(c.native);
  const auto order = rank_native_formats(natives, preference);
  // Empty when there are no candidates, and also when the ranking leaves out all of them.
  if (order.empty()) return tl::unexpected(CameraError::other("camera exposes no usable video media type"));
  std::vector<std::uint32_t> rejected;
  std::optional<std::string> remembered;
  std::size_t attempts = 0;
  for (std::size_t index : order) {
    const v4l2::Mode& mode = candidates[index].mode;
    // Skipping a format already ruled out costs no attempt.
    if (std::find(rejected.begin(), rejected.end(), mode.pixel_format) != rejected.end()) continue;
    if (attempts >= kMaxNegotiationAttempts) break;
    auto layout = check_buffer_limits(mode.width, mode.height);
    if (!layout) return tl::unexpected(layout.error());
    auto answer = try_mode(mode);
    // An error from the driver ends the negotiation at once; only a substituted format or size
    // moves on to the next candidate.
    if (!answer) return tl::unexpected(CameraError::other(answer.error()));
    // A V4L2 driver may report success and yet adjust what was asked for, so the answer itself
    // must be compared. A different frame rate is accepted.
    if (answer->pixel_format != mode.pixel_format || answer->width != mode.width || answer->height != mode.height) {
      remembered = fmt::format("the driver answered {} {}x{} for {} {}x{}", v4l2::fourcc_text(answer->pixel_format),
                               answer->width, answer->height, v4l2::fourcc_text(mode.pixel_format), mode.width,
                               mode.height);
      TAVIX_WARN(kV4l2Target,
                 "camera: native mode {}x{} @ {} fps format={} cannot be delivered as NV12 ({}); trying the next "
                 "camera mode",
                 mode.width, mode.height, rate_text(mode.rate_numerator, mode.rate_denominator),
                 v4l2::fourcc_text(mode.pixel_format), *remembered);
      rejected.push_back(mode.pixel_format);
      ++attempts;
      continue;
    }
    TAVIX_INFO(kV4l2Target, "camera: pinned native media type {}x{} @ {}/{} fps (nv12={})", mode.width, mode.height,
               mode.rate_numerator, mode.rate_denominator, mode.pixel_format == v4l2::kNv12);
    NegotiatedFormat out;
    out.layout = *layout;
    // If either half is 0 the driver named no usable rate, and the rate of the listed mode stands
    // in.
    if (answer->rate_numerator != 0 && answer->rate_denominator != 0) {
      out.rate_numerator = answer->rate_numerator;
      out.rate_denominator = answer->rate_denominator;
    } else {
      out.rate_numerator = mode.rate_numerator;
      out.rate_denominator = mode.rate_denominator;
    }
    out.pixel_format = mode.pixel_format;
    // YUYV takes 2 bytes per pixel, a luma row of NV12 takes 1. For YUYV at width 640 an answer of
    // 0 is raised to 1280, while a padded 1344 is kept; a smaller stride would make rows overlap.
    const std::uint32_t min_line = mode.pixel_format == v4l2::kYuyv ? 2 * mode.width : mode.width;
    // MJPEG is compressed and has no rows, hence no stride.
    out.bytes_per_line = mode.pixel_format == v4l2::kMjpeg ? 0 : std::max(answer->bytes_per_line, min_line);
    return out;
  }
  // Several formats may have been substituted; the last one is the cause reported.
  if (remembered) return tl::unexpected(CameraError::configuration(*remembered));
  return tl::unexpected(CameraError::other("camera exposes no usable video media type"));
}

// Writes tightly packed rows whatever the stride of the source, since the later split expects
// exactly the layout's two lengths. The buffer's size is checked against the stride before any raw
// row is read.
std::optional<std::vector<std::uint8_t>> convert_to_nv12(const NegotiatedFormat& format,
                                                         std::span<const std::uint8_t> bytes) {
  const std::uint32_t w = format.layout.width, h = format.layout.height;
  std::vector<std::uint8_t> out(format.layout.y_len + format.layout.uv_len);
  std::uint8_t* y = out.data();
  std::uint8_t* uv = out.data() + format.layout.y_len;
  const std::size_t bpl = format.bytes_per_line;
  if (format.pixel_format == v4l2::kNv12) {
    // Chroma follows bytesperline × height of luma; its rows share the stride.
    const std::size_t need = bpl * h + bpl * (h / 2 - 1) + w;
    // The last chroma row may end without its padding. For 640×480 with a stride of 704 the need
    // is 337,920 + 168,256 + 640 = 506,816 bytes.
    if (bytes.size() < need) return std::nullopt;
    for (std::uint32_t r = 0; r < h; ++r) std::memcpy(y + std::size_t{r} * w, bytes.data() + r * bpl, w);
    const std::uint8_t* src_uv = bytes.data() + bpl * h;
    for (std::uint32_t r = 0; r < h / 2; ++r) std::memcpy(uv + std::size_t{r} * w, src_uv + r * bpl, w);
    return out;
  }
  if (format.pixel_format == v4l2::kYuyv) {
    // Here too the last row counts only its 2 × w picture bytes, not its padding.
    if (bytes.size() < bpl * (h - 1) + std::size_t{2} * w) return std::nullopt;
    // YUY2 is libyuv's name for the YUYV byte order; the call also reduces chroma to half the
    // rows, as NV12 needs.
    if (libyuv::YUY2ToNV12(bytes.data(), static_cast<int>(bpl), y, static_cast<int>(w), uv, static_cast<int>(w),
                           static_cast<int>(w), static_cast<int>(h)) != 0)
      return std::nullopt;
    return out;
  }
  if (format.pixel_format == v4l2::kMjpeg) {
    if (bytes.empty()) return std::nullopt;
    // Source and target size are both the negotiated one, so the decoder is not asked to scale.
    if (libyuv::MJPGToNV12(bytes.data(), bytes.size(), y, static_cast<int>(w), uv, static_cast<int>(w),
                           static_cast<int>(w), static_cast<int>(h), static_cast<int>(w), static_cast<int>(h)) != 0)
      return std::nullopt;
    return out;
  }
  return std::nullopt;
}

namespace {

// Shared by the stream's callbacks and the capture handle through a shared_ptr, so it lives until
// the last of them is gone. The format is written once before the stream starts and only read
// afterwards; the counter and the flag are atomic because they are used across threads.
struct CaptureState {
  explicit CaptureState(FrameSink s) : sink(std::move(s)) {}
  FrameSink sink;
  NegotiatedFormat format;
  std::shared_ptr<CaptureStatus> status = std::make_shared<CaptureStatus>();
  std::atomic<std::uint64_t> dropped{0};
  // Cleared by stop_with_error and not set again; buffers that still arrive are then ignored.
  std::atomic<bool> running{true};
};

// Ends delivery first, then keeps and logs only the first cause; the
// publication's watch reads it from the status.
void stop_with_error(CaptureState& state, const std::string& text) {
  state.running.store(false);
  if (state.status->set_error_once(text)) TAVIX_WARN(kV4l2Target, "camera: {}", text);
}

class V4l2Capture final : public CameraCapture {
 public:
  V4l2Capture(std::string id, bool fallback, std::shared_ptr<CaptureState> state, std::unique_ptr<v4l2::Stream> stream)
      : id_(std::move(id)), fallback_(fallback), state_(std::move(state)), stream_(std::move(stream)) {}
  ~V4l2Capture() override { stop(); }
  void stop() override { stream_->stop(); }
  std::pair<std::uint32_t, std::uint32_t> frame_size() const override {
    return {state_->format.layout.width, state_->format.layout.height};
  }
  std::pair<std::uint32_t, std::uint32_t> frame_rate() const override {
    return {state_->format.rate_numerator, state_->format.rate_denominator};
  }
  std::string device_id() const override { return id_; }
  bool used_default_fallback() const override { return fallback_; }
  std::shared_ptr<CaptureStatus> status() const override { return state_->status; }
  std::uint64_t dropped() const { return state_->dropped.load(); }

 private:
  std::string id_;
  bool fallback_;
  std::shared_ptr<CaptureState> state_;
  // Declared last and so destroyed first, while the state is still held.
  std::unique_ptr<v4l2::Stream> stream_;
};

void on_buffer(CaptureState& state, std::span<const std::uint8_t> bytes) {
  if (!state.running.load()) return;
  auto nv12 = convert_to_nv12(state.format, bytes);
  if (!nv12) {
    // fetch_add returns the old count, so 1 is added to include this frame. Warnings come at 1,
    // 100, 200 and so on, which keeps a bad camera from flooding the log.
    const auto n = state.dropped.fetch_add(1) + 1;
    if (n == 1 || n % 100 == 0) {
      TAVIX_WARN(kV4l2Target, "camera: dropped a {} frame that did not convert ({} dropped so far)",
                 v4l2::fourcc_text(state.format.pixel_format), n);
    }
    return;
  }
  // The time stamp is the wall clock after conversion, not a time taken from the driver.
  auto frame = split_nv12(std::move(*nv12), state.format.layout, wall_clock_micros());
  // The layout was fixed at negotiation, so a failure here is treated as lasting and ends delivery
  // instead of dropping one frame.
  if (!frame) return stop_with_error(state, frame.error().text());
  deliver_frame(state.sink, std::move(*frame));
  state.status->frames.fetch_add(1);
}

}  // namespace

CameraResult<std::unique_ptr<CameraCapture>> V4l2Backend::start(const std::optional<std::string>& device_id,
                                                                const std::optional<CameraFormatPreference>& preference,
                                                                FrameSink sink) {
  auto chosen = choose_node(io_, device_id);
  if (!chosen) return tl::unexpected(CameraError::no_devices());
  auto node = open_chosen(io_, chosen->node);
  if (!node) return tl::unexpected(node.error());
  auto modes = v4l2::list_modes(io_, node->fd());
  if (!modes) return tl::unexpected(CameraError::other(modes.error()));
  const int fd = node->fd();
  // Negotiation needs the node open but only borrows its descriptor; ownership moves to the stream
  // further down, after the last use of fd.
  auto format = negotiate(driver_modes(*modes), preference,
                          [&](const v4l2::Mode& mode) { return v4l2::set_format(io_, fd, mode); });
  if (!format) return tl::unexpected(format.error());

  auto state = std::make_shared<CaptureState>(std::move(sink));
  state->format = *format;
  // Each callback holds its own reference to the state, so it stays valid even if this function
  // returns early or the handle goes first.
  auto stream = v4l2::Stream::start(
      io_, std::move(*node), "tavix-camera-v4l2",
      [state](std::span<const std::uint8_t> bytes) { on_buffer(*state, bytes); },
      [state](const std::string& text) { stop_with_error(*state, text); });
  if (!stream) return tl::unexpected(CameraError::other(stream.error()));
  TAVIX_INFO(kV4l2Target, "camera: capturing '{}' at {}x{} @ {}/{} fps{}", chosen->node.id, format->layout.width,
             format->layout.height, format->rate_numerator, format->rate_denominator,
             chosen->used_default_fallback ? " (preferred camera unavailable; using default)" : "");
  return std::unique_ptr<CameraCapture>(
      new V4l2Capture(chosen->node.id, chosen->used_default_fallback, std::move(state), std::move(*stream)));
}

std::uint64_t dropped_frames(const CameraCapture& capture) {
  // Other kinds of capture, such as the synthetic one, keep no such count and answer 0.
  if (auto* v = dynamic_cast<const V4l2Capture*>(&capture)) return v->dropped();
  return 0;
}

}  // namespace tavix::camera
