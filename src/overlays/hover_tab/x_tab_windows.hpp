#pragma once
// The hover tab's window system on X: the tab is the shell's "hover-tab"
// window; every query and the stacking run on connections of this object's
// own, one object per thread that asks. Placing and hiding move the shell's
// window and so run on the GUI thread only.

#include <functional>
#include <memory>
#include <vector>

#include "overlays/hover_tab/geometry.hpp"
#include "overlays/hover_tab/native_tab.hpp"
#include "overlays/hover_tab/tracker.hpp"

namespace tavix::shell {
class Shell;
}

namespace tavix::hover_tab {

inline constexpr std::string_view kTabLabel = "hover-tab";

// The monitors as the shell reports them (physical pixels with their scale).
std::vector<MonitorRect> shell_monitors(shell::Shell& shell);

class XTabWindows final : public TabWindows {
 public:
  // `monitors` is asked on every geometry query; hand a cached list to a
  // thread that must not wait for the GUI thread.
  XTabWindows(shell::Shell& shell, std::function<std::vector<MonitorRect>()> monitors);
  ~XTabWindows() override;

  std::optional<NativeWindow> tab_window() override;
  bool exists(NativeWindow window) override;
  bool viewable(NativeWindow window) override;
  std::optional<std::uint32_t> owner_pid(NativeWindow window) override;
  std::optional<WindowFrame> frame(NativeWindow window) override;
  std::optional<double> scale(NativeWindow window) override;
  std::optional<WindowFrame> work_area(NativeWindow window) override;
  Result<bool> foreign_user(NativeWindow source) override;
  bool stacking_anchor_known(NativeWindow source) override;
  Result<void> place(NativeWindow tab, const WindowFrame& rect, std::optional<NativeWindow> above) override;
  bool visible(NativeWindow tab) override;
  Result<void> hide(NativeWindow tab) override;
  std::optional<WindowFrame> tab_rect(NativeWindow tab) override;
  std::optional<WindowFrame> cursor_monitor() override;

  // The pointer in root coordinates, for the hover tracker.
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor();
  // The client of the top-level window under the point (click-through
  // windows passed over); none over the bare root.
  std::optional<NativeWindow> client_at(std::int32_t x, std::int32_t y);
  // The window manager's active client.
  std::optional<NativeWindow> active_window();
  std::optional<platform::window_info::WindowInfo> describe(NativeWindow window);

  struct Impl;

 private:
  shell::Shell& shell_;
  std::function<std::vector<MonitorRect>()> monitors_;
  std::unique_ptr<Impl> impl_;
};

// The hover tracker's queries, on the connections of an `XTabWindows`.
class XTrackerWindows final : public TrackerWindows {
 public:
  XTrackerWindows(XTabWindows& tab, std::function<std::vector<MonitorRect>()> monitors);
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override;
  std::optional<NativeWindow> root_window_at(std::int32_t x, std::int32_t y) override;
  std::optional<NativeWindow> foreground() override;
  std::optional<platform::window_info::WindowInfo> describe(NativeWindow window) override;
  std::vector<MonitorRect> monitors() override;

 private:
  XTabWindows& tab_;
  std::function<std::vector<MonitorRect>()> monitors_;
};

// Makes the tab window: hidden, parked off-screen at (-10000, -10000),
// frameless, transparent, not in the taskbar, never taking the focus,
// bypassing the window manager (its frame would otherwise swallow the
// tab's clicks and move it); it takes input. The error's text on failure.
Result<void> create_hover_tab_window(shell::Shell& shell);

}  // namespace tavix::hover_tab
