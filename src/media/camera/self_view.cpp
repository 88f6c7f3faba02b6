/*
 * Shrinks camera frames by repeated halving, packs them into one block of bytes and hands the
 * newest over through a single slot. publish_frame does the scaling and packing before it locks,
 * so the mutex covers little more than the handover. take_frame and clear swap the content out
 * under the same mutex. Taking empties the slot, so a published frame is handed out at most once,
 * and a reader slower than the camera simply skips frames.
 */
#include "media/camera/self_view.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace tavix::camera_self_view {

namespace {

std::mutex slot_mutex;
// Guarded by slot_mutex; disengaged when nothing was published since the last take or clear.
std::optional<std::vector<std::uint8_t>> slot;

// Keeps the top-left `width` × `height` of a picture whose rows are `stride`
// bytes (luma) and whose chroma rows are `stride` bytes too.
Planes crop(const Planes& in, std::uint32_t width, std::uint32_t height) {
  Planes out;
  out.width = width;
  out.height = height;
  out.y.resize(std::size_t{width} * height);
  out.uv.resize(std::size_t{width} * height / 2);
  // Copied row by row because the strides differ once the width shrinks: cropping 1366 to 1364
  // skips 2 bytes at each row's end.
  for (std::uint32_t r = 0; r < height; ++r)
    std::memcpy(out.y.data() + std::size_t{r} * width, in.y.data() + std::size_t{r} * in.width, width);
  for (std::uint32_t r = 0; r < height / 2; ++r)
    std::memcpy(out.uv.data() + std::size_t{r} * width, in.uv.data() + std::size_t{r} * in.width, width);
  return out;
}

// Shifting makes the byte order independent of the host: 640 (0x280) is stored as 80 02 00 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Planes downscale_nv12(std::span<const std::uint8_t> y, std::span<const std::uint8_t> uv, std::uint32_t width,
                      std::uint32_t height) {
  Planes out;
  out.width = width / 2;
  out.height = height / 2;
  const std::size_t w = width;
  out.y.resize(std::size_t{out.width} * out.height);
  for (std::uint32_t r = 0; r < out.height; ++r) {
    const std::uint8_t* a = y.data() + (2 * std::size_t{r}) * w;
    const std::uint8_t* b = a + w;
    std::uint8_t* o = out.y.data() + std::size_t{r} * out.width;
    for (std::uint32_t c = 0; c < out.width; ++c) {
      const std::size_t x = 2 * std::size_t{c};
      // The bytes are promoted to int, so the sum (at most 1020) cannot wrap; the shift rounds
      // down, and 10, 11, 11, 11 gives 43 >> 2 = 10.
      o[c] = static_cast<std::uint8_t>((a[x] + a[x + 1] + b[x] + b[x + 1]) >> 2);
    }
  }
  // One chroma pair covers 2 × 2 luma pixels. From 1364 × 768 this gives 192 rows of 341 pairs,
  // 130,944 bytes, which is 682 × 384 / 2.
  const std::uint32_t rows = out.height / 2, pairs = width / 4;
  out.uv.resize(std::size_t{rows} * pairs * 2);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = uv.data() + (2 * std::size_t{r}) * w;
    std::uint8_t* o = out.uv.data() + std::size_t{r} * pairs * 2;
    for (std::uint32_t k = 0; k < pairs; ++k) {
      const std::uint8_t* s = row + 4 * std::size_t{k};
      const std::uint8_t* t = s + w;
      // Even offsets hold one chroma component and odd ones the other, so each is averaged on its
      // own and the output stays interleaved.
      o[2 * k] = static_cast<std::uint8_t>((s[0] + s[2] + t[0] + t[2]) >> 2);
      o[2 * k + 1] = static_cast<std::uint8_t>((s[1] + s[3] + t[1] + t[3]) >> 2);
    }
  }
  return out;
}

std::vector<std::uint8_t> pack_frame(const camera::CameraFrame& frame) {
  Planes planes;
  planes.width = frame.width;
  planes.height = frame.height;
  planes.y = frame.y;
  planes.uv = frame.uv;
  // Only whole halvings happen, so the result can end well below the limit: 1920×1080 becomes
  // 960×540, then 480×270.
  while (std::max(planes.width, planes.height) > kMaxSide) {
    const std::uint32_t w4 = planes.width / 4 * 4, h4 = planes.height / 4 * 4;
    if (w4 != planes.width || h4 != planes.height) planes = crop(planes, w4, h4);
    planes = downscale_nv12(planes.y, planes.uv, planes.width, planes.height);
  }
  const std::size_t y_len = std::size_t{planes.width} * planes.height, uv_len = y_len / 2;
  std::vector<std::uint8_t> out(16 + y_len + uv_len);
  put_u32(out.data(), planes.width);
  put_u32(out.data() + 4, planes.height);
  put_u64(out.data() + 8, frame.timestamp);
  // The copy is capped by what the plane really holds; bytes it does not fill stay zero from the
  // vector's construction.
  std::memcpy(out.data() + 16, planes.y.data(), std::min(y_len, planes.y.size()));
  std::memcpy(out.data() + 16 + y_len, planes.uv.data(), std::min(uv_len, planes.uv.size()));
  return out;
}

void publish_frame(const camera::CameraFrame& frame) {
  auto packed = pack_frame(frame);
  std::lock_guard lock(slot_mutex);
  slot = std::move(packed);
}

std::vector<std::uint8_t> take_frame() {
  std::optional<std::vector<std::uint8_t>> out;
  {
    std::lock_guard lock(slot_mutex);
    out.swap(slot);
  }
  return out ? std::move(*out) : std::vector<std::uint8_t>{};
}

void clear() {
  // Declared before the lock and so destroyed after it: the old buffer is freed with the mutex
  // already released.
  std::optional<std::vector<std::uint8_t>> old;
  std::lock_guard lock(slot_mutex);
  old.swap(slot);
}

}  // namespace tavix::camera_self_view
