#include "rtc/bindings/video_frame_buffer.hpp"

#include <cstdlib>

namespace tavix::rtc {

namespace {

livekit_ffi::I420Planes native_planes(std::span<const uint8_t> y, uint32_t stride_y, std::span<const uint8_t> u,
                                      uint32_t stride_u, std::span<const uint8_t> v, uint32_t stride_v) {
  return livekit_ffi::I420Planes{y, stride_y, u, stride_u, v, stride_v};
}

// The engine routine's sizes are checked first (fatal, with the plane's
// name); a non-zero libyuv result is fatal too.
void convert(VideoFormatType format, const livekit_ffi::I420Planes& planes, std::span<uint8_t> dst, uint32_t dst_stride,
             int32_t width, int32_t height) {
  auto done = livekit_ffi::i420_to_rgb(format, planes, dst, dst_stride, width, height);
  if (!done) fatal(done.error());
}

}  // namespace

// ---- the common interface ----

I420Buffer VideoBuffer::to_i420() const {
  return I420Buffer(OwnedHandle<livekit_ffi::I420Buffer>(native_base().deref().to_i420()));
}

void VideoBuffer::to_argb(VideoFormatType format, std::span<uint8_t> dst, uint32_t dst_stride, int32_t width,
                          int32_t height) const {
  // Converted twice: to I420 here, then to RGB; the I420 copy is dropped.
  to_i420().to_argb(format, dst, dst_stride, width, height);
}

std::string VideoBuffer::debug_text() const {
  return std::string(type_name()) + " { width: " + std::to_string(width()) + ", height: " + std::to_string(height()) +
         " }";
}

// ---- I420 ----

I420Buffer I420Buffer::create(uint32_t width, uint32_t height) {
  return I420Buffer(OwnedHandle<livekit_ffi::I420Buffer>(livekit_ffi::new_i420_buffer(width, height)));
}

I420Buffer I420Buffer::with_strides(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                                    uint32_t stride_v) {
  return I420Buffer(
      OwnedHandle<livekit_ffi::I420Buffer>(livekit_ffi::new_i420_buffer(width, height, stride_y, stride_u, stride_v)));
}

I420Strides I420Buffer::strides() const {
  const auto& b = handle_.deref();
  return {b.stride_y(), b.stride_u(), b.stride_v()};
}

I420PlaneViews<const uint8_t> I420Buffer::data() const {
  const auto planes = livekit_ffi::planes_of(handle_.deref());
  return {planes.y, planes.u, planes.v};
}

I420PlaneViews<uint8_t> I420Buffer::data_mut() {
  const auto planes = livekit_ffi::mutable_planes_of(handle_.deref());
  return {planes.y, planes.u, planes.v};
}

OwnedHandle<livekit_ffi::VideoFrameBuffer> I420Buffer::native_base() const {
  return OwnedHandle<livekit_ffi::VideoFrameBuffer>(handle_.deref().as_buffer());
}

I420Buffer I420Buffer::to_i420() const {
  return I420Buffer(OwnedHandle<livekit_ffi::I420Buffer>(livekit_ffi::copy_i420_buffer(handle_.deref())));
}

void I420Buffer::to_argb(VideoFormatType format, std::span<uint8_t> dst, uint32_t dst_stride, int32_t width,
                         int32_t height) const {
  convert(format, livekit_ffi::planes_of(handle_.deref()), dst, dst_stride, width, height);
}

uint32_t I420Buffer::width() const { return handle_.deref().width(); }
uint32_t I420Buffer::height() const { return handle_.deref().height(); }

// ---- native ----

OwnedHandle<livekit_ffi::VideoFrameBuffer> NativeBuffer::native_base() const {
  return OwnedHandle<livekit_ffi::VideoFrameBuffer>(handle_.deref().another_reference());
}

// ---- wrapping a received buffer ----

std::unique_ptr<VideoBuffer> wrap_native_buffer(OwnedHandle<livekit_ffi::VideoFrameBuffer> buffer) {
  using Engine = livekit_ffi::VideoFrameBufferType;
  const auto& generic = buffer.deref();
  // Each typed view takes its own engine reference; the generic handle is
  // released when this function returns.
  switch (static_cast<Engine>(generic.buffer_type())) {
    case Engine::Native:
    case Engine::I210: return std::make_unique<NativeBuffer>(std::move(buffer));
    case Engine::I420: return std::make_unique<I420Buffer>(OwnedHandle<livekit_ffi::I420Buffer>(generic.get_i420()));
    case Engine::I420A:
      return std::make_unique<I420ABuffer>(OwnedHandle<livekit_ffi::I420ABuffer>(generic.get_i420a()));
    case Engine::I422: return std::make_unique<I422Buffer>(OwnedHandle<livekit_ffi::I422Buffer>(generic.get_i422()));
    case Engine::I444: return std::make_unique<I444Buffer>(OwnedHandle<livekit_ffi::I444Buffer>(generic.get_i444()));
    case Engine::I010: return std::make_unique<I010Buffer>(OwnedHandle<livekit_ffi::I010Buffer>(generic.get_i010()));
    case Engine::NV12: return std::make_unique<NV12Buffer>(OwnedHandle<livekit_ffi::NV12Buffer>(generic.get_nv12()));
  }
  fatal("unknown VideoBufferType " + std::to_string(generic.buffer_type()));
}

// ---- routines ----

void i420_to_argb(std::span<const uint8_t> src_y, uint32_t stride_y, std::span<const uint8_t> src_u, uint32_t stride_u,
                  std::span<const uint8_t> src_v, uint32_t stride_v, std::span<uint8_t> dst, uint32_t dst_stride,
                  int32_t width, int32_t height) {
  convert(VideoFormatType::ARGB, native_planes(src_y, stride_y, src_u, stride_u, src_v, stride_v), dst, dst_stride,
          width, height);
}

void i420_to_bgra(std::span<const uint8_t> src_y, uint32_t stride_y, std::span<const uint8_t> src_u, uint32_t stride_u,
                  std::span<const uint8_t> src_v, uint32_t stride_v, std::span<uint8_t> dst, uint32_t dst_stride,
                  int32_t width, int32_t height) {
  convert(VideoFormatType::BGRA, native_planes(src_y, stride_y, src_u, stride_u, src_v, stride_v), dst, dst_stride,
          width, height);
}

void i420_to_abgr(std::span<const uint8_t> src_y, uint32_t stride_y, std::span<const uint8_t> src_u, uint32_t stride_u,
                  std::span<const uint8_t> src_v, uint32_t stride_v, std::span<uint8_t> dst, uint32_t dst_stride,
                  int32_t width, int32_t height) {
  convert(VideoFormatType::ABGR, native_planes(src_y, stride_y, src_u, stride_u, src_v, stride_v), dst, dst_stride,
          width, height);
}

void i420_to_rgba(std::span<const uint8_t> src_y, uint32_t stride_y, std::span<const uint8_t> src_u, uint32_t stride_u,
                  std::span<const uint8_t> src_v, uint32_t stride_v, std::span<uint8_t> dst, uint32_t dst_stride,
                  int32_t width, int32_t height) {
  convert(VideoFormatType::RGBA, native_planes(src_y, stride_y, src_u, stride_u, src_v, stride_v), dst, dst_stride,
          width, height);
}

tavix::expected<void, std::string> i420_scale(const I420PlaneViews<const uint8_t>& src, I420Strides src_strides,
                                              int32_t src_width, int32_t src_height, const I420PlaneViews<uint8_t>& dst,
                                              I420Strides dst_strides, int32_t dst_width, int32_t dst_height) {
  return livekit_ffi::i420_scale(
      livekit_ffi::I420Planes{src.y, src_strides.y, src.u, src_strides.u, src.v, src_strides.v}, src_width, src_height,
      livekit_ffi::I420MutablePlanes{dst.y, dst_strides.y, dst.u, dst_strides.u, dst.v, dst_strides.v}, dst_width,
      dst_height);
}

}  // namespace tavix::rtc
