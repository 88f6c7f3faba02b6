#pragma once
// The page address of a shared browser window, as the other participants are
// shown it: scheme, host and path only. The address is read from the
// browser's own user interface through accessibility (AT-SPI on Linux); the
// search over the accessible tree is written against `AccessibleNode` so it
// can run on any tree, including a fake one in tests.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atspi/accessible_node.hpp"

namespace tavix::browser_url {

using platform::atspi::AccessibleNode;
using platform::atspi::Rect;

// Trims Unicode white space, requires "http://" or "https://" (lower case),
// cuts before the first "?" or "#", and drops any "user:password@" so that
// credentials typed into an address never reach other participants.
std::optional<std::string> strip_query_and_fragment(std::string_view text);

// Browsers elide the scheme (and sometimes a leading "www.") from the text
// of their address bar. When the text is the page's own address with those
// elided, the page's full address is returned; any other text (one the user
// is typing, say) is returned unchanged.
std::string complete_elided_address(std::string_view bar_text, std::string_view page_address);

// The executable's file name (after the last "/" or "\\"), compared without
// ASCII case against the browsers we know how to read.
bool is_supported_browser(std::string_view executable_path);

// How strongly an element looks like the address bar: 3 (its id or class
// says so), 2 (its name says so), 1 (an unnamed wide field near the top of
// the window, only when both rectangles are known), 0 (not a candidate).
int classify_element(std::string_view name, std::string_view class_name, std::string_view automation_id,
                     const std::optional<Rect>& element, const std::optional<Rect>& window);

struct Match {
  int strength = 0;
  std::string url;
};

// The address of the page the window shows, looked up only when an elided
// address needs it (a lookup costs a walk of the tree); none when unknown.
using PageAddress = std::function<std::optional<std::string>()>;

// Reads one element: its value (completed with `page` where the browser
// elides the scheme), else its name, reduced to an address.
std::optional<Match> read_address_bar(AccessibleNode& element, const std::optional<Rect>& window,
                                      const PageAddress& page = {});

// Searches a window's tree: the edit fields first (the strongest match wins;
// two equally strong fields with different addresses are ambiguous), then a
// depth-first walk of at most 10,000 nodes over the elements whose name alone
// marks them as the address bar (two different addresses: none). Field
// values are completed with `page` as in `read_address_bar`.
std::optional<std::string> find_address_bar_url(AccessibleNode& window_root, const std::optional<Rect>& window,
                                                const PageAddress& page = {});

}  // namespace tavix::browser_url
