#pragma once
// The desktop shell as the core sees it. Qt stays behind this interface: the
// command layer and the set-up hook talk to windows, pages and the process
// only through it, and tests run them against a fake without a display.
//
// Every operation may be called from any thread. Window operations are
// carried to the GUI thread; a caller on another thread waits for the
// outcome (the GUI thread never waits for the runtime, so this cannot
// deadlock). Results are short fixed texts on failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "shell/invoke.hpp"
#include "shell/managed_state.hpp"
#include "shell/ui_events.hpp"

namespace tavix::shell {

// A top-level web-view window to create.
struct WindowSpec {
  std::string label;
  std::string page;  // path of the page in the embedded assets, e.g. "index.html"
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Placed centred on the primary monitor when made (otherwise the window
  // manager, or the origin without one, decides).
  bool center = false;
  // An ARGB window whose page background is transparent: what the page
  // leaves unpainted shows the desktop beneath, where a compositing manager
  // runs (without one X draws those pixels black).
  bool transparent = false;
  // An opaque window's colour (0xRRGGBB) under its page, where the page
  // paints nothing; none: the engine's white. For a page whose transparent
  // background is always covered where it matters (a child window over it):
  // an opaque window spares a software compositing manager the blend of the
  // whole window over what lies beneath it in every frame it composes.
  std::optional<std::uint32_t> backdrop;
  // From the window settings. On X11 drop shadows are the compositing
  // manager's own choice; the shell asks for none and forbids none.
  bool shadow = true;
  // Pointer input passes through the window to what lies beneath it
  // (`Qt::WindowTransparentForInput`: an empty input shape on X11). Such a
  // window bypasses the window manager: a reparenting manager's frame around
  // it would take the input its empty shape lets through. Its owner places
  // and stacks it.
  bool click_through = false;
  // Bypasses the window manager (override-redirect) but takes input: a
  // window its owner places and stacks exactly, beside another one.
  bool bypass_window_manager = false;
  // Shown without taking the keyboard focus.
  bool show_without_activating = false;
  // With `show_without_activating`: a click on the window still gives it the
  // focus (its page has a text box); without this it never takes the focus.
  bool focus_on_click = false;
  // Past the limit on reloads after its render process ended, the window
  // shows the shell's notice that its page stopped, with a Reload button,
  // instead of a blank page: for a window the user works in. An overlay
  // stays blank (and so transparent) rather than cover what lies beneath.
  bool stopped_notice = false;
  // Engine switches the page asks for. One engine serves every window here:
  // the switches of the windows made at start-up are the engine's.
  std::string browser_args;
  // Called on the GUI thread each time the page reports that loading
  // finished, with whether it loaded (a page that failed reports false);
  // the start of a load is not reported. It must not wait for the GUI
  // thread. Set here, it cannot miss a load that ends right after creation.
  std::function<void(bool loaded)> on_page_loaded;
  // Set for a transparent window whose pixels are to count only once its
  // page has painted at the window's size: until then the window holds what
  // the page paints before it is styled (its opaque background), or nothing
  // of the page's yet. The page reports its paints through the `set_painted`
  // window call, with the size it painted at. The window stays at opacity 0
  // (which a compositing manager leaves out) until then, in each document.
  // Called on the GUI thread (it must not wait for it) with true at the
  // first such paint of a document, and with false when a new document
  // replaces a painted one; an owner that draws the window's pixels itself
  // draws them only in between. The page paints only while the window is
  // shown. A page that never reports within 10 s of its load counts as
  // painted.
  std::function<void(bool painted)> on_page_painted;
};

// A monitor in physical pixels with its scale factor.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  // The part of it that windows may use (without docks and panels),
  // physical pixels; a width of 0 means the whole monitor.
  int work_x = 0;
  int work_y = 0;
  int work_width = 0;
  int work_height = 0;
};

// The CLIPBOARD's text, and whether what was copied is a file list (the
// `text/uri-list` or `x-special/gnome-copied-files` targets): files are
// never handed out as text.
struct ClipboardText {
  std::string text;
  bool files = false;
};

// A window's outer frame and inner size in logical pixels, and its scale.
struct WindowFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double inner_width = 0;
  double inner_height = 0;
  double scale = 1.0;
};

