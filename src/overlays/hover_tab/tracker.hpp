#pragma once
// The hover tracker: which window the hover tab is on, where on its edge,
// and when it goes. While the user is in a room it ticks every 16 ms: the
// pointer, the top-level window under it, a presentation for that window,
// the tab attached to it (the sharer overlay tracker then places it); it
// hides the tab when the pointer leaves (after a short grace between the
// window and its tab), over anything that cannot be followed, outside a
// room, and on any failure. A failing tick hides the tab before the tracker
// stops, so no tab is left on screen with nothing to follow it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "overlays/hover_tab/geometry.hpp"
#include "overlays/hover_tab/native_tab.hpp"
#include "platform/window_info/window_info.hpp"

namespace tavix::hover_tab {

// What the tracker asks of the window system, on a connection of its own.
class TrackerWindows {
 public:
  virtual ~TrackerWindows() = default;
  // Physical root coordinates; none when the query fails.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor() = 0;
  // The client of the top-level window under the point, click-through
  // windows passed over; none over the bare root.
  virtual std::optional<NativeWindow> root_window_at(std::int32_t x, std::int32_t y) = 0;
  // The window manager's active client.
  virtual std::optional<NativeWindow> foreground() = 0;
  // The window as the window source sees it (this process's windows
  // marked as such); none when it cannot be described.
  virtual std::optional<platform::window_info::WindowInfo> describe(NativeWindow window) = 0;
  virtual std::vector<MonitorRect> monitors() = 0;
};

// The tracker's view of the rest of the application.
struct TrackerHooks {
  std::function<bool()> in_room;
  std::function<bool(std::uint32_t)> draw_active;
  std::function<std::optional<NativeWindow>(std::uint32_t)> overlay_window;
  // The native windows of the shell's "hover-tab" and "control-consent".
  std::function<std::vector<NativeWindow>()> own_tab_windows;
  // The session's retarget and reset of the hover tab.
  std::function<std::optional<NativeAttachment>(std::uint32_t, std::uint32_t)> retarget;
  std::function<void()> reset;
  // Hides the tab window on the GUI thread unless the generation moved on.
  std::function<void(std::uint64_t)> hide_window_if_current;
  std::function<bool()> menu_open;
};

class HoverTracker {
 public:
  HoverTracker(TabEnv& env, TrackerWindows& windows, TrackerHooks hooks);

  // One tick; the answer is how long to wait before the next (16 ms in a
  // room, 64 ms outside one). Throws what a failing step throws.
  std::chrono::milliseconds tick();
  // The full hide: the session's reset, the detach, the presentation gone,
  // the window hidden on the GUI thread, "hover-tab-hide" to the pages.
  void hide_tab();

  // Ticks until `running` is cleared; a failing tick hides the tab and ends
  // the loop. Sleeps through `sleep` (the real one by default).
  void run(std::atomic<bool>& running, const std::function<void(std::chrono::milliseconds)>& sleep = nullptr);

  bool tracking() const { return tracking_; }
  std::optional<std::uint32_t> current_token() const { return token_; }

 private:
  enum class Next { present, leave, nothing_to_follow, done };
  void token_upkeep(bool& no_valid_token);
  Next present(std::uint32_t token, const WindowFrame& frame, double scale);
  void leave(std::optional<std::pair<double, double>> logical_cursor);
  void nothing_to_follow();
  void fail_present();

  TabEnv& env_;
  TrackerWindows& windows_;
  TrackerHooks hooks_;

  bool suppressed_ = false;
  bool tracking_ = false;
  std::optional<std::uint32_t> token_;
  std::optional<WindowFrame> last_frame_;
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Rect> last_tab_rect_;
  std::uint8_t grace_ = 0;
  bool placed_ = false;
};

// The menu-open flag of `set_hover_tab_menu_open`.
void set_menu_open(bool open);
bool menu_open();

}  // namespace tavix::hover_tab
