#include "rtc/native/video_frame_buffer.hpp"

#include <api/video/i420_buffer.h>
#include <api/video/nv12_buffer.h>
#include <api/video/video_frame_buffer.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "base/check.hpp"

namespace livekit_ffi {

namespace {

static_assert(int(webrtc::VideoFrameBuffer::Type::kNV12) == int(VideoFrameBufferType::NV12));
static_assert(int(webrtc::VideoFrameBuffer::Type::kI010) == int(VideoFrameBufferType::I010));

int32_t engine_int(uint32_t value, const char* what) {
  TAVIX_CHECK_MSG(value <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()),
                  std::string(what) + " does not fit in a signed 32-bit value");
  return static_cast<int32_t>(value);
}

Fallible<void> libyuv_result(int code) {
  if (code != 0) return failure("libyuv error: " + std::to_string(code));
  return {};
}

// Plane sizes checked against |height| in 64-bit arithmetic: a stride times
// a height can exceed 32 bits.
void check_planes(const I420Planes& p, int32_t height) {
  const uint64_t h = static_cast<uint64_t>(std::llabs(height));
  const uint64_t ch = (h + 1) / 2;
  TAVIX_CHECK_MSG(p.y.size() >= uint64_t{p.stride_y} * h, "src_y isn't large enough");
  TAVIX_CHECK_MSG(p.u.size() >= uint64_t{p.stride_u} * ch, "src_u isn't large enough");
  TAVIX_CHECK_MSG(p.v.size() >= uint64_t{p.stride_v} * ch, "src_v isn't large enough");
}

void check_planes(const I420MutablePlanes& p, int32_t height) {
  check_planes(I420Planes{p.y, p.stride_y, p.u, p.stride_u, p.v, p.stride_v}, height);
}

// The engine's const view as a shared interface reference; the engine's
// own I420Buffer::MutableData* casts the same way.
template <class T>
rtc::scoped_refptr<T> share(const T* view) {
  return rtc::scoped_refptr<T>(const_cast<T*>(view));
}

}  // namespace

// ---- VideoFrameBuffer ----

VideoFrameBuffer::VideoFrameBuffer(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) : buffer_(std::move(buffer)) {}
VideoFrameBuffer::~VideoFrameBuffer() = default;

int32_t VideoFrameBuffer::buffer_type() const { return static_cast<int32_t>(buffer_->type()); }
uint32_t VideoFrameBuffer::width() const { return static_cast<uint32_t>(buffer_->width()); }
uint32_t VideoFrameBuffer::height() const { return static_cast<uint32_t>(buffer_->height()); }

std::unique_ptr<I420Buffer> VideoFrameBuffer::to_i420() const {
  return std::make_unique<I420Buffer>(buffer_->ToI420());
}

std::unique_ptr<I420Buffer> VideoFrameBuffer::get_i420() const {
  return std::make_unique<I420Buffer>(share(buffer_->GetI420()));
}

std::unique_ptr<NV12Buffer> VideoFrameBuffer::get_nv12() const {
  TAVIX_CHECK_MSG(buffer_->type() == webrtc::VideoFrameBuffer::Type::kNV12, "get_nv12 on a buffer of another type");
  return std::make_unique<NV12Buffer>(share(buffer_->GetNV12()));
}

// ---- I420Buffer ----

I420Buffer::I420Buffer(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer) : buffer_(std::move(buffer)) {}
I420Buffer::~I420Buffer() = default;

uint32_t I420Buffer::width() const { return static_cast<uint32_t>(buffer_->width()); }
uint32_t I420Buffer::height() const { return static_cast<uint32_t>(buffer_->height()); }
uint32_t I420Buffer::chroma_width() const { return static_cast<uint32_t>(buffer_->ChromaWidth()); }
uint32_t I420Buffer::chroma_height() const { return static_cast<uint32_t>(buffer_->ChromaHeight()); }
uint32_t I420Buffer::stride_y() const { return static_cast<uint32_t>(buffer_->StrideY()); }
uint32_t I420Buffer::stride_u() const { return static_cast<uint32_t>(buffer_->StrideU()); }
uint32_t I420Buffer::stride_v() const { return static_cast<uint32_t>(buffer_->StrideV()); }
const uint8_t* I420Buffer::data_y() const { return buffer_->DataY(); }
const uint8_t* I420Buffer::data_u() const { return buffer_->DataU(); }
const uint8_t* I420Buffer::data_v() const { return buffer_->DataV(); }
uint8_t* I420Buffer::mutable_data_y() { return const_cast<uint8_t*>(buffer_->DataY()); }
uint8_t* I420Buffer::mutable_data_u() { return const_cast<uint8_t*>(buffer_->DataU()); }
uint8_t* I420Buffer::mutable_data_v() { return const_cast<uint8_t*>(buffer_->DataV()); }

