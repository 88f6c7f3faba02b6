/*
 * Checks and splits packed NV12 buffers, and decides in which order a camera's native modes are
 * tried or listed. `rank_native_formats` picks one mode per round, first from those matching the
 * preference, then by `compare_formats`, and returns indexes into the caller's list. Rates stay as
 * fractions in `compare_formats` and are cross-multiplied, which avoids rounding; the preference
 * match and the listing use doubles.
 */
#include "media/camera/layout.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tavix::camera {

// Both sides must be even because one U/V pair covers 2x2 pixels. 1280x720 gives 921600 luma bytes
// and 460800 chroma bytes.
CameraResult<Nv12Layout> check_buffer_limits(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    return tl::unexpected(
        CameraError::other(fmt::format("camera returned invalid NV12 dimensions {}x{}", width, height)));
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const std::uint64_t half = pixels / 2;
  // The product of two 32-bit sides fits 64 bits, but adding half of it again may not, so this
  // comes before the sum below.
  if (pixels > std::numeric_limits<std::uint64_t>::max() - half) {
    return tl::unexpected(CameraError::other("camera frame size overflow"));
  }
  if (pixels + half >= (std::uint64_t{1} << 32)) {
    return tl::unexpected(CameraError::other("camera frame exceeds Media Foundation's buffer limit"));
  }
  return Nv12Layout{pixels, half, width, height};
}

CameraResult<CameraFrame> split_nv12(std::vector<std::uint8_t> buffer, const Nv12Layout& layout,
                                     std::uint64_t timestamp) {
  const std::uint64_t expected = layout.y_len + layout.uv_len;
  if (buffer.size() != expected) {
    return tl::unexpected(CameraError::other(
        fmt::format("camera NV12 sample is {} bytes; expected exactly {}", buffer.size(), expected)));
  }
  CameraFrame frame;
  // Chroma is copied out before the buffer is cut down and moved, so the larger luma plane keeps
  // its storage and is not copied.
  frame.uv.assign(buffer.begin() + static_cast<std::ptrdiff_t>(layout.y_len), buffer.end());
  buffer.resize(layout.y_len);
  frame.y = std::move(buffer);
  frame.width = layout.width;
  frame.height = layout.height;
  frame.y_stride = layout.width;
  // A chroma row holds width / 2 pairs of two bytes, hence the same stride as luma.
  frame.uv_stride = layout.width;
  frame.timestamp = timestamp;
  return frame;
}

