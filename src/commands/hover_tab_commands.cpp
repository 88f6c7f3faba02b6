/*
 * Joins the hover tab's logic to the shell, the session state, the overlay registry and the stored
 * perimeter, all reached through the TabEnv that make_env builds. Window system objects are kept
 * apart by thread: one for the GUI thread, one for the overlay tracker's measuring, one for the
 * hover tracker, and a short-lived one for each retarget. start_tracker installs the hooks first
 * and then starts the threads. Two atomic flags link it to stop_tracker: one asks the hover thread
 * to end, the other tells when it has.
 */
#include "commands/hover_tab_commands.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "base/thread.hpp"
#include "logging/log.hpp"
#include "overlays/hover_tab/hover_core.hpp"
#include "overlays/hover_tab/native_tab.hpp"
#include "overlays/hover_tab/payloads.hpp"
#include "overlays/hover_tab/tracker.hpp"
#include "overlays/hover_tab/x_tab_windows.hpp"
#include "overlays/registry/registry.hpp"
#include "overlays/sharer_overlay/tracker.hpp"
#include "session/share_priority/share_priority.hpp"
#include "session/state/session_state.hpp"
#include "shell/shell.hpp"

namespace tavix::hover_tab_commands {
namespace {

constexpr std::string_view kTarget = "desktop_lib::windows_hover";

using hover_tab::NativeWindow;
using hover_tab::TabEnv;

// Without a session state no window counts as shared.
bool shared(shell::Shell& shell, std::uint32_t id) {
  auto session = shell.state().get<session::SessionState>();
  return session && session->is_window_shared(id);
}

// The environment goes back by value, but its callbacks hold the shell by reference and it is
// built on the caller's window object, so both must outlive it.
TabEnv make_env(shell::Shell& shell, hover_tab::TabWindows& windows) {
  TabEnv env{windows};
  env.events = &shell;
  env.is_shared = [&shell](std::uint32_t id) { return shared(shell, id); };
  env.wake_overlay_tracker = [] { overlays::registry::wake_tracker(); };
  env.perimeter = [] { return share_priority::hover_tab_perimeter(); };
  env.set_perimeter = [](double p) { return share_priority::set_hover_tab_perimeter(p); };
  env.save_perimeter = [](double p) { return share_priority::save_hover_tab_perimeter(p); };
  return env;
}

// The monitors for a thread that must not wait for the GUI thread at every
// query: asked at most once a second.
class CachedMonitors {
 public:
  explicit CachedMonitors(shell::Shell& shell) : shell_(shell) {}
  std::vector<hover_tab::MonitorRect> get() {
    const auto now = std::chrono::steady_clock::now();
    // Held during the query too, so a second caller waits for the fresh list and does not ask
    // again.
    std::lock_guard lock(mutex_);
    // The flag makes the first call ask whatever the clock says. After a query at 0 s, a call at
    // 0.9 s gets the kept list and one at 1.2 s asks again.
    if (!asked_ || now - asked_at_ > std::chrono::seconds(1)) {
      list_ = hover_tab::shell_monitors(shell_);
      asked_ = true;
      asked_at_ = now;
    }
    // The caller gets a copy made under the lock, so a later refresh can't change a list in use.
    return list_;
  }