std::unique_ptr<VideoFrameBuffer> I420Buffer::as_buffer() const {
  return std::make_unique<VideoFrameBuffer>(rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer_));
}

// ---- NV12Buffer ----

NV12Buffer::NV12Buffer(rtc::scoped_refptr<webrtc::NV12BufferInterface> buffer) : buffer_(std::move(buffer)) {}
NV12Buffer::~NV12Buffer() = default;

uint32_t NV12Buffer::width() const { return static_cast<uint32_t>(buffer_->width()); }
uint32_t NV12Buffer::height() const { return static_cast<uint32_t>(buffer_->height()); }
uint32_t NV12Buffer::stride_y() const { return static_cast<uint32_t>(buffer_->StrideY()); }
uint32_t NV12Buffer::stride_uv() const { return static_cast<uint32_t>(buffer_->StrideUV()); }
const uint8_t* NV12Buffer::data_y() const { return buffer_->DataY(); }
const uint8_t* NV12Buffer::data_uv() const { return buffer_->DataUV(); }
uint8_t* NV12Buffer::mutable_data_y() { return const_cast<uint8_t*>(buffer_->DataY()); }
uint8_t* NV12Buffer::mutable_data_uv() { return const_cast<uint8_t*>(buffer_->DataUV()); }

std::unique_ptr<VideoFrameBuffer> NV12Buffer::as_buffer() const {
  return std::make_unique<VideoFrameBuffer>(rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer_));
}

std::unique_ptr<I420Buffer> NV12Buffer::to_i420() const { return std::make_unique<I420Buffer>(buffer_->ToI420()); }

// ---- creation ----

std::unique_ptr<I420Buffer> new_i420_buffer(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                                            uint32_t stride_v) {
  const int32_t w = engine_int(width, "width");
  const int32_t h = engine_int(height, "height");
  const int32_t sy = engine_int(stride_y, "stride_y");
  const int32_t su = engine_int(stride_u, "stride_u");
  const int32_t sv = engine_int(stride_v, "stride_v");
  TAVIX_CHECK_MSG(w > 0 && h > 0, "an I420 buffer needs a positive size");
  TAVIX_CHECK_MSG(sy >= w && su >= (w + 1) / 2 && sv >= (w + 1) / 2, "I420 strides too small for the width");
  return std::make_unique<I420Buffer>(webrtc::I420Buffer::Create(w, h, sy, su, sv));
}

std::unique_ptr<I420Buffer> new_i420_buffer(uint32_t width, uint32_t height) {
  return new_i420_buffer(width, height, width, (width + 1) / 2, (width + 1) / 2);
}

std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& buffer) {
  return std::make_unique<I420Buffer>(webrtc::I420Buffer::Copy(*buffer.engine_buffer()));
}

std::unique_ptr<I420Buffer> copy_i420_buffer(const VideoFrameBuffer& buffer) {
  auto i420 = buffer.engine_buffer()->ToI420();
  return std::make_unique<I420Buffer>(webrtc::I420Buffer::Copy(*i420));
}

std::unique_ptr<NV12Buffer> new_nv12_buffer(uint32_t width, uint32_t height) {
  const int32_t w = engine_int(width, "width");
  const int32_t h = engine_int(height, "height");
  TAVIX_CHECK_MSG(w > 0 && h > 0, "an NV12 buffer needs a positive size");
  return std::make_unique<NV12Buffer>(webrtc::NV12Buffer::Create(w, h));
}

// ---- pixel routines ----

I420Planes planes_of(const I420Buffer& b) {
  const std::size_t h = b.height(), ch = b.chroma_height();
  return I420Planes{{b.data_y(), b.stride_y() * h}, b.stride_y(), {b.data_u(), b.stride_u() * ch},
                    b.stride_u(),                   {b.data_v(), b.stride_v() * ch}, b.stride_v()};
}

I420MutablePlanes mutable_planes_of(I420Buffer& b) {
  const std::size_t h = b.height(), ch = b.chroma_height();
  return I420MutablePlanes{{b.mutable_data_y(), b.stride_y() * h}, b.stride_y(),
                           {b.mutable_data_u(), b.stride_u() * ch}, b.stride_u(),
                           {b.mutable_data_v(), b.stride_v() * ch}, b.stride_v()};
}

