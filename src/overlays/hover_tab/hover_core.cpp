/*
 * Keeps the hover tab's process-wide state and the rules for changing it. A writer takes a
 * generation, computes a presentation and publishes it under that number; if another generation
 * was taken meanwhile, the publish is refused. Drags are registered one at a time and identified
 * by window and token together, and starting one also takes a generation. The reset joins both
 * parts: it outdates pending presentations and removes the drag.
 */
#include "overlays/hover_tab/hover_core.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/unicode.hpp"
#include "logging/log.hpp"

namespace tavix::hover_tab {
namespace {

constexpr std::string_view kTarget = "desktop_lib::hover_core";

// One mutex guards each value. The generation is also atomic, so it can be read without N, while
// every change to it is made holding N.
struct Core {
  std::mutex p_mutex;
  std::optional<HoverTabUpdate> presentation;
  std::mutex g_mutex;
  std::optional<HoverTabGeometry> geometry;
  std::mutex n_mutex;
  std::atomic<std::uint64_t> generation{0};
  std::mutex d_mutex;
  std::optional<HoverTabDrag> drag;
  std::mutex c_mutex;
  std::optional<std::string> color;
};

Core& core() {
  static Core c;
  return c;
}

// Callers hold N.
void store_presentation(std::optional<HoverTabUpdate> update) {
  auto& c = core();
  {
    // Geometry and presentation are stored under separate locks, one after the other, so a reader
    // that fetches both may briefly see the new geometry beside the earlier presentation.
    std::lock_guard g(c.g_mutex);
    if (update)
      c.geometry = HoverTabGeometry{
          update->tab_x, update->tab_y,     40, 40, update->perimeter_position, update->window_id,
          update->side,  update->attachment};
    else c.geometry.reset();
  }
  std::lock_guard p(c.p_mutex);
  c.presentation = std::move(update);
}

}  // namespace

std::optional<HoverTabUpdate> current_presentation() {
  auto& c = core();
  std::lock_guard p(c.p_mutex);
  return c.presentation;
}

std::optional<HoverTabGeometry> tab_geometry() {
  auto& c = core();
  std::lock_guard g(c.g_mutex);
  return c.geometry;
}

std::uint64_t generation() { return core().generation.load(); }

std::uint64_t next_generation() {
  auto& c = core();
  // N is taken although the counter is atomic: it keeps an increment from falling between the
  // comparison and the store in publish_if_current.
  std::lock_guard n(c.n_mutex);
  return c.generation.fetch_add(1) + 1;
}

void set_presentation(std::optional<HoverTabUpdate> update) {
  std::lock_guard n(core().n_mutex);
  store_presentation(std::move(update));
}

bool publish_if_current(const HoverTabUpdate& update, std::uint64_t gen) {
  auto& c = core();
  std::lock_guard n(c.n_mutex);
  // If a writer took generation 7 and a hide has since moved the counter to 8, the update is
  // dropped here and the stored presentation stays untouched.
  if (c.generation.load() != gen) return false;
  store_presentation(update);
  return true;
}

// Repeating a begin with the same window and token returns the registered drag unchanged, without
// a new generation. A different token for the same window replaces the drag; a different window is
// refused. The callback runs with D held, so it must not call back into the drag registry.
Result<HoverTabDrag> begin_drag(std::uint32_t window_id, std::uint64_t drag_token, std::uint32_t kind,
                                std::uint32_t source_owner_pid, double (*saved_perimeter)()) {
  auto& c = core();
  std::optional<std::uint32_t> presented;
  {
    // The presented window is copied out first, so P is not held while D is taken.
    std::lock_guard p(c.p_mutex);
    if (c.presentation) presented = c.presentation->window_id;
  }
  std::lock_guard d(c.d_mutex);
  std::optional<double> carried;
  if (c.drag) {
    if (c.drag->window_id != window_id) return fail("another hover-tab drag is already active");
    if (c.drag->drag_token == drag_token) return *c.drag;
    TAVIX_WARN(kTarget, "hover_core: superseding orphaned hover-tab drag window={} old_token={} new_token={}",
               window_id, c.drag->drag_token, drag_token);
    // The replacement inherits the first start position. If the lost drag began at 0.2 and had
    // moved the tab to 0.6, cancelling the new one still returns to 0.2.
    carried = c.drag->start_perimeter_position;
  }
  if (!presented) return fail("hover-tab target is no longer presented");
  if (*presented != window_id) return fail("hover-tab target changed before drag began");
  const double start = carried ? *carried : saved_perimeter();
  // Taken while D is held, which follows the D before N order; the drag records the number so the
  // caller can stamp its attachment with it.
  const std::uint64_t gen = next_generation();
  c.drag = HoverTabDrag{kind, window_id, drag_token, source_owner_pid, start, gen};
  return *c.drag;
}

// There are two kinds of success: the registered drag when window and token both match, and an
// empty value when no token was given and no drag exists. Any other combination is an error,
// including a missing token while a drag is registered.
Result<std::optional<HoverTabDrag>> check_drag(std::uint32_t window_id, std::optional<std::uint64_t> drag_token) {
  auto& c = core();
  std::lock_guard d(c.d_mutex);
  if (c.drag && c.drag->window_id == window_id) {
    if (drag_token && *drag_token == c.drag->drag_token) return std::optional<HoverTabDrag>(*c.drag);
    return fail("hover-tab drag token is stale");
  }
  if (drag_token) return fail("hover-tab drag is no longer active");
  if (!c.drag) return std::optional<HoverTabDrag>{};
  return fail("another hover-tab drag is already active");
}

bool drag_active() {
  auto& c = core();
  std::lock_guard d(c.d_mutex);
  return c.drag.has_value();
}

std::optional<HoverTabDrag> active_drag() {
  auto& c = core();
  std::lock_guard d(c.d_mutex);
  return c.drag;
}

std::optional<HoverTabDrag> find_drag(std::uint32_t window_id, std::uint64_t drag_token) {
  auto& c = core();
  std::lock_guard d(c.d_mutex);
  if (c.drag && c.drag->window_id == window_id && c.drag->drag_token == drag_token) return c.drag;
  return std::nullopt;
}

std::optional<HoverTabDrag> end_drag(std::uint32_t window_id, std::uint64_t drag_token) {
  auto& c = core();
  std::lock_guard d(c.d_mutex);
  // Comparison and removal share one lock, so a late end carrying a superseded token cannot remove
  // the drag that replaced it.
  if (!c.drag || c.drag->window_id != window_id || c.drag->drag_token != drag_token) return std::nullopt;
  auto out = c.drag;
  c.drag.reset();
  return out;
}

std::optional<HoverTabDrag> take_drag() {
  auto& c = core();
  std::lock_guard d(c.d_mutex);
  auto out = c.drag;
  c.drag.reset();
  return out;
}

std::optional<std::string> parse_hex_color(std::string_view text) {
  // The length is counted in bytes: a hash and exactly six hex digits. The text is returned as
  // written, with its letter case kept.
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  for (char ch : text.substr(1)) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return std::nullopt;
  }
  return std::string(text);
}

