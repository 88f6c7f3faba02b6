/*
 * Runs each screen share on a thread of its own. `start_capture` resolves the token, starts the
 * thread and waits for its setup; the thread then waits for X events, reads images, puts them in
 * the sink's slot and finally tears itself down. Owner and thread meet in two shared objects: the
 * status carries counters and the first error out, the control carries stop, wake and border
 * requests in. A stop must set the flag before it wakes the thread. A registry by token lets
 * `request_system_border` reach a running session without owning it.
 */
#include "share/capture/capture_session.hpp"

#include <fmt/format.h>

#include <future>

#include "logging/log.hpp"
#include "platform/x11_capture/x11_capture.hpp"

namespace tavix::capture {
namespace {

using namespace std::chrono_literals;
using platform::x11_capture::ReadFailure;
using platform::x11_capture::X11Capture;

constexpr const char* kTarget = "desktop_lib::windows_screen_capture";
// The timeout warning in `start_capture` prints its own literal 10, so change both together.
constexpr auto kSetupTimeout = 10s;
constexpr auto kRegionLook = 50ms;
// The longest wait of a display or window share; stop requests and events need not wait it out,
// because `wake_thread` interrupts it.
constexpr auto kIdleSlice = 5s;
constexpr auto kStatsInterval = 5s;
// The least time between two placements of a ring that has not moved. It is checked only when the
// loop comes round.
constexpr auto kBorderRestack = 500ms;
constexpr auto kSettle = 30ms;
constexpr std::uint32_t kBorderThickness = 4;
constexpr std::uint32_t kBorderColour = 0xFFD000;  // the capture border's yellow

// The session registry: lets the share overlay reach a running session.
std::mutex g_sessions_mutex;
// Weak pointers, so an entry never keeps a finished session's control alive; a lookup that finds
// an expired one erases it.
std::map<std::uint32_t, std::weak_ptr<CaptureControl>> g_sessions;

// A second session of the same token replaces the first one's entry, so border requests go to the
// newest.
void register_session(std::uint32_t token, const std::shared_ptr<CaptureControl>& control) {
  std::lock_guard lock(g_sessions_mutex);
  g_sessions[token] = control;
}

// Removes the entry only while it still is `control`'s, so that a session
// ending late never removes a newer session of the same token.
void unregister_session(std::uint32_t token, const CaptureControl* control) {
  std::lock_guard lock(g_sessions_mutex);
  auto it = g_sessions.find(token);
  if (it == g_sessions.end()) return;
  auto held = it->second.lock();
  // An expired entry has no session left to protect, so it goes too, whoever asks.
  if (!held || held.get() == control) g_sessions.erase(it);
}

// A clock set before 1970 gives a negative count, which is clamped to 0; cast to unsigned, -1
// would become 18446744073709551615.
std::uint64_t wall_micros(Clocks& clocks) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clocks.wall_now().time_since_epoch()).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::string optional_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}

// The state of one share. The thread's lambda holds a shared pointer to it, so it outlives a
// `start_capture` that gave up waiting. Once the thread runs, the fields belong to it alone,
// except `status`, `control` and the future of `setup`.
struct Session {
  std::uint32_t token = 0;
  CaptureTarget target;
  // Has a value whenever `is_region` is true: `start_capture` refuses a region without one, and
  // `look_at_region` only replaces it with another. The region paths dereference it unchecked on
  // that ground.
  std::optional<ViewGeometry> view;
  bool is_region = false;
  // The choice made at the start. A later fallback changes `system_indicator_active` in the
  // control, not this field.
  bool custom_indicator = false;
  bool cursor = false;
  std::shared_ptr<CaptureStatus> status;
  std::shared_ptr<CaptureControl> control;
  std::unique_ptr<FrameSink> sink;
  CaptureEnvironment env;
  // Fulfilled once, in `run`, with success or failure; `start_capture` waits on its future.
  std::promise<Result<void>> setup;

  // `control->wake` keeps a raw pointer to this object, so it must be cleared before this is
  // destroyed.
  std::unique_ptr<X11Capture> cap;
  Rect display;  // a display share's monitor rectangle

