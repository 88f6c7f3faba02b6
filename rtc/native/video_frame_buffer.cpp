/*
 * Wraps the engine's reference-counted video buffers as bridge objects, creates new ones, and
 * converts or scales their pixels with libyuv. Views and as_buffer() share the engine buffer
 * instead of copying it, so a write through one wrapper shows in the others. Packed RGB travels as
 * a native-type buffer that is turned into planes when ToI420 is called. The plane routines check
 * lengths before libyuv gets raw pointers: a broken precondition ends the process, while a libyuv
 * error code is returned as a failure, which the buffer-level helpers then turn into a process
 * end.
 */
#include "rtc/native/video_frame_buffer.hpp"

#include <api/make_ref_counted.h>
#include <api/video/i010_buffer.h>
#include <api/video/i420_buffer.h>
#include <api/video/i422_buffer.h>
#include <api/video/i444_buffer.h>
#include <api/video/nv12_buffer.h>
#include <api/video/video_frame_buffer.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <rtc_base/ref_counted_object.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/check.hpp"

namespace livekit_ffi {

namespace {

// buffer_type() casts the engine's enumerator straight to an integer, so a renumbered engine enum
// has to stop the build here instead of mislabelling buffers at run time.
static_assert(int(webrtc::VideoFrameBuffer::Type::kNV12) == int(VideoFrameBufferType::NV12));
static_assert(int(webrtc::VideoFrameBuffer::Type::kI010) == int(VideoFrameBufferType::I010));

// Narrows the bridge's unsigned sizes to the signed ints that the engine and libyuv take. Without
// the check 2147483648 would turn into -2147483648, and libyuv reads a negative height as a
// request to flip the image.
int32_t engine_int(uint32_t value, const char* what) {
  TAVIX_CHECK_MSG(value <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()),
                  std::string(what) + " does not fit in a signed 32-bit value");
  return static_cast<int32_t>(value);
}

// Zero is libyuv's success code; any other code becomes the failure text, so -1 reads "libyuv
// error: -1".
Fallible<void> libyuv_result(int code) {
  if (code != 0) return failure("libyuv error: " + std::to_string(code));
  return {};
}

// Plane sizes checked against |height| in 64-bit arithmetic: a stride times
// a height can exceed 32 bits.
void check_planes(const I420Planes& p, int32_t height) {
  // Widened to 64 bits before the sign is dropped, so that even INT32_MIN has a defined magnitude,
  // 2147483648.
  const uint64_t h = static_cast<uint64_t>(std::llabs(height));
  // Chroma rows round up, because an odd last luma row still needs a chroma row. A height of 5 or
  // -5 gives h = 5 and ch = 3, so a chroma stride of 4 asks for 12 bytes.
  const uint64_t ch = (h + 1) / 2;
  TAVIX_CHECK_MSG(p.y.size() >= uint64_t{p.stride_y} * h, "src_y isn't large enough");
  TAVIX_CHECK_MSG(p.u.size() >= uint64_t{p.stride_u} * ch, "src_u isn't large enough");
  TAVIX_CHECK_MSG(p.v.size() >= uint64_t{p.stride_v} * ch, "src_v isn't large enough");
}

// Writable spans convert to read-only ones, so destinations pass through the same length check as
// sources.
void check_planes(const I420MutablePlanes& p, int32_t height) {
  check_planes(I420Planes{p.y, p.stride_y, p.u, p.stride_u, p.v, p.stride_v}, height);
}

// The engine's const view as a shared interface reference; the engine's
// own I420Buffer::MutableData* casts the same way.
template <class T>
rtc::scoped_refptr<T> share(const T* view) {
  // The engine's getters return a borrowed pointer. Wrapping it adds a reference, so the view
  // stays alive after the wrapper it came from is gone; a null pointer gives an empty reference.
  return rtc::scoped_refptr<T>(const_cast<T*>(view));
}

}  // namespace

// ---- packed RGB as an engine buffer ----

