#include "share/capture/thumbnails.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "logging/log.hpp"
#include "share/capture/one_shot.hpp"
#include "share/capture/png_encode.hpp"

namespace tavix::capture {
namespace {

using namespace std::chrono_literals;
constexpr const char* kTarget = "desktop_lib::window_source";
constexpr auto kThumbnailAge = 8s;
constexpr auto kThumbnailTimeout = 3000ms;
constexpr std::size_t kPrewarmCount = 8;

struct Entry {
  std::string png;
  MonoTime at;
};
std::mutex g_thumbs_mutex;
std::map<std::uint32_t, Entry> g_thumbs;
std::atomic<bool> g_prewarm_running{false};
std::atomic<std::uint64_t> g_captures{0};
std::mutex g_sampler_mutex;
std::function<std::optional<std::uint64_t>()> g_sampler;

std::uint32_t scaled(std::uint32_t v, double factor) {
  const double r = std::round(static_cast<double>(v) * factor);  // halves away from zero
  if (r <= 1) return 1;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

CapturedFrame scale_to_edge(const CapturedFrame& frame, std::uint32_t long_edge) {
  const std::uint32_t w = frame.width, h = frame.height;
  if (w == 0 || h == 0 || (w <= long_edge && h <= long_edge)) return frame;
  const double factor = static_cast<double>(long_edge) / static_cast<double>(std::max(w, h));
  const std::uint32_t nw = scaled(w, factor), nh = scaled(h, factor);
  CapturedFrame out;
  out.region_generation = frame.region_generation;
  out.captured_at_us = frame.captured_at_us;
  out.width = nw;
  out.height = nh;
  out.stride = nw * 4;
  out.bytes.resize(static_cast<std::size_t>(nw) * nh * 4);
  for (std::uint32_t i = 0; i < nh; ++i) {
    const std::uint64_t sy = static_cast<std::uint64_t>(h) * i / nh;
    const std::uint8_t* src_row = frame.bytes.data() + sy * frame.stride;
    std::uint8_t* dst_row = out.bytes.data() + static_cast<std::size_t>(i) * out.stride;
    for (std::uint32_t j = 0; j < nw; ++j) {
      const std::uint64_t sx = static_cast<std::uint64_t>(w) * j / nw;
      std::copy_n(src_row + sx * 4, 4, dst_row + static_cast<std::size_t>(j) * 4);
    }
  }
  return out;
}

Result<std::string> capture_thumbnail(std::uint32_t token, std::uint32_t long_edge, CaptureEnvironment env) {
  g_captures.fetch_add(1, std::memory_order_relaxed);
  auto frame = capture_one_shot(token, kThumbnailTimeout, env);
  if (!frame) return fail(frame.error());
  const CapturedFrame small = scale_to_edge(*frame, long_edge);
  const std::uint64_t w = small.width, h = small.height;
  if (w == 0 || h == 0 || small.stride < w * 4 ||
      w * 4 > std::numeric_limits<std::uint32_t>::max() / (h == 0 ? 1 : h) ||
      small.bytes.size() < static_cast<std::size_t>(small.stride) * h)
    return fail("failed to encode thumbnail PNG");
  // The picker shows sources opaque, whatever alpha a window paints.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w * h * 4));
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* s = small.bytes.data() + y * small.stride;
    std::uint8_t* d = rgba.data() + y * w * 4;
    for (std::uint64_t x = 0; x < w; ++x, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
  auto png = encode_png_rgba(rgba, small.width, small.height);
  if (!png) return fail("failed to encode thumbnail PNG");
  return std::move(*png);
}

std::optional<std::string> cached_thumbnail(std::uint32_t token, MonoTime now) {
  std::lock_guard lock(g_thumbs_mutex);
  auto it = g_thumbs.find(token);
  if (it == g_thumbs.end() || now - it->second.at > kThumbnailAge) return std::nullopt;
  return it->second.png;
}

void cache_thumbnail(std::uint32_t token, std::string png, MonoTime captured_at) {
  std::lock_guard lock(g_thumbs_mutex);
  g_thumbs[token] = Entry{std::move(png), captured_at};
  for (auto it = g_thumbs.begin(); it != g_thumbs.end();) {
    if (captured_at - it->second.at > kThumbnailAge) it = g_thumbs.erase(it);
    else ++it;
  }
}

Result<std::string> thumbnail(std::uint32_t token, bool force, CaptureEnvironment env) {
  if (!force) {
    if (auto hit = cached_thumbnail(token, env.clocks->mono_now())) return std::move(*hit);
  }
  auto png = capture_thumbnail(token, kThumbnailEdge, env);
  if (!png) return png;
  cache_thumbnail(token, *png, env.clocks->mono_now());
  return png;
}

void start_thumbnail_prewarm(const std::vector<PrewarmSource>& sources, bool memory_marks, CaptureEnvironment env,
                             std::function<void()> done) {
  std::size_t displays = 0;
  for (const auto& s : sources) displays += s.display ? 1 : 0;
  const auto counts = std::make_pair(displays, sources.size() - displays);
  std::vector<std::uint32_t> tokens;
  for (std::size_t i = 0; i < sources.size() && i < kPrewarmCount; ++i) tokens.push_back(sources[i].token);
  bool expected_idle = false;
  if (!tokens.empty() && g_prewarm_running.compare_exchange_strong(expected_idle, true)) {
    std::thread([tokens = std::move(tokens), memory_marks, counts, env = std::move(env), done = std::move(done)] {
      for (auto token : tokens) {
        if (cached_thumbnail(token, env.clocks->mono_now())) continue;
        auto png = capture_thumbnail(token, kThumbnailEdge, env);
        if (png) cache_thumbnail(token, std::move(*png), env.clocks->mono_now());
        else TAVIX_DEBUG(kTarget, "window_source: thumbnail prewarm failed for window {}: {}", token, png.error());
      }
      g_prewarm_running.store(false, std::memory_order_release);
      if (memory_marks) memory_mark("prewarm_done", counts, "completed");
      if (done) done();
    }).detach();
    return;
  }
  if (memory_marks) memory_mark("prewarm_done", counts, tokens.empty() ? "no_sources" : "skipped_in_flight");
}

bool thumbnail_prewarm_running() { return g_prewarm_running.load(std::memory_order_acquire); }

std::uint64_t thumbnail_capture_count() { return g_captures.load(std::memory_order_relaxed); }

void set_memory_sampler(std::function<std::optional<std::uint64_t>()> sampler) {
  std::lock_guard lock(g_sampler_mutex);
  g_sampler = std::move(sampler);
}

void memory_mark(const std::string& stage, std::optional<std::pair<std::size_t, std::size_t>> sources,
                 std::optional<std::string> prewarm_state) {
  std::optional<std::uint64_t> bytes;
  {
    std::lock_guard lock(g_sampler_mutex);
    if (g_sampler) bytes = g_sampler();
  }
  TAVIX_INFO(
      kTarget,
      "window_source: picker memory mark -- stage={} phys_footprint_mb={} live_pixel_buffers={} sources={} "
      "thumbnail_captures={} prewarm={} {}",
      stage, bytes ? std::to_string(*bytes / 1048576) : std::string("unknown"), "n/a",
      sources ? std::to_string(sources->first) + "d/" + std::to_string(sources->second) + "w" : std::string("n/a"),
      thumbnail_capture_count(), prewarm_state ? *prewarm_state : std::string("pending"),
      "vm_walk=unavailable vm_regions=n/a vm_resident_mb=n/a vm_mapped_dirty_mb=n/a vm_top=n/a "
      "vm_other_tag=n/a");
}

}  // namespace tavix::capture