  // The stand-in for the system border, while the system indicator is in force.
  std::unique_ptr<platform::x11_capture::BorderRing> ring;
  // Where the ring was last placed; empty while it is hidden, so that showing it again is never
  // skipped as unchanged.
  std::optional<Rect> ring_rect;
  bool settling = false;  // a composed read waits for redirected windows to repaint
  MonoTime ring_placed{};

  const char* display_name() const { return env.display.empty() ? nullptr : env.display.c_str(); }

  // Opens the X connection and checks that there is something to capture. The sizes worked out
  // here serve only the check and the log; each read uses current geometry.
  Result<void> run_setup() {
    TAVIX_INFO(kTarget, "windows screen capture: setup begin token={} kind={}", token,
               target.kind == platform::input::TargetKind::display ? "Display" : "Window");
    // Only a plain window share opens the window itself. Displays and regions read a rectangle of
    // the root, a region even when its target is a window.
    auto opened = (target.kind == platform::input::TargetKind::window && !is_region)
                      ? X11Capture::open_window(static_cast<std::uint32_t>(target.key.handle), display_name())
                      : X11Capture::open_root(display_name());
    if (!opened) return fail(opened.error());
    cap = std::move(*opened);
    std::uint32_t source_w = 0, source_h = 0, out_w = 0, out_h = 0;
    if (target.kind == platform::input::TargetKind::display) {
      if (!refresh_display()) return fail("could not query the display bounds");
      source_w = out_w = display.width;
      source_h = out_h = display.height;
    } else if (is_region) {
      source_w = view->display.width;
      source_h = view->display.height;
      out_w = view->crop.canvas_width;
      out_h = view->crop.canvas_height;
    } else if (auto rect = env.desktop->window_rect(target.key.handle)) {
      source_w = out_w = rect->width;
      source_h = out_h = rect->height;
    }
    // A window whose rectangle cannot be had leaves 0x0 and passes, since `read_window` does not
    // depend on it. A window of 800x0 fails, as does a display or region with either side zero.
    if (target.kind != platform::input::TargetKind::window || is_region || source_w != 0) {
      if (source_w == 0 || source_h == 0)
        return fail(fmt::format("capture target has zero size ({}x{})", source_w, source_h));
    }
    {
      // The control is already registered, so another thread may be in `wake_thread` while this is
      // assigned.
      std::lock_guard lock(control->mutex);
      X11Capture* raw = cap.get();
      control->wake = [raw] { raw->wake(); };
    }
    TAVIX_INFO(kTarget, "windows screen capture: indicator mode={} region={} system_required={} cursor_in_video={}",
               custom_indicator ? "Tavix" : "System", is_region, !custom_indicator, cursor);
    TAVIX_INFO(kTarget,
               "windows screen capture: setup complete token={} source={}x{} output={}x{} region_generation={} shm={}",
               token, source_w, source_h, out_w, out_h,
               view ? fmt::format("Some({})", view->generation) : std::string("None"), cap->uses_shm());
    return {};
  }

  // Finds the shared monitor again by its handle. If none matches, `display` keeps its last
  // rectangle and the result is false.
  bool refresh_display() {
    for (const auto& m : cap->monitors()) {
      if (m.handle == target.key.handle) {
        display = m.rect;
        return display.width > 0 && display.height > 0;
      }
    }
    return false;
  }

