#include "view/compositor/web_views.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.hpp"

#include "shell/shell.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/compositor.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/log.hpp"
#include "view/compositor/page_state.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/sizing.hpp"

namespace tavix::compositor {
namespace {

constexpr const char* kOverlayBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
    "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";

// A test's stand-in for an overlay page that paints late, as on a loaded
// machine: TAVIX_TEST_OVERLAY_PAINT_HOLD_MS (a number of milliseconds, at
// most a minute) in the environment holds the start of the overlays' pages
// that long (see web/src/hooks.client.ts). Empty, as for every user.
std::string test_paint_hold() {
  const char* hold = std::getenv("TAVIX_TEST_OVERLAY_PAINT_HOLD_MS");
  if (hold == nullptr || *hold == '\0' || std::strlen(hold) > 5) return "";
  for (const char* c = hold; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return "";
  return std::string("&testPaintHold=") + hold;
}

std::string overlay_label(Overlay which, const WindowKey& key) {
  return which == Overlay::pointer ? pointer_overlay_label(key) : control_overlay_label(key);
}

class ShellHost final : public WebViewHost {
 public:
  void resize_surface(const WindowKey& key, std::uint32_t width, std::uint32_t height) override {
    post(key, [width, height](shell::Shell& s, const std::string& label) {
      apply_initial_surface_size(s, label, width, height);
    });
  }
  void reveal_surface(const WindowKey& key) override {
    post(key, [](shell::Shell& s, const std::string& label) { show_surface_window(s, label); });
  }
  void fit_surface_height(const WindowKey& key, std::uint32_t cw, std::uint32_t ch) override {
    post(key,
         [cw, ch](shell::Shell& s, const std::string& label) { compositor::fit_surface_height(s, label, cw, ch); });
  }
  void set_overlay_shown(const WindowKey& key, Overlay which, bool shown) override {
    with_application_handle([&](shell::Shell& sh) {
      sh.post_to_gui([s = &sh, shown, label = overlay_label(which, key)] {
        if (s->has_window(label)) (void)(shown ? s->show(label) : s->hide(label));
      });
    });
  }
  void close_overlays(const WindowKey& key) override {
    with_application_handle([&](shell::Shell& sh) {
      sh.post_close(pointer_overlay_label(key));
      sh.post_close(control_overlay_label(key));
    });
  }

 private:
  // Posted under the slot's lock: the shell cannot go while it is asked.
  template <class F>
  void post(const WindowKey& key, F f) {
    with_application_handle(
        [&](shell::Shell& sh) { sh.post_to_gui([s = &sh, f, label = remote_window_label(key)] { f(*s, label); }); });
  }
};

void create_overlay(shell::Shell& shell, const WindowKey& key, bool pointer) {
  const Overlay which = pointer ? Overlay::pointer : Overlay::control;
  const std::string label = overlay_label(which, key);
  if (shell.has_window(label)) return;
  shell::WindowSpec spec;
  spec.label = label;
  spec.page = pointer ? pointer_overlay_address(key) : control_overlay_address(key);
  spec.title = pointer ? "Tavix Pointer" : "Tavix Control";
  spec.width = 1;
  spec.height = 1;
  spec.visible = false;
  spec.transparent = true;
  spec.decorations = false;
  spec.shadow = false;
  // Not fixed: a fixed size (minimum = maximum in the size hints) would
  // forbid our own placement too. Without decorations the user has no edge
  // to drag.
  spec.resizable = true;
  spec.skip_taskbar = true;
  spec.show_without_activating = true;
  // The control page takes the keys a viewer types while controlling: a
  // click on it must give it the keyboard, or her keys stay with whatever
  // window had them. The pointer overlay lets every click through.
  spec.focus_on_click = !pointer;
  spec.click_through = pointer;
  spec.browser_args = kOverlayBrowserArgs;
  spec.page += test_paint_hold();
  // The compositor shows the overlay only once its page has loaded (and
  // styled itself transparent): shown earlier, the window would show the
  // engine's first frames over the video. The load asks the compositor to
  // place the overlays again, which shows it if the video is settled; that
  // request never waits on the GUI thread.
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  // A page's first paint comes after its load, up to 3 s after it on a
  // loaded machine, and until then the window holds the page's opaque
  // background, or nothing of the page's. So its pixels count only once the
  // page has painted at the overlay's size, for each document: the shell
  // keeps the window at opacity 0 until then, which a compositing manager
  // leaves out, and without one the compositor blends nothing of it. The
  // window is shown meanwhile: a page paints only in a window on the
  // screen.
  auto painted = std::make_shared<std::atomic<bool>>(false);
  spec.on_page_painted = [painted](bool now) { painted->store(now); };
  spec.on_page_loaded = [s = &shell, loaded, key, pointer, label](bool ok) {
    if (!ok) {
      TAVIX_WARN(kLogTarget, "windows compositor: {} overlay page for {} failed to load",
                 pointer ? "pointer" : "control", format_key(key));
      return;
    }
    // Every document of the control page, the first included: one loaded
    // again after its renderer died starts without the control and drawing
    // the core gave the one before.
    if (!pointer) restore_page_state(*s, StatePage::control, key, label);
    if (loaded->exchange(true)) return;
    send_geometry_command(command::SyncPointerOverlay{Reply<bool>{}, key});
  };
  if (auto made = shell.create_window(spec); !made) {
    TAVIX_ERROR(kLogTarget, "windows compositor: failed to create {} overlay for {}: {}",
                pointer ? "pointer" : "control", format_key(key), made.error());
    return;
  }
  if (auto handle = shell.x_window_id(label)) set_overlay_handle(which, key, *handle, loaded, painted);
  auto slot = std::make_shared<OneSlot<bool>>();
  send_command(command::SyncPointerOverlay{Reply<bool>(slot), key});
  const auto sent = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(200)) {
    if (auto answer = slot->try_take()) {
      // No such window in the compositor: the overlay has nothing to cover.
      if (!*answer) shell.post_close(label);
      return;
    }
    if (slot->closed()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

const char* remote_window_browser_args() { return kOverlayBrowserArgs; }

WebViewHost& shell_web_view_host() {
  static auto* host = new ShellHost;  // used by the compositor thread until the process ends
  return *host;
}

void on_surface_window_event(const WindowKey& key, const std::string& label, const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::resized:
      send_geometry_command(command::RepositionVideo{key, static_cast<std::uint32_t>(std::max(event.width, 0)),
                                                     static_cast<std::uint32_t>(std::max(event.height, 0))});
      break;
    case shell::WindowEvent::Kind::moved: send_geometry_command(command::SyncPointerOverlay{Reply<bool>{}, key}); break;
    case shell::WindowEvent::Kind::destroyed:
      TAVIX_INFO(kLogTarget, "windows compositor: surface window closed: {}", label);
      break;
  }
}

bool watch_surface_window(shell::Shell& shell, const WindowKey& key) {
  const std::string label = remote_window_label(key);
  return shell.on_window_event(label,
                               [key, label](const shell::WindowEvent& e) { on_surface_window_event(key, label, e); });
}

void apply_initial_surface_size(shell::Shell& shell, const std::string& label, std::uint32_t width,
                                std::uint32_t height) {
  if (!shell.has_window(label)) return;
  std::optional<std::pair<double, double>> work;
  if (auto m = shell.monitor_of(label)) {
    const double scale = std::max(m->scale, 1.0);
    work = std::make_pair(m->width / scale, m->height / scale);
  }
  const auto [w, h] = initial_surface_size(width, height, work);
  (void)shell.set_size(label, w, h);
}

void show_surface_window(shell::Shell& shell, const std::string& label) {
  if (shell.has_window(label)) (void)shell.show(label);
}

void fit_surface_height(shell::Shell& shell, const std::string& label, std::uint32_t cw, std::uint32_t ch) {
  auto frame = shell.window_frame(label);
  if (!frame) return;
  const int width = static_cast<int>(frame->inner_width);
  (void)shell.set_size(label, width, surface_height_for(width, cw, ch));
}

std::string surface_metadata_script(const std::string& query) {
  // The query enters the script only as a JSON string literal.
  const std::string next = json::dump(json::OrderedJson("?" + query));
  return fmt::format(
      "(() => {{ const nextSearch = {}; if (window.location.search === nextSearch) return; const current = new "
      "URLSearchParams(window.location.search); const next = new URLSearchParams(nextSearch); const nextMode = "
      "next.get('controlMode'); current.delete('controlMode'); next.delete('controlMode'); if (current.toString() "
      "=== next.toString() && typeof window.__tavixRemoteControlMode === 'function') {{ "
      "window.__tavixRemoteControlMode(nextMode === 'fullControl' ? 'fullControl' : 'cursorPreserving'); }} else {{ "
      "window.location.replace(window.location.pathname + nextSearch); }} }})();",
      next);
}

void refresh_surface_metadata(shell::Shell& shell, const WindowKey& key, const std::string& query) {
  // Kept for the page's next document: a change of the control mode alone
  // leaves its address as it was, which a reload goes back to.
  remember_surface_query(key, query);
  const std::string label = remote_window_label(key);
  if (!shell.has_window(label)) return;
  if (auto run = shell.eval_script(label, surface_metadata_script(query)); !run)
    TAVIX_WARN(kLogTarget, "windows compositor: failed to refresh metadata for '{}': {}", label, run.error());
}

std::function<void(bool)> surface_page_loaded(shell::Shell& shell, const WindowKey& key) {
  return [s = &shell, key](bool ok) {
    if (ok) restore_page_state(*s, StatePage::surface, key, remote_window_label(key));
  };
}

void create_control_overlay(shell::Shell& shell, const WindowKey& key) { create_overlay(shell, key, false); }
void create_pointer_overlay(shell::Shell& shell, const WindowKey& key) { create_overlay(shell, key, true); }

namespace {
std::mutex removed_listener_mutex;
std::function<void(const WindowKey&)> removed_listener;
}  // namespace

void set_window_removed_listener(std::function<void(const WindowKey&)> listener) {
  std::lock_guard lock(removed_listener_mutex);
  removed_listener = std::move(listener);
}

Task<void> remove_window(shell::Shell& shell, const WindowKey& key) {
  std::function<void(const WindowKey&)> listener;
  {
    std::lock_guard lock(removed_listener_mutex);
    listener = removed_listener;
  }
  if (listener) listener(key);
  cancel_stream_task(key);
  forget_page_state(key);
  const std::string label = remote_window_label(key);
  if (!shell.has_window(label)) {
    TAVIX_WARN(kLogTarget,
               "windows compositor: remove_window: webview {} not found — close SKIPPED (video child will clear while "
               "the window survives)",
               label);
  } else {
    shell.post_close(label);
    TAVIX_INFO(kLogTarget, "windows compositor: remove_window: closed webview {}", label);
  }
  const std::string overlays[] = {pointer_overlay_label(key), control_overlay_label(key)};
  for (const auto& overlay : overlays)
    if (shell.has_window(overlay)) shell.post_close(overlay);
  // Named first: g++ 12 miscompiles a braced temporary inside co_await.
  CompositorCommand remove = command::Remove{key};
  co_await send_command_async(std::move(remove));
  forget_last_frame(key);
  TAVIX_INFO(kLogTarget, "windows compositor: remove_window: compositor entry removed for {}", label);
}

Task<void> remove_all_windows(shell::Shell& shell) {
  cancel_all_stream_tasks();
  clear_last_frames();
  forget_all_page_state();
  const auto entries = list_windows();
  for (const auto& e : entries) {
    const WindowKey key{e.owner_identity, e.window_id};
    const std::string labels[] = {remote_window_label(key), pointer_overlay_label(key), control_overlay_label(key)};
    for (const auto& l : labels)
      if (shell.has_window(l)) shell.post_close(l);
  }
  CompositorCommand remove_all = command::RemoveAll{};
  co_await send_command_async(std::move(remove_all));
}

}  // namespace tavix::compositor
