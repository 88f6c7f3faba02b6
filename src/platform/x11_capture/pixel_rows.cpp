#include "platform/x11_capture/x11_capture.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavix::platform::x11_capture {

// A 1080p frame is 8 MB: far past any core's own cache, and the conversion
// that reads it next runs on other threads. Ordinary stores first read each
// destination line into the cache; streaming stores skip that read. The
// copy of a window's 1080p frame out of the capture's segment went from 1.3
// to 1.4 ms to 0.7 to 0.9 so, and the conversion that then reads the frame
// no slower (its lines would have left the cache anyway).
void copy_pixel_row(std::uint32_t* dst, const std::uint32_t* src, std::size_t count, bool opaque) {
  const std::uint32_t alpha = opaque ? 0xFF000000u : 0u;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Up to the first 16-byte boundary of the destination one pixel at a time.
  while (i < count && (reinterpret_cast<std::uintptr_t>(dst + i) & 15) != 0) {
    dst[i] = src[i] | alpha;
    ++i;
  }
  const __m128i mask = _mm_set1_epi32(static_cast<int>(alpha));
  for (; i + 16 <= count; i += 16) {
    const auto* s = reinterpret_cast<const __m128i*>(src + i);
    auto* d = reinterpret_cast<__m128i*>(dst + i);
    const __m128i a = _mm_or_si128(_mm_loadu_si128(s), mask);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(s + 1), mask);
    const __m128i c = _mm_or_si128(_mm_loadu_si128(s + 2), mask);
    const __m128i e = _mm_or_si128(_mm_loadu_si128(s + 3), mask);
    _mm_stream_si128(d, a);
    _mm_stream_si128(d + 1, b);
    _mm_stream_si128(d + 2, c);
    _mm_stream_si128(d + 3, e);
  }
  // Streaming stores are weakly ordered: fenced before the frame is handed
  // to another thread, which is after this returns.
  _mm_sfence();
#endif
  for (; i < count; ++i) dst[i] = src[i] | alpha;
}

}  // namespace tavix::platform::x11_capture