  // One frame: a frame, nothing (not viewable, or a region crop that no
  // longer fits the display image), or a terminal error recorded.
  std::optional<CapturedFrame> read_frame() {
    expected<platform::x11_capture::Image, ReadFailure> image = unexpected(ReadFailure{});
    // Offers the reader a buffer from a replaced or returned frame before it reads.
    if (auto spare = sink->slot->spare(); !spare.empty()) cap->reuse(std::move(spare));
    if (target.kind == platform::input::TargetKind::window && !is_region) {
      image = cap->read_window(cursor);
    } else if (is_region) {
      const auto& c = view->crop;
      // The crop was made for the display as it was at the last look; after
      // a screen size change it can reach past the display image. That fails
      // this frame only: the next look, at most 50 ms away, makes a new crop.
      const auto root = cap->root_rect();
      // Summed in 64 bits: in 32 bits, 4294967290 + 10 would wrap to 4 and seem to fit.
      const std::uint64_t right = std::uint64_t{c.crop_x} + c.crop_width;
      const std::uint64_t bottom = std::uint64_t{c.crop_y} + c.crop_height;
      const bool fits_display = right <= view->display.width && bottom <= view->display.height;
      // Signed, because a display can lie left of or above the origin. For a display at x 1920
      // with a crop at 1800 of width 100, `right` is 1900 and `root_right` is 3820: it fits a root
      // 3840 wide, but not one that has shrunk to 1920.
      const std::int64_t root_right = std::int64_t{view->display.x} + static_cast<std::int64_t>(right);
      const std::int64_t root_bottom = std::int64_t{view->display.y} + static_cast<std::int64_t>(bottom);
      const bool fits_root = root_right <= std::int64_t{root.x} + root.width &&
                             root_bottom <= std::int64_t{root.y} + root.height;
      if (!fits_display || !fits_root) {
        skip_unfit_frame();
        return std::nullopt;
      }
      // The crop is relative to its display, so the display's origin is added: 1920 + 1800 reads
      // from x 3720. The exclusion list includes this session's own border ring once it is open.
      image = cap->read_root(Rect{view->display.x + static_cast<std::int32_t>(c.crop_x),
                                  view->display.y + static_cast<std::int32_t>(c.crop_y), c.crop_width, c.crop_height},
                             c.canvas_width, c.canvas_height, c.dst_x, c.dst_y, cursor, env.exclusions->windows());
      // The screen can still change size between the check above and the read, so this failure
      // also costs one frame and not the share.
      if (!image && image.error().kind == ReadFailure::Kind::out_of_bounds) {
        skip_unfit_frame();
        return std::nullopt;
      }
    } else {
      image = cap->read_root(display, display.width, display.height, 0, 0, cursor, env.exclusions->windows());
    }
    if (!image) {
      // An empty result alone means "no frame this time"; the owner learns of a terminal failure
      // through the status.
      switch (image.error().kind) {
        case ReadFailure::Kind::not_viewable: return std::nullopt;               // iconified: no frames until restored
        case ReadFailure::Kind::settling: settling = true; return std::nullopt;  // read again after the repaint
        case ReadFailure::Kind::closed: status->record_error("capture target closed"); return std::nullopt;
        default: status->record_error(image.error().message); return std::nullopt;
      }
    }
    CapturedFrame frame;
    frame.width = image->width;
    frame.height = image->height;
    // Four bytes a pixel and no padding between rows: 1920 pixels give 7680 bytes.
    frame.stride = image->width * 4;
    frame.bytes = std::move(image->bytes);
    // Stamped after the read has returned, so the time spent reading is not part of the frame's
    // age.
    frame.captured_at_us = wall_micros(*env.clocks);
    if (is_region) frame.region_generation = view->generation;
    return frame;
  }

  // Leaves the status alone, since a recorded error is terminal and an unfit crop is not.
  void skip_unfit_frame() {
    TAVIX_WARN_EVERY_N(100, kTarget,
                       "windows screen capture: Tavix View ROI exceeds the display image token={}; frame skipped",
                       token);
  }

  // The region look of the loop; false when the session must end.
  bool look_at_region(bool& hold, bool& changed) {
    hold = false;
    changed = false;
    auto resolved = env.registry->resolve(token);
    if (!resolved) {
      status->record_error("capture target is unknown or stale");
      return false;
    }
    auto geometry = register_view_display(token, *resolved, view->monitor, *env.desktop, *env.registry, *env.catalog);
    if (!geometry) {
      status->record_error(geometry.error());
      return false;
    }
    if (!*geometry) {
      // An empty geometry has two meanings, and the catalog tells them apart: the region is gone,
      // which ends the session, or it is merely off its display.
      if (!env.catalog->get(token)) {
        status->record_error("Tavix View region registration disappeared");
        return false;
      }
      hold = true;  // off its display: keep the last good frame
      return true;
    }
    const auto& g = **geometry;
    // The crop and the display are compared as well as the generation, so a difference in any of
    // the three leads to a new read even if nothing was drawn.
    if (g.generation != view->generation || !(g.crop == view->crop) || !(g.display == view->display)) {
      view = g;
      changed = true;
    }
    return true;
  }

