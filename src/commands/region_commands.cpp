/*
 * Creates the region windows, keeps each one registered as a capture target, and binds the
 * commands that act on them. `open` creates a hidden window, registers it, and then either shows
 * it or leaves that to a thread that moves it with the pointer until a click. Later commands name
 * the window by label and mostly resolve it through `register_selector`, which also refreshes its
 * recorded frame. Closing and destruction both lead to `stop_region_share`, which ends a share
 * before the record and token go. The set of pending placements and the share stopper are shared
 * between threads, each under its own mutex.
 */
#include "commands/region_commands.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "platform/x11_capture/x11_capture.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/region_view_options.hpp"
#include "share/capture/window_source.hpp"

namespace tavix::region_window {
namespace {

using namespace std::chrono_literals;
constexpr const char* kTarget = "desktop_lib::region_window";
constexpr auto kPlacementPoll = 16ms;
// Measured from the start of the placement thread. The wait for the button's release after the
// click does not look at it.
constexpr auto kPlacementLimit = 60s;

std::atomic<std::uint32_t> g_next{1};
std::mutex g_pending_mutex;
// Labels whose placement is still running. The transparent comparator lets `placement_active`
// search with a `string_view` without building a string.
std::set<std::string, std::less<>> g_pending;

// `substr` clamps its length, so a label shorter than the prefix simply compares unequal.
bool is_region_label(std::string_view label) { return label.substr(0, kLabelPrefix.size()) == kLabelPrefix; }

// The event names its window because it is emitted to all, and a receiver must tell whose
// placement it concerns.
json::OrderedJson selector_payload(const std::string& label) {
  json::OrderedJson j;
  j["selectorLabel"] = label;
  return j;
}

// The placement thread has no caller to report to, so a failed close can only be logged.
void close_after_placement_cancel(shell::Shell& shell, const std::string& label) {
  if (auto closed = close(shell, label); !closed)
    TAVIX_WARN(kTarget, "region window: placement cancel-close failed: {}", closed.error());
}

// Runs detached, so it owns copies of its strings and relies on the shell outliving it. It follows
// the pointer until a left press settles the window, then waits for the release. Escape, a new
// right press or the time limit closes the window instead.
void placement_thread(shell::Shell* shell, std::string label, std::uint32_t window, std::string display) {
  auto input = platform::x11_capture::DesktopInput::open(display.empty() ? nullptr : display.c_str());
  if (!input) {
    TAVIX_WARN(kTarget, "region window: cursor placement cannot reach the X server; closing ({})", label);
    close_after_placement_cancel(*shell, label);
    return;
  }
  auto& in = **input;
  const auto start = std::chrono::steady_clock::now();
  // Records the buttons as they are at the start, so one that is already down is not taken for a
  // new press. If this poll fails, both count as up.
  auto first = in.poll();
  bool was_left = first && first->left, was_right = first && first->right;
  bool shown = false;
  for (;;) {
    auto pointer = in.poll();
    if (!pointer) {
      std::this_thread::sleep_for(kPlacementPoll);
      // A failed pointer poll is retried after a pause. The thread gives up only when the X window
      // and the shell's window are both gone.
      if (!in.window_rect(window) && !shell->has_window(label)) return;
      continue;
    }
    auto rect = in.window_rect(window);
    if (!rect) {
      // Gone meanwhile: its destroyed handler has unregistered it.
      if (!shell->has_window(label)) return;
      TAVIX_WARN(kTarget, "region window: cursor placement lost its HWND; closing ({})", label);
      close_after_placement_cancel(*shell, label);
      return;
    }
    // Centres the window on the pointer: at 640x400 with the pointer at (1000, 500) it moves to
    // (680, 300). The signed casts matter near the left and top edges, where x = 100 must give
    // -220 and not wrap.
    in.move_window(window, pointer->x - static_cast<std::int32_t>(rect->width) / 2,
                   pointer->y - static_cast<std::int32_t>(rect->height) / 2);
    // The window is shown only after its first move, so it doesn't appear at the cascade position
    // first. `shown` is set even when showing fails, so there is one attempt.
    if (!shown) {
      if (auto s = shell->show(label); !s) TAVIX_WARN(kTarget, "region window: placement show failed: {}", s.error());
      shown = true;
    }
    // Only a change from up to down settles the placement. If left was held at the start, it has
    // to be released and pressed again. This test precedes the cancel test, so a click seen in the
    // same poll as Escape wins.
    if (pointer->left && !was_left) {
      TAVIX_INFO(kTarget, "region window: cursor placement settled ({})", label);
      shell->emit_all(kPlacementSettled, selector_payload(label));
      // The window no longer follows the pointer, but the placement stays pending until the button
      // is up. A failed poll counts as still held.
      for (;;) {
        std::this_thread::sleep_for(kPlacementPoll);
        auto now = in.poll();
        if (now && !now->left) {
          // Cleared before the event goes out, so a page that reacts by asking
          // `region_placement_active` is told false.
          clear_placement_pending(label);
          shell->emit_all(kPlacementReleased, selector_payload(label));
          return;
        }
        // The window vanished while the button was held, so the mark is dropped and no release is
        // announced.
        if (!in.window_rect(window)) {
          clear_placement_pending(label);
          return;
        }
      }
    }
    const bool too_long = std::chrono::steady_clock::now() - start >= kPlacementLimit;
    // Escape cancels whenever it is reported down, while the right button needs a fresh press, as
    // the left one does.
    if (pointer->escape || too_long || (pointer->right && !was_right)) {
      TAVIX_INFO(kTarget, "region window: cursor placement cancelled; closing ({})", label);
      close_after_placement_cancel(*shell, label);
      return;
    }
    was_left = pointer->left;
    was_right = pointer->right;
    std::this_thread::sleep_for(kPlacementPoll);
  }
}

}  // namespace

// The order matters: the text is made valid UTF-8 first, and white space is trimmed before the cut
// so that it uses up none of the 80 places. The cut counts scalars and not bytes, so it can't
// split a character. "\n Ana \r" gives "Ana", and "\r\n" gives "User".
std::string clean_user_name(const std::optional<std::string>& name) {
  std::string text = to_valid_utf8(name.value_or(""));
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  const auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return "User";
  return std::string(truncate_scalars(trimmed, 80));
}

// Five positions repeat: n = 1 gives 144, n = 4 gives 216, and n = 5 is back at 120.
int cascade_position(std::uint32_t n) { return 120 + 24 * static_cast<int>(n % 5); }

shell::WindowSpec window_spec(std::uint32_t n, const std::string& title, bool placing) {
  shell::WindowSpec spec;
  spec.label = std::string(kLabelPrefix) + std::to_string(n);
  spec.page = placing ? "region-window.html?placing=1" : "region-window.html";
  spec.title = title;
  spec.width = 640;
  spec.height = 400;
  spec.min_width = 160;
  spec.min_height = 120;
  // Created hidden so that it can be positioned and registered before the user sees it.
  spec.visible = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.resizable = true;
  spec.always_on_top = true;
  spec.shadow = false;
  spec.browser_args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
      "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";
  return spec;
}

// Both directions can be repeated: inserting a label twice or erasing an absent one changes
// nothing.
void mark_placement_pending(const std::string& label, bool pending) {
  std::lock_guard lock(g_pending_mutex);
  if (pending) g_pending.insert(label);
  else g_pending.erase(label);
}

void clear_placement_pending(const std::string& label) { mark_placement_pending(label, false); }

bool placement_active(std::string_view label) {
  if (!is_region_label(label)) return false;
  std::lock_guard lock(g_pending_mutex);
  return g_pending.find(label) != g_pending.end();
}

// Needs an existing window, because the X id is what gets registered. It runs again for each
// command that resolves a label, so the catalog record follows the window's current frame and
// title.
Result<std::uint32_t> register_native_selector(shell::Shell& shell, const std::string& label,
                                               const std::string& title) {
  auto xid = shell.x_window_id(label);
  if (!xid) return fail("region window: native HWND unavailable: the window has no X id");
  auto token = capture::capture_targets().register_window(*xid, static_cast<std::uint32_t>(::getpid()));
  if (!token) return fail("region window: native registration failed: " + token.error().text());
  capture::TargetRecord rec;
  rec.token = *token;
  rec.title = title;
  // A fallback for when the X server can't give the rectangle. Its size is the one `window_spec`
  // asks for.
  rec.frame = capture::RegionFrame{120, 120, 640, 400};
  if (auto rect = capture::x11_desktop().window_rect(*xid))
    rec.frame = capture::RegionFrame{static_cast<double>(rect->x), static_cast<double>(rect->y),
                                     static_cast<double>(rect->width), static_cast<double>(rect->height)};
  rec.owner_pid = static_cast<std::uint32_t>(::getpid());
  capture::target_catalog().upsert(rec);
  TAVIX_INFO(kTarget, "region window: registered native identity label={} HWND={} frame=({},{} {}x{})", title, *xid,
             rec.frame.x, rec.frame.y, rec.frame.width, rec.frame.height);
  return *token;
}

Result<std::uint32_t> register_selector(shell::Shell& shell, std::string_view label) {
  // The prefix check keeps the application's other windows from being registered as regions
  // through a command's label.
  if (!is_region_label(label)) return fail("region window: invalid window label");
  if (!shell.has_window(label)) return fail("region window: selector is no longer open");
  auto title = shell.window_title(label);
  if (!title) return fail("region window: title lookup failed: " + title.error());
  return register_native_selector(shell, std::string(label), *title);
}

namespace {

std::mutex g_share_stopper_mutex;
RegionShareStopper g_share_stopper;

// Each line is logged only when its table reports a removal, so running this again for the same
// token is harmless.
void unregister_selector(const std::string& label, std::uint32_t token) {
  if (capture::target_catalog().remove(token))
    TAVIX_INFO(kTarget, "region window: unregistered selector {} ({})", token, label);
  if (capture::capture_targets().release(token))
    TAVIX_INFO(kTarget, "region window: invalidated selector token {} ({})", token, label);
}

}  // namespace

void set_region_share_stopper(RegionShareStopper stopper) {
  std::lock_guard lock(g_share_stopper_mutex);
  g_share_stopper = std::move(stopper);
}

void stop_region_share(shell::Shell& shell, const std::string& label) {
  clear_placement_pending(label);
  auto [found, token] = capture::target_catalog().find_by_selector_label(label);
  // No record means there is nothing left to end. `close` calls this function and the window's
  // destroyed handler calls it again, so a repeat has to be accepted.
  if (!found) return;
  // The stopper is copied under the lock and called outside it, so a slow stopper, or one that
  // sets a new stopper, doesn't block on this mutex.
  RegionShareStopper stopper;
  {
    std::lock_guard lock(g_share_stopper_mutex);
    stopper = g_share_stopper;
  }
  // A running share of the region stops first; the region's own clean-up
  // follows it.
  if (stopper) {
    // An init-capture: clang 14 (the tidy check's parser) cannot capture a
    // structured binding.
    stopper(shell, token, [label, token = token] { unregister_selector(label, token); });
    // The callback does the unregistering, possibly later. Falling through would release the token
    // while the share may still be stopping.
    return;
  }
  unregister_selector(label, token);
}

// The share and the registration are ended even if the window is already gone, and a window that
// is gone counts as closed successfully.
Result<void> close(shell::Shell& shell, std::string_view label) {
  if (!is_region_label(label)) return fail("region window: invalid window label");
  stop_region_share(shell, std::string(label));
  if (!shell.has_window(label)) return {};
  if (auto closed = shell.close(label); !closed) return fail("region window: close failed: " + closed.error());
  return {};
}

capture::RegionViewSources view_sources(shell::Shell& shell) {
  auto sources = capture::region_view_sources().snapshot();
  // A reader set by its owner takes precedence. With neither a reader nor a session, `is_shared`
  // stays empty.
  if (!sources.is_shared)
    if (auto session = shell.state().get<session::SessionState>())
      sources.is_shared = [session](std::uint32_t token) { return session->is_window_shared(token); };
  return sources;
}

void restore_control_state(shell::Shell& shell, const std::string& label) {
  auto [found, token] = capture::target_catalog().find_by_selector_label(label);
  // Without a record there is no token whose controller could be read, so the page is left as it
  // is.
  if (!found) return;
  const auto script = capture::control_state_script(capture::current_control_state(view_sources(shell), token));
  if (auto run = shell.eval_script(label, script); !run)
    TAVIX_DEBUG(kTarget, "region window: control-state restore failed: {}", run.error());
}

// Each step that fails undoes the ones before it, so an error leaves no pending mark behind and
// the window is asked to close. For n = 7 and the name "Ana", the label is "region-window-7", the
// title "Tavix View: Ana #7" and both coordinates are 168.
Result<std::string> open(shell::Shell& shell, const std::optional<std::string>& user_name, bool follow_cursor) {
  std::uint32_t n = g_next.fetch_add(1);
  // The counter is unsigned and wraps to 0 after its largest value. That 0 is used as 1, so
  // numbers start at 1.
  if (n == 0) n = 1;
  const std::string title = "Tavix View: " + clean_user_name(user_name) + " #" + std::to_string(n);
  auto spec = window_spec(n, title, follow_cursor);
  const std::string label = spec.label;
  shell::Shell* host = &shell;  // the shell outlives its windows
  // Every document of the page, the first included: one loaded again after
  // its renderer died knows the controller only by the name its options
  // give, without whom it stands for.
  spec.on_page_loaded = [host, label](bool ok) {
    if (ok) restore_control_state(*host, label);
  };
  // Marked before the window exists, so its page already gets true if it asks about the placement
  // while loading.
  if (follow_cursor) mark_placement_pending(label, true);
  if (auto created = shell.create_window(spec); !created) {
    clear_placement_pending(label);
    return fail("region window: create failed: " + created.error());
  }
  (void)shell.set_position(label, cascade_position(n), cascade_position(n));
  auto token = register_native_selector(shell, label, title);
  if (!token) {
    clear_placement_pending(label);
    (void)shell.close(label);
    return fail(token.error());
  }
  TAVIX_INFO(kTarget, "region window: created label={} title={}", label, title);
  // A list cached earlier can't contain the new window.
  capture::invalidate_list_cache();
  // Covers windows that go away without passing through `close`. The label is captured by value
  // because the handler runs after this function has returned.
  shell.on_window_destroyed(label, [host, label] { stop_region_share(*host, label); });
  // The window is still hidden when this returns. The placement thread shows it once it is under
  // the pointer.
  if (follow_cursor) {
    start_cursor_placement(shell, label, *token);
    return label;
  }
  if (auto shown = shell.show(label); !shown) {
    // The registration is ended explicitly before the close, as in `close`, and does not depend on
    // the destroyed handler.
    stop_region_share(shell, label);
    (void)shell.close(label);
    return fail("region window: show failed: " + shown.error());
  }
  return label;
}

void start_cursor_placement(shell::Shell& shell, const std::string& label, std::uint32_t token, std::string display) {
  auto xid = shell.x_window_id(label);
  if (!xid) {
    TAVIX_WARN(kTarget, "{}", "region window: placement could not resolve HWND; showing at default spot");
    // The window is shown where it stands and its token is given up. A later command that resolves
    // the label tries to register it again.
    clear_placement_pending(label);
    capture::target_catalog().remove(token);
    capture::capture_targets().release(token);
    (void)shell.show(label);
    return;
  }
  TAVIX_INFO(kTarget, "region window: cursor placement started ({})", label);
  // Nobody joins this thread, so it receives copies of the label, X id and display, and ends by
  // its own checks.
  std::thread(placement_thread, &shell, label, *xid, std::move(display)).detach();
}

}  // namespace tavix::region_window

