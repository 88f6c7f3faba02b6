#pragma once
// Video frame buffers as the core sees them: seven kinds behind one common
// interface (size, kind, conversion to I420 and to packed RGB), the I420
// buffer the core creates and fills itself, and the I420 routines over the
// engine's libyuv. Each core buffer holds one owned native handle; the
// engine shares pixels by reference counting, so a buffer taken from a
// frame stays valid after the frame is dropped.
//
// Buffers are used by one thread at a time (the capture thread that fills
// them, or the task that reads a received frame); handing them between
// threads is safe.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/expected.hpp"
#include "rtc/bindings/handle.hpp"
#include "rtc/native/video_frame_buffer.hpp"

namespace tavix::rtc {

// Numbered as the core reports it (the engine numbers NV12 differently).
enum class VideoBufferType : int32_t { Native = 0, I420 = 1, I420A = 2, I422 = 3, I444 = 4, I010 = 5, NV12 = 6 };

using VideoFormatType = livekit_ffi::VideoFormatType;

class NativeBuffer;
class I420Buffer;
class I420ABuffer;
class I422Buffer;
class I444Buffer;
class I010Buffer;
class NV12Buffer;

// The common interface of every kind.
class VideoBuffer {
 public:
  virtual ~VideoBuffer() = default;

  // A generic native handle on the same engine buffer, for a frame builder.
  virtual OwnedHandle<livekit_ffi::VideoFrameBuffer> native_base() const = 0;
  // A new I420 buffer with the pixels converted; on an I420Buffer a copy.
  virtual I420Buffer to_i420() const;
  // Packed RGB into `dst` (rows of `dst_stride` bytes). A negative height
  // flips the picture vertically; sizes are checked against |height|, and a
  // plane or destination that is too small ends the process before any
  // pixel is written. Kinds other than I420 are converted to I420 first.
  virtual void to_argb(VideoFormatType format, std::span<uint8_t> dst, uint32_t dst_stride, int32_t width,
                       int32_t height) const;
  // The kind's type name with its size: "I420Buffer { width: 5, height: 3 }".
  std::string debug_text() const;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  virtual VideoBufferType buffer_type() const = 0;

  // The buffer itself from the cast of its own kind; null from the others.
  virtual const NativeBuffer* as_native() const { return nullptr; }
  virtual const I420Buffer* as_i420() const { return nullptr; }
  virtual const I420ABuffer* as_i420a() const { return nullptr; }
  virtual const I422Buffer* as_i422() const { return nullptr; }
  virtual const I444Buffer* as_i444() const { return nullptr; }
  virtual const I010Buffer* as_i010() const { return nullptr; }
  virtual const NV12Buffer* as_nv12() const { return nullptr; }

 protected:
  virtual const char* type_name() const = 0;
};

struct I420Strides {
  uint32_t y = 0, u = 0, v = 0;
  bool operator==(const I420Strides&) const = default;
};

// Y: stride_y x height bytes; U and V: their stride x ceil(height / 2).
template <class Byte>
struct I420PlaneViews {
  std::span<Byte> y, u, v;
};

class I420Buffer final : public VideoBuffer {
 public:
  explicit I420Buffer(OwnedHandle<livekit_ffi::I420Buffer> handle) : handle_(std::move(handle)) {}
  // stride_y = width, stride_u = stride_v = (width + 1) / 2.
  static I420Buffer create(uint32_t width, uint32_t height);
  // Any value above 2,147,483,647 ends the process.
  static I420Buffer with_strides(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                                 uint32_t stride_v);

  I420Strides strides() const;
  // True while nothing else (a frame, an encoder's queue) holds the pixels:
  // only then may a pool fill the buffer again. False for buffers received
  // from the engine.
  bool sole_reference() const { return handle_.deref().sole_reference(); }
  I420PlaneViews<const uint8_t> data() const;
  // Only while nobody else reads the buffer (before it goes into a frame).
  I420PlaneViews<uint8_t> data_mut();

  OwnedHandle<livekit_ffi::VideoFrameBuffer> native_base() const override;
  I420Buffer to_i420() const override;
  void to_argb(VideoFormatType format, std::span<uint8_t> dst, uint32_t dst_stride, int32_t width,
               int32_t height) const override;
  uint32_t width() const override;
  uint32_t height() const override;
  VideoBufferType buffer_type() const override { return VideoBufferType::I420; }
  const I420Buffer* as_i420() const override { return this; }

  const OwnedHandle<livekit_ffi::I420Buffer>& handle() const { return handle_; }

 protected:
  const char* type_name() const override { return "I420Buffer"; }