  // The order matters to the consumer. Count and size are set before the frame can be taken, and
  // `frame_ready` comes after `put`, so that the slot is already filled when it is called.
  // `first_frame` is called at most once, before its frame is in the slot. The callbacks run on
  // the capture thread.
  void deliver(CapturedFrame frame) {
    status->delivered.fetch_add(1);
    status->set_last_size(frame.width, frame.height);
    if (!sink->first_frame_sent.exchange(true) && sink->first_frame) sink->first_frame(frame.width, frame.height);
    sink->slot->put(std::move(frame));
    if (sink->frame_ready) sink->frame_ready();
  }

  // The promise is fulfilled before the loop starts, which frees `start_capture` to return.
  // Teardown follows a failed setup too, so it must cope with a missing `cap`.
  void run() {
    auto result = run_setup();
    const bool ok = result.has_value();
    setup.set_value(std::move(result));
    if (ok) loop();
    teardown();
  }

  // Ends on a stop request, a lost X connection or a failed region look. Other recorded errors,
  // such as a closed target, leave it running until the owner stops it.
  void loop() {
    Clocks& clocks = *env.clocks;
    bool pending = true;  // one read at start even if nothing draws
    bool was_viewable = cap->viewable();
    bool hold = false;
    auto last_look = clocks.mono_now();
    auto interval_start = last_look;
    std::uint64_t arrived = 0, delivered_count = 0, last_delivered = status->delivered.load();
    for (;;) {
      auto slice = is_region ? std::chrono::duration_cast<std::chrono::milliseconds>(kRegionLook) : kIdleSlice;
      if (is_region) {
        const auto since = clocks.mono_now() - last_look;
        // Waits only for what is left of the 50 ms: after 20 ms, another 30. Rounding up keeps a
        // remainder of 0.4 ms from becoming a wait of 0, which would spin.
        slice = since >= kRegionLook ? 0ms : std::chrono::ceil<std::chrono::milliseconds>(kRegionLook - since);
      }
      // A pause for repainting shortens the wait, for instance from 5 s to 30 ms, and never
      // lengthens it.
      if (settling) slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(kSettle));
      if (control->stop.load()) return;
      // With a read due, this only collects events that are already there. While a region is held
      // the read cannot be served, so it waits the full slice instead of spinning.
      const auto ev = (pending && !hold) ? cap->wait(0ms) : cap->wait(slice);
      // Checked again after the wait and before `broken`, so that an owner's stop is not recorded
      // as a lost connection.
      if (control->stop.load()) return;
      if (cap->broken()) {
        status->record_error("the X server connection was lost");
        return;
      }

      if (control->fallback_requested.load()) {
        std::lock_guard lock(control->mutex);
        if (!control->system_indicator_active) {
          // X11 draws no capture border of its own, so the request always
          // succeeds; the share overlay stops drawing its own border itself.
          control->system_indicator_active = true;
          TAVIX_INFO(kTarget,
                     "windows screen capture: restored system indicator before disabling Tavix replacement token={}",
                     token);
        }
      }

      // One arrival per wait that saw drawing: a window reports each growth
      // of what was drawn, several for one frame of a toolkit's painting.
      const std::uint64_t arrivals = ev.damage > 0 ? 1 : 0;
      status->frame_arrived.fetch_add(arrivals);
      arrived += arrivals;
      if (ev.damage > 0 || ev.resized) pending = true;
      if (ev.closed) status->record_error("capture target closed");
      if (target.kind == platform::input::TargetKind::display && ev.resized) refresh_display();
      const bool viewable = cap->viewable();
      // A restored window is read once even if it draws nothing new.
      if (viewable && !was_viewable) pending = true;
      was_viewable = viewable;

      update_border();

      // Drawing can wake the loop much sooner than every 50 ms, so the time is checked and not
      // assumed from the wait.
      if (is_region && clocks.mono_now() - last_look >= kRegionLook) {
        last_look = clocks.mono_now();
        bool changed = false;
        if (!look_at_region(hold, changed)) return;
        if (changed) pending = true;
      }
      // The wait at the top of this pass was the pause. If the read below finds the windows still
      // unsettled, it sets the flag again and another pause follows.
      if (settling) {
        settling = false;
        pending = true;
      }
      if (pending && !hold) {
        // Cleared before the read, so a failed read is not retried at once but waits for a new
        // reason, such as drawing, a resize or a restore.
        pending = false;
        if (auto frame = read_frame()) deliver(std::move(*frame));
      }

      const std::uint64_t now_delivered = status->delivered.load();
      delivered_count += now_delivered - last_delivered;
      last_delivered = now_delivered;
      const auto elapsed = clocks.mono_now() - interval_start;
      if (elapsed >= kStatsInterval) {
        // Reads at the start or after a region change deliver without an arrival, so deliveries
        // can exceed arrivals. With 3 arrived and 5 delivered the drop count is 0, where the bare
        // unsigned subtraction would wrap.
        TAVIX_INFO(kTarget,
                   "windows screen capture: capture deltas token={} frame_arrived={} delivered={} "
                   "dropped_before_delivery={} interval_s={}",
                   token, arrived, delivered_count, arrived > delivered_count ? arrived - delivered_count : 0,
                   std::chrono::duration<double>(elapsed).count());
        arrived = delivered_count = 0;
        interval_start = clocks.mono_now();
      }
    }
  }

  // Shows the border ring while the system indicator is in force, round the
  // window, or along the display's edges for displays and regions. It is
  // placed again when the target moves, and restacked every half second
  // so that it stays just above the window.
  void update_border() {
    bool wanted = false;
    {
      std::lock_guard lock(control->mutex);
      wanted = control->system_indicator_active;
    }
    if (!wanted) return;
    // Opened on first need, so a share with its own indicator has no ring until the fallback is
    // requested. A failure to open is tried again on the next pass and does not end the share.
    if (!ring) {
      auto opened = platform::x11_capture::BorderRing::open(kBorderThickness, kBorderColour, display_name());
      if (!opened) {
        TAVIX_WARN_EVERY_N(100, kTarget, "windows screen capture: capture border unavailable: {}", opened.error());
        return;
      }
      ring = std::move(*opened);
      env.exclusions->add(ring->window());
    }
    const bool window = target.kind == platform::input::TargetKind::window && !is_region;
    std::optional<Rect> rect;
    if (window) rect = cap->window_rect();
    else if (is_region && view) rect = view->display;
    else rect = display;
    if (!rect || (window && !cap->viewable())) {
      ring->hide();
      ring_rect.reset();
      return;
    }
    const auto now = env.clocks->mono_now();
    // A moved target gets its ring at once. An unmoved one placed at 1000 ms is left alone until
    // 1500 ms.
    if (ring_rect == rect && now - ring_placed < kBorderRestack) return;
    ring->place(*rect, !window, window ? static_cast<std::uint32_t>(target.key.handle) : 0);
    ring_rect = rect;
    ring_placed = now;
  }

  // Runs on the capture thread, and its order matters: the ring's window leaves the exclusion list
  // while the ring can still name it, and `wake` is cleared before `cap` goes.
  void teardown() {
    if (ring) {
      env.exclusions->remove(ring->window());
      ring.reset();
    }
    {
      std::lock_guard lock(control->mutex);
      // `wake_thread` calls `wake` under this same mutex, so after this block no other thread can
      // reach `cap` through it.
      control->wake = nullptr;
    }
    if (cap) {
      cap.reset();  // undoes the redirection and the damage watch
      TAVIX_INFO(kTarget, "windows screen capture: capture session torn down");
    }
    unregister_session(token, control.get());
    sink.reset();
  }
};

}  // namespace