// The engine sees this as its native kind; ToI420 converts with libyuv.
class ArgbFrameBuffer : public webrtc::VideoFrameBuffer {
 public:
  // Sizes arrive already checked by new_argb_buffer. The byte count is multiplied in std::size_t
  // because a stride of 40000 and a height of 60000 need 2400000000 bytes, more than a 32-bit int
  // holds.
  ArgbFrameBuffer(VideoFormatType format, int width, int height, int stride)
      : format_(format),
        width_(width),
        height_(height),
        stride_(stride),
        pixels_(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0) {}

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }

  // Converts into a fresh buffer on each call and caches nothing, so repeated calls repeat the
  // work and later pixel changes show up only in later results.
  rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override {
    auto out = webrtc::I420Buffer::Create(width_, height_);
    const I420MutablePlanes dst = mutable_planes_of(*out);
    auto converted = rgb_to_i420(format_, pixels_, static_cast<uint32_t>(stride_), dst, width_, height_);
    // The conditional reads error() only when the conversion failed, at whatever moment the macro
    // evaluates its message.
    TAVIX_CHECK_MSG(converted.has_value(), converted.has_value() ? std::string() : converted.error());
    return out;
  }

  VideoFormatType format() const { return format_; }
  int stride() const { return stride_; }
  std::vector<uint8_t>& pixels() { return pixels_; }
  const std::vector<uint8_t>& pixels() const { return pixels_; }

  // Gives each plane the length stride x rows, with the rounded-up chroma height for U and V,
  // which is exactly what check_planes asks for. With 5 rows and a U stride of 4, the U span is 12
  // bytes.
  static I420MutablePlanes mutable_planes_of(webrtc::I420Buffer& b) {
    const std::size_t h = static_cast<std::size_t>(b.height()), ch = static_cast<std::size_t>(b.ChromaHeight());
    return I420MutablePlanes{
        {b.MutableDataY(), static_cast<std::size_t>(b.StrideY()) * h},  static_cast<uint32_t>(b.StrideY()),
        {b.MutableDataU(), static_cast<std::size_t>(b.StrideU()) * ch}, static_cast<uint32_t>(b.StrideU()),
        {b.MutableDataV(), static_cast<std::size_t>(b.StrideV()) * ch}, static_cast<uint32_t>(b.StrideV())};
  }

 private:
  // Format and sizes are fixed at construction. The vector must keep its stride x height length as
  // well, although pixels() hands it out by reference: rgb_to_i420 ends the process if it is
  // shorter.
  const VideoFormatType format_;
  const int width_, height_, stride_;
  std::vector<uint8_t> pixels_;
};

// ---- VideoFrameBuffer ----

VideoFrameBuffer::VideoFrameBuffer(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) : buffer_(std::move(buffer)) {}
VideoFrameBuffer::~VideoFrameBuffer() = default;

int32_t VideoFrameBuffer::buffer_type() const { return static_cast<int32_t>(buffer_->type()); }
uint32_t VideoFrameBuffer::width() const { return static_cast<uint32_t>(buffer_->width()); }
uint32_t VideoFrameBuffer::height() const { return static_cast<uint32_t>(buffer_->height()); }

std::unique_ptr<I420Buffer> VideoFrameBuffer::to_i420() const {
  // ToI420 returns an owning reference, so it is passed on directly, unlike the borrowed pointers
  // that go through share().
  return std::make_unique<I420Buffer>(buffer_->ToI420());
}

std::unique_ptr<VideoFrameBuffer> VideoFrameBuffer::another_reference() const {
  return std::make_unique<VideoFrameBuffer>(buffer_);
}

// The returned pointer itself is not null when there is no I420 view, so callers must ask empty()
// on the object before they use its size or plane methods, which dereference the engine pointer.
std::unique_ptr<I420Buffer> VideoFrameBuffer::get_i420() const {
  return std::make_unique<I420Buffer>(share(buffer_->GetI420()));
}

// This view and the I422, I444 and I010 ones below add no type check of their own; the caller asks
// buffer_type() first and picks the matching one.
std::unique_ptr<I420ABuffer> VideoFrameBuffer::get_i420a() const {
  return std::make_unique<I420ABuffer>(share(buffer_->GetI420A()));
}
std::unique_ptr<I422Buffer> VideoFrameBuffer::get_i422() const {
  return std::make_unique<I422Buffer>(share(buffer_->GetI422()));
}
std::unique_ptr<I444Buffer> VideoFrameBuffer::get_i444() const {
  return std::make_unique<I444Buffer>(share(buffer_->GetI444()));
}
std::unique_ptr<I010Buffer> VideoFrameBuffer::get_i010() const {
  return std::make_unique<I010Buffer>(share(buffer_->GetI010()));
}