namespace tavix::region_commands {
namespace {

using commands::Call;
using commands::CommandReply;
using region_window::view_sources;

}  // namespace

void register_commands(commands::Dispatcher& d) {
  d.set_async("open_region_window", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    // The result holds an optional: an argument that can't be read is an error, while a missing
    // name becomes "User" further down.
    auto user = args.optional<std::string>("userName");
    if (!user) co_return commands::reply_error(user.error());
    auto follow = args.optional<bool>("followCursor");
    if (!follow) co_return commands::reply_error(follow.error());
    // A missing `followCursor` means false, which shows the window at its cascade position.
    auto label = region_window::open(*call.shell, *user, follow->value_or(false));
    if (!label) co_return commands::reply_error(label.error());
    co_return json::OrderedJson(*label);
  });

  d.set_async("close_region_window", [](Call call) -> Task<CommandReply> {
    auto label = call.arguments().required<std::string>("windowLabel");
    if (!label) co_return commands::reply_error(label.error());
    if (auto closed = region_window::close(*call.shell, *label); !closed)
      co_return commands::reply_error(closed.error());
    co_return commands::reply_null();
  });

  d.set_async("sync_region_window_frame", [](Call call) -> Task<CommandReply> {
    auto label = call.arguments().required<std::string>("windowLabel");
    if (!label) co_return commands::reply_error(label.error());
    // The refresh of the record is the whole purpose here, so the token itself is not used.
    if (auto token = region_window::register_selector(*call.shell, *label); !token)
      co_return commands::reply_error(token.error());
    co_return commands::reply_null();
  });

