/*
 * Finds the page address in a browser's address bar by scoring the nodes of an accessible tree.
 * The search collects the nodes once, depth first, then makes up to two passes over them: edit
 * fields scored by id, class, name and position, then elements recognised by name alone. In both
 * passes a value that lacks its scheme is compared with the page's own address and completed on a
 * match. Each candidate is then reduced to scheme, host and path, and text that is not a web
 * address drops out there.
 */
#include "services/browser_url/browser_url.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"

namespace tavix::browser_url {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

constexpr std::size_t kMaxNodes = 10'000;

bool has_web_scheme(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// A field's value, with an elided scheme put back from the page's address;
// the address is looked up only for a value that needs it.
std::optional<std::string> value_of(AccessibleNode& node, const PageAddress& page) {
  auto v = node.value();
  if (!v || !page) return v;
  std::string_view shown = trim_white_space(*v);
  if (shown.empty() || has_web_scheme(shown)) return v;
  if (auto address = page()) return complete_elided_address(*v, *address);
  return v;
}

}  // namespace

std::optional<std::string> strip_query_and_fragment(std::string_view text) {
  std::string_view t = trim_white_space(text);
  std::size_t scheme_len;
  if (t.starts_with("https://")) {
    scheme_len = 8;
  } else if (t.starts_with("http://")) {
    scheme_len = 7;
  } else {
    return std::nullopt;
  }
  // Cutting first keeps an "@" inside the query or fragment out of the user information search
  // below. With neither character present, find_first_of gives npos and the whole text stays.
  t = t.substr(0, t.find_first_of("?#"));
  std::string out(t);
  // user information sits between the scheme and the first "@" of the
  // authority (which ends at the first "/").
  std::size_t authority_end = out.find('/', scheme_len);
  // Searching backwards from the end of the authority finds its last "@", so a password that
  // itself contains one is removed whole, while an "@" in the path is ignored. For the https
  // prefix followed by u:p@h/x, the "@" is at 11 and the slash at 13, so 4 characters from index 8
  // are erased and h/x remains.
  std::size_t at = out.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
  if (at != std::string::npos && at >= scheme_len && (authority_end == std::string::npos || at < authority_end)) {
    out.erase(scheme_len, at + 1 - scheme_len);
  }
  return out;
}

std::string complete_elided_address(std::string_view bar_text, std::string_view page_address) {
  std::string_view text = trim_white_space(bar_text);
  if (text.empty() || has_web_scheme(text)) return std::string(bar_text);
  std::string_view rest = page_address;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::string(bar_text);
  }
  // Bars drop the "/" of an empty path as well.
  auto same = [&](std::string_view shown) {
    // Only a match of the whole text counts, so a partly typed address is not completed. A page
    // address ending in host/ matches a bar that shows host/ or host.
    return shown == text || (shown.ends_with('/') && shown.substr(0, shown.size() - 1) == text);
  };
  if (same(rest) || (rest.starts_with("www.") && same(rest.substr(4)))) return std::string(page_address);
  return std::string(bar_text);
}

bool is_supported_browser(std::string_view executable_path) {
  auto slash = executable_path.find_last_of("/\\");
  std::string file = ascii_lower(slash == std::string_view::npos ? executable_path : executable_path.substr(slash + 1));
  // The Linux executables of the browsers whose address bar we read.
  static constexpr std::array<std::string_view, 13> kBrowsers = {
      "chrome",         "google-chrome", "chromium",    "chromium-browser", "brave",   "brave-browser", "msedge",
      "microsoft-edge", "firefox",       "firefox-esr", "firefox-bin",      "vivaldi", "vivaldi-bin"};
  // The whole lower-cased file name must equal an entry, which is why variants such as
  // "chromium-browser" are listed beside "chromium".
  return std::find(kBrowsers.begin(), kBrowsers.end(), file) != kBrowsers.end();
}