std::string share_border_color(const std::optional<std::string>& color) {
  auto& c = core();
  if (color) {
    auto parsed = parse_hex_color(*color);
    if (!parsed) return std::string(kDefaultShareColor);
    std::lock_guard lock(c.c_mutex);
    c.color = *parsed;
    return *parsed;
  }
  {
    std::lock_guard lock(c.c_mutex);
    if (c.color) return *c.color;
  }
  if (const char* env = std::getenv("TAVIX_AUTOTEST_SHARE_COLOR"); env && is_valid_utf8(env))
    if (auto parsed = parse_hex_color(env)) return *parsed;
  return std::string(kDefaultShareColor);
}

std::mutex& placement_lock() {
  static std::mutex m;
  return m;
}

namespace {
std::atomic<bool>& drag_flag() {
  static std::atomic<bool> f{false};
  return f;
}
}  // namespace

bool drag_in_progress() { return drag_flag().load(); }
void set_drag_in_progress(bool on) { drag_flag() = on; }

std::optional<HoverTabDrag> reset_hover_tab(void (*restore_perimeter)(double)) {
  // The lock is not recursive, so a caller must not already hold it.
  std::lock_guard lock(placement_lock());
  // The generation moves before the drag is removed, so a presentation computed earlier can no
  // longer be published while the reset is under way.
  next_generation();
  auto drag = take_drag();
  if (drag && restore_perimeter) restore_perimeter(drag->start_perimeter_position);
  if (!drag_active()) set_drag_in_progress(false);
  return drag;
}

void reset_for_testing() {
  set_drag_in_progress(false);
  auto& c = core();
  {
    std::lock_guard d(c.d_mutex);
    c.drag.reset();
  }
  {
    std::lock_guard n(c.n_mutex);
    // Numbers taken before this call can match again afterwards, as counting restarts from 0.
    c.generation = 0;
    store_presentation(std::nullopt);
  }
  std::lock_guard lock(c.c_mutex);
  c.color.reset();
}

}  // namespace tavix::hover_tab