// What happened to one window, for the core (sizes and positions in
// physical pixels).
struct WindowEvent {
  enum class Kind { resized, moved, destroyed };
  Kind kind = Kind::resized;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class Shell : public UiEvents {
 public:
  virtual ~Shell() = default;

  virtual ManagedState& state() = 0;
  virtual Runtime& runtime() = 0;

  // Windows, by label.
  virtual bool has_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual Result<void> show(std::string_view label) = 0;
  virtual Result<void> hide(std::string_view label) = 0;
  virtual Result<void> close(std::string_view label) = 0;
  virtual Result<void> unminimize(std::string_view label) = 0;
  virtual Result<void> focus(std::string_view label) = 0;
  virtual Result<void> set_position(std::string_view label, int x, int y) = 0;       // logical
  virtual Result<void> set_size(std::string_view label, int width, int height) = 0;  // logical, inner
  virtual Result<void> start_dragging(std::string_view label) = 0;
  // Rounded: a frameless window's corners are cut by a window mask (an X
  // shape), which follows every resize and is lifted while the window is
  // maximised or full screen; a decorated window keeps its window manager's
  // frame as it is. Not rounded: no mask at all, so a transparent window
  // shows exactly what its page paints (the pill draws its own outline).
  virtual Result<void> set_rounded_corners(std::string_view label, bool rounded) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<bool> is_minimized(std::string_view label) = 0;
  // The monitor showing the window, or the primary monitor for an empty
  // label; none when no monitor is known.
  virtual std::optional<Monitor> monitor_of(std::string_view label) = 0;

  // The CLIPBOARD selection, from any thread: the clipboard lives on the GUI
  // thread, so a call from another thread is posted there and waited for.
  virtual Result<ClipboardText> read_clipboard_text() { return fail("the clipboard is not available"); }
  virtual Result<void> write_clipboard_text(const std::string& text) {
    (void)text;
    return fail("the clipboard is not available");
  }

  // Every monitor, and the pointer's position on the desktop, in physical
  // pixels; empty and none where the shell cannot tell.
  virtual std::vector<Monitor> monitors() { return {}; }
  virtual std::optional<std::pair<int, int>> cursor_position() { return std::nullopt; }

  // The window's X11 id (its native window, made if need be); none without
  // such a window or outside X11.
  virtual std::optional<std::uint32_t> x_window_id(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  virtual Result<std::string> window_title(std::string_view label) {
    (void)label;
    return fail("window titles are not available");
  }
  // Calls `handler` once the window with this label is destroyed, however
  // that happens (on the GUI thread; it must not wait for the GUI thread).
  // False when there is no such window.
  virtual bool on_window_destroyed(std::string_view label, std::function<void()> handler) {
    (void)label;
    (void)handler;
    return false;
  }

  // Runs `task` on the GUI thread and never waits for it (on the GUI
  // thread itself it runs at once). Threads that must never wait on the GUI
  // thread (the compositor) make every request this way.
  virtual void post_to_gui(std::function<void()> task) { task(); }
  // Closes the window later, without waiting; nothing when there is none.
  virtual void post_close(std::string_view label) {
    post_to_gui([this, l = std::string(label)] { (void)close(l); });
  }
  virtual Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) {
    (void)label;
    (void)ignore;
    return fail("click-through windows are not available");
  }
  virtual std::optional<WindowFrame> window_frame(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  // Calls `handler` on the GUI thread for every resize, move and the
  // destruction of the window (it must not wait). False without the window.
  virtual bool on_window_event(std::string_view label, std::function<void(const WindowEvent&)> handler) {
    (void)label;
    (void)handler;
    return false;
  }

  // Runs a script in the window's page (no result is waited for). Until
  // the page's document has said it is ready (`page_ready`) the script is
  // held, and run then, in order with the others held: a page that is still
  // loading, or is being reloaded after its renderer died, has not yet
  // installed the functions the core's scripts call.
  virtual Result<void> eval_script(std::string_view label, const std::string& script) = 0;
  // The page of the window has mounted: what was held for it runs now.
  virtual void page_ready(std::string_view label) { (void)label; }

  // Events to the pages: emit_all and emit_to, from UiEvents.

  // The per-user application data directory (not created here).
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Built-in services.
  // Gives a launch's arguments to the deep-link service, which emits
  // "deep-link://new-url" with the links it recognises.
  virtual void deep_link_arguments(const std::vector<std::string>& args) = 0;
  // Ends the process with `code` after the event loop has stopped.
  virtual void exit(int code) = 0;
  // Replaces this process by a new run of the same executable (releases the
  // single-instance socket first). Returns only if that failed.
  virtual void restart() = 0;
};

// The shell's command handler: gets every call that the access tables let
// through; returns false when it does not know the command (the shell then
// answers "Command {name} not found").
using CommandHandler = std::function<bool(Shell& shell, Invoke&& call)>;

// The shell's raw-reply handler: commands whose answer is bytes, not JSON
// (a page fetches them with a GET on the asset scheme). Gets every such call
// the access tables let through, with the calling window's label; answers
// the bytes, an error, or none when it does not know the command.
using RawCommandHandler =
    std::function<std::optional<Result<std::string>>(Shell& shell, std::string_view command, std::string_view label)>;

}  // namespace tavix::shell
