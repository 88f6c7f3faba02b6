#pragma once
// Video children of other clients' windows, drawn from a connection of our
// own. Each `X11Present` belongs to the one thread that opened it (the
// compositor thread). A child gets one image of its size, in a MIT-SHM
// segment where the server offers MIT-SHM and in client memory otherwise;
// a lost segment or an X error under a put drops the segment and the puts
// go on with XPutImage. Puts are sent without waiting for the server, so
// that one child's put does not hold up the next child's drawing.
//
// Whether a top-level window is shown is kept from one look to the next
// until the window or its frame reports a change (map, unmap, reparent,
// destruction, a property), so that asking for every frame costs no round
// trips to the server. Likewise a window's place on the root and the
// stacking order are kept until a structure event (the root's children, and
// each asked window with its ancestors, are watched) or a move or restack of
// our own; a place is looked at again after half a second, the order after
// a quarter, whatever came.
//
// Top-level windows are named by their client window, not by the window
// manager's frame: the stacking order maps each of the root's children to
// the client inside it, and restacking asks the manager (_NET_RESTACK_WINDOW)
// where one runs and configures the windows directly where none does.
//
// Without a compositing manager X draws a transparent (ARGB) window's
// transparent pixels black. Such a window can be redirected here instead
// (manually, through XComposite): X then draws nothing of it, the windows
// beneath it show where it lies, it still takes the input there, and its
// pixels are read back (premultiplied, with their alpha) for the caller to
// blend over what lies beneath. Only one client may redirect a window
// manually, so a compositing manager that starts must find it released:
// whether one runs is watched (the owner of _NET_WM_CM_S<screen>, through
// XFixes selection events), and the caller lets go as soon as it does.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "platform/x11_present/put.hpp"

namespace tavix::platform::x11_present {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct Buffer {
  std::uint8_t* data = nullptr;  // BGRA (B, G, R, X in memory), `pitch` bytes a row
  std::size_t pitch = 0;
};

class X11Present {
 public:
  // `display` null: $DISPLAY.
  static Result<std::unique_ptr<X11Present>> open(const char* display = nullptr);
  ~X11Present();
  X11Present(const X11Present&) = delete;
  X11Present& operator=(const X11Present&) = delete;

  int fd() const;
  // Reads and drops whatever events arrived.
  void dispatch();

  // An InputOutput child of `parent` with the parent's visual, mapped.
  std::optional<std::uint32_t> create_child(std::uint32_t parent, Rect rect);
  void destroy_child(std::uint32_t child);
  void show_child(std::uint32_t child, bool shown);
  void move_child(std::uint32_t child, Rect rect);
  std::optional<Rect> root_rect(std::uint32_t window);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> client_size(std::uint32_t window);
  // Viewable, and neither iconic (WM_STATE) nor hidden (_NET_WM_STATE_HIDDEN).
  bool is_shown(std::uint32_t top_level);

  // The child's image at width x height (made again when the size changes),
  // once the server has read its last put: the caller writes into it.
  std::optional<Buffer> buffer(std::uint32_t child, std::uint32_t width, std::uint32_t height);
  // Sends the put of the whole image at (0, 0) and returns without waiting
  // for the server: the puts of several children overlap, and `buffer`
  // waits for each child's own. `shown` means sent; a put the server
  // refuses because the child is gone is dropped, and one that loses the
  // segment is told by `take_lost`.
  Put put(std::uint32_t child);
  // The same for the image's rows [y, y + height) alone, at the same place.
  Put put_rows(std::uint32_t child, std::uint32_t y, std::uint32_t height);
  // The children whose sent put lost its segment since the last call; the
  // segments are given up then (as by `recover`), so their pictures are to
  // be put again.
  std::vector<std::uint32_t> take_lost();
  // The children the server told were exposed (Expose) since the last call,
  // as the events read so far tell. A child has no background, so the
  // server leaves what it exposes as it finds it: garbage, or black in the
  // new pixmap a compositing manager's redirection gives the window. What
  // is shown there is to be put again.
  std::vector<std::uint32_t> take_exposed();
  // Frees every image (and with them the segments).
  void recover();
  // Whether images use MIT-SHM (false after a lost segment).
  bool uses_shm() const;

  // Whether a compositing manager owns the screen's _NET_WM_CM_Sn
  // selection, as the last events told (true where the server cannot tell
  // or cannot redirect: nothing is to be done differently there). A change
  // bumps `compositing_changes`.
  bool compositing_manager() const;
  std::uint64_t compositing_changes() const;

  // Redirects another client's top-level window manually (see above),
  // with the window manager's frame around it (the root's child that holds
  // it, followed when the manager frames it anew); false when the server
  // refuses (another client, a compositing manager, redirects it) or the
  // window is gone. Redirecting a window again is a no-op.
  bool redirect(std::uint32_t window);
  // Gives the window back to X's own drawing; a window that is gone is
  // forgotten all the same.
  void unredirect(std::uint32_t window);
  struct Contents {
    const std::uint8_t* data = nullptr;  // premultiplied B, G, R, A; `pitch` bytes a row
    std::size_t pitch = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t version = 0;  // grows each time the pixels are read again
    // Grows each time another root's child is redirected for the window
    // (its frame, anew): X may have drawn that one black meanwhile, over
    // windows that do not draw again by themselves.
    std::uint64_t holds = 0;
    // The rows [changed_first, changed_end) hold whatever differs from the
    // reading before (version - 1): only the rows its damage touched are
    // read again, the whole window after a resize or a new redirection.
    std::int32_t changed_first = 0;
    std::int32_t changed_end = 0;
  };
  // A redirected window's pixels, read again when it reported damage since
  // the last read (else the last read's, same version); none while it is
  // unmapped, gone, or not 32 bits deep. Valid until the next call for the
  // window or its unredirect.
  std::optional<Contents> contents(std::uint32_t window);

  std::vector<std::uint32_t> stacking_order();
  void place(std::uint32_t window, Rect rect);
  void restack_above(std::uint32_t window, std::uint32_t sibling);
  // To the top of the stacking order without taking the focus.
  void raise(std::uint32_t window);
  void flush();

 private:
  struct Impl;
  explicit X11Present(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::platform::x11_present
