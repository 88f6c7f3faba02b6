/*
 * Builds the picker's list and decides which windows belong in it. list_cached answers from
 * g_cache or calls list_windows, which registers each display and each window that classify_window
 * accepts, and uses the resulting token as the entry's id. Either way the served list can start
 * the thumbnail prewarm. window_still_shareable applies the same classification to a single window
 * over a new X connection. The cache and the memory mark gate each have their own mutex, and
 * neither is held while windows are enumerated.
 */
#include "share/capture/window_source.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/base64.hpp"
#include "logging/log.hpp"
#include "share/capture/png_encode.hpp"
#include "share/capture/thumbnails.hpp"

namespace tavix::capture {
namespace {

namespace win = platform::window_info;
constexpr const char* kTarget = "desktop_lib::window_source";
constexpr auto kCacheAge = std::chrono::milliseconds(2500);

std::mutex g_cache_mutex;
std::optional<std::pair<std::vector<ShareableWindow>, MonoTime>> g_cache;
// Memory marks of listings: at most one a minute.
constexpr auto kMarkInterval = std::chrono::seconds(60);
std::mutex g_gate_mutex;
// Time of the last listing that wrote marks; empty until the first one, which therefore passes the
// gate.
std::optional<MonoTime> g_gate;

// The executable's file name without its last extension: "/opt/a/viewer.bin" gives "viewer". An
// unreadable path and an empty stem both give "Unknown".
std::string app_name_of(std::uint32_t pid) {
  auto path = win::process_image_path(pid);
  if (!path) return "Unknown";
  auto stem = std::filesystem::path(*path).stem().string();
  return stem.empty() ? std::string("Unknown") : stem;
}

}  // namespace

// A missing title or icon is written as null, whereas a missing kind leaves its key out.
json::OrderedJson to_json(const ShareableWindow& w) {
  json::OrderedJson j;
  j["windowId"] = w.window_id;
  j["title"] = w.title ? json::OrderedJson(*w.title) : json::OrderedJson(nullptr);
  j["appName"] = w.app_name;
  j["appBundleId"] = w.app_bundle_id;
  j["appPid"] = w.app_pid;
  j["appIconBase64"] = w.app_icon_base64 ? json::OrderedJson(*w.app_icon_base64) : json::OrderedJson(nullptr);
  if (w.kind) j["kind"] = *w.kind;
  return j;
}

Classification classify_window(const win::WindowInfo& info) {
  const bool own = info.process_id != 0 && info.process_id == info.own_process_id;
  // Tested before visibility, size and the general refusal of own windows, so this process's view
  // window stays shareable even while hidden or minimized. The non-zero pid in `own` keeps two
  // unknown pids from matching.
  if (info.is_view_window && own) return {true, true};
  if (info.process_id == 0) return {};
  if (!info.visible || info.minimized || info.cloaked) return {};
  const std::int64_t w = info.frame ? info.frame->width : 0, h = info.frame ? info.frame->height : 0;
  // A window without a frame counts as 0 × 0 and fails here; so does one of 39 × 200, since both
  // edges must reach 40.
  if (w < 40 || h < 40) return {};
  if (own) return {};
  if (is_excluded_system_window(info) || info.tool_window) return {};
  if (info.has_owner || info.owned_root) return {};
  return {true, false};
}

bool is_excluded_system_window(const win::WindowInfo& info) { return info.system_window; }

// Fails closed: no X connection and no window description both give the default, which is not
// shareable.
Classification window_still_shareable(win::WindowHandle window, std::uint32_t own_pid, const char* display) {
  if (window == 0) return {};
  auto x = win::X11Connection::open(display);
  if (!x) return {};
  auto info = win::window_info(*x, window, own_pid);
  if (!info) return {};
  return classify_window(*info);
}

std::optional<std::string> icon_data_url(const std::vector<std::uint32_t>& argb, std::uint32_t size) {
  // The product is taken in size_t because 65536 × 65536 would wrap to 0 in 32 bits.
  if (argb.size() != static_cast<std::size_t>(size) * size) return std::nullopt;
  std::vector<std::uint8_t> rgba(argb.size() * 4);
  for (std::size_t i = 0; i < argb.size(); ++i) {
    // Each pixel is a number with alpha in its top byte, so shifting works for either byte order:
    // 0x80FF4000 becomes FF 40 00 80.
    rgba[i * 4 + 0] = static_cast<std::uint8_t>(argb[i] >> 16);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(argb[i] >> 8);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(argb[i]);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(argb[i] >> 24);
  }
  auto png = encode_png_rgba(rgba, size, size);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base64_encode(*png);
}

expected<std::vector<ShareableWindow>, WindowSourceError> list_windows(WindowSourceEnvironment env) {
  const std::uint32_t own_pid = env.own_pid != 0 ? env.own_pid : static_cast<std::uint32_t>(::getpid());
  std::vector<ShareableWindow> out;
  std::size_t displays = 0;
  for (const auto& m : env.desktop->monitors()) {
    if (m.rect.width == 0 || m.rect.height == 0) continue;
    auto token = env.registry->register_display(m.handle);
    // One failed registration, here or for a window below, fails the whole listing; entries
    // gathered so far are discarded.
    if (!token) return unexpected(WindowSourceError{"other", "display registration failed: " + token.error().text()});
    auto target = env.registry->resolve(*token);
    // The number in the title comes from the registry's record, not from the loop position; a
    // token that does not resolve to a display reads "Screen 0".
    const std::uint32_t n = target && target->kind == platform::input::TargetKind::display ? target->display_ordinal
                                                                                           : 0;
    out.push_back(ShareableWindow{*token, "Screen " + std::to_string(n), "Display", "", 0, std::nullopt, "display"});
    ++displays;
  }
  // Without a connection the list holds the displays alone and still counts as a success.
  auto x = win::X11Connection::open();
  if (x) {
    for (auto handle : win::top_level_windows(*x)) {
      auto info = win::window_info(*x, handle, own_pid);
      // A window can vanish between being listed and being queried; it is skipped.
      if (!info) continue;
      const auto cls = classify_window(*info);
      // The frame is tested again because the view window branch of classify_window accepts
      // without looking at it, and the code below dereferences it.
      if (!cls.shareable || !info->frame) continue;
      auto token = env.registry->register_window(handle, info->process_id);
      if (!token) return unexpected(WindowSourceError{"other", "window registration failed: " + token.error().text()});
      // Only region selectors are entered in the catalog here, with their present frame; each new
      // listing upserts the record under the window's token.
      if (cls.region_selector) {
        TargetRecord rec;
        rec.token = *token;
        rec.title = info->title;
        rec.frame = RegionFrame{static_cast<double>(info->frame->x), static_cast<double>(info->frame->y),
                                static_cast<double>(info->frame->width), static_cast<double>(info->frame->height)};
        rec.owner_pid = info->process_id;
        env.catalog->upsert(rec);
      }
      ShareableWindow entry;
      entry.window_id = *token;
      entry.title = info->title;
      entry.app_name = app_name_of(info->process_id);
      entry.app_bundle_id = entry.app_name;
      entry.app_pid = static_cast<std::int32_t>(info->process_id);
      if (auto icon = win::window_icon(*x, handle, 32)) entry.app_icon_base64 = icon_data_url(*icon, 32);
      entry.kind = "window";
      out.push_back(std::move(entry));
    }
  }
  TAVIX_INFO(kTarget, "window_source: list() enumerated {} display(s) and {} window(s)", displays,
             out.size() - displays);
  return out;
}

namespace {

std::vector<PrewarmSource> prewarm_sources(const std::vector<ShareableWindow>& list) {
  std::vector<PrewarmSource> out;
  out.reserve(list.size());
  // A missing kind compares unequal to "display" and so counts as a window, here and in counts_of.
  for (const auto& w : list) out.push_back(PrewarmSource{w.window_id, w.kind == "display"});
  return out;
}

std::pair<std::size_t, std::size_t> counts_of(const std::vector<ShareableWindow>& list) {
  std::size_t displays = 0;
  for (const auto& w : list) displays += w.kind == "display" ? 1 : 0;
  return {displays, list.size() - displays};
}

// The prewarm works on its own thread after the listing has returned, so the objects handed on
// here must outlive the call.
CaptureEnvironment capture_env_of(const WindowSourceEnvironment& env) {
  CaptureEnvironment c;
  c.registry = env.registry;
  c.catalog = env.catalog;
  c.desktop = env.desktop;
  c.clocks = env.clocks;
  return c;
}

}  // namespace

expected<std::vector<ShareableWindow>, WindowSourceError> list_cached(WindowSourceEnvironment env) {
  // Read before enumerating and later stored as the entry's time, so the age includes the listing
  // itself: after one that took 300 ms, 2.2 s of the 2.5 remain.
  const MonoTime t = env.clocks->mono_now();
  std::optional<std::vector<ShareableWindow>> hit;
  {
    std::lock_guard lock(g_cache_mutex);
    // Copied under the lock, so an invalidation afterwards cannot affect the list being served.
    if (g_cache && t - g_cache->second <= kCacheAge) hit = g_cache->first;
  }
  if (hit) {
    TAVIX_DEBUG(kTarget, "window_source: list_cached() served {} window(s) from cache", hit->size());
    if (env.prewarm) start_thumbnail_prewarm(prewarm_sources(*hit), false, capture_env_of(env));
    return std::move(*hit);
  }
  bool marked = false;
  {
    std::lock_guard lock(g_gate_mutex);
    // Checked and set under one lock, so of several listings at once only one is marked. The
    // result also decides on "list_done" and is passed to the prewarm, which keeps the marks of
    // one listing together.
    if (!g_gate || t - *g_gate >= kMarkInterval) {
      g_gate = t;
      marked = true;
    }
  }
  if (marked) memory_mark("list_begin", std::nullopt, std::nullopt);
  auto list = list_windows(env);
  // An error is not cached, so the next call enumerates again.
  if (!list) return list;
  {
    std::lock_guard lock(g_cache_mutex);
    g_cache.emplace(*list, t);
  }
  if (marked) memory_mark("list_done", counts_of(*list), std::nullopt);
  if (env.prewarm) start_thumbnail_prewarm(prewarm_sources(*list), marked, capture_env_of(env));
  return list;
}

void invalidate_list_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

}  // namespace tavix::capture