 private:
  OwnedHandle<livekit_ffi::I420Buffer> handle_;
};

// The kinds the core only reads, converts or passes on.
template <class Native, VideoBufferType Kind>
class TypedBuffer : public VideoBuffer {
 public:
  explicit TypedBuffer(OwnedHandle<Native> handle) : handle_(std::move(handle)) {}
  OwnedHandle<livekit_ffi::VideoFrameBuffer> native_base() const override {
    return OwnedHandle<livekit_ffi::VideoFrameBuffer>(handle_.deref().as_buffer());
  }
  uint32_t width() const override { return handle_.deref().width(); }
  uint32_t height() const override { return handle_.deref().height(); }
  VideoBufferType buffer_type() const override { return Kind; }
  const OwnedHandle<Native>& handle() const { return handle_; }

 protected:
  const char* type_name() const override { return Native::kTypeName; }
  OwnedHandle<Native> handle_;
};

class NativeBuffer final : public VideoBuffer {
 public:
  explicit NativeBuffer(OwnedHandle<livekit_ffi::VideoFrameBuffer> handle) : handle_(std::move(handle)) {}
  OwnedHandle<livekit_ffi::VideoFrameBuffer> native_base() const override;
  uint32_t width() const override { return handle_.deref().width(); }
  uint32_t height() const override { return handle_.deref().height(); }
  VideoBufferType buffer_type() const override { return VideoBufferType::Native; }
  const NativeBuffer* as_native() const override { return this; }
  const OwnedHandle<livekit_ffi::VideoFrameBuffer>& handle() const { return handle_; }

 protected:
  const char* type_name() const override { return "NativeBuffer"; }

 private:
  OwnedHandle<livekit_ffi::VideoFrameBuffer> handle_;
};

class I420ABuffer final : public TypedBuffer<livekit_ffi::I420ABuffer, VideoBufferType::I420A> {
 public:
  using TypedBuffer::TypedBuffer;
  const I420ABuffer* as_i420a() const override { return this; }
};
class I422Buffer final : public TypedBuffer<livekit_ffi::I422Buffer, VideoBufferType::I422> {
 public:
  using TypedBuffer::TypedBuffer;
  const I422Buffer* as_i422() const override { return this; }
};
class I444Buffer final : public TypedBuffer<livekit_ffi::I444Buffer, VideoBufferType::I444> {
 public:
  using TypedBuffer::TypedBuffer;
  const I444Buffer* as_i444() const override { return this; }
};
class I010Buffer final : public TypedBuffer<livekit_ffi::I010Buffer, VideoBufferType::I010> {
 public:
  using TypedBuffer::TypedBuffer;
  const I010Buffer* as_i010() const override { return this; }
};
class NV12Buffer final : public TypedBuffer<livekit_ffi::NV12Buffer, VideoBufferType::NV12> {
 public:
  using TypedBuffer::TypedBuffer;
  const NV12Buffer* as_nv12() const override { return this; }
};

// A received native buffer as its core kind. An empty handle ends the
// process ("called deref on a null UniquePtr<VideoFrameBuffer>"). Engine
// kinds the core has no type for (10-bit 4:2:2) are wrapped as
// NativeBuffer, which still converts to I420 and RGB.
std::unique_ptr<VideoBuffer> wrap_native_buffer(OwnedHandle<livekit_ffi::VideoFrameBuffer> buffer);

// I420 to packed RGB over the engine's libyuv: the checks of
// VideoBuffer::to_argb; a libyuv failure ends the process.
void i420_to_argb(std::span<const uint8_t> src_y, uint32_t stride_y, std::span<const uint8_t> src_u, uint32_t stride_u,
                  std::span<const uint8_t> src_v, uint32_t stride_v, std::span<uint8_t> dst, uint32_t dst_stride,
                  int32_t width, int32_t height);
void i420_to_bgra(std::span<const uint8_t> src_y, uint32_t stride_y, std::span<const uint8_t> src_u, uint32_t stride_u,
                  std::span<const uint8_t> src_v, uint32_t stride_v, std::span<uint8_t> dst, uint32_t dst_stride,
                  int32_t width, int32_t height);
void i420_to_abgr(std::span<const uint8_t> src_y, uint32_t stride_y, std::span<const uint8_t> src_u, uint32_t stride_u,
                  std::span<const uint8_t> src_v, uint32_t stride_v, std::span<uint8_t> dst, uint32_t dst_stride,
                  int32_t width, int32_t height);
void i420_to_rgba(std::span<const uint8_t> src_y, uint32_t stride_y, std::span<const uint8_t> src_u, uint32_t stride_u,
                  std::span<const uint8_t> src_v, uint32_t stride_v, std::span<uint8_t> dst, uint32_t dst_stride,
                  int32_t width, int32_t height);

// Bilinear scaling (libyuv filter mode 2); a libyuv failure comes back as
// "libyuv error: <code>" and the caller drops the frame.
tavix::expected<void, std::string> i420_scale(const I420PlaneViews<const uint8_t>& src, I420Strides src_strides,
                                              int32_t src_width, int32_t src_height, const I420PlaneViews<uint8_t>& dst,
                                              I420Strides dst_strides, int32_t dst_width, int32_t dst_height);

}  // namespace tavix::rtc