// The first error wins; later ones are neither stored nor logged, so the owner sees the original
// cause. The log call is made after the lock is released.
void CaptureStatus::record_error(const std::string& text) {
  {
    std::lock_guard lock(error_mutex_);
    if (terminal_error_) return;
    terminal_error_ = text;
  }
  TAVIX_ERROR(kTarget, "windows screen capture: {}", text);
}

std::optional<std::string> CaptureStatus::terminal_error() const {
  std::lock_guard lock(error_mutex_);
  return terminal_error_;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> CaptureStatus::last_size() const {
  std::lock_guard lock(size_mutex_);
  return last_size_;
}

// Both numbers change under one lock, so a reader never gets the width of one frame with the
// height of another.
void CaptureStatus::set_last_size(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(size_mutex_);
  last_size_ = std::pair{width, height};
}

// Does nothing before setup has installed `wake` or after teardown has cleared it. Holding the
// lock during the call keeps teardown from destroying the X connection in the middle of it.
void CaptureControl::wake_thread() {
  std::lock_guard lock(mutex);
  if (wake) wake();
}

// Holds only the newest frame: one not yet taken is replaced, and its buffer is kept for reuse.
void LatestFrameSlot::put(CapturedFrame frame) {
  std::lock_guard lock(mutex_);
  if (frame_) keep(std::move(frame_->bytes));
  frame_ = std::move(frame);
}

void LatestFrameSlot::give_back(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  keep(std::move(bytes));
}

// An empty vector means there is no spare, and the caller then goes without one.
std::vector<std::uint8_t> LatestFrameSlot::spare() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  auto out = std::move(spares_.back());
  spares_.pop_back();
  return out;
}

