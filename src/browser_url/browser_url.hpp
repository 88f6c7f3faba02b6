#pragma once
// The page address of a shared browser window, as the other participants are
// shown it: scheme, host and path only. The address is read from the
// browser's own user interface through accessibility (AT-SPI on Linux); the
// search over the accessible tree is written against `AccessibleNode` so it
// can run on any tree, including a fake one in tests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::browser_url {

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

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// How strongly an element looks like the address bar: 3 (its id or class
// says so), 2 (its name says so), 1 (an unnamed wide field near the top of
// the window, only when both rectangles are known), 0 (not a candidate).
int classify_element(std::string_view name, std::string_view class_name, std::string_view automation_id,
                     const std::optional<Rect>& element, const std::optional<Rect>& window);

// One node of an accessible tree. Every accessor may fail (empty / nullopt).
class AccessibleNode {
 public:
  virtual ~AccessibleNode() = default;
  virtual std::string name() = 0;
  virtual std::string class_name() = 0;
  virtual std::string automation_id() = 0;
  virtual std::optional<std::string> value() = 0;
  virtual std::optional<Rect> bounds() = 0;
  virtual bool is_edit() = 0;
  virtual std::vector<std::unique_ptr<AccessibleNode>> children() = 0;
};

struct Match {
  int strength = 0;
  std::string url;
};

// Reads one element: its value, else its name, reduced to an address.
std::optional<Match> read_address_bar(AccessibleNode& element, const std::optional<Rect>& window);

// Searches a window's tree: the edit fields first (the strongest match wins;
// two equally strong fields with different addresses are ambiguous), then a
// depth-first walk of at most 10,000 nodes over the elements whose name alone
// marks them as the address bar (two different addresses: none).
std::optional<std::string> find_address_bar_url(AccessibleNode& window_root, const std::optional<Rect>& window);

}  // namespace tavix::browser_url