std::unique_ptr<ArgbBuffer> VideoFrameBuffer::get_argb() const {
  if (buffer_->type() != webrtc::VideoFrameBuffer::Type::kNative) return nullptr;
  // The native type is open to other buffer classes too, so only the dynamic cast tells whether
  // this one holds our packed pixels.
  auto* argb = dynamic_cast<ArgbFrameBuffer*>(buffer_.get());
  if (!argb) return nullptr;
  // Takes a further reference to the same pixels, so a write through the returned object changes
  // this buffer as well.
  return std::make_unique<ArgbBuffer>(rtc::scoped_refptr<ArgbFrameBuffer>(argb));
}

std::unique_ptr<NV12Buffer> VideoFrameBuffer::get_nv12() const {
  TAVIX_CHECK_MSG(buffer_->type() == webrtc::VideoFrameBuffer::Type::kNV12, "get_nv12 on a buffer of another type");
  return std::make_unique<NV12Buffer>(share(buffer_->GetNV12()));
}

// ---- I420Buffer ----

I420Buffer::I420Buffer(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer) : buffer_(std::move(buffer)) {}
// `counted` must point to the same object as `buffer`. It is kept as a raw pointer because buffer_
// already keeps the object alive, and a second counted reference would stop sole_reference() from
// ever being true.
I420Buffer::I420Buffer(rtc::scoped_refptr<webrtc::I420BufferInterface> buffer,
                       const rtc::RefCountedObject<webrtc::I420Buffer>* counted)
    : buffer_(std::move(buffer)), counted_(counted) {}
// After new_i420_buffer the count is 1 and this is true. A wrapper from as_buffer(), or a frame
// built on it, raises the count and makes it false until those references are released. Without a
// counted pointer the answer is false, so an unknown count is treated as shared.
bool I420Buffer::sole_reference() const { return counted_ != nullptr && counted_->HasOneRef(); }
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
// The engine interface exposes only const planes, so constness is cast away here. The write
// reaches every holder of the engine buffer, which is why a caller that reuses one asks
// sole_reference() first.
uint8_t* I420Buffer::mutable_data_y() { return const_cast<uint8_t*>(buffer_->DataY()); }
uint8_t* I420Buffer::mutable_data_u() { return const_cast<uint8_t*>(buffer_->DataU()); }
uint8_t* I420Buffer::mutable_data_v() { return const_cast<uint8_t*>(buffer_->DataV()); }

// The generic wrapper adds a reference to the engine buffer, so it may outlive this object, and
// sole_reference() is false while it exists.
std::unique_ptr<VideoFrameBuffer> I420Buffer::as_buffer() const {
  return std::make_unique<VideoFrameBuffer>(rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer_));
}

// ---- the other planar kinds ----

template <class Interface, class Pixel>
PlanarBuffer<Interface, Pixel>::PlanarBuffer(rtc::scoped_refptr<Interface> buffer) : buffer_(std::move(buffer)) {}
template <class Interface, class Pixel>
PlanarBuffer<Interface, Pixel>::~PlanarBuffer() = default;
template <class Interface, class Pixel>
uint32_t PlanarBuffer<Interface, Pixel>::width() const {
  return static_cast<uint32_t>(buffer_->width());
}
template <class Interface, class Pixel>
uint32_t PlanarBuffer<Interface, Pixel>::height() const {
  return static_cast<uint32_t>(buffer_->height());
}
template <class Interface, class Pixel>
uint32_t PlanarBuffer<Interface, Pixel>::chroma_width() const {
  return static_cast<uint32_t>(buffer_->ChromaWidth());
}
template <class Interface, class Pixel>
uint32_t PlanarBuffer<Interface, Pixel>::chroma_height() const {
  return static_cast<uint32_t>(buffer_->ChromaHeight());
}
template <class Interface, class Pixel>
uint32_t PlanarBuffer<Interface, Pixel>::stride_y() const {
  return static_cast<uint32_t>(buffer_->StrideY());
}
template <class Interface, class Pixel>
uint32_t PlanarBuffer<Interface, Pixel>::stride_u() const {
  return static_cast<uint32_t>(buffer_->StrideU());
}
template <class Interface, class Pixel>
uint32_t PlanarBuffer<Interface, Pixel>::stride_v() const {
  return static_cast<uint32_t>(buffer_->StrideV());
}
template <class Interface, class Pixel>
const Pixel* PlanarBuffer<Interface, Pixel>::data_y() const {
  return buffer_->DataY();
}
template <class Interface, class Pixel>
const Pixel* PlanarBuffer<Interface, Pixel>::data_u() const {
  return buffer_->DataU();
}
template <class Interface, class Pixel>
const Pixel* PlanarBuffer<Interface, Pixel>::data_v() const {
  return buffer_->DataV();
}
template <class Interface, class Pixel>
std::unique_ptr<VideoFrameBuffer> PlanarBuffer<Interface, Pixel>::as_buffer() const {
  return std::make_unique<VideoFrameBuffer>(rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer_));
}
// The engine picks the conversion for the kind at hand; 10-bit I010 samples come out as 8-bit
// ones.
template <class Interface, class Pixel>
std::unique_ptr<I420Buffer> PlanarBuffer<Interface, Pixel>::to_i420() const {
  return std::make_unique<I420Buffer>(buffer_->ToI420());
}