  d.set_sync("region_placement_active", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(label, args.required<std::string>("windowLabel"));
    // Doesn't resolve the label, so a closed or unknown window gives false and not an error.
    return json::OrderedJson(region_window::placement_active(label));
  });

  d.set_sync("set_region_draw_active", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(label, args.required<std::string>("windowLabel"));
    TAVIX_ARG(active, args.required<bool>("active"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) return commands::reply_error(token.error());
    auto drawn = capture::set_draw_active(*call.shell, view_sources(*call.shell), *token, active);
    if (!drawn) return commands::reply_error(drawn.error());
    // Replies with the state that `set_draw_active` returned, which the page should show in place
    // of the one it asked for.
    return json::OrderedJson(*drawn);
  });

  d.set_sync("region_ai_chat_stop", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(label, args.required<std::string>("windowLabel"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) return commands::reply_error(token.error());
    return json::OrderedJson(capture::ai_chat_stop(*call.shell, view_sources(*call.shell), *token));
  });

  d.set_async("region_view_options_state", [](Call call) -> Task<CommandReply> {
    auto label = call.arguments().required<std::string>("windowLabel");
    if (!label) co_return commands::reply_error(label.error());
    auto token = region_window::register_selector(*call.shell, *label);
    if (!token) co_return commands::reply_error(token.error());
    // The sources are collected anew on each call, so the answer reflects the readers set at this
    // moment.
    co_return capture::view_options_to_json(capture::view_options(view_sources(*call.shell), *token));
  });

  // The other region share commands are registered with the window-share
  // commands (share_commands.cpp), and the region's audio switch with the
  // share-audio commands (share_audio_commands.cpp).
}

}  // namespace tavix::region_commands
