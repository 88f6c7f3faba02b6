/*
 * Holds the tables about remote windows that the compositor shares with other threads, one static
 * object per table type, each paired with a mutex. Lookups copy their result out before the lock
 * is released, so callers keep no reference into a table. Replacing the registry touches no side
 * table, so entries there stay until a forget, cancel, take, clear or replace call drops them. The
 * mutexes are not recursive: code run under a table's lock must not come back to the same table.
 */
#include "view/compositor/registry.hpp"

#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "view/compositor/labels.hpp"

namespace tavix::compositor {
namespace {

template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

// Never destroyed: the compositor thread lives as long as the process and
// may still use a table while static destructors run at exit.
template <class T>
Locked<T>& table() {
  static auto* t = new Locked<T>;
  return *t;
}

using KeyMap = std::unordered_map<WindowKey, std::pair<std::uint32_t, std::uint32_t>, WindowKeyHash>;
// Separate types rather than aliases, because table() keeps one object per type: as aliases,
// PointerHandles and ControlHandles would name the same map and share one table.
struct Registry : std::vector<RemoteWindowEntry> {};
struct Canonical : KeyMap {};
struct Visibility : std::unordered_map<WindowKey, bool, WindowKeyHash> {};
struct LastFrames : std::unordered_map<WindowKey, MonoTime, WindowKeyHash> {};
struct Tokens : std::unordered_map<WindowKey, CancellationToken, WindowKeyHash> {};
// An overlay's window and the flags its page sets once loaded and painted.
struct OverlayWindow {
  NativeWindow handle = 0;
  OverlayPageLoaded loaded;
  OverlayPagePainted painted;
};
using OverlayWindows = std::unordered_map<WindowKey, OverlayWindow, WindowKeyHash>;
struct PointerHandles : OverlayWindows {};
struct ControlHandles : OverlayWindows {};
struct PendingGeometries
    : std::unordered_map<WindowKey, std::optional<std::pair<std::uint32_t, std::uint32_t>>, WindowKeyHash> {};
struct AppHandle {
  shell::Shell* shell = nullptr;
};

// Plain auto drops references, so what f finds is copied while the lock still holds. f must not
// return a pointer or iterator into the list: the next replace_registry would leave it dangling.
template <class F>
auto with_registry(F f) {
  auto& t = table<Registry>();
  std::lock_guard lock(t.mutex);
  return f(static_cast<const std::vector<RemoteWindowEntry>&>(t.value));
}

bool matches(const RemoteWindowEntry& e, std::uint32_t id, const std::optional<std::string>& owner) {
  return e.window_id == id && (!owner || e.owner_identity == *owner);
}

// JSON has no number for NaN or infinity, so those become null.
json::OrderedJson finite_or_null(double v) {
  return std::isfinite(v) ? json::OrderedJson(v) : json::OrderedJson(nullptr);
}

}  // namespace

void replace_registry(std::vector<RemoteWindowEntry> entries) {
  auto& t = table<Registry>();
  std::lock_guard lock(t.mutex);
  // The cast reaches the vector's own move assignment, since a plain vector does not convert to
  // Registry. Under the lock, readers see the old list or the new one, never a mix.
  static_cast<std::vector<RemoteWindowEntry>&>(t.value) = std::move(entries);
}

std::optional<WindowKey> resolve_window_key(std::uint32_t window_id, const std::optional<std::string>& owner) {
  // The registry is not asked here, so the key may name a window that is not listed; has_window
  // tells.
  if (owner) return WindowKey{*owner, window_id};
  return with_registry([&](const auto& list) -> std::optional<WindowKey> {
    for (const auto& e : list)
      if (e.window_id == window_id) return WindowKey{e.owner_identity, window_id};
    return std::nullopt;
  });
}

bool has_window(const WindowKey& key) {
  return with_registry([&](const auto& list) {
    for (const auto& e : list)
      if (e.window_id == key.window_id && e.owner_identity == key.owner_identity) return true;
    return false;
  });
}

// One match that is not hidden is enough. Without an owner, if A's window 7 is hidden and B's
// window 7 is shown, this is true although resolve_window_key may name A.
bool is_window_shown(std::uint32_t window_id, const std::optional<std::string>& owner) {
  return with_registry([&](const auto& list) {
    for (const auto& e : list)
      if (matches(e, window_id, owner) && !e.hidden) return true;
    return false;
  });
}

std::optional<ShareTarget> window_share_target(std::uint32_t window_id, const std::optional<std::string>& owner) {
  return with_registry([&](const auto& list) -> std::optional<ShareTarget> {
    for (const auto& e : list) {
      // Passing over a hidden match instead of stopping lets a later shown entry with the same id
      // supply the target.
      if (!matches(e, window_id, owner) || e.hidden) continue;
      ShareTarget t{e.owner_identity, std::nullopt, e.source_kind != publisher::ShareKind::window};
      if (e.share_instance_id && !e.share_instance_id->empty()) t.share_instance_id = e.share_instance_id;
      return t;
    }
    return std::nullopt;
  });
}

// None has two meanings: no such window, or a window without a crop.
std::optional<ContentCrop> window_content_crop(std::string_view owner_identity, std::uint32_t window_id) {
  return with_registry([&](const auto& list) -> std::optional<ContentCrop> {
    for (const auto& e : list)
      if (e.window_id == window_id && e.owner_identity == owner_identity) return e.content_crop;
    return std::nullopt;
  });
}

std::vector<std::string> pointer_overlay_labels(std::string_view owner_identity, std::uint32_t window_id) {
  return with_registry([&](const auto& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
      if (e.window_id == window_id && e.owner_identity == owner_identity)
        out.push_back(pointer_overlay_label(WindowKey{e.owner_identity, e.window_id}));
    return out;
  });
}

std::vector<RemoteWindowEntry> list_windows() {
  return with_registry([](const auto& list) { return list; });
}

// Absent values are written as null, so each item carries the same keys. An empty share id stays
// an empty string here, whereas window_share_target turns it into none.
json::OrderedJson entry_json(const RemoteWindowEntry& e) {
  json::OrderedJson j = json::OrderedJson::object();
  j["windowId"] = e.window_id;
  j["ownerIdentity"] = e.owner_identity;
  j["ownerDisplayName"] = e.owner_display_name;
  j["sourceTitle"] = e.source_title;
  j["hidden"] = e.hidden;
  j["sourceKind"] = source_kind_json(e.source_kind);
  j["shareInstanceId"] = e.share_instance_id ? json::OrderedJson(*e.share_instance_id) : json::OrderedJson(nullptr);
  if (e.content_crop) {
    const auto& c = *e.content_crop;
    j["contentCrop"] = json::OrderedJson::array(
        {finite_or_null(c.x), finite_or_null(c.y), finite_or_null(c.width), finite_or_null(c.height)});
  } else {
    j["contentCrop"] = nullptr;
  }
  return j;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> canonical_source_size(const WindowKey& key) {
  auto& t = table<Canonical>();
  std::lock_guard lock(t.mutex);
  auto it = t.value.find(key);
  if (it == t.value.end()) return std::nullopt;
  return it->second;
}

void record_canonical_source_size(const WindowKey& key, std::uint32_t width, std::uint32_t height) {
  auto& t = table<Canonical>();
  std::lock_guard lock(t.mutex);
  t.value[key] = {width, height};
}

void forget_canonical_source_size(const WindowKey& key) {
  auto& t = table<Canonical>();
  std::lock_guard lock(t.mutex);
  t.value.erase(key);
}

bool is_window_visible(const WindowKey& key) {
  auto& t = table<Visibility>();
  std::lock_guard lock(t.mutex);
  auto it = t.value.find(key);
  return it == t.value.end() || it->second;
}

std::size_t paused_window_count() {
  auto& t = table<Visibility>();
  std::lock_guard lock(t.mutex);
  std::size_t n = 0;
  for (const auto& [k, v] : t.value) n += v ? 0 : 1;
  return n;
}

void replace_visibility(std::vector<std::pair<WindowKey, bool>> entries) {
  auto& t = table<Visibility>();
  std::lock_guard lock(t.mutex);
  // Clearing first returns windows missing from the new list to the default, visible. If a key
  // comes twice, the later value wins.
  t.value.clear();
  for (auto& [k, v] : entries) t.value[std::move(k)] = v;
}

void record_frame_arrival(const WindowKey& key, Clocks& clocks) {
  // Read before locking, so a wait for the mutex does not delay the stamp.
  const MonoTime now = clocks.mono_now();
  auto& t = table<LastFrames>();
  std::lock_guard lock(t.mutex);
  t.value[key] = now;
}

std::vector<WindowKey> last_frame_snapshot() {
  auto& t = table<LastFrames>();
  std::lock_guard lock(t.mutex);
  std::vector<WindowKey> out;
  for (const auto& [k, v] : t.value) out.push_back(k);
  return out;
}

std::optional<MonoTime> last_frame_instant(const WindowKey& key) {
  auto& t = table<LastFrames>();
  std::lock_guard lock(t.mutex);
  auto it = t.value.find(key);
  if (it == t.value.end()) return std::nullopt;
  return it->second;
}

void forget_last_frame(const WindowKey& key) {
  auto& t = table<LastFrames>();
  std::lock_guard lock(t.mutex);
  t.value.erase(key);
}

void forget_owner_last_frames(std::string_view owner_identity) {
  auto& t = table<LastFrames>();
  std::lock_guard lock(t.mutex);
  std::erase_if(t.value, [&](const auto& kv) { return kv.first.owner_identity == owner_identity; });
}

void clear_last_frames() {
  auto& t = table<LastFrames>();
  std::lock_guard lock(t.mutex);
  t.value.clear();
}

CancellationToken register_stream_task(const WindowKey& key) {
  CancellationToken token;
  std::optional<CancellationToken> old;
  {
    auto& t = table<Tokens>();
    std::lock_guard lock(t.mutex);
    auto it = t.value.find(key);
    if (it != t.value.end()) {
      // The swap happens under one lock, so a cancel_stream_task for this key on another thread
      // finds the old token or the new one, never a gap between them.
      old = std::move(it->second);
      it->second = token;
    } else {
      t.value.emplace(key, token);
    }
  }
  if (old) old->cancel();
  return token;
}

void cancel_stream_task(const WindowKey& key) {
  auto& t = table<Tokens>();
  std::lock_guard lock(t.mutex);
  auto it = t.value.find(key);
  if (it == t.value.end()) return;
  it->second.cancel();
  t.value.erase(it);
}

void cancel_owner_stream_tasks(std::string_view owner_identity) {
  auto& t = table<Tokens>();
  std::lock_guard lock(t.mutex);
  // Keys are gathered first because erasing inside a range-for over the map would invalidate its
  // iterator. The lock is held throughout, so at() finds each of them.
  std::vector<WindowKey> keys;
  for (const auto& [k, v] : t.value)
    if (k.owner_identity == owner_identity) keys.push_back(k);
  for (const auto& k : keys) {
    t.value.at(k).cancel();
    t.value.erase(k);
  }
}

void cancel_all_stream_tasks() {
  auto& t = table<Tokens>();
  std::lock_guard lock(t.mutex);
  auto taken = std::move(t.value);
  // A moved-from map is valid but its contents are unspecified; clear makes it surely empty.
  t.value.clear();
  for (auto& [k, v] : taken) v.cancel();
}

namespace {
// The two tables have different types, so the choice needs two branches; the cast to their common
// base lets one f serve both.
template <class F>
auto with_handles(Overlay which, F f) {
  if (which == Overlay::pointer) {
    auto& t = table<PointerHandles>();
    std::lock_guard lock(t.mutex);
    return f(static_cast<OverlayWindows&>(t.value));
  }
  auto& t = table<ControlHandles>();
  std::lock_guard lock(t.mutex);
  return f(static_cast<OverlayWindows&>(t.value));
}
}  // namespace

void set_overlay_handle(Overlay which, const WindowKey& key, NativeWindow handle, OverlayPageLoaded loaded,
                        OverlayPagePainted painted) {
  // Overwrites the whole entry, flags included: storing a handle again without flags makes the
  // overlay count as loaded and painted.
  with_handles(which, [&](auto& m) { m[key] = OverlayWindow{handle, std::move(loaded), std::move(painted)}; });
}

std::optional<NativeWindow> overlay_handle(Overlay which, const WindowKey& key) {
  return with_handles(which, [&](auto& m) -> std::optional<NativeWindow> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second.handle;
  });
}

// The lock guards the pointer to the flag, not the flag itself, which is atomic and can change
// without this table. Each call reads its current value.
bool overlay_page_loaded(Overlay which, const WindowKey& key) {
  return with_handles(which, [&](auto& m) {
    auto it = m.find(key);
    if (it == m.end()) return false;
    return !it->second.loaded || it->second.loaded->load();
  });
}

bool overlay_page_painted(Overlay which, const WindowKey& key) {
  return with_handles(which, [&](auto& m) {
    auto it = m.find(key);
    if (it == m.end()) return false;
    return !it->second.painted || it->second.painted->load();
  });
}

void forget_overlay_handle(Overlay which, const WindowKey& key) {
  with_handles(which, [&](auto& m) { m.erase(key); });
}

void add_pending_geometry(const WindowKey& key, std::optional<std::pair<std::uint32_t, std::uint32_t>> client_size) {
  auto& t = table<PendingGeometries>();
  std::lock_guard lock(t.mutex);
  // operator[] makes an entry with no size for a new key, so a move alone is noted too. A size of
  // 800 x 600 followed by a move without one still comes out as 800 x 600.
  auto& noted = t.value[key];
  if (client_size) noted = client_size;
}

std::vector<PendingGeometry> take_pending_geometry() {
  auto& t = table<PendingGeometries>();
  std::lock_guard lock(t.mutex);
  std::vector<PendingGeometry> out;
  for (const auto& [key, size] : t.value) out.push_back({key, size});
  // Cleared under the same lock as the copy, so a change noted by another thread lands in this
  // batch or the next.
  t.value.clear();
  return out;
}

// Waits while with_application_handle runs its callback; once a call with null returns, no such
// callback still uses the shell.
void set_application_handle(shell::Shell* shell) {
  auto& t = table<AppHandle>();
  std::lock_guard lock(t.mutex);
  t.value.shell = shell;
}

shell::Shell* application_handle() {
  auto& t = table<AppHandle>();
  std::lock_guard lock(t.mutex);
  return t.value.shell;
}

void with_application_handle(const std::function<void(shell::Shell&)>& f) {
  auto& t = table<AppHandle>();
  std::lock_guard lock(t.mutex);
  // f must not call set_application_handle or application_handle: both take the mutex held here,
  // and the thread would block on itself.
  if (t.value.shell != nullptr) f(*t.value.shell);
}

// Tables are emptied one after another, not in one step, so a thread still running could refill
// one meanwhile.
void reset_tables_for_test() {
  replace_registry({});
  replace_visibility({});
  clear_last_frames();
  cancel_all_stream_tasks();
  take_pending_geometry();
  set_application_handle(nullptr);
  {
    auto& t = table<Canonical>();
    std::lock_guard lock(t.mutex);
    t.value.clear();
  }
  with_handles(Overlay::pointer, [](auto& m) { m.clear(); });
  with_handles(Overlay::control, [](auto& m) { m.clear(); });
}

}  // namespace tavix::compositor
