#pragma once
// Video frame buffers over the engine's reference-counted buffers, and the
// pixel-format routines (the engine's bundled libyuv) the core uses on them.
//
// Every bridge object holds one engine reference; several may share one
// engine buffer, which lives while any of them does. Plane pointers stay
// valid while the bridge object that handed them out is held.

#include <cstdint>
#include <memory>
#include <span>

#include "api/scoped_refptr.h"
#include "rtc/native/bridge.hpp"

namespace rtc {
template <class T>
class RefCountedObject;
}

namespace webrtc {
class VideoFrameBuffer;
class I420Buffer;
class I420BufferInterface;
class I420ABufferInterface;
class I422BufferInterface;
class I444BufferInterface;
class I010BufferInterface;
class NV12BufferInterface;
}  // namespace webrtc

namespace livekit_ffi {

// The engine's buffer types, passed unchanged (this engine numbers NV12 7;
// the bindings map these to their own kinds by name).
enum class VideoFrameBufferType : int32_t {
  Native = 0,
  I420 = 1,
  I420A = 2,
  I422 = 3,
  I444 = 4,
  I010 = 5,
  I210 = 6,
  NV12 = 7,
};

class I420Buffer;
class I420ABuffer;
class I422Buffer;
class I444Buffer;
class I010Buffer;
class NV12Buffer;
class ArgbBuffer;
class ArgbFrameBuffer;

// Byte order of a packed 32-bit RGB output, named as libyuv names it
// (libyuv "ARGB" is B,G,R,A in memory on little-endian).
enum class VideoFormatType : int32_t { ARGB = 0, BGRA = 1, ABGR = 2, RGBA = 3 };

class VideoFrameBuffer {
 public:
  static constexpr const char* kTypeName = "VideoFrameBuffer";

  explicit VideoFrameBuffer(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer);
  ~VideoFrameBuffer();

  int32_t buffer_type() const;  // VideoFrameBufferType
  uint32_t width() const;
  uint32_t height() const;

  // The engine's I420 form: an I420 buffer is returned itself (shared
  // pixels), any other kind is converted.
  std::unique_ptr<I420Buffer> to_i420() const;
  // Views of the same engine buffer, no copy. get_i420 on a buffer without
  // an I420 view gives an empty I420Buffer; get_nv12 on another kind ends
  // the process (ask buffer_type first).
  std::unique_ptr<I420Buffer> get_i420() const;
  std::unique_ptr<I420ABuffer> get_i420a() const;
  std::unique_ptr<I422Buffer> get_i422() const;
  std::unique_ptr<I444Buffer> get_i444() const;
  std::unique_ptr<I010Buffer> get_i010() const;
  std::unique_ptr<NV12Buffer> get_nv12() const;
  // Packed RGB buffers are the engine's "native" kind (0); this is the view
  // when the buffer is one of ours, null otherwise.
  std::unique_ptr<ArgbBuffer> get_argb() const;

  // A second bridge object over the same engine buffer.
  std::unique_ptr<VideoFrameBuffer> another_reference() const;

  const rtc::scoped_refptr<webrtc::VideoFrameBuffer>& engine_buffer() const { return buffer_; }

 private:
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer_;
};

class I420Buffer {
 public:
  static constexpr const char* kTypeName = "I420Buffer";

  explicit I420Buffer(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer);
  // A buffer made here, whose reference count this side can read.
  I420Buffer(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer,
             const rtc::RefCountedObject<webrtc::I420Buffer>* counted);
  ~I420Buffer();

  bool empty() const { return buffer_ == nullptr; }
  // Whether this object holds the engine buffer's only reference, so its
  // pixels may be overwritten: false while an encoder still queues a frame
  // of it, and always false for a buffer not made by `new_i420_buffer`.
  bool sole_reference() const;
  uint32_t width() const;
  uint32_t height() const;
  uint32_t chroma_width() const;
  uint32_t chroma_height() const;
  uint32_t stride_y() const;
  uint32_t stride_u() const;
  uint32_t stride_v() const;
  const uint8_t* data_y() const;
  const uint8_t* data_u() const;
  const uint8_t* data_v() const;
  // Writable planes: only for buffers made by new_i420_buffer / copies that
  // nobody else reads yet.
  uint8_t* mutable_data_y();
  uint8_t* mutable_data_u();
  uint8_t* mutable_data_v();