// The member templates are defined in this source file, so other sources can link only against the
// instantiations listed here. A new planar kind needs its own line.
template class PlanarBuffer<webrtc::I420ABufferInterface, uint8_t>;
template class PlanarBuffer<webrtc::I422BufferInterface, uint8_t>;
template class PlanarBuffer<webrtc::I444BufferInterface, uint8_t>;
template class PlanarBuffer<webrtc::I010BufferInterface, uint16_t>;

// Alpha is stored at full resolution like luma, so the plane has height() rows of stride_a()
// bytes, not chroma_height() rows.
uint32_t I420ABuffer::stride_a() const { return static_cast<uint32_t>(buffer_->StrideA()); }
const uint8_t* I420ABuffer::data_a() const { return buffer_->DataA(); }

// ---- NV12Buffer ----

NV12Buffer::NV12Buffer(rtc::scoped_refptr<webrtc::NV12BufferInterface> buffer) : buffer_(std::move(buffer)) {}
NV12Buffer::~NV12Buffer() = default;

uint32_t NV12Buffer::width() const { return static_cast<uint32_t>(buffer_->width()); }
uint32_t NV12Buffer::height() const { return static_cast<uint32_t>(buffer_->height()); }
uint32_t NV12Buffer::stride_y() const { return static_cast<uint32_t>(buffer_->StrideY()); }
uint32_t NV12Buffer::stride_uv() const { return static_cast<uint32_t>(buffer_->StrideUV()); }
const uint8_t* NV12Buffer::data_y() const { return buffer_->DataY(); }
const uint8_t* NV12Buffer::data_uv() const { return buffer_->DataUV(); }
// As with I420, the cast makes shared pixels writable, but this class has no sole_reference() to
// ask. The caller has to know by itself that nobody else reads the buffer.
uint8_t* NV12Buffer::mutable_data_y() { return const_cast<uint8_t*>(buffer_->DataY()); }
uint8_t* NV12Buffer::mutable_data_uv() { return const_cast<uint8_t*>(buffer_->DataUV()); }

std::unique_ptr<VideoFrameBuffer> NV12Buffer::as_buffer() const {
  return std::make_unique<VideoFrameBuffer>(rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer_));
}

std::unique_ptr<I420Buffer> NV12Buffer::to_i420() const { return std::make_unique<I420Buffer>(buffer_->ToI420()); }

// ---- creation ----

std::unique_ptr<I420Buffer> new_i420_buffer(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                                            uint32_t stride_v) {
  // Narrowing comes first, so that the comparisons below work on non-negative signed values.
  const int32_t w = engine_int(width, "width");
  const int32_t h = engine_int(height, "height");
  const int32_t sy = engine_int(stride_y, "stride_y");
  const int32_t su = engine_int(stride_u, "stride_u");
  const int32_t sv = engine_int(stride_v, "stride_v");
  TAVIX_CHECK_MSG(w > 0 && h > 0, "an I420 buffer needs a positive size");
  // An odd width needs one more chroma column: width 5 asks for a luma stride of at least 5 and
  // chroma strides of at least 3.
  TAVIX_CHECK_MSG(sy >= w && su >= (w + 1) / 2 && sv >= (w + 1) / 2, "I420 strides too small for the width");
  // What webrtc::I420Buffer::Create makes, kept typed so that the count can
  // be read.
  auto* counted = new rtc::RefCountedObject<webrtc::I420Buffer>(w, h, sy, su, sv);
  // The object starts with a count of zero and the scoped_refptr takes the first reference. The
  // typed pointer goes along uncounted, for sole_reference() to read.
  return std::make_unique<I420Buffer>(rtc::scoped_refptr<webrtc::I420BufferInterface>(counted), counted);
}

