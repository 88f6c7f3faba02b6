/*
 * Builds the list of displays and windows a user can share, and turns its entries into JSON.
 * Monitors come first, then the top-level X11 windows that pass classification; each gets a token
 * from the registry, and that token, not the native handle, is the id callers see. Windows
 * recognised as region selectors are also recorded in the catalog. A short-lived cache, shared by
 * the whole process and guarded by one mutex, sits in front of the full enumeration.
 */
#include "capture/window_source.hpp"

#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/base64.hpp"
#include "logging/log.hpp"

namespace tavix::capture {
namespace {

namespace win = platform::windows;
constexpr const char* kTarget = "desktop_lib::window_source";
// The limit is inclusive: a list exactly 2500 ms old is still served.
constexpr auto kCacheAge = std::chrono::milliseconds(2500);

// Guards g_cache. It is held only to read, store or reset the entry, not while windows are being
// enumerated.
std::mutex g_cache_mutex;
// The last successful list and the monotonic time at which its enumeration began.
std::optional<std::pair<std::vector<ShareableWindow>, MonoTime>> g_cache;

// libpng's write callback: it appends each chunk to the string that encode_png registered as the
// io pointer.
void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Encodes a square image in memory. The buffer must hold size * size * 4 bytes, since the row
// pointers are computed without a check; icon_data_url makes sure of that before calling.
std::optional<std::string> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t size) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  std::vector<png_bytep> rows(size);
  // libpng reports errors by jumping back to this setjmp, which then returns nonzero, so a failure
  // in the calls below ends in this cleanup branch.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, png_write, nullptr);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Each row pointer addresses the caller's buffer directly, with no copy. At size 32 a row takes
  // 128 bytes, so row 2 starts at byte 256.
  for (std::uint32_t y = 0; y < size; ++y)
    rows[y] = const_cast<png_bytep>(rgba.data() + static_cast<std::size_t>(y) * size * 4);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The executable's file name without its last extension, so "/opt/tools/editor.bin" gives
// "editor". A path that cannot be read, or one with an empty stem, gives "Unknown".
std::string app_name_of(std::uint32_t pid) {
  auto path = win::process_image_path(pid);
  if (!path) return "Unknown";
  auto stem = std::filesystem::path(*path).stem().string();
  return stem.empty() ? std::string("Unknown") : stem;
}

}  // namespace

// A missing title or icon is written as an explicit null, whereas a missing kind leaves its key
// out altogether.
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

// Decides whether a window may be offered, and whether it is a region selector; an empty result
// means neither. The order of the tests matters, as the first match decides.
Classification classify_window(const win::WindowInfo& info) {
  // Process id 0 stands for an unknown owner and must not match as our own.
  const bool own = info.process_id != 0 && info.process_id == info.own_process_id;
  // This comes before the visibility, size and own-process tests, so our view window is accepted
  // even while minimized, where any other window of ours is dropped.
  if (info.is_view_window && own) return {true, true};
  if (info.process_id == 0) return {};
  if (!info.visible || info.minimized || info.cloaked) return {};
  // A missing frame counts as 0 by 0 and so fails the size test. A 39 by 500 window fails too,
  // while 40 by 40 passes.
  const std::int64_t w = info.frame ? info.frame->width : 0, h = info.frame ? info.frame->height : 0;
  if (w < 40 || h < 40) return {};
  if (own) return {};
  if (info.system_window || info.tool_window) return {};
  if (info.has_owner || info.owned_root) return {};
  return {true, false};
}

// Converts packed ARGB words to RGBA bytes for the encoder. The word count must equal size
// squared, 1024 for a 32-pixel icon, or no icon is returned.
std::optional<std::string> icon_data_url(const std::vector<std::uint32_t>& argb, std::uint32_t size) {
  if (argb.size() != static_cast<std::size_t>(size) * size) return std::nullopt;
  std::vector<std::uint8_t> rgba(argb.size() * 4);
  for (std::size_t i = 0; i < argb.size(); ++i) {
    // The shifts pick channels by value, independent of the machine's byte order: 0x80FF0000
    // becomes the bytes FF 00 00 80.
    rgba[i * 4 + 0] = static_cast<std::uint8_t>(argb[i] >> 16);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(argb[i] >> 8);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(argb[i]);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(argb[i] >> 24);
  }
  auto png = encode_png(rgba, size);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + base64_encode(*png);
}

// Enumerates afresh without touching the cache. A failed registration abandons the whole list,
// while a window whose details cannot be read is merely skipped.
expected<std::vector<ShareableWindow>, WindowSourceError> list_windows(WindowSourceEnvironment env) {
  // A zero own_pid in the environment means the current process.
  const std::uint32_t own_pid = env.own_pid != 0 ? env.own_pid : static_cast<std::uint32_t>(::getpid());
  std::vector<ShareableWindow> out;
  std::size_t displays = 0;
  for (const auto& m : env.desktop->monitors()) {
    if (m.rect.width == 0 || m.rect.height == 0) continue;
    auto token = env.registry->register_display(m.handle);
    if (!token) return unexpected(WindowSourceError{"other", "display registration failed: " + token.error().text()});
    auto target = env.registry->resolve(*token);
    // The ordinal shown in the title comes from the registry's record; if the token does not
    // resolve to a display, the title reads "Screen 0".
    const std::uint32_t n = target && target->kind == TargetKind::Display ? target->display_ordinal : 0;
    out.push_back(ShareableWindow{*token, "Screen " + std::to_string(n), "Display", "", 0, std::nullopt, "display"});
    ++displays;
  }
  auto x = win::X11Connection::open();
  // Without an X connection the list still succeeds, holding just the displays.
  if (x) {
    for (auto handle : win::top_level_windows(*x)) {
      auto info = win::window_info(*x, handle, own_pid);
      if (!info) continue;
      const auto cls = classify_window(*info);
      // A region selector passes classification without any look at its frame, so the frame is
      // tested here before it is dereferenced below.
      if (!cls.shareable || !info->frame) continue;
      auto token = env.registry->register_window(handle, info->process_id);
      if (!token) return unexpected(WindowSourceError{"other", "window registration failed: " + token.error().text()});
      if (cls.region_selector) {
        // capture_one_shot looks for a catalog record under the token to treat it as a region, so
        // the selector's current rectangle is stored with each enumeration.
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
  // Displays are pushed before windows and counted on the way, so the remainder of the list is the
  // window count.
  TAVIX_INFO(kTarget, "window_source: list() enumerated {} display(s) and {} window(s)", displays,
             out.size() - displays);
  return out;
}

expected<std::vector<ShareableWindow>, WindowSourceError> list_cached(WindowSourceEnvironment env) {
  // Read before enumerating, so the time the enumeration takes counts towards the entry's age.
  const MonoTime t = env.clocks->mono_now();
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache && t - g_cache->second <= kCacheAge) {
      TAVIX_DEBUG(kTarget, "window_source: list_cached() served {} window(s) from cache", g_cache->first.size());
      return g_cache->first;
    }
  }
  // The lock has been released by now, so a slow enumeration does not hold up other users of the
  // cache.
  auto list = list_windows(env);
  // An error is returned without being stored, and the next call enumerates again.
  if (!list) return list;
  std::lock_guard lock(g_cache_mutex);
  g_cache.emplace(*list, t);
  return list;
}

// Makes the next list_cached call enumerate, for when the list is known to have changed within the
// cache age.
void invalidate_list_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

}  // namespace tavix::capture