  // A bridge object over the same engine buffer, as a generic buffer (to
  // hand to a frame builder).
  std::unique_ptr<VideoFrameBuffer> as_buffer() const;
  const rtc::scoped_refptr<webrtc::I420BufferInterface>& engine_buffer() const { return buffer_; }

 private:
  rtc::scoped_refptr<webrtc::I420BufferInterface> buffer_;
  const rtc::RefCountedObject<webrtc::I420Buffer>* counted_ = nullptr;  // the same object as buffer_, or null
};

// The planar kinds without their own helpers: sizes, strides and read-only
// planes (16-bit samples for I010), plus their I420 form. Plane pointers
// stay valid while the object is held.
template <class Interface, class Pixel>
class PlanarBuffer {
 public:
  explicit PlanarBuffer(rtc::scoped_refptr<Interface> buffer);
  ~PlanarBuffer();
  PlanarBuffer(const PlanarBuffer&) = delete;
  PlanarBuffer& operator=(const PlanarBuffer&) = delete;

  uint32_t width() const;
  uint32_t height() const;
  uint32_t chroma_width() const;
  uint32_t chroma_height() const;
  uint32_t stride_y() const;  // in samples of `Pixel`
  uint32_t stride_u() const;
  uint32_t stride_v() const;
  const Pixel* data_y() const;
  const Pixel* data_u() const;
  const Pixel* data_v() const;
  std::unique_ptr<VideoFrameBuffer> as_buffer() const;
  std::unique_ptr<I420Buffer> to_i420() const;

 protected:
  rtc::scoped_refptr<Interface> buffer_;
};

class I420ABuffer : public PlanarBuffer<webrtc::I420ABufferInterface, uint8_t> {
 public:
  static constexpr const char* kTypeName = "I420ABuffer";
  using PlanarBuffer::PlanarBuffer;
  uint32_t stride_a() const;
  const uint8_t* data_a() const;
};

class I422Buffer : public PlanarBuffer<webrtc::I422BufferInterface, uint8_t> {
 public:
  static constexpr const char* kTypeName = "I422Buffer";
  using PlanarBuffer::PlanarBuffer;
};

class I444Buffer : public PlanarBuffer<webrtc::I444BufferInterface, uint8_t> {
 public:
  static constexpr const char* kTypeName = "I444Buffer";
  using PlanarBuffer::PlanarBuffer;
};

class I010Buffer : public PlanarBuffer<webrtc::I010BufferInterface, uint16_t> {
 public:
  static constexpr const char* kTypeName = "I010Buffer";
  using PlanarBuffer::PlanarBuffer;
};

class NV12Buffer {
 public:
  static constexpr const char* kTypeName = "NV12Buffer";

  explicit NV12Buffer(rtc::scoped_refptr<webrtc::NV12BufferInterface> buffer);
  ~NV12Buffer();

  uint32_t width() const;
  uint32_t height() const;
  uint32_t stride_y() const;
  uint32_t stride_uv() const;
  const uint8_t* data_y() const;
  const uint8_t* data_uv() const;
  uint8_t* mutable_data_y();
  uint8_t* mutable_data_uv();

  std::unique_ptr<VideoFrameBuffer> as_buffer() const;
  std::unique_ptr<I420Buffer> to_i420() const;

 private:
  rtc::scoped_refptr<webrtc::NV12BufferInterface> buffer_;
};

// A new engine I420 buffer with the given strides; the pixels are left as
// the engine allocates them. Chroma planes are ceil(w/2) x ceil(h/2). Sizes
// or strides above INT32_MAX, or strides too small for the width, end the
// process.
std::unique_ptr<I420Buffer> new_i420_buffer(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                                            uint32_t stride_v);
// Default strides: width and (width + 1) / 2.
std::unique_ptr<I420Buffer> new_i420_buffer(uint32_t width, uint32_t height);
// A deep copy, in a new engine I420 buffer, of the I420 form of `buffer`.
std::unique_ptr<I420Buffer> copy_i420_buffer(const VideoFrameBuffer& buffer);
std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& buffer);
// A new engine NV12 buffer with strides width and width rounded up to even.
std::unique_ptr<NV12Buffer> new_nv12_buffer(uint32_t width, uint32_t height);