std::unique_ptr<I420Buffer> new_i420_buffer(uint32_t width, uint32_t height) {
  // Width 7 gives strides 7, 4 and 4. At UINT32_MAX the sum wraps to 0, but the other overload
  // refuses that width before it compares any stride.
  return new_i420_buffer(width, height, width, (width + 1) / 2, (width + 1) / 2);
}

// The copy is wrapped without a counted pointer, so sole_reference() stays false on it even while
// nobody else holds it.
std::unique_ptr<I420Buffer> copy_i420_buffer(const I420Buffer& buffer) {
  return std::make_unique<I420Buffer>(webrtc::I420Buffer::Copy(*buffer.engine_buffer()));
}

std::unique_ptr<I420Buffer> copy_i420_buffer(const VideoFrameBuffer& buffer) {
  auto i420 = buffer.engine_buffer()->ToI420();
  // The explicit copy is needed because ToI420 on an I420 buffer returns that same buffer; without
  // it the result would share the source's pixels.
  return std::make_unique<I420Buffer>(webrtc::I420Buffer::Copy(*i420));
}

std::unique_ptr<NV12Buffer> new_nv12_buffer(uint32_t width, uint32_t height) {
  const int32_t w = engine_int(width, "width");
  const int32_t h = engine_int(height, "height");
  TAVIX_CHECK_MSG(w > 0 && h > 0, "an NV12 buffer needs a positive size");
  return std::make_unique<NV12Buffer>(webrtc::NV12Buffer::Create(w, h));
}

// ---- ArgbBuffer ----

ArgbBuffer::ArgbBuffer(rtc::scoped_refptr<ArgbFrameBuffer> buffer) : buffer_(std::move(buffer)) {}
ArgbBuffer::~ArgbBuffer() = default;

VideoFormatType ArgbBuffer::format() const { return buffer_->format(); }
uint32_t ArgbBuffer::width() const { return static_cast<uint32_t>(buffer_->width()); }
uint32_t ArgbBuffer::height() const { return static_cast<uint32_t>(buffer_->height()); }
uint32_t ArgbBuffer::stride() const { return static_cast<uint32_t>(buffer_->stride()); }
std::span<const uint8_t> ArgbBuffer::data() const { return buffer_->pixels(); }
std::span<uint8_t> ArgbBuffer::mutable_data() { return buffer_->pixels(); }

std::unique_ptr<VideoFrameBuffer> ArgbBuffer::as_buffer() const {
  return std::make_unique<VideoFrameBuffer>(rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer_));
}

std::unique_ptr<I420Buffer> ArgbBuffer::to_i420() const { return std::make_unique<I420Buffer>(buffer_->ToI420()); }

// Converts ARGB and ABGR in one libyuv pass; the other two orders take two passes, with a
// temporary I420 buffer between them.
std::unique_ptr<NV12Buffer> ArgbBuffer::to_nv12() const {
  const int w = buffer_->width(), h = buffer_->height(), stride = buffer_->stride();
  auto out = webrtc::NV12Buffer::Create(w, h);
  const uint8_t* src = buffer_->pixels().data();
  int code = 0;
  switch (buffer_->format()) {
    case VideoFormatType::ARGB:
      code = libyuv::ARGBToNV12(src, stride, out->MutableDataY(), out->StrideY(), out->MutableDataUV(), out->StrideUV(),
                                w, h);
      break;
    case VideoFormatType::ABGR:
      code = libyuv::ABGRToNV12(src, stride, out->MutableDataY(), out->StrideY(), out->MutableDataUV(), out->StrideUV(),
                                w, h);
      break;
    // BGRA and RGBA land here, since new_argb_buffer admits only the four known orders.
    default: {
      // No direct libyuv routine for these two orders: through I420.
      auto i420 = buffer_->ToI420();
      code = libyuv::I420ToNV12(i420->DataY(), i420->StrideY(), i420->DataU(), i420->StrideU(), i420->DataV(),
                                i420->StrideV(), out->MutableDataY(), out->StrideY(), out->MutableDataUV(),
                                out->StrideUV(), w, h);
    }
  }
  TAVIX_CHECK_MSG(code == 0, "libyuv error: " + std::to_string(code));
  return std::make_unique<NV12Buffer>(std::move(out));
}

