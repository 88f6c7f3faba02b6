/*
 * Attaches the native tab window to a shared source window, keeps it placed beside that window and
 * runs the user's drags of it. One attachment lives in a locked slot and carries a generation,
 * which must equal the current one before the tab is moved or an update published. Tracker passes
 * measure the source and post a task to the GUI, which reconciles the tab; drag commands place it
 * directly. Both run under the placement lock, so they never move the tab at the same time. Native
 * placement is in physical pixels, while published updates are divided by the source's scale.
 */
#include "overlays/hover_tab/native_tab.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "logging/log.hpp"
#include "share/capture/capture_target.hpp"
#include "shell/ui_events.hpp"

namespace tavix::hover_tab {
namespace {

constexpr std::string_view kTarget = "desktop_lib::windows_hover";

// The single attachment and its lock; no value means the tab belongs to no window.
struct Slot {
  std::mutex mutex;
  std::optional<NativeAttachment> attachment;
};

Slot& slot() {
  static auto* s = new Slot;  // the tracker thread may outlive every static
  return *s;
}

// Window handles are written as signed decimal numbers in the log.
std::int64_t handle_text(NativeWindow w) { return static_cast<std::int32_t>(w); }

// Halves round away from zero, so 10.5 gives 11 and -10.5 gives -11. Infinity and NaN give no
// value, while finite values beyond 32 bits stop at the limit.
std::optional<std::int32_t> saturated_round(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const double r = std::round(v);
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// Converts physical pixels to logical ones: 150, 75, 1200 by 900 at scale 1.5 becomes 100, 50, 800
// by 600. A size that rounds to 0, such as 1 pixel at scale 3, gives no frame.
std::optional<WindowFrame> logical_frame(const WindowFrame& f, double s) {
  auto x = saturated_round(f.x / s), y = saturated_round(f.y / s);
  auto w = saturated_round(f.width / s), h = saturated_round(f.height / s);
  if (!x || !y || !w || !h || *w < 1 || *h < 1) return std::nullopt;
  return WindowFrame{*x, *y, *w, *h};
}

double vertical_offset(double perimeter_position) { return side_offset(perimeter_position).second; }

void emit_update(TabEnv& env, const HoverTabUpdate& update) {
  if (env.events) env.events->emit_all("hover-tab-update", to_json(update));
}

void wake(TabEnv& env) {
  if (env.wake_overlay_tracker) env.wake_overlay_tracker();
}

// The registry's window for a token: a window, not a display, with a known
// owner.
std::optional<capture::CaptureTarget> resolved_window(std::uint32_t window_id) {
  auto target = capture::capture_targets().resolve(window_id);
  if (!target || target->kind != platform::input::TargetKind::window || target->key.owner_pid == 0) return std::nullopt;
  return *target;
}

// Set while this thread places the tab under the placement lock. The shell
// may run queued GUI work inside a placement (its wait for the window
// system does), and that work must not wait for the lock its own thread
// holds.
thread_local bool t_placing = false;
// Sets the thread's flag for one scope. Entry points test the flag before taking the placement
// lock, so two of these never nest on a thread and the destructor can simply clear it.
struct Placing {
  Placing() { t_placing = true; }
  ~Placing() { t_placing = false; }
  Placing(const Placing&) = delete;
  Placing& operator=(const Placing&) = delete;
};

// The drag's start position for `begin_drag`, which takes a plain function:
// read while the placement lock is held.
TabEnv* g_drag_env = nullptr;
// A plain function pointer cannot carry the environment, so it is read from g_drag_env, which
// drag_hover_tab sets for the length of its call.
double saved_perimeter_for_drag() {
  return g_drag_env && g_drag_env->perimeter ? g_drag_env->perimeter() : kDefaultPerimeter;
}

double stored_perimeter(TabEnv& env) { return env.perimeter ? env.perimeter() : kDefaultPerimeter; }

Result<double> set_perimeter(TabEnv& env, double p) {
  if (!env.set_perimeter) return fail("screen-share preference storage is not initialized");
  return env.set_perimeter(p);
}

}  // namespace

// Asks the window system afresh on each call, because windows can vanish between steps. Comparing
// the owner's process id with the recorded one catches a source handle that now belongs to another
// process.
bool is_valid(TabEnv& env, const NativeAttachment& a) {
  auto& w = env.windows;
  if (a.source_window == 0 || a.tab_window == 0) return false;
  if (!w.exists(a.source_window) || !w.exists(a.tab_window)) return false;
  if (!w.viewable(a.source_window)) return false;
  auto pid = w.owner_pid(a.source_window);
  if (!pid || *pid == 0 || *pid != a.source_owner_pid) return false;
  if (!w.frame(a.source_window)) return false;
  auto s = w.scale(a.source_window);
  // Written as a negated comparison so that a NaN scale is rejected too.
  if (!s || !(*s >= 1)) return false;
  return w.work_area(a.source_window).has_value();
}

std::optional<NativeAttachment> attach_native_tab(TabEnv& env, std::uint32_t window_id, NativeWindow source,
                                                  std::uint64_t generation) {
  auto tab = env.windows.tab_window();
  if (!tab || *tab == 0 || source == 0) return std::nullopt;
  auto target = resolved_window(window_id);
  // The caller's handle must be the one the registry holds for this token; otherwise the tab would
  // follow a window other than the shared one.
  if (!target || static_cast<NativeWindow>(target->key.handle) != source) return std::nullopt;
  NativeAttachment a{source, *tab, generation, window_id, target->key.owner_pid, false};
  if (!is_valid(env, a)) return std::nullopt;
  if (auto foreign = env.windows.foreign_user(source)) {
    a.elevated = *foreign;
  } else {
    TAVIX_WARN(kTarget,
               "windows_hover: source integrity unavailable; using topmost fallback token={} source_hwnd={}: {}",
               window_id, handle_text(source), foreign.error());
    // An unknown owner is treated like a foreign one: placement then goes without a stacking
    // anchor instead of relying on the source window.
    a.elevated = true;
  }
  {
    std::lock_guard lock(slot().mutex);
    slot().attachment = a;
  }
  // Checked again after storing, since the source may have closed between the first check and the
  // store.
  if (is_valid(env, a)) {
    wake(env);
    return a;
  }
  std::lock_guard lock(slot().mutex);
  // Cleared only if the slot still holds this attachment, so one stored meanwhile by another
  // thread survives.
  if (slot().attachment == a) slot().attachment.reset();
  return std::nullopt;
}

std::optional<NativeAttachment> detach_native_tab(TabEnv& env) {
  std::optional<NativeAttachment> taken;
  {
    std::lock_guard lock(slot().mutex);
    taken.swap(slot().attachment);
  }
  if (taken) {
    // A new generation makes publish_if_current refuse updates computed for the removed
    // attachment. It is taken after the slot's lock is released, and not at all when nothing was
    // attached.
    next_generation();
    wake(env);
  }
  return taken;
}

std::optional<NativeAttachment> attachment_snapshot() {
  std::lock_guard lock(slot().mutex);
  return slot().attachment;
}

// Brings the attachment up to a generation just taken. Without this step is_current_target would
// answer false, since it compares the two numbers.
bool stamp_attachment_generation(std::uint32_t window_id, std::uint64_t generation) {
  std::lock_guard lock(slot().mutex);
  if (!slot().attachment || slot().attachment->window_id != window_id) return false;
  slot().attachment->generation = generation;
  return true;
}

// True only when the presentation, the slot, the capture registry and the live window agree on the
// same source, and the attachment's generation is the current one. It takes the slot's lock
// itself, so it must not be called with that lock held.
bool is_current_target(TabEnv& env, std::uint32_t window_id) {
  auto presented = current_presentation();
  if (!presented || presented->window_id != window_id) return false;
  auto a = attachment_snapshot();
  if (!a || a->window_id != window_id || a->source_window == 0) return false;
  auto target = capture::capture_targets().resolve(window_id);
  if (!target || target->kind != platform::input::TargetKind::window) return false;
  if (static_cast<NativeWindow>(target->key.handle) != a->source_window) return false;
  if (target->key.owner_pid != a->source_owner_pid) return false;
  auto pid = env.windows.owner_pid(a->source_window);
  if (!pid || *pid == 0 || *pid != a->source_owner_pid) return false;
  return a->generation == generation();
}

std::optional<NativeAttachment> retarget_attachment(TabEnv& env, std::uint32_t old_token, std::uint32_t new_token) {
  std::optional<NativeAttachment> before;
  {
    std::lock_guard lock(slot().mutex);
    before = slot().attachment;
  }
  if (!before || before->window_id != old_token) return std::nullopt;
  auto target = resolved_window(new_token);
  if (!target || static_cast<NativeWindow>(target->key.handle) != before->source_window) return std::nullopt;
  NativeAttachment moved = *before;
  moved.window_id = new_token;
  // The new number outdates presentations still being computed for the old token.
  moved.generation = next_generation();
  // The window system is asked outside the slot's lock; the slot takes the
  // rebound attachment only while it still holds what was read.
  if (!is_valid(env, moved)) return std::nullopt;
  {
    std::lock_guard lock(slot().mutex);
    if (slot().attachment != before) return std::nullopt;
    slot().attachment = moved;
  }
  wake(env);
  return moved;
}

bool verify_tab_rect(TabWindows& windows, NativeWindow tab, const WindowFrame& rect) {
  if (tab == 0 || !windows.visible(tab)) return false;
  auto r = windows.tab_rect(tab);
  // The match must be exact: a tab one pixel off counts as not placed.
  return r && *r == rect;
}

// Answers whether the tab is known to be hidden, so a tab that was not visible to begin with is a
// success. A missing tab window or a failed hide answers false.
bool hide_native_tab(TabEnv& env, const NativeAttachment& a, std::string_view reason) {
  auto& w = env.windows;
  if (a.tab_window == 0 || !w.exists(a.tab_window)) {
    TAVIX_DEBUG(kTarget, "windows_hover: cannot hide invalid native tab token={} reason={}", a.window_id, reason);
    return false;
  }
  if (!w.visible(a.tab_window)) return true;
  auto hidden = w.hide(a.tab_window);
  if (hidden) return true;
  TAVIX_WARN(kTarget, "windows_hover: fail-closed native tab hide failed token={} reason={}: {}", a.window_id, reason,
             hidden.error());
  return false;
}

bool apply_native_placement(TabEnv& env, const NativeAttachment& a, const WindowFrame& rect) {
  auto& w = env.windows;
  if (a.elevated) {
    // An elevated attachment passes no anchor window, so its stacking does not depend on the
    // source.
    if (auto placed = w.place(a.tab_window, rect, std::nullopt); !placed) {
      TAVIX_WARN(kTarget, "windows_hover: elevated native tab topmost placement failed token={} source_hwnd={}: {}",
                 a.window_id, handle_text(a.source_window), placed.error());
      // A tab that could not be placed is hidden, so it does not stay on screen at its previous
      // spot.
      hide_native_tab(env, a, "elevated topmost placement failed");
      return false;
    }
    return true;
  }
  // The normal path places the tab relative to the source in the stacking order, so it needs a
  // known anchor before moving anything.
  if (!w.stacking_anchor_known(a.source_window)) {
    TAVIX_WARN(kTarget, "windows_hover: cannot resolve source z-order anchor token={} source_hwnd={}", a.window_id,
               handle_text(a.source_window));
    hide_native_tab(env, a, "source z-order anchor unavailable");
    return false;
  }
  if (auto placed = w.place(a.tab_window, rect, a.source_window); !placed) {
    TAVIX_WARN(kTarget, "windows_hover: native tab placement failed token={} source_hwnd={}: {}", a.window_id,
               handle_text(a.source_window), placed.error());
    hide_native_tab(env, a, "source-relative placement failed");
    return false;
  }
  return true;
}

// Prefers the source window's own frame, work area and scale, read afresh here. The frame and
// scale passed in are validated first, but serve for the result only in the fallback on the
// monitor under the cursor.
std::optional<TabPlacement> logical_placement(TabEnv& env, const WindowFrame& frame, double scale,
                                              std::uint32_t window_id, double perimeter_position) {
  if (!std::isfinite(scale) || scale <= 0 || frame.width <= 0 || frame.height <= 0) return std::nullopt;
  auto& w = env.windows;
  if (auto target = resolved_window(window_id)) {
    const auto source = static_cast<NativeWindow>(target->key.handle);
    auto f = w.frame(source);
    auto area = w.work_area(source);
    auto s = w.scale(source);
    if (f && area && s && *s >= 1)
      if (auto p = physical_tab_placement(*f, *area, *s, perimeter_position))
        return TabPlacement{p->x / *s, p->y / *s, p->width / *s, p->height / *s, p->perimeter_position,
                            window_id, p->side,   p->attachment};
  }
  auto monitor = w.cursor_monitor();
  if (!monitor) return std::nullopt;
  // The far edges are summed before dividing: a monitor at x = 1920, 1920 wide, at scale 1.5 spans
  // 1280 to 2560.
  const Bounds b{monitor->x / scale, monitor->y / scale, (double(monitor->x) + monitor->width) / scale,
                 (double(monitor->y) + monitor->height) / scale};
  if (!std::isfinite(b.left) || !std::isfinite(b.top) || !std::isfinite(b.right) || !std::isfinite(b.bottom) ||
      b.right <= b.left || b.bottom <= b.top)
    return std::nullopt;
  return clamp_tab_position(window_id, frame, b, perimeter_position, kTabSize, kTabSize);
}

// A true result means the tab reached a settled state, which includes being hidden because the
// source could not be used. False means that nothing was done, that a step failed or that the
// generation moved on.
bool reconcile_native_tab(TabEnv& env, NativeWindow source, std::optional<WindowFrame> measured) {
  // Tested before the lock, which is not recursive: a thread already placing the tab would
  // otherwise wait for itself.
  if (t_placing) return false;
  std::lock_guard placement(placement_lock());
  Placing placing;
  // While a drag runs, the drag commands alone decide where the tab is.
  if (drag_in_progress()) return false;
  const std::uint64_t g = generation();
  // Held to the end, so the attachment cannot be replaced or restamped during placement. Code
  // below must therefore avoid helpers that lock the slot, and works on the copy and on
  // generation() instead.
  std::lock_guard attachment(slot().mutex);
  if (!slot().attachment || slot().attachment->source_window != source || slot().attachment->generation != g)
    return false;
  const NativeAttachment a = *slot().attachment;
  auto& w = env.windows;
  if (!is_valid(env, a)) return hide_native_tab(env, a, "native attachment identity is stale");
  if (!measured) return hide_native_tab(env, a, "source frame unavailable");
  auto s = w.scale(source);
  if (source == 0 || !s || !(*s >= 1)) return hide_native_tab(env, a, "source DPI unavailable");
  auto area = w.work_area(source);
  if (!area) return hide_native_tab(env, a, "monitor work area unavailable");
  const double p = stored_perimeter(env);
  auto placed = physical_tab_placement(*measured, *area, *s, p);
  if (!placed) return hide_native_tab(env, a, "no safe work-area placement");
  const WindowFrame rect{placed->x, placed->y, placed->width, placed->height};
  if (!apply_native_placement(env, a, rect)) return false;
  // A successful place call is not taken as proof: the source is checked again and the tab's real
  // rectangle is compared with the requested one.
  if (!is_valid(env, a) || !verify_tab_rect(w, a.tab_window, rect)) {
    hide_native_tab(env, a, "native placement verification failed");
    return false;
  }
  if (!env.events) return true;
  auto logical = logical_placement(env, *measured, *s, a.window_id, p);
  if (!logical) return hide_native_tab(env, a, "logical placement unavailable");
  // If the generation moved during placement, the update is already outdated, so the pass stops
  // before building it.
  if (generation() != g || !is_valid(env, a)) return false;
  const bool shared = env.is_shared && env.is_shared(a.window_id);
  auto frame = logical_frame(*measured, *s);
  if (!frame) return hide_native_tab(env, a, "logical source geometry is invalid");
  HoverTabUpdate update;
  update.window_id = a.window_id;
  update.frame = *frame;
  update.source_owner_pid = a.source_owner_pid;
  update.tab_x = logical->x;
  update.tab_y = logical->y;
  update.perimeter_position = logical->perimeter_position;
  update.side = logical->side;
  update.attachment = logical->attachment;
  update.vertical_offset = vertical_offset(logical->perimeter_position);
  update.shared = shared;
  update.display_like = false;
  update.presentation_generation = g;
  // An update that hover_placement_eq finds equal to the published one is neither stored nor
  // emitted, so repeated passes over an unmoved window send no events.
  if (auto current = current_presentation(); current && hover_placement_eq(*current, update)) return true;
  // Storing comes before emitting, and a refused store emits nothing, so listeners do not receive
  // an update the shared state rejected.
  if (!publish_if_current(update, g)) return false;
  emit_update(env, update);
  return true;
}

// ---- The drag ----

namespace {

// The frame and the placement are in physical pixels; scale is the divisor that turns them into
// logical ones when the update is built.
struct PlacementContext {
  WindowFrame source_frame;
  double scale = 1;
  PhysicalTabPlacement placement;
};

// With check false no drag is required and the answer is true, which is how a commit without a
// drag uses the same path.
bool drag_still_there(bool check, std::uint32_t w, std::uint64_t token) {
  return !check || find_drag(w, token).has_value();
}

Result<void> publish_drag_presentation(TabEnv& env, std::uint32_t w, const PlacementContext& ctx, bool check,
                                       std::uint64_t token, std::uint64_t g) {
  const double s = ctx.scale;
  if (ctx.source_frame.width <= 0 || ctx.source_frame.height <= 0 || !std::isfinite(s) || s <= 0)
    return fail("hover-tab source geometry is invalid");
  if (!is_current_target(env, w) || !drag_still_there(check, w, token))
    return fail("hover-tab target changed during drag");
  auto current = current_presentation();
  if (!current) return fail("hover-tab target is no longer presented");
  if (current->window_id != w) return fail("hover-tab target changed during drag");
  auto frame = logical_frame(ctx.source_frame, s);
  if (!frame) return fail("hover-tab logical source geometry is invalid");
  if (!is_current_target(env, w) || !drag_still_there(check, w, token))
    return fail("hover-tab target changed during drag");
  // Starts from the published update, so fields not set below, such as shared, keep their values
  // during the drag.
  HoverTabUpdate update = *current;
  update.window_id = w;
  update.frame = *frame;
  update.tab_x = ctx.placement.x / s;
  update.tab_y = ctx.placement.y / s;
  update.perimeter_position = ctx.placement.perimeter_position;
  const auto [side, offset] = side_offset(ctx.placement.perimeter_position);
  update.side = side;
  update.vertical_offset = offset;
  update.attachment = ctx.placement.attachment;
  update.presentation_generation = g;
  if (!publish_if_current(update, g)) return fail("hover-tab presentation changed during drag");
  emit_update(env, update);
  return {};
}

// Places the tab at one position and publishes the result. Everything that can be refused
// beforehand, the geometry included, is settled before a new generation is taken, so an early
// failure leaves both the tab and the published state as they were.
Result<double> place_for_drag(TabEnv& env, std::uint32_t w, double p, bool check, std::uint64_t token) {
  if (!is_current_target(env, w)) return fail("hover-tab target changed during drag");
  auto a = attachment_snapshot();
  if (!a || a->window_id != w) return fail("hover-tab native target is stale");
  if (check && !find_drag(w, token)) return fail("hover-tab drag token is stale");
  auto& win = env.windows;
  std::optional<double> s;
  std::optional<WindowFrame> frame, area;
  if (a->source_window != 0) {
    s = win.scale(a->source_window);
    frame = win.frame(a->source_window);
    area = win.work_area(a->source_window);
  }
  if (!s || !(*s >= 1) || !frame || !area || area->width <= 0 || area->height <= 0)
    return fail("hover-tab source geometry is unavailable");
  // The requested position is normalized before use, and the returned value is the one the
  // placement settled on.
  const double position = normalize_perimeter(p);
  auto placed = physical_tab_placement(*frame, *area, *s, position);
  if (!placed) return fail("hover-tab has no safe work-area placement");
  const std::uint64_t g = next_generation();
  // The stamp must directly follow the new generation: until both numbers agree, is_current_target
  // rejects the very attachment being dragged.
  if (!stamp_attachment_generation(w, g)) return fail("hover-tab native target is stale");
  a->generation = g;
  if (!is_current_target(env, w) || !drag_still_there(check, w, token)) {
    hide_native_tab(env, *a, "drag target changed before placement");
    return fail("hover-tab target changed during drag");
  }
  const WindowFrame rect{placed->x, placed->y, placed->width, placed->height};
  if (!apply_native_placement(env, *a, rect)) return fail("hover-tab native placement failed");
  // A tab that did not land where it was put is hidden, as the
  // reconciliation does, never left beside the edge at a wrong place.
  if (!is_valid(env, *a) || !verify_tab_rect(win, a->tab_window, rect)) {
    hide_native_tab(env, *a, "native placement verification failed");
    return fail("hover-tab native placement failed");
  }
  // Tested again because placing can run other GUI work, during which the target or the drag may
  // have changed.
  if (is_current_target(env, w) && drag_still_there(check, w, token)) {
    if (auto published = publish_drag_presentation(env, w, {*frame, *s, *placed}, check, token, g); !published)
      return fail(published.error());
    return placed->perimeter_position;
  }
  hide_native_tab(env, *a, "drag target changed after placement");
  return fail("hover-tab target changed during drag");
}

void clear_flag_if_no_drag() {
  if (!drag_active()) set_drag_in_progress(false);
}

// Puts the position back after a failed step. Results are ignored because the caller reports the
// failure that led here. The drag, when there is one, is ended last, since place_for_drag still
// looks it up by token.
void restore_perimeter(TabEnv& env, std::uint32_t w, double r, bool end_drag_flag, std::uint64_t token) {
  if (end_drag_flag) {
    // If this token no longer names the registered drag, the position is not this caller's to
    // restore.
    if (!find_drag(w, token)) return;
    (void)set_perimeter(env, r);
    (void)place_for_drag(env, w, r, true, token);
    (void)end_drag(w, token);
  } else {
    (void)set_perimeter(env, r);
    (void)place_for_drag(env, w, r, false, token);
  }
  clear_flag_if_no_drag();
}

}  // namespace

// Handles one step of a drag under the placement lock. An update sets the position and moves the
// tab; only a commit calls save_perimeter. A failure in update or commit after the drag check puts
// back the position where the drag began.
Result<double> drag_hover_tab(TabEnv& env, HoverTabDragPhase phase, std::uint32_t window_id,
                              std::optional<std::uint64_t> drag_token, double perimeter_position) {
  if (t_placing) return fail("hover-tab drag is busy");
  std::lock_guard placement(placement_lock());
  Placing placing;
  g_drag_env = &env;
  // Declared after the lock, so it is destroyed first and the pointer is cleared while the lock is
  // still held.
  struct Clear {
    ~Clear() { g_drag_env = nullptr; }
  } clear;
  const std::uint32_t w = window_id;
  // The 0 stands in only where no drag is involved: begin and update refuse a missing token, and
  // check_drag returns a drag only for a matching one.
  const std::uint64_t t = drag_token.value_or(0);
  switch (phase) {
    case HoverTabDragPhase::begin: {
      if (!drag_token) return fail("hover-tab drag token is missing");
      if (!is_current_target(env, w)) return fail("hover-tab target is stale");
      auto target = resolved_window(w);
      if (!target) return fail("hover-tab source identity is unavailable");
      auto drag = begin_drag(w, t, 1, target->key.owner_pid, saved_perimeter_for_drag);
      if (!drag) return fail(drag.error());
      // begin_drag has just advanced the generation, so the attachment takes the same number, or
      // the first update would find its target stale.
      if (!stamp_attachment_generation(w, drag->generation)) {
        (void)end_drag(w, t);
        return fail("hover-tab native target is stale");
      }
      // From here on reconcile_native_tab leaves the tab alone until the flag is cleared.
      set_drag_in_progress(true);
      TAVIX_DEBUG(kTarget, "windows_hover: hover-tab drag began token={} generation={} drag_token={}", w,
                  drag->generation, t);
      return drag->start_perimeter_position;
    }
    case HoverTabDragPhase::update: {
      if (!drag_token) return fail("hover-tab drag token is missing");
      auto checked = check_drag(w, drag_token);
      if (!checked) return fail(checked.error());
      if (!*checked) return fail("hover-tab drag is no longer active");
      const double s = (*checked)->start_perimeter_position;
      if (!is_current_target(env, w)) {
        restore_perimeter(env, w, s, true, t);
        return fail("hover-tab target changed during drag");
      }
      // The setter's answer, not the raw argument, is what gets placed and returned.
      auto set = set_perimeter(env, perimeter_position);
      if (!set) {
        restore_perimeter(env, w, s, true, t);
        return fail(set.error());
      }
      auto placed = place_for_drag(env, w, *set, true, t);
      if (!placed) {
        restore_perimeter(env, w, s, true, t);
        return fail(placed.error());
      }
      return *set;
    }
    case HoverTabDragPhase::commit: {
      auto checked = check_drag(w, drag_token);
      if (!checked) return fail(checked.error());
      const auto& drag = *checked;
      // The position to return to on failure: where the drag began, or the stored one when the
      // commit comes without a drag.
      const double r = drag ? drag->start_perimeter_position : stored_perimeter(env);
      if (!is_current_target(env, w)) {
        if (drag) {
          restore_perimeter(env, w, r, true, t);
        } else {
          (void)set_perimeter(env, r);
          clear_flag_if_no_drag();
        }
        return fail("hover-tab target is stale");
      }
      // Without a drag the preference is not set beforehand; the normalized position goes straight
      // to placing and saving.
      double p = normalize_perimeter(perimeter_position);
      if (drag) {
        auto set = set_perimeter(env, perimeter_position);
        if (!set) {
          restore_perimeter(env, w, r, true, t);
          return fail(set.error());
        }
        p = *set;
      }
      // Placing comes before saving, so a position the tab could not take is not saved.
      if (auto placed = place_for_drag(env, w, p, drag.has_value(), t); !placed) {
        restore_perimeter(env, w, r, drag.has_value(), t);
        return fail(placed.error());
      }
      auto saved = env.save_perimeter ? env.save_perimeter(p)
                                      : Result<double>(fail("screen-share preference storage is not initialized"));
      if (!saved) {
        restore_perimeter(env, w, r, drag.has_value(), t);
        return fail(saved.error());
      }
      // The drag ends only once the save succeeded, because restore_perimeter needs it registered
      // to undo a failed one.
      if (drag) {
        (void)end_drag(w, t);
        clear_flag_if_no_drag();
      }
      return *saved;
    }
    case HoverTabDragPhase::cancel: {
      auto checked = check_drag(w, drag_token);
      if (!checked) return fail(checked.error());
      // Cancelling with neither a token nor a registered drag succeeds and answers the stored
      // position.
      if (!*checked) return stored_perimeter(env);
      const double s = (*checked)->start_perimeter_position;
      auto set = set_perimeter(env, s);
      // The drag ends even when the position cannot be put back; otherwise the flag would keep
      // automatic placement waiting.
      if (!set) {
        (void)end_drag(w, t);
        clear_flag_if_no_drag();
        return fail(set.error());
      }
      Result<double> placed = *set;
      // A target that is no longer current is not placed, yet the cancel still succeeds with the
      // restored position.
      if (is_current_target(env, w)) placed = place_for_drag(env, w, *set, true, t);
      (void)end_drag(w, t);
      clear_flag_if_no_drag();
      if (!placed) return fail(placed.error());
      return *set;
    }
  }
  return fail("hover-tab drag phase is unknown");
}

namespace {

// Hands measured frames from the tracker to the GUI. Posted is true while a task is queued, and
// pending holds the newest source window and frame.
struct PassState {
  std::mutex mutex;
  OverlayPassHooks hooks;
  bool posted = false;
  std::optional<std::pair<NativeWindow, std::optional<WindowFrame>>> pending;
};

PassState& pass_state() {
  static auto* p = new PassState;  // the tracker threads may outlive every static
  return *p;
}

}  // namespace

std::function<void()> reconcile_task(const OverlayPassHooks& hooks);

void set_overlay_pass_hooks(OverlayPassHooks hooks) {
  std::lock_guard lock(pass_state().mutex);
  pass_state().hooks = std::move(hooks);
}

void after_overlay_pass() {
  auto a = attachment_snapshot();
  if (!a) return;
  auto& ps = pass_state();
  OverlayPassHooks hooks;
  {
    std::lock_guard lock(ps.mutex);
    // The hooks are copied so that they run without the lock held.
    hooks = ps.hooks;
  }
  if (!hooks.measure || !hooks.post_to_gui || !hooks.reconcile) return;
  auto frame = hooks.measure(a->source_window);
  {
    std::lock_guard lock(ps.mutex);
    // The newest frame replaces a waiting one: three passes before the GUI gets its turn leave one
    // task, which sees the third frame.
    ps.pending = std::make_pair(a->source_window, frame);
    if (ps.posted) return;
    ps.posted = true;
  }
  // Posted after the lock is released, since the task takes the same lock when it runs.
  hooks.post_to_gui(reconcile_task(hooks));
}

std::function<void()> reconcile_task(const OverlayPassHooks& hooks) {
  // The hooks are captured by value, so a queued task keeps the set it was posted with even if
  // set_overlay_pass_hooks replaces them.
  return [hooks] {
    auto& state = pass_state();
    if (t_placing) {
      // Queued work run inside a placement: the frame stays pending for the
      // next pass of the overlays' tracker (at most 250 ms away).
      std::lock_guard lock(state.mutex);
      state.posted = false;
      return;
    }
    std::optional<std::pair<NativeWindow, std::optional<WindowFrame>>> job;
    {
      std::lock_guard lock(state.mutex);
      // Taking the frame and clearing posted under one lock loses nothing: a frame stored earlier
      // is handled here, and a later one posts its own task.
      job.swap(state.pending);
      state.posted = false;
    }
    if (job) hooks.reconcile(job->first, job->second);
  };
}

void reset_native_tab_for_testing() {
  std::lock_guard lock(slot().mutex);
  slot().attachment.reset();
}

}  // namespace tavix::hover_tab