// The caller must hold `mutex_`; no lock is taken here. Buffers beyond `kSpares` are freed, which
// bounds the memory held by the slot.
void LatestFrameSlot::keep(std::vector<std::uint8_t> bytes) {
  if (bytes.empty() || spares_.size() >= kSpares) return;
  spares_.push_back(std::move(bytes));
}

std::optional<CapturedFrame> LatestFrameSlot::take() {
  std::lock_guard lock(mutex_);
  auto out = std::move(frame_);
  // A moved-from optional still counts as filled. Without the reset, a second `take` would return
  // a hollow frame.
  frame_.reset();
  return out;
}

CaptureHandle::CaptureHandle(std::uint32_t token, std::shared_ptr<CaptureStatus> status,
                             std::shared_ptr<CaptureControl> control, NamedThread thread)
    : token_(token), status_(std::move(status)), control_(std::move(control)), thread_(std::move(thread)) {}

CaptureHandle::~CaptureHandle() { stop(); }

// The flag is set before the wake, or the thread could wake, see no stop and wait again. On return
// the thread has ended. A repeated call is harmless, but a sink callback must not make one,
// because it runs on the thread being joined.
void CaptureHandle::stop() {
  control_->stop.store(true);
  control_->wake_thread();
  if (thread_.joinable()) thread_.join();
  unregister_session(token_, control_.get());
}

Result<CaptureTarget> resolve_target(std::uint32_t token, CaptureEnvironment& env) {
  auto target = env.registry->resolve(token);
  if (!target) {
    if (target.error().kind == CaptureTargetError::Kind::UnknownOrStale)
      return fail("capture target is unknown or stale");
    return fail("capture target resolve failed: " + target.error().text());
  }
  // A display gets no existence check here; `run_setup` fails later if no monitor has its handle.
  if (target->kind == platform::input::TargetKind::display) return *target;
  if (!env.desktop->window_exists(target->key.handle)) return fail("window no longer exists");
  return *target;
}