std::unique_ptr<ArgbBuffer> new_argb_buffer(VideoFormatType format, uint32_t width, uint32_t height, uint32_t stride) {
  const int32_t w = engine_int(width, "width");
  const int32_t h = engine_int(height, "height");
  const int32_t s = engine_int(stride, "stride");
  TAVIX_CHECK_MSG(w > 0 && h > 0, "an ARGB buffer needs a positive size");
  // Multiplied in 64 bits: a width of 600000000 needs 2400000000 bytes per row, which a 32-bit
  // product could not hold.
  TAVIX_CHECK_MSG(int64_t{s} >= int64_t{w} * 4, "ARGB stride too small for the width");
  // The enum has a fixed underlying type, so a cast integer can carry a value outside its
  // enumerators. Refusing it here lets the conversions rely on a buffer's stored format.
  TAVIX_CHECK_MSG(int(format) >= 0 && int(format) <= 3, "unknown VideoFormatType");
  return std::make_unique<ArgbBuffer>(rtc::make_ref_counted<ArgbFrameBuffer>(format, w, h, s));
}

std::unique_ptr<ArgbBuffer> new_argb_buffer(VideoFormatType format, uint32_t width, uint32_t height) {
  // Has to run before width * 4, which could wrap: 1073741824 * 4 is 0 in 32 bits. The largest
  // width let through is 536870911, with a stride of 2147483644.
  TAVIX_CHECK_MSG(width <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) / 4,
                  "width does not fit in a signed 32-bit value");
  return new_argb_buffer(format, width, height, width * 4);
}

// The output is allocated first, with a tight stride of 4 x width, and that call also rejects an
// unknown format before any pixel is converted.
std::unique_ptr<ArgbBuffer> argb_from_i420(const I420Buffer& buffer, VideoFormatType format) {
  auto out = new_argb_buffer(format, buffer.width(), buffer.height());
  auto converted = i420_to_rgb(format, planes_of(buffer), out->mutable_data(), out->stride(),
                               static_cast<int32_t>(buffer.width()), static_cast<int32_t>(buffer.height()));
  TAVIX_CHECK_MSG(converted.has_value(), converted.has_value() ? std::string() : converted.error());
  return out;
}

std::unique_ptr<ArgbBuffer> argb_from_nv12(const NV12Buffer& buffer, VideoFormatType format) {
  auto out = new_argb_buffer(format, buffer.width(), buffer.height());
  const int w = static_cast<int>(buffer.width()), h = static_cast<int>(buffer.height());
  const int sd = static_cast<int>(out->stride());
  int code = 0;
  switch (format) {
    case VideoFormatType::ARGB:
      code = libyuv::NV12ToARGB(buffer.data_y(), static_cast<int>(buffer.stride_y()), buffer.data_uv(),
                                static_cast<int>(buffer.stride_uv()), out->mutable_data().data(), sd, w, h);
      break;
    case VideoFormatType::ABGR:
      code = libyuv::NV12ToABGR(buffer.data_y(), static_cast<int>(buffer.stride_y()), buffer.data_uv(),
                                static_cast<int>(buffer.stride_uv()), out->mutable_data().data(), sd, w, h);
      break;
    // BGRA and RGBA go through I420. argb_from_i420 allocates its own result, so `out` is not the
    // buffer returned on this path.
    default: return argb_from_i420(*buffer.to_i420(), format);
  }
  TAVIX_CHECK_MSG(code == 0, "libyuv error: " + std::to_string(code));
  return out;
}

// ---- pixel routines ----

I420Planes planes_of(const I420Buffer& b) {
  // Held as std::size_t so that the 32-bit strides are widened before they are multiplied. The
  // spans only borrow the pixels and add no reference, so the buffer must outlive them.
  const std::size_t h = b.height(), ch = b.chroma_height();
  return I420Planes{{b.data_y(), b.stride_y() * h},  b.stride_y(), {b.data_u(), b.stride_u() * ch}, b.stride_u(),
                    {b.data_v(), b.stride_v() * ch}, b.stride_v()};
}

