/*
 * Opens, places, switches and closes the transparent page window that lies over a shared source.
 * present_overlay builds the window hidden, positions it, shows it and proves its stacking before
 * it registers the overlay, so a failure on the way has a window and perhaps a capture exclusion
 * to undo. ShellOverlayWindows gives the placement code its view of the window system, with the
 * shell for geometry and visibility and a separate X connection for stacking. remove_overlay and
 * the drawing switch work from the label stored in the registry.
 */
#include "overlays/sharer_overlay/presentation.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "logging/log.hpp"
#include "overlays/hover_tab/hover_core.hpp"
#include "overlays/sharer_overlay/tracker.hpp"
#include "platform/pointer/pointer_query.hpp"
#include "share/capture/capture_session.hpp"
#include "share/capture/capture_target.hpp"
#include "share/capture/desktop.hpp"
#include "share/capture/exclusion.hpp"
#include "share/capture/target_catalog.hpp"
#include "shell/shell.hpp"

namespace tavix::sharer_overlay {
namespace {

constexpr std::string_view kTarget = "desktop_lib::windows_share_overlay";
constexpr const char* kBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
    "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";

// Works byte by byte, so in UTF-8 é becomes %C3%A9 and a space %20. Punctuation such as - and _ is
// encoded too, which a decoder undoes just the same.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) out += ch;
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

struct ShellOverlayWindows::Impl {
  std::unique_ptr<platform::pointer::PointerQuery> x;
  // Opens the X connection on first use and replaces one that broke. Null means that none could be
  // opened. The pointer is good until the next get(), which may destroy the object behind it.
  platform::pointer::PointerQuery* get() {
    if (x && x->broken()) x.reset();
    if (!x) x = platform::pointer::PointerQuery::open();
    return x.get();
  }
};

ShellOverlayWindows::ShellOverlayWindows(shell::Shell& shell) : shell_(shell), impl_(std::make_unique<Impl>()) {}
ShellOverlayWindows::~ShellOverlayWindows() = default;

// Compares the handle with the windows the shell reports; one that matches no overlay gives none,
// so exists() says false and run() fails.
std::optional<std::string> ShellOverlayWindows::label_of(overlays::registry::NativeWindow overlay) {
  // Through the shell, never the handle map: the custom indicator's switch
  // runs its hide under that map's lock.
  for (const auto& label : shell_.window_labels())
    if (label.rfind("tavix-sharer-pointer-", 0) == 0 && shell_.x_window_id(label) == overlay) return label;
  return std::nullopt;
}

bool ShellOverlayWindows::exists(overlays::registry::NativeWindow overlay) { return overlay != 0 && label_of(overlay); }

bool ShellOverlayWindows::visible(overlays::registry::NativeWindow overlay) {
  auto label = label_of(overlay);
  if (!label) return false;
  auto v = shell_.is_visible(*label);
  return v && *v;
}

bool ShellOverlayWindows::owned_by(overlays::registry::NativeWindow overlay, overlays::registry::NativeWindow source) {
  auto* x = impl_->get();
  // Without a connection or a source the stacking cannot be proven, and unproven counts as not
  // owned.
  if (!x || source == 0) return false;
  auto frame = x->frame_of(source);
  if (!frame) return false;
  // X11 keeps no owner relation: a click on the source raises it over an
  // overlay that bypasses the window manager, so the overlay is put back
  // right above the source's frame first.
  if (!x->directly_above(overlay, *frame)) x->restack_above(overlay, *frame);
  // Asked again because what counts is where the overlay ended up, whatever restack_above
  // returned.
  return x->directly_above(overlay, *frame);
}

bool ShellOverlayWindows::topmost(overlays::registry::NativeWindow overlay) {
  auto* x = impl_->get();
  // Without a connection this is false, which makes decide ask for a restack of a display's
  // overlay.
  return x && x->topmost(overlay);
}

bool ShellOverlayWindows::source_iconic(overlays::registry::NativeWindow source) {
  // Minimised, or unmapped some other way (withdrawn, closing): either way
  // nothing of it is on screen to cover.
  auto* x = impl_->get();
  // Without a connection the source counts as on screen, so a lost connection alone is no reason
  // to hide its overlay.
  return x && (x->iconic(source) || !x->viewable(source));
}

std::optional<overlays::registry::Frame> ShellOverlayWindows::source_frame(overlays::registry::NativeWindow source) {
  auto* x = impl_->get();
  if (!x) return std::nullopt;
  auto r = x->client_rect(source);
  if (!r) return std::nullopt;
  return overlays::registry::Frame{r->x, r->y, r->width, r->height};
}

Result<void> ShellOverlayWindows::run(overlays::registry::NativeWindow overlay, bool top,
                                      const overlays::registry::StackingAction& a) {
  using overlays::registry::ActionKind;
  if (a.kind == ActionKind::noop) return {};
  auto label = label_of(overlay);
  if (!label) return fail("the overlay window is gone");
  // The shell places in logical pixels.
  const double scale = std::max(1.0, shell_.monitor_of(*label).value_or(shell::Monitor{}).scale);
  // Turns physical pixels into the shell's logical ones: at scale 1.5 a frame at x 300 and 1001
  // wide becomes x 200 and width 667. The scale is held to at least 1, which rules out a division
  // by zero. An action that gets here must carry a frame; decide gives one to these kinds.
  auto place = [&](bool move, bool size) -> Result<void> {
    const auto& f = *a.frame;
    if (move)
      if (auto r = shell_.set_position(*label, int(std::lround(f.x / scale)), int(std::lround(f.y / scale))); !r)
        return r;
    if (size)
      if (auto r = shell_.set_size(*label, int(std::lround(f.width / scale)), int(std::lround(f.height / scale))); !r)
        return r;
    return {};
  };
  switch (a.kind) {
    case ActionKind::move_only: return place(true, false);
    case ActionKind::resize_only: return place(false, true);
    case ActionKind::geometry_only: return place(true, true);
    case ActionKind::display_frame_and_topmost:
      if (auto r = place(true, true); !r) return r;
      [[fallthrough]];
    case ActionKind::display_topmost_only: {
      auto* x = impl_->get();
      if (!x || !x->restack_above(overlay, std::nullopt)) return fail("restack failed anchor=display-topmost");
      return {};
    }
    // Geometry goes first so that the overlay does not flash up at its old place. For a window
    // source no restack follows, since owned_by sees to that.
    case ActionKind::show: {
      if (auto r = place(true, true); !r) return r;
      if (auto r = shell_.show(*label); !r) return r;
      if (top)
        if (auto* x = impl_->get(); !x || !x->restack_above(overlay, std::nullopt))
          return fail("restack failed anchor=display-topmost");
      return {};
    }
    case ActionKind::hide: return shell_.hide(*label);
    case ActionKind::noop: return {};
  }
  return {};
}

bool ShellOverlayWindows::request_system_indicator_fallback(std::uint32_t window_id) {
  // The running capture shows its own border ring instead; once it has the
  // request the overlay stops drawing the border (after this pass).
  const bool queued = capture::request_system_border(window_id);
  // Listed and not switched off at once, because apply_placement calls this in the middle of its
  // work. A request that was not queued lists nothing.
  if (queued) disable_after_pass_.push_back(window_id);
  return queued;
}

namespace {

// Converting a NaN or out-of-range double to an integer is undefined in C++, so those are dealt
// with first: NaN gives 0 and 3e9 gives 2147483647. 2.5 rounds to 3 and -2.5 to -3.
std::int32_t rounded(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

// Tries the catalog first when asked to, then the monitor list for a display or the X client
// rectangle for a window. None makes probe_placement report not placeable.
std::optional<overlays::registry::Frame> source_frame(std::uint32_t id, bool display,
                                                      overlays::registry::NativeWindow source, bool use_catalog) {
  if (use_catalog) {
    if (auto record = capture::target_catalog().get(id)) {
      const overlays::registry::Frame f{rounded(record->frame.x), rounded(record->frame.y),
                                        rounded(record->frame.width), rounded(record->frame.height)};
      // Tested after rounding, so a width of 1.5 passes as 2 and 1.4 fails. Too small a record
      // ends the search; it does not fall through to the live lookups.
      if (f.width < 2 || f.height < 2) return std::nullopt;
      return f;
    }
  }
  if (display) {
    auto target = capture::capture_targets().resolve(id);
    if (!target) return std::nullopt;
    for (const auto& m : capture::x11_desktop().monitors())
      if (m.handle == target->key.handle && m.rect.width > 0 && m.rect.height > 0)
        return overlays::registry::Frame{m.rect.x, m.rect.y, static_cast<std::int32_t>(m.rect.width),
                                         static_cast<std::int32_t>(m.rect.height)};
    return std::nullopt;
  }
  auto x = platform::pointer::PointerQuery::open();
  if (!x) return std::nullopt;
  auto r = x->client_rect(source);
  if (!r) return std::nullopt;
  return overlays::registry::Frame{r->x, r->y, r->width, r->height};
}

// A failure and true are different answers: present_overlay takes either as a reason for passive
// placement, while the drawing switch refuses both with different texts.
Result<bool> source_runs_as_other_user(std::uint32_t pid) {
  if (pid == 0) return fail("the window's process is unknown");
  // On Linux the owner of a /proc entry is as a rule the process's effective user. A non-dumpable
  // process shows as root there, and so counts as another user unless we run as root.
  struct stat st {};
  const std::string path = "/proc/" + std::to_string(pid);
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("process {} is not readable", pid));
  return st.st_uid != ::geteuid();
}

bool exclude_from_capture(overlays::registry::NativeWindow overlay) {
  if (overlay == 0) return false;
  capture::capture_exclusions().add(overlay);
  return true;
}

// Identity and colour are encoded because a & or # inside them would end the parameter: a&b goes
// in as a%26b. Without a colour both border parameters are left out, not sent empty.
std::string page_address(std::uint32_t window_id, bool draw_toolbar, std::string_view owner_identity,
                         const std::optional<std::string>& border_color) {
  std::string out = fmt::format("compositor/pointer.html?windowId={}&surface=sharer&drawToolbar={}&ownerIdentity={}",
                                window_id, draw_toolbar ? "1" : "0", percent_encode(owner_identity));
  if (border_color) out += "&shareBorder=1&shareBorderColor=" + percent_encode(*border_color);
  return out;
}

// Once the window exists, each error path closes it, and from the exclusion on also takes the
// exclusion back. The label is stored near the end, so a failed attempt leaves the id free for
// another try. With a border to draw, it can block for about five seconds while the page loads.
Result<overlays::registry::OverlayReadiness> present_overlay(shell::Shell& shell, const PresentRequest& req) {
  const auto id = req.window_id;
  // An overlay that is already open is reported as it stands and not built twice; the request's
  // other fields are not looked at.
  if (!overlays::registry::overlay_labels(id).empty())
    return overlays::registry::readiness(id).value_or(overlays::registry::OverlayReadiness{true, false, false});
  overlays::registry::set_passive_failure(id, false);
  {
    // Without a compositing manager X draws a transparent window's pixels
    // black: the overlay would hide the very window it covers.
    auto x = platform::pointer::PointerQuery::open();
    if (!x || !x->compositing_manager_running()) {
      TAVIX_WARN(kTarget,
                 "windows share overlay: no compositing manager runs on this desktop: the other participants' "
                 "pointers and drawings on window {} are not shown here (start one, such as picom, and share the "
                 "window again)",
                 id);
      return fail(fmt::format("sharer overlay for window {} needs a compositing manager", id));
    }
  }
  auto target = capture::capture_targets().resolve(id);
  if (!target) return fail(fmt::format("shared window {} is no longer available: {}", id, target.error().text()));
  const bool display = target->kind == platform::input::TargetKind::display;
  // A display has no source window; the placement calls below do not look at the 0 when display is
  // set.
  const auto source = display ? 0u : static_cast<overlays::registry::NativeWindow>(target->key.handle);
  const std::string label = overlays::registry::overlay_label(id);
  const std::string color = hover_tab::share_border_color(req.color);
  // A source of another user (or of no known process) is placed passively:
  // such an overlay never draws the share border.
  bool passive = false;
  if (!display) {
    auto other = source_runs_as_other_user(target->key.owner_pid);
    if (!other)
      TAVIX_WARN(kTarget,
                 "windows share overlay: source integrity unavailable for window {}; using passive "
                 "system-indicated stacking: {}",
                 id, other.error());
    // Unknown is treated as foreign: a pid of 0 makes the overlay passive.
    passive = !other || *other;
  }
  TAVIX_INFO(kTarget, "windows share overlay: stacking mode window={} mode={}", id,
             passive ? "Passive" : "SourceOwned");
  const bool border = req.custom_indicator_allowed && !req.region && !passive;

  shell::WindowSpec spec;
  spec.label = label;
  spec.page = page_address(id, req.draw_toolbar, req.owner_identity,
                           border ? std::optional<std::string>(color) : std::nullopt);
  spec.title = "Tavix Sharer Pointer";
  spec.width = 1;
  spec.height = 1;
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.resizable = true;  // a fixed size would forbid our own placement too
  spec.shadow = false;
  spec.skip_taskbar = true;
  spec.show_without_activating = true;
  spec.click_through = true;
  spec.browser_args = kBrowserArgs;
  // Set from the GUI thread once the page has loaded; a page that failed to
  // load draws no border, so it does not count.
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  // Holds its own share of the flag, since the callback can come after this function has given up
  // and returned.
  spec.on_page_loaded = [loaded](bool ok) {
    if (ok) loaded->store(true);
  };
  if (auto made = shell.create_window(spec); !made)
    return fail(fmt::format("failed to build overlay for window {}: {}", id, made.error()));
  auto close = [&] { (void)shell.close(label); };
  auto handle = shell.x_window_id(label);
  if (!handle) {
    close();
    return fail(fmt::format("overlay for window {} has no native HWND", id));
  }
  ShellOverlayWindows windows(shell);
  // The overlay goes right above its source's frame before it is ever shown;
  // a source that is gone or has no frame cannot hold it there.
  if (!display && !passive && !windows.owned_by(*handle, source)) {
    close();
    return fail(fmt::format("sharer overlay for window {} was not owned by its source", id));
  }

  const bool excluded = true;  // a window overlay is left out of a window capture anyway
  if (display || req.region) {
    // Fails for handle 0. The caller then gets a readiness with nothing set, not an error.
    if (!exclude_from_capture(*handle)) {
      TAVIX_WARN(kTarget,
                 "windows share overlay: capture exclusion unavailable for window {}; retaining the WGC system "
                 "indicator",
                 id);
      close();
      return overlays::registry::OverlayReadiness{false, false, false};
    }
  }
  // Same condition as the add above, so that an id which was not added is not removed. Error
  // returns from here on have to go through close_excluded.
  auto unexclude = [&] {
    if (display || req.region) capture::capture_exclusions().remove(*handle);
  };
  // The exclusion goes first, while the id still belongs to this window; X may hand a freed id to
  // another one.
  auto close_excluded = [&] {
    unexclude();
    close();
  };

  const std::optional<overlays::registry::Frame> frame = source_frame(id, display, source, req.region);
  // Of this first probe just the frame and placeable are tested: a window source's stacking cannot
  // be proven while the overlay is hidden.
  auto probe = overlays::registry::probe_placement(windows, *handle, source, display, passive, frame);
  if (!probe.frame) {
    close_excluded();
    return fail(fmt::format("failed to resolve source frame for window {}", id));
  }
  if (!probe.placeable) {
    close_excluded();
    return fail(fmt::format("source for window {} is hidden or minimized", id));
  }
  if (auto placed = windows.run(*handle, display, {overlays::registry::ActionKind::geometry_only, probe.frame});
      !placed) {
    close_excluded();
    return fail(fmt::format("failed to position overlay for window {}: {}", id, placed.error()));
  }
  if (border) {
    // Shown before its page has loaded, the overlay would claim the border
    // while drawing none.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The flag is set from the GUI thread, so this must not run there: the page could not report,
    // and the wait would last the full five seconds.
    while (!loaded->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!loaded->load()) {
      close_excluded();
      return fail(fmt::format("sharer overlay for window {} did not finish loading", id));
    }
  }
  if (auto shown = windows.run(*handle, display, {overlays::registry::ActionKind::show, probe.frame}); !shown) {
    close_excluded();
    return fail(fmt::format("failed to show overlay for window {}: {}", id, shown.error()));
  }
  // Now that the overlay is visible the stacking test has meaning: a display's overlay must be
  // topmost, an owned one right above its source, and a passive one passes untested.
  probe = overlays::registry::probe_placement(windows, *handle, source, display, passive, frame);
  if (!probe.placeable || !probe.stacking_proven) {
    close_excluded();
    return fail(fmt::format("sharer overlay for window {} could not prove visible source stacking", id));
  }
  overlays::registry::set_label(id, label);
  overlays::registry::set_passive(id, passive);
  overlays::registry::set_handle(id, *handle);
  overlays::registry::set_draw_active(id, false);
  // Recorded as if a pass had applied it, so a pass that finds the same frame and proven stacking
  // does nothing.
  overlays::registry::set_applied_placement(id, {probe.frame, true});
  ensure_tracker_thread(shell);
  // A display is not passive and excluded is true here, so this equals border: custom is claimed
  // exactly when the page was given the border parameters.
  const bool custom = req.custom_indicator_allowed && !req.region && (display || !passive) && (excluded || !display);
  const overlays::registry::OverlayReadiness readiness{true, excluded, custom};
  overlays::registry::set_readiness(id, readiness);
  TAVIX_INFO(kTarget, "windows share overlay: readiness window={} shown={} excluded={} custom={}", id, true, excluded,
             custom);
  return readiness;
}

// Label and handle have to be read before forget drops them. The lock spans both the registry
// removal and the close, so another holder does not see one without the other.
void remove_overlay(shell::Shell& shell, std::uint32_t window_id) {
  {
    std::lock_guard lock(reconciliation_lock());
    auto labels = overlays::registry::overlay_labels(window_id);
    if (auto handle = overlays::registry::overlay_hwnd(window_id)) capture::capture_exclusions().remove(*handle);
    overlays::registry::forget(window_id);
    if (!labels.empty() && shell.has_window(labels.front())) (void)shell.close(labels.front());
  }
  // Sent after the lock is released, so the pass it starts need not wait for this thread.
  overlays::registry::wake_tracker();
}

// Switches in three steps: click-through, then show and focus, then the page's own mode; the new
// mode is stored once the page call has succeeded. A failure after the first step puts the stored
// mode back and asks the shell for the old click-through.
Result<void> apply_draw_active(shell::Shell& shell, std::uint32_t id, bool active) {
  // Switching off skips these checks, so drawing can be ended even when the source is gone.
  if (active) {
    if (overlays::registry::indicator_off(id))
      return fail(fmt::format("share overlay for window {} is using the system capture indicator", id));
    auto target = capture::capture_targets().resolve(id);
    if (!target) return fail(fmt::format("shared window {} is no longer available", id));
    // Drawing takes the sharer's pointer over the source: not over a window
    // of another user, nor of a process whose user cannot be read.
    if (target->kind != platform::input::TargetKind::display) {
      auto other = source_runs_as_other_user(target->key.owner_pid);
      if (!other) return fail(other.error());
      if (*other) return fail("Draw is unavailable for windows running with higher privileges than Tavix");
    }
  }
  auto labels = overlays::registry::overlay_labels(id);
  if (labels.empty()) return fail(fmt::format("share overlay for window {} is not open", id));
  const std::string label = labels.front();
  if (!shell.has_window(label)) return fail(fmt::format("share overlay '{}' is not open", label));
  const bool previous = overlays::registry::draw_active(id);
  // Keeps should_request_fallback quiet while the overlay is shown and focused; both returns below
  // clear it.
  overlays::registry::set_draw_applying(id, true);

  Result<void> result;
  bool restore = false;
  if (auto r = shell.set_ignore_cursor_events(label, !active); !r) {
    // Nothing changed yet: nothing to put back.
    overlays::registry::set_draw_applying(id, false);
    return fail("set sharer overlay click-through failed: " + r.error());
  }
  if (active) {
    if (auto r = shell.show(label); !r) result = fail("show sharer draw overlay failed: " + r.error()), restore = true;
    else if (auto f = shell.focus(label); !f)
      result = fail("focus sharer draw overlay failed: " + f.error()), restore = true;
    else if (auto again = shell.show(label); !again)
      result = fail("re-show sharer draw overlay failed: " + again.error()), restore = true;
  }
  if (!restore) {
    // The ?. makes a page without that function ignore the call instead of throwing.
    const std::string script = fmt::format("window.__tavixDrawSetActive?.({});", active ? "true" : "false");
    if (auto r = shell.eval_script(label, script); !r) {
      result = fail("sharer draw overlay eval failed: " + r.error());
      restore = true;
    } else {
      overlays::registry::set_draw_active(id, active);
    }
  }
  // With previous false the overlay is told to let clicks through again; with previous true it
  // goes on taking them.
  if (restore) {
    (void)shell.set_ignore_cursor_events(label, !previous);
    if (!previous) (void)shell.hide(label);
    overlays::registry::set_draw_active(id, previous);
  }
  overlays::registry::set_draw_applying(id, false);
  return result;
}

Result<void> set_draw_active(shell::Shell& shell, bool window_shared, std::uint32_t id, bool active) {
  TAVIX_INFO(kTarget, "windows share overlay: draw request window={} active={}", id, active);
  if (!window_shared) {
    auto text = fmt::format("window {} is not actively shared", id);
    TAVIX_WARN(kTarget, "windows share overlay: draw request rejected: {}", text);
    return fail(text);
  }
  auto applied = apply_draw_active(shell, id, active);
  if (!applied) {
    TAVIX_WARN(kTarget, "windows share overlay: draw request failed window={} active={}: {}", id, active,
               applied.error());
    return applied;
  }
  TAVIX_INFO(kTarget, "windows share overlay: draw request applied window={} active={}", id, active);
  return {};
}

}  // namespace tavix::sharer_overlay