// Blocks until the thread reports its setup, for at most `kSetupTimeout`. On success the returned
// handle owns the thread, and destroying it stops the share.
Result<std::unique_ptr<CaptureHandle>> start_capture(std::uint32_t token, bool custom_indicator,
                                                     std::unique_ptr<FrameSink> sink, CaptureEnvironment env) {
  auto target = resolve_target(token, env);
  if (!target) return fail(target.error());
  auto view = register_view_display(token, *target, std::nullopt, *env.desktop, *env.registry, *env.catalog);
  if (!view) return fail(view.error());
  // The catalog decides what is a region, not the kind of the target.
  const bool is_region = env.catalog->get(token).has_value();
  if (is_region && !*view) return fail("Tavix View has no overlap with its owning display");

  auto session = std::make_shared<Session>();
  session->token = token;
  session->target = *target;
  session->view = *view;
  session->is_region = is_region;
  session->custom_indicator = custom_indicator;
  session->cursor = env.cursor_in_video ? env.cursor_in_video(token) : false;
  session->status = std::make_shared<CaptureStatus>();
  session->control = std::make_shared<CaptureControl>();
  session->control->system_indicator_active = !custom_indicator;
  session->sink = std::move(sink);
  session->env = std::move(env);
  auto setup = session->setup.get_future();
  // Registered before the thread exists; otherwise a quick failure could unregister first and
  // leave a stale entry behind.
  register_session(token, session->control);

  NamedThread thread({.name = fmt::format("tavix-wgc-capture-{}", token)}, [session] { session->run(); });
  auto status = session->status;
  auto control = session->control;
  if (setup.wait_for(kSetupTimeout) != std::future_status::ready) {
    TAVIX_WARN(kTarget,
               "windows screen capture: capture setup timed out after {}s (terminal={}); a step between item creation "
               "and StartCapture likely hung",
               10, optional_text(status->terminal_error()));
    control->stop.store(true);
    control->wake_thread();
    unregister_session(token, control.get());
    // A join would block for as long as the hung call does. The lambda's shared pointer keeps the
    // session alive for the detached thread.
    thread.detach();  // it sees `stop` once its X call returns
    return fail("capture setup timed out");
  }
  auto result = setup.get();
  if (!result) {
    TAVIX_ERROR(kTarget, "windows screen capture: capture setup failed: {}", result.error());
    control->stop.store(true);
    control->wake_thread();
    // The thread has already reported its failure and has only its teardown left, so this join
    // does not wait for a loop.
    thread.join();
    unregister_session(token, control.get());
    return fail(result.error());
  }
  return std::make_unique<CaptureHandle>(token, status, control, std::move(thread));
}

// True means that this call newly raised the request; the capture thread acts on it in its next
// pass. An unknown, stopping or already served token gives false.
bool request_system_border(std::uint32_t token) {
  std::shared_ptr<CaptureControl> control;
  {
    std::lock_guard lock(g_sessions_mutex);
    auto it = g_sessions.find(token);
    if (it == g_sessions.end()) return false;
    control = it->second.lock();
    if (!control) {
      g_sessions.erase(it);
      return false;
    }
  }
  bool active = false;
  {
    std::lock_guard lock(control->mutex);
    active = control->system_indicator_active;
  }
  // The exchange comes last so that nothing is raised for a session that is stopping or already
  // shows the border. Of two callers at once, only one gets true.
  if (control->stop.load() || active || control->fallback_requested.exchange(true)) return false;
  control->wake_thread();
  return true;
}

// A recorded error explains the silence better than the timeout does, so it takes precedence. The
// 5s is fixed text, not a measured wait.
std::string first_frame_timeout_error(const std::optional<std::string>& terminal_error) {
  return terminal_error ? *terminal_error : std::string("no capture frames arrived within 5s");
}

std::string first_frame_stopped_error(const std::optional<std::string>& terminal_error) {
  return terminal_error ? *terminal_error : std::string("share capture callback stopped before first frame");
}

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::PermissionDenied: return "Screen Recording permission has not been granted";
    case Kind::WindowNotFound: return fmt::format("window {} not found (closed, or invalid id)", token);
    case Kind::Unsupported: return "native screen capture is not implemented for this platform";
  }
  // Reached only by a `kind` that the switch does not name.
  return {};
}

}  // namespace tavix::capture