// Same layout as planes_of, with the same borrowing rule: the spans end with the buffer. What is
// written through them is seen by every holder of the engine buffer.
I420MutablePlanes mutable_planes_of(I420Buffer& b) {
  const std::size_t h = b.height(), ch = b.chroma_height();
  return I420MutablePlanes{{b.mutable_data_y(), b.stride_y() * h},  b.stride_y(),
                           {b.mutable_data_u(), b.stride_u() * ch}, b.stride_u(),
                           {b.mutable_data_v(), b.stride_v() * ch}, b.stride_v()};
}

Fallible<void> i420_to_rgb(VideoFormatType format, const I420Planes& src, std::span<uint8_t> dst, uint32_t dst_stride,
                           int32_t width, int32_t height) {
  check_planes(src, height);
  // The sign of the height only sets the direction, so the space needed is the same either way: a
  // stride of 2560 with a height of 480 or -480 takes 1228800 bytes.
  TAVIX_CHECK_MSG(dst.size() >= uint64_t{dst_stride} * static_cast<uint64_t>(std::llabs(height)),
                  "dst isn't large enough");
  const int sy = engine_int(src.stride_y, "stride_y"), su = engine_int(src.stride_u, "stride_u"),
            sv = engine_int(src.stride_v, "stride_v"), sd = engine_int(dst_stride, "dst_stride");
  int code = 0;
  // The enumerators carry libyuv's names, so each case calls the routine of the same name. Pairing
  // them by memory byte order instead would swap the channels.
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
    // Callers can reach this routine without going through new_argb_buffer, so the format has to
    // be checked here too.
    default: TAVIX_CHECK_MSG(false, "unknown VideoFormatType");
  }
  return libyuv_result(code);
}

Fallible<void> rgb_to_i420(VideoFormatType format, std::span<const uint8_t> src, uint32_t src_stride,
                           const I420MutablePlanes& dst, int32_t width, int32_t height) {
  // The destination is checked before anything is written, because libyuv receives bare pointers
  // and strides and cannot see where a plane ends.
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
    default: TAVIX_CHECK_MSG(false, "unknown VideoFormatType");
  }
  // The code is returned, not checked, so a direct caller can handle it; ArgbFrameBuffer::ToI420
  // chooses to end the process on it.
  return libyuv_result(code);
}

Fallible<void> i420_scale(const I420Planes& src, int32_t src_width, int32_t src_height, const I420MutablePlanes& dst,
                          int32_t dst_width, int32_t dst_height) {
  // Each side is checked against its own height. Scaling 480 rows down to 240 asks for 480 luma
  // and 240 chroma rows in the source, and for 240 and 120 in the destination.
  check_planes(src, src_height);
  check_planes(dst, dst_height);
  return libyuv_result(libyuv::I420Scale(
      src.y.data(), engine_int(src.stride_y, "stride_y"), src.u.data(), engine_int(src.stride_u, "stride_u"),
      src.v.data(), engine_int(src.stride_v, "stride_v"), src_width, src_height, dst.y.data(),
      engine_int(dst.stride_y, "stride_y"), dst.u.data(), engine_int(dst.stride_u, "stride_u"), dst.v.data(),
      engine_int(dst.stride_v, "stride_v"), dst_width, dst_height, libyuv::kFilterBilinear));
}

std::unique_ptr<I420Buffer> scale_i420_buffer(const I420Buffer& buffer, uint32_t width, uint32_t height) {
  // Rejects a zero size and anything above INT32_MAX, so the casts of width and height below lose
  // nothing. The result comes from new_i420_buffer, so its sole_reference() can be true, unlike
  // that of a copy.
  auto out = new_i420_buffer(width, height);
  auto scaled = i420_scale(planes_of(buffer), static_cast<int32_t>(buffer.width()),
                           static_cast<int32_t>(buffer.height()), mutable_planes_of(*out), static_cast<int32_t>(width),
                           static_cast<int32_t>(height));
  TAVIX_CHECK_MSG(scaled.has_value(), scaled.has_value() ? std::string() : scaled.error());
  return out;
}

}  // namespace livekit_ffi
