/*
 * Supplies random bytes from the kernel, or from a replacement source held in an atomic pointer,
 * and writes them as hex identifiers and UUIDs. The random forms all draw through
 * `try_random_bytes`, so a replacement reaches every one of them; the clock form uses no random
 * source.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/check.hpp"
#include "base/error_text.hpp"
#include "base/hash.hpp"

namespace tavix {

namespace {

Result<void> kernel_random(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // `getrandom` may give fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by what arrived and retries on EINTR.
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom failed: ") + tavix::system_error_text(errno));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

std::atomic<RandomSource> g_source{nullptr};

}  // namespace

RandomSource set_random_source(RandomSource source) { return g_source.exchange(source); }

Result<void> try_random_bytes(void* out, std::size_t n) {
  // Loaded once, so the null test and the call see the same pointer even if another thread swaps
  // the source in between.
  const RandomSource source = g_source.load();
  return source != nullptr ? source(out, n) : kernel_random(out, n);
}

void random_bytes(void* out, std::size_t n, std::string_view what) {
  const auto got = try_random_bytes(out, n);
  TAVIX_CHECK_MSG(got.has_value(), std::string(what) + " (" + (got ? std::string() : got.error()) + ")");
}

std::optional<std::string> try_random_hex_id(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!try_random_bytes(raw.data(), raw.size())) return std::nullopt;
  return hex_encode(raw);
}

std::string random_hex_id(std::size_t bytes, std::string_view what) {
  std::string raw(bytes, '\0');
  random_bytes(raw.data(), raw.size(), what);
  return hex_encode(raw);
}

std::string clock_hex_id(std::size_t bytes, std::chrono::system_clock::time_point now) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto ns = since < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(since);
  std::string raw(bytes, '\0');
  // Stopping at 8 bytes avoids shifting by 64 or more; further bytes stay zero. With 4 bytes,
  // 0x0102 ns becomes "02010000".
  for (std::size_t i = 0; i < bytes && i < sizeof ns; ++i) raw[i] = static_cast<char>((ns >> (8 * i)) & 0xFF);
  return hex_encode(raw);
}

std::string random_uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The top four bits become version 4 (0xAB turns into 0x4B), and in `b[8]` the top two become
  // the variant 10 (0xFF turns into 0xBF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_encode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace tavix