 private:
  shell::Shell& shell_;
  std::mutex mutex_;
  bool asked_ = false;
  std::chrono::steady_clock::time_point asked_at_;
  std::vector<hover_tab::MonitorRect> list_;
};

// The drag command and the reconciliation run on the GUI thread, on one
// window system object of their own.
struct GuiSide {
  // Members are built in the order of their declaration, so windows must stay declared before env,
  // which is made from it. Monitors are asked for directly here, without the cache, as this side
  // is on the GUI thread already.
  explicit GuiSide(shell::Shell& s)
      : windows(s, [&s] { return hover_tab::shell_monitors(s); }), env(make_env(s, windows)) {}
  hover_tab::XTabWindows windows;
  TabEnv env;
};

// The first call's shell is kept for good and later arguments are ignored. Call it on the GUI
// thread only: the object it returns has no lock.
GuiSide& gui_side(shell::Shell& shell) {
  static auto* side = new GuiSide(shell);  // lives with the tab window: to the end
  return *side;
}

std::atomic<bool>& running() {
  static std::atomic<bool> r{false};
  return r;
}
// True from the tracker thread's start until it has left its last tick.
std::atomic<bool>& thread_active() {
  static std::atomic<bool> a{false};
  return a;
}

void hide_window_if_current(shell::Shell& shell, std::uint64_t g) {
  // The generation is compared on the GUI thread, when the task runs, not when it is posted. If g
  // is 7 and the generation has become 8 in between, the request is stale and the window stays as
  // it is.
  shell.post_to_gui([&shell, g] {
    if (hover_tab::generation() != g) return;
    if (auto hidden = shell.hide(hover_tab::kTabLabel); hidden) {
      TAVIX_INFO(kTarget, "windows_hover: pill hidden");
    } else {
      TAVIX_WARN(kTarget, "windows_hover: could not resolve hover-pill window for hide: {}", hidden.error());
    }
  });
}

}  // namespace

void create_window(shell::Shell& shell) { (void)hover_tab::create_hover_tab_window(shell); }

std::optional<hover_tab::NativeAttachment> retarget(shell::Shell& shell, std::uint32_t old_token,
                                                    std::uint32_t new_token) {
  // Declared before the window object, whose callback refers to it, and so destroyed after it.
  // Being new for each call, it asks for the monitors afresh on first use.
  CachedMonitors monitors(shell);
  hover_tab::XTabWindows windows(shell, [&monitors] { return monitors.get(); });
  auto env = make_env(shell, windows);
  return hover_tab::retarget_attachment(env, old_token, new_token);
}

void start_tracker(shell::Shell& shell) {
  // Hooks and probe are set before ensure_tracker_thread, so that the thread's passes find them in
  // place. This part runs at each call of start_tracker; only the hover thread below is limited to
  // one.
  hover_tab::set_overlay_pass_hooks({
      [&shell](NativeWindow source) -> std::optional<hover_tab::WindowFrame> {
        // The sharer overlay tracker's thread measures on a connection of
        // its own.
        static CachedMonitors monitors(shell);
        // One object for each thread that measures, kept between passes so that it isn't built
        // anew every time.
        thread_local hover_tab::XTabWindows windows(shell, [] { return monitors.get(); });
        return windows.frame(source);
      },
      [&shell](std::function<void()> task) { shell.post_to_gui(std::move(task)); },
      [&shell](NativeWindow source, std::optional<hover_tab::WindowFrame> frame) {
        // This is the object hover_tab_drag uses as well, which is why the hook has to run on the
        // GUI thread, where the two can't overlap.
        auto& gui = gui_side(shell);
        (void)hover_tab::reconcile_native_tab(gui.env, source, frame);
      },
  });
  // The overlays' tracker also takes a pass for changes of the window the
  // tab is attached to, and none for the tab's own.
  sharer_overlay::set_hover_tab_probe([]() -> std::optional<overlays::registry::HoverTabWindows> {
    auto attached = hover_tab::attachment_snapshot();
    if (!attached) return std::nullopt;
    return overlays::registry::HoverTabWindows{attached->tab_window, attached->source_window, 0};
  });
  sharer_overlay::ensure_tracker_thread(shell);
  // The exchange sets the flag and returns its old value in one step, so of two calls at once just
  // one goes on to start a thread.
  if (running().exchange(true)) return;
  TAVIX_INFO(kTarget, "windows_hover: tracker started");
  // Set before the thread exists: a stop_tracker that follows at once then sees it and waits, even
  // if the thread has not run yet.
  thread_active() = true;
  // The thread is detached, so nothing can join it and stop_tracker watches thread_active instead.
  // The objects below live on its stack, and the hooks that refer to them are used while run is
  // under way.
  std::thread([&shell] {
    CachedMonitors monitors(shell);
    auto get = [&monitors] { return monitors.get(); };
    hover_tab::XTabWindows windows(shell, get);
    hover_tab::XTrackerWindows tracker_windows(windows, get);
    auto env = make_env(shell, windows);
    std::vector<NativeWindow> own;
    auto own_windows = [&shell, &own, &windows] {
      // The list fills in stages, as either window may not exist yet: first the tab, then, once
      // the tab is in, the consent window. Calls thus return nothing, then the tab, then both,
      // after which no more lookups are made.
      if (own.empty())
        if (auto tab = windows.tab_window()) own.push_back(*tab);
      if (own.size() == 1)
        if (auto consent = shell.x_window_id("control-consent")) own.push_back(*consent);
      return own;
    };
    hover_tab::TrackerHooks hooks;
    hooks.in_room = [&shell] {
      auto session = shell.state().get<session::SessionState>();
      return session && session->current_room().has_value();
    };
    hooks.draw_active = [](std::uint32_t id) { return overlays::registry::draw_active(id); };
    hooks.overlay_window = [](std::uint32_t id) -> std::optional<NativeWindow> {
      auto h = overlays::registry::overlay_hwnd(id);
      if (!h) return std::nullopt;
      return static_cast<NativeWindow>(*h);
    };
    hooks.own_tab_windows = own_windows;
    // Uses this thread's own environment, unlike the free function retarget, which builds one for
    // the call.
    hooks.retarget = [&env](std::uint32_t o, std::uint32_t n) { return hover_tab::retarget_attachment(env, o, n); };
    // The reset sets the perimeter without calling the save function.
    hooks.reset = [] {
      (void)hover_tab::reset_hover_tab([](double p) { (void)share_priority::set_hover_tab_perimeter(p); });
    };
    hooks.hide_window_if_current = [&shell](std::uint64_t g) { hide_window_if_current(shell, g); };
    hover_tab::HoverTracker tracker(env, tracker_windows, hooks);
    tracker.run(running());
    // Also needed when run returns by itself: with the flag still set, a later start_tracker would
    // return early and start no thread.
    running() = false;
    TAVIX_INFO(kTarget, "windows_hover: tracker stopped");
    thread_active() = false;
  }).detach();
}

void stop_tracker() {
  // Cleared before the wait, or the thread would have no reason to end. The wait is at most 200
  // steps of 10 ms, then the function returns regardless; with no thread active it returns at
  // once.
  running() = false;
  // A tick reaches the shell: wait for the one under way (a tick is 16 ms).
  for (int i = 0; i < 200 && thread_active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void register_commands(commands::Dispatcher& d) {
  d.set_sync("hover_tab_drag", [](const commands::Call& call) -> commands::CommandReply {
    auto args = call.arguments();
    // Arguments are decoded in a fixed order and the first bad one ends the call, so the page
    // hears about phase before windowId, and the drag starts only when all are well formed. Values
    // with a decoder of their own are read as plain JSON first; error_text then ties the decoder's
    // message to the key.
    TAVIX_ARG(phase_value, args.required<json::Json>("phase"));
    auto phase = hover_tab::decode_phase(phase_value);
    if (!phase) return commands::reply_error(args.error_text("phase", phase.error()));
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    // The frame is read (and must be well formed) but the drag uses the
    // window's own frame.
    TAVIX_ARG(frame_value, args.required<json::Json>("frame"));
    if (auto frame = hover_tab::decode_window_frame(frame_value); !frame)
      return commands::reply_error(args.error_text("frame", frame.error()));
    TAVIX_ARG(position_value, args.required<json::Json>("perimeterPosition"));
    auto position = hover_tab::decode_perimeter_position(position_value);
    if (!position) return commands::reply_error(args.error_text("perimeterPosition", position.error()));
    TAVIX_ARG(token, args.optional<std::uint64_t>("dragToken"));
    auto& gui = gui_side(*call.shell);
    auto reply = hover_tab::drag_hover_tab(gui.env, *phase, window_id, token, *position);
    if (!reply) return commands::reply_error(reply.error());
    return json::OrderedJson(*reply);
  });

  d.set_sync("set_hover_tab_menu_open", [](const commands::Call& call) -> commands::CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(open, args.required<bool>("open"));
    hover_tab::set_menu_open(open);
    TAVIX_INFO(kTarget, "windows_hover: native options menu {}", open ? "opened" : "closed");
    return commands::reply_null();
  });
}

}  // namespace tavix::hover_tab_commands