int classify_element(std::string_view name, std::string_view class_name, std::string_view automation_id,
                     const std::optional<Rect>& element, const std::optional<Rect>& window) {
  std::string n = ascii_lower(name), c = ascii_lower(class_name), id = ascii_lower(automation_id);
  // Tests run from strongest to weakest and the first hit returns, so an element that matches by
  // both id and name scores 3.
  if (contains(id, "urlbar") || contains(c, "omnibox")) return 3;
  if (contains(n, "address bar") || contains(n, "address and search") || contains(n, "location bar") ||
      contains(n, "omnibox"))
    return 2;
  // Position is the last resort, and both ends of the range are included: with the window's top at
  // 100, a field at least 200 wide qualifies with its own top from 100 to 280.
  if (element && window && element->width >= 200 && element->y >= window->y && element->y <= window->y + 180) return 1;
  return 0;
}

std::optional<Match> read_address_bar(AccessibleNode& element, const std::optional<Rect>& window,
                                      const PageAddress& page) {
  std::string name = element.name();
  std::optional<Rect> bounds;
  // Bounds matter only when the window's rectangle is known too, so they are not queried without
  // it.
  if (window) bounds = element.bounds();
  int strength = classify_element(name, element.class_name(), element.automation_id(), bounds, window);
  if (strength == 0) return std::nullopt;
  std::optional<std::string> url;
  if (auto v = value_of(element, page)) url = strip_query_and_fragment(*v);
  // Reached when the element has no value or its value is not a web address; the name must then
  // carry the scheme itself, as it is not completed from the page.
  if (!url) url = strip_query_and_fragment(name);
  if (!url) return std::nullopt;
  return Match{strength, *url};
}

std::optional<std::string> find_address_bar_url(AccessibleNode& root, const std::optional<Rect>& window,
                                                const PageAddress& page) {
  // Stage 1: edit fields, strongest first-come match; a tie with a different
  // address means we cannot tell which field is the address bar.
  std::optional<Match> kept;
  bool ambiguous = false;
  // Owns every node below the root for the whole search, because the stack and the order list hold
  // raw pointers. Moving a unique_ptr into it does not move the node.
  std::vector<std::unique_ptr<AccessibleNode>> owned;
  std::vector<AccessibleNode*> stack{&root};
  std::size_t visited = 0;
  std::vector<AccessibleNode*> order;  // depth-first order, for the second stage
  while (!stack.empty() && visited < kMaxNodes) {
    AccessibleNode* node = stack.back();
    stack.pop_back();
    ++visited;
    order.push_back(node);
    auto kids = node->children();
    // Children are pushed last to first so that the first child is popped first, which keeps the
    // order list in document order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      stack.push_back(it->get());
      owned.push_back(std::move(*it));
    }
  }
  // Nodes left on the stack mean that the node limit ended the walk and part of the tree was not
  // seen.
  bool tree_too_big = !stack.empty();
  for (AccessibleNode* node : order) {
    if (!node->is_edit()) continue;
    auto m = read_address_bar(*node, window, page);
    if (!m) continue;
    if (!kept || m->strength > kept->strength) {
      // Equal strength with the same address falls through both branches and is no conflict.
      kept = m;
    } else if (m->strength == kept->strength && m->url != kept->url) {
      ambiguous = true;
      break;
    }
  }
  if (kept && !ambiguous) return kept->url;

  // Stage 2: any element whose name alone marks it as the address bar.
  if (tree_too_big) return std::nullopt;
  std::optional<std::string> found;
  for (AccessibleNode* node : order) {
    // With no class, id or rectangles passed in, the score can only be 2 or 0, so this tests the
    // name alone.
    if (classify_element(node->name(), {}, {}, std::nullopt, std::nullopt) != 2) continue;
    auto v = value_of(*node, page);
    if (!v) continue;
    auto url = strip_query_and_fragment(*v);
    if (!url) continue;
    if (found && *found != *url) return std::nullopt;
    found = url;
  }
  return found;
}

}  // namespace tavix::browser_url