Fallible<void> i420_to_rgb(VideoFormatType format, const I420Planes& src, std::span<uint8_t> dst,
                           uint32_t dst_stride, int32_t width, int32_t height) {
  check_planes(src, height);
  TAVIX_CHECK_MSG(dst.size() >= uint64_t{dst_stride} * static_cast<uint64_t>(std::llabs(height)),
                  "dst isn't large enough");
  const int sy = engine_int(src.stride_y, "stride_y"), su = engine_int(src.stride_u, "stride_u"),
            sv = engine_int(src.stride_v, "stride_v"), sd = engine_int(dst_stride, "dst_stride");
  int code = 0;
  switch (format) {
    case VideoFormatType::ARGB:
      code = libyuv::I420ToARGB(src.y.data(), sy, src.u.data(), su, src.v.data(), sv, dst.data(), sd, width, height);
      break;
    case VideoFormatType::BGRA:
      code = libyuv::I420ToBGRA(src.y.data(), sy, src.u.data(), su, src.v.data(), sv, dst.data(), sd, width, height);
      break;
    case VideoFormatType::ABGR:
      code = libyuv::I420ToABGR(src.y.data(), sy, src.u.data(), su, src.v.data(), sv, dst.data(), sd, width, height);
      break;
    case VideoFormatType::RGBA:
      code = libyuv::I420ToRGBA(src.y.data(), sy, src.u.data(), su, src.v.data(), sv, dst.data(), sd, width, height);
      break;
    default:
      TAVIX_CHECK_MSG(false, "unknown VideoFormatType");
  }
  return libyuv_result(code);
}

Fallible<void> rgb_to_i420(VideoFormatType format, std::span<const uint8_t> src, uint32_t src_stride,
                           const I420MutablePlanes& dst, int32_t width, int32_t height) {
  check_planes(dst, height);
  TAVIX_CHECK_MSG(src.size() >= uint64_t{src_stride} * static_cast<uint64_t>(std::llabs(height)),
                  "src isn't large enough");
  const int ss = engine_int(src_stride, "src_stride"), sy = engine_int(dst.stride_y, "stride_y"),
            su = engine_int(dst.stride_u, "stride_u"), sv = engine_int(dst.stride_v, "stride_v");
  int code = 0;
  switch (format) {
    case VideoFormatType::ARGB:
      code = libyuv::ARGBToI420(src.data(), ss, dst.y.data(), sy, dst.u.data(), su, dst.v.data(), sv, width, height);
      break;
    case VideoFormatType::BGRA:
      code = libyuv::BGRAToI420(src.data(), ss, dst.y.data(), sy, dst.u.data(), su, dst.v.data(), sv, width, height);
      break;
    case VideoFormatType::ABGR:
      code = libyuv::ABGRToI420(src.data(), ss, dst.y.data(), sy, dst.u.data(), su, dst.v.data(), sv, width, height);
      break;
    case VideoFormatType::RGBA:
      code = libyuv::RGBAToI420(src.data(), ss, dst.y.data(), sy, dst.u.data(), su, dst.v.data(), sv, width, height);
      break;
    default:
      TAVIX_CHECK_MSG(false, "unknown VideoFormatType");
  }
  return libyuv_result(code);
}

Fallible<void> i420_scale(const I420Planes& src, int32_t src_width, int32_t src_height, const I420MutablePlanes& dst,
                          int32_t dst_width, int32_t dst_height) {
  check_planes(src, src_height);
  check_planes(dst, dst_height);
  return libyuv_result(libyuv::I420Scale(
      src.y.data(), engine_int(src.stride_y, "stride_y"), src.u.data(), engine_int(src.stride_u, "stride_u"),
      src.v.data(), engine_int(src.stride_v, "stride_v"), src_width, src_height, dst.y.data(),
      engine_int(dst.stride_y, "stride_y"), dst.u.data(), engine_int(dst.stride_u, "stride_u"), dst.v.data(),
      engine_int(dst.stride_v, "stride_v"), dst_width, dst_height, libyuv::kFilterBilinear));
}

std::unique_ptr<I420Buffer> scale_i420_buffer(const I420Buffer& buffer, uint32_t width, uint32_t height) {
  auto out = new_i420_buffer(width, height);
  auto scaled = i420_scale(planes_of(buffer), static_cast<int32_t>(buffer.width()),
                           static_cast<int32_t>(buffer.height()), mutable_planes_of(*out), static_cast<int32_t>(width),
                           static_cast<int32_t>(height));
  TAVIX_CHECK_MSG(scaled.has_value(), scaled.has_value() ? std::string() : scaled.error());
  return out;
}

}  // namespace livekit_ffi
