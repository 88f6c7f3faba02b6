#pragma once
// The hover tab's native side: the one binding of the tab window to the
// window it sits beside (the attachment), when that binding still holds,
// putting the tab exactly beside its source and just above it in the
// stacking order, checking that it landed there, and hiding it whenever any
// of that cannot be done (the tab fails closed, never stays at a stale
// place). The drag along the window's edge uses the same steps.
//
// The window system is behind `TabWindows`, so the rules run against a small
// fake in tests and against X through `XTabWindows` in the application.
//
// Threads: the hover tracker attaches, detaches and takes snapshots; the
// reconciliation and the drag run on the GUI thread (the sharer overlay
// tracker posts its measured frame there, a newer frame replacing a pending
// one), so no thread waits for the GUI thread while it holds the placement
// or the attachment lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "overlays/hover_tab/hover_core.hpp"
#include "overlays/hover_tab/payloads.hpp"
#include "overlays/hover_tab/perimeter.hpp"

namespace tavix::shell {
class UiEvents;
}

namespace tavix::hover_tab {

using NativeWindow = std::uint32_t;  // an X window id; 0 is none

struct NativeAttachment {
  NativeWindow source_window = 0;
  NativeWindow tab_window = 0;
  std::uint64_t generation = 0;
  std::uint32_t window_id = 0;
  std::uint32_t source_owner_pid = 0;
  // The source's process runs as another user, or its user could not be
  // read: the tab then goes on top of everything instead of beside the
  // source in the stacking order.
  bool elevated = false;
  friend bool operator==(const NativeAttachment&, const NativeAttachment&) = default;
};

// The window system as the tab sees it. Frames are physical pixels; the
// source's frame is its outer frame (the window manager's decorations
// included: the tab sits on the visible edge).
class TabWindows {
 public:
  virtual ~TabWindows() = default;
  // The "hover-tab" window's native id; none without it.
  virtual std::optional<NativeWindow> tab_window() = 0;
  virtual bool exists(NativeWindow window) = 0;
  // Mapped with every ancestor (a minimised or withdrawn source is not).
  virtual bool viewable(NativeWindow window) = 0;
  // The X server's record of the client that made the window; none or 0
  // when unknown.
  virtual std::optional<std::uint32_t> owner_pid(NativeWindow window) = 0;
  virtual std::optional<WindowFrame> frame(NativeWindow window) = 0;
  // The scale of the window's monitor (DPI / 96); none when unknown.
  virtual std::optional<double> scale(NativeWindow window) = 0;
  // The work area of the window's monitor.
  virtual std::optional<WindowFrame> work_area(NativeWindow window) = 0;
  // Whether the source's process runs as another user; an error when that
  // cannot be read.
  virtual Result<bool> foreign_user(NativeWindow source) = 0;
  // Whether the source's frame is among the root's children, the order the
  // tab is stacked in. The tab bypasses the window manager and so has no
  // band of its own: right above the source's frame it is in the source's
  // band, "above" or not.
  virtual bool stacking_anchor_known(NativeWindow source) = 0;
  // Moves and sizes the tab, maps it without focus and stacks it right above
  // the source's frame, or on top of everything without a source.
  virtual Result<void> place(NativeWindow tab, const WindowFrame& rect, std::optional<NativeWindow> above) = 0;
  virtual bool visible(NativeWindow tab) = 0;
  virtual Result<void> hide(NativeWindow tab) = 0;
  // The tab's rectangle as the X server has it now (after everything the
  // placement asked for has reached it).
  virtual std::optional<WindowFrame> tab_rect(NativeWindow tab) = 0;
  // The monitor under the pointer, physical pixels.
  virtual std::optional<WindowFrame> cursor_monitor() = 0;
};

// What the placement reads beside the window system.
struct TabEnv {
  TabWindows& windows;
  shell::UiEvents* events = nullptr;  // null: no application handle
  std::function<bool(std::uint32_t)> is_shared;
  // A reconciliation pass of the sharer overlay tracker (one pending at most).
  std::function<void()> wake_overlay_tracker;
  std::function<double()> perimeter;
  std::function<Result<double>(double)> set_perimeter;
  std::function<Result<double>(double)> save_perimeter;
};

bool is_valid(TabEnv& env, const NativeAttachment& a);

std::optional<NativeAttachment> attach_native_tab(TabEnv& env, std::uint32_t window_id, NativeWindow source,
                                                  std::uint64_t generation);
std::optional<NativeAttachment> detach_native_tab(TabEnv& env);
std::optional<NativeAttachment> attachment_snapshot();
bool stamp_attachment_generation(std::uint32_t window_id, std::uint64_t generation);
// The current presentation, the attachment, the registry's window and its
// owner, and the generation all agree on the window.
bool is_current_target(TabEnv& env, std::uint32_t window_id);
// Rebinds the attachment of `old_token` to `new_token` when both name the
// same source window, under a new generation, keeping it only while valid.
std::optional<NativeAttachment> retarget_attachment(TabEnv& env, std::uint32_t old_token, std::uint32_t new_token);

bool verify_tab_rect(TabWindows& windows, NativeWindow tab, const WindowFrame& rect);
bool hide_native_tab(TabEnv& env, const NativeAttachment& a, std::string_view reason);
bool apply_native_placement(TabEnv& env, const NativeAttachment& a, const WindowFrame& rect);
std::optional<TabPlacement> logical_placement(TabEnv& env, const WindowFrame& frame, double scale,
                                              std::uint32_t window_id, double perimeter_position);

// The tab follows its source after the sharer overlay tracker measured the
// source's frame. Runs on the GUI thread.
bool reconcile_native_tab(TabEnv& env, NativeWindow source, std::optional<WindowFrame> measured);

// The drag command's body ("hover_tab_drag"): the reply is a perimeter
// position or an error text.
Result<double> drag_hover_tab(TabEnv& env, HoverTabDragPhase phase, std::uint32_t window_id,
                              std::optional<std::uint64_t> drag_token, double perimeter_position);

// The sharer overlay tracker's call at the end of each pass: the attached
// source's frame is measured on the caller's thread and handed to the GUI
// thread's reconciliation, a newer frame replacing one still pending (one
// posted task at most). The application sets the hooks once.
struct OverlayPassHooks {
  std::function<std::optional<WindowFrame>(NativeWindow)> measure;
  std::function<void(std::function<void()>)> post_to_gui;
  std::function<void(NativeWindow, std::optional<WindowFrame>)> reconcile;
};
void set_overlay_pass_hooks(OverlayPassHooks hooks);
void after_overlay_pass();

void reset_native_tab_for_testing();

}  // namespace tavix::hover_tab
