#pragma once
// A window's accessible tree as another program exposes it on the desktop's
// accessibility bus (AT-SPI), seen through `AccessibleNode`.
//
// Calls may come from several threads at once. Programs expose their tree
// only while accessibility is on for the session; otherwise there is nothing
// to read and the calls give none.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/atspi/accessible_node.hpp"

namespace tavix::platform::atspi {

struct WindowQuery {
  std::uint32_t process_id = 0;
  std::string title;          // the window's title, to pick its frame
  std::optional<Rect> frame;  // the window's frame on the screen, if known
};

// The address of the web document the frame shows (its first document on
// screen), found by a walk of the frame's tree on the first call and kept for
// the rest of the visit; none when the frame shows no document.
using DocumentAddress = std::function<std::optional<std::string>()>;

// Finds the accessible frame of the window (its program's frame whose name
// is the title, else whose extents are the window's, else the program's only
// frame on screen) and calls `visit` with it, the frame's extents and the
// lookup of its document's address. False when the bus, the program or the
// frame cannot be found; `visit` is not called then.
//
// The tree handed over does not descend into web documents: a browser's own
// controls are all outside the page, and the page could hold fields dressed
// up as its controls.
bool with_window_tree(const WindowQuery& query,
                      const std::function<void(AccessibleNode& frame, const std::optional<Rect>& extents,
                                               const DocumentAddress& document_address)>& visit);

// One element of a window's tree as the assistant's digest reads it, web
// documents included (a page is what the digest is for). The role is the
// digest's name for it ("Button", "Edit", ..., "UIAUnknown"). The value is
// never read from a password text or anything inside one.
struct ElementTreeNode {
  std::string role = "UIAUnknown";
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<Rect> extents;  // screen pixels; none when unreadable
  std::vector<ElementTreeNode> children;
};

struct ElementWalkLimits {
  std::size_t max_elements = 5000;
  int max_depth = 25;  // the frame is at depth 0
  // Asked before each element: the walk ends and keeps what it read.
  std::function<bool()> should_stop;
};

// The tree of the window's frame, found as `with_window_tree` finds it;
// none when the bus, the program or the frame cannot be found.
std::optional<ElementTreeNode> read_element_tree(const WindowQuery& query, const ElementWalkLimits& limits);

// What has the keyboard focus inside one program, as its accessible tree
// says: the walk goes into web documents too, since a page's own password
// field is as secret as any.
struct FocusedAccessible {
  bool password = false;  // a password text
  bool editable = false;
};

// The focused accessible of the program with this pid; none when the bus,
// the program or a focused accessible cannot be found (an application
// without an accessible tree).
std::optional<FocusedAccessible> focused_accessible(std::uint32_t process_id);

}  // namespace tavix::platform::atspi