// Packed 32-bit RGB pixels in one of the four byte orders, as an engine
// buffer of the native kind: the engine (encoders, the adapted source)
// converts it with ToI420 when it needs planes. Conversions use libyuv's
// BT.601 limited-range matrices, like the I420 routines below.
class ArgbBuffer {
 public:
  static constexpr const char* kTypeName = "ArgbBuffer";

  explicit ArgbBuffer(rtc::scoped_refptr<ArgbFrameBuffer> buffer);
  ~ArgbBuffer();

  VideoFormatType format() const;
  uint32_t width() const;
  uint32_t height() const;
  uint32_t stride() const;  // bytes per row
  // stride x height bytes.
  std::span<const uint8_t> data() const;
  // Writable only while nobody else reads the buffer (before it is handed
  // to a frame builder).
  std::span<uint8_t> mutable_data();

  std::unique_ptr<VideoFrameBuffer> as_buffer() const;
  std::unique_ptr<I420Buffer> to_i420() const;
  std::unique_ptr<NV12Buffer> to_nv12() const;

 private:
  rtc::scoped_refptr<ArgbFrameBuffer> buffer_;
};

// A new buffer with the pixels left zeroed. `stride` at least 4 x width;
// sizes or strides above INT32_MAX end the process.
std::unique_ptr<ArgbBuffer> new_argb_buffer(VideoFormatType format, uint32_t width, uint32_t height, uint32_t stride);
std::unique_ptr<ArgbBuffer> new_argb_buffer(VideoFormatType format, uint32_t width, uint32_t height);
// New packed buffers converted from planar ones.
std::unique_ptr<ArgbBuffer> argb_from_i420(const I420Buffer& buffer, VideoFormatType format);
std::unique_ptr<ArgbBuffer> argb_from_nv12(const NV12Buffer& buffer, VideoFormatType format);

struct I420Planes {
  std::span<const uint8_t> y;
  uint32_t stride_y = 0;
  std::span<const uint8_t> u;
  uint32_t stride_u = 0;
  std::span<const uint8_t> v;
  uint32_t stride_v = 0;
};

struct I420MutablePlanes {
  std::span<uint8_t> y;
  uint32_t stride_y = 0;
  std::span<uint8_t> u;
  uint32_t stride_u = 0;
  std::span<uint8_t> v;
  uint32_t stride_v = 0;
};

// I420 to packed RGB. A negative height flips the image; sizes are checked
// against |height| before any pixel is written, and a plane that is too
// small ends the process ("src_y isn't large enough", ...). A non-zero
// libyuv result fails with "libyuv error: <code>".
Fallible<void> i420_to_rgb(VideoFormatType format, const I420Planes& src, std::span<uint8_t> dst, uint32_t dst_stride,
                           int32_t width, int32_t height);
// Packed RGB (same byte orders) to I420, checked the same way.
Fallible<void> rgb_to_i420(VideoFormatType format, std::span<const uint8_t> src, uint32_t src_stride,
                           const I420MutablePlanes& dst, int32_t width, int32_t height);
// Bilinear scaling of three I420 planes (libyuv filter mode 2).
Fallible<void> i420_scale(const I420Planes& src, int32_t src_width, int32_t src_height, const I420MutablePlanes& dst,
                          int32_t dst_width, int32_t dst_height);

// Plane views of an engine I420 buffer with the lengths of its layout.
I420Planes planes_of(const I420Buffer& buffer);
I420MutablePlanes mutable_planes_of(I420Buffer& buffer);

// A new buffer: `buffer`'s I420 form scaled (bilinear) to the given size.
std::unique_ptr<I420Buffer> scale_i420_buffer(const I420Buffer& buffer, uint32_t width, uint32_t height);

}  // namespace livekit_ffi