namespace {

// A distance from 30 fps can need about 37 bits; multiplied by a 32-bit denominator it no longer
// fits 64.
__extension__ using U128 = unsigned __int128;

bool valid_size(const NativeMode& m) { return check_buffer_limits(m.width, m.height).has_value(); }
bool valid_rate(const NativeMode& m) { return m.frame_rate_numerator != 0 && m.frame_rate_denominator != 0; }
// At least 24 frames per second, without division: 30000/1001 passes (30000 >= 24024), while
// 24000/1001 just misses.
bool is_fast(const NativeMode& m) {
  return valid_rate(m) && std::uint64_t{m.frame_rate_numerator} >= 24 * std::uint64_t{m.frame_rate_denominator};
}

// Lower is better: exact 720p, then 16:9 of at least that height, then smaller 16:9, then other
// shapes. 1920x1080 is class 1, since 1920 * 720 equals 1080 * 1280; 1366x768 narrowly fails that
// test and is class 3.
int size_class(const NativeMode& m) {
  if (m.width == 1280 && m.height == 720) return 0;
  if (std::uint64_t{m.width} * 720 == std::uint64_t{m.height} * 1280) return m.height >= 720 ? 1 : 2;
  return 3;
}

template <class T>
int order(T a, T b) {  // negative when a is smaller
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A zero denominator counts as 1 here, so a malformed rate gives a finite number instead of a
// division by zero.
double rate_of(std::uint32_t num, std::uint32_t den) {
  return static_cast<double>(num) / static_cast<double>(std::max<std::uint32_t>(den, 1));
}

}  // namespace

// Negative means `a` is tried first. With `fast` set, size decides before rate, as the caller has
// left only modes of 24 fps or more; without it the rate leads, so that a large but very slow mode
// does not win.
int compare_formats(const NativeMode& a, const NativeMode& b, bool fast) {
  if (!fast) {
    if (valid_rate(a) != valid_rate(b)) return valid_rate(a) ? -1 : 1;
    if (valid_rate(a)) {
      // Higher rate first.
      if (int c = order(std::uint64_t{b.frame_rate_numerator} * a.frame_rate_denominator,
                        std::uint64_t{a.frame_rate_numerator} * b.frame_rate_denominator))
        return c;
    }
  }
  const int ca = size_class(a), cb = size_class(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  const std::uint64_t area_a = std::uint64_t{a.width} * a.height, area_b = std::uint64_t{b.width} * b.height;
  // Within a class the size nearest 720p wins: 1080p before 2160p here, and 640x360 before 320x180
  // in the next branch.
  if (ca == 1) {
    if (int c = order(area_a, area_b)) return c;
  } else if (ca == 2) {
    if (int c = order(area_b, area_a)) return c;
  } else if (ca == 3) {
    // Distance from 16:9, not scaled by size: 640x480 is off by 153600 and 1024x768 by 245760, so
    // the smaller one comes first.
    auto off = [](const NativeMode& m) {
      const std::int64_t d = static_cast<std::int64_t>(std::uint64_t{m.width} * 720) -
                             static_cast<std::int64_t>(std::uint64_t{m.height} * 1280);
      return static_cast<std::uint64_t>(d < 0 ? -d : d);
    };
    if (int c = order(off(a), off(b))) return c;
  }
  if (fast) {
    if (valid_rate(a) != valid_rate(b)) return valid_rate(a) ? -1 : 1;
    if (valid_rate(a)) {
      // Distance from 30 fps on either side, so 24 fps (6 away) ranks ahead of 60 fps (30 away).
      auto dist = [](const NativeMode& m) {
        const std::int64_t d = static_cast<std::int64_t>(m.frame_rate_numerator) -
                               30 * static_cast<std::int64_t>(m.frame_rate_denominator);
        return static_cast<U128>(d < 0 ? -d : d);
      };
      // |a.n - 30 a.d| / a.d against |b.n - 30 b.d| / b.d.
      if (int c = order(dist(a) * b.frame_rate_denominator, dist(b) * a.frame_rate_denominator)) return c;
    }
  }
  if (a.nv12 != b.nv12) return a.nv12 ? -1 : 1;
  // The last comparisons express no quality; they make the order independent of how the device
  // lists its modes.
  if (int c = order(a.width, b.width)) return c;
  if (int c = order(a.height, b.height)) return c;
  if (int c = order(a.frame_rate_numerator, b.frame_rate_numerator)) return c;
  return order(a.frame_rate_denominator, b.frame_rate_denominator);
}

std::vector<std::size_t> rank_native_formats(const std::vector<NativeMode>& modes,
                                             const std::optional<CameraFormatPreference>& preference) {
  std::vector<std::size_t> remaining(modes.size());
  for (std::size_t i = 0; i < modes.size(); ++i) remaining[i] = i;
  std::vector<std::size_t> result;
  while (!remaining.empty()) {
    std::optional<std::size_t> chosen;  // index into `remaining`
    // Only an exact size match counts. Among matches the closest rate wins, then NV12, then the
    // larger numerator; on a full tie the earlier mode stays. Once the matches are used up, later
    // rounds fall through to the general ranking.
    if (preference) {
      double best_d = 0;
      for (std::size_t k = 0; k < remaining.size(); ++k) {
        const NativeMode& m = modes[remaining[k]];
        if (m.width != preference->width || m.height != preference->height) continue;
        const double d = std::fabs(rate_of(m.frame_rate_numerator, m.frame_rate_denominator) -
                                   double(preference->frame_rate));
        if (!chosen) {
          chosen = k;
          best_d = d;
          continue;
        }
        const NativeMode& best = modes[remaining[*chosen]];
        bool better = false;
        if (d != best_d) {
          better = d < best_d;
        } else if (m.nv12 != best.nv12) {
          better = m.nv12;
        } else {
          better = m.frame_rate_numerator > best.frame_rate_numerator;
        }
        if (better) {
          chosen = k;
          best_d = d;
        }
      }
    }
    if (!chosen) {
      // Worked out again each round, so slower modes wait until the fast ones are used up. Given
      // 1080p at 5 fps, 720p at 10 and 640x480 at 30, the order is 640x480, 720p, 1080p.
      bool fast = false;
      for (std::size_t i : remaining) fast = fast || (valid_size(modes[i]) && is_fast(modes[i]));
      for (std::size_t k = 0; k < remaining.size(); ++k) {
        const NativeMode& m = modes[remaining[k]];
        if (!valid_size(m) || (fast && !is_fast(m))) continue;
        if (!chosen || compare_formats(m, modes[remaining[*chosen]], fast) < 0) chosen = k;
      }
      // Only modes with unusable sizes are left; they are omitted, so the result can be shorter
      // than the input.
      if (!chosen) break;
    }
    result.push_back(remaining[*chosen]);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(*chosen));
  }
  return result;
}

// Smallest area first, then lower height, then higher rate.
std::vector<CameraMode> sort_listed_modes(std::vector<CameraMode> modes) {
  std::stable_sort(modes.begin(), modes.end(), [](const CameraMode& a, const CameraMode& b) {
    const std::uint64_t area_a = std::uint64_t{a.width} * a.height, area_b = std::uint64_t{b.width} * b.height;
    if (area_a != area_b) return area_a < area_b;
    if (a.height != b.height) return a.height < b.height;
    return rate_of(a.frame_rate_numerator, a.frame_rate_denominator) >
           rate_of(b.frame_rate_numerator, b.frame_rate_denominator);
  });
  // `unique` compares neighbours only, so it has to follow the sort.
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  return modes;
}

}  // namespace tavix::camera
