/*
 * Answers questions about X11 windows by sending a request and waiting for its reply, so each
 * query costs at least one round trip. The queries share the connection in `X11Connection::Impl`,
 * whose `property` reads raw bytes and whose `cardinals` turns them into 32-bit words.
 * `window_info` gathers the single facts into one record, using `window_client_pid`,
 * `window_frame` and `is_view_title` on the way. A window can vanish between two requests, so each
 * reply is checked for null and freed once its values are copied out.
 */
#include "platform/window_info/window_info.hpp"

#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/xcb/xcb_connect.hpp"

namespace tavix::platform::window_info {

struct X11Connection::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t wm_state = XCB_ATOM_NONE;  // looked up on first use

  ~Impl() {
    if (c != nullptr) xcb_disconnect(c);
  }

  xcb_atom_t atom(const char* name) { return xcb::atom(c, name); }

  // The raw bytes of a property (any type), or none.
  std::optional<std::vector<std::uint8_t>> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                                    std::uint8_t* format_out = nullptr) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    // The length is in 32-bit units, so at most 65536 bytes of a property are read.
    auto cookie = xcb_get_property(c, 0, w, prop, type, 0, 16384);
    auto* reply = xcb_get_property_reply(c, cookie, nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> out;
    // Type None in the reply means the window has no such property. One that exists without data
    // gives an empty vector instead, and `format_out` is written only when the property exists.
    if (reply->type != XCB_ATOM_NONE) {
      auto len = xcb_get_property_value_length(reply);
      auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
      out.emplace(data, data + len);
      if (format_out != nullptr) *format_out = reply->format;
    }
    std::free(reply);
    return out;
  }

  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::uint8_t format = 0;
    auto bytes = property(w, prop, type, &format);
    std::vector<std::uint32_t> out;
    // Data in 8-bit or 16-bit items is refused rather than read as words. Callers get the same
    // empty vector as for a missing property.
    if (!bytes || format != 32) return out;
    out.resize(bytes->size() / 4);
    // An empty property has no data to copy (and memcpy takes no null).
    if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * 4);
    return out;
  }
};

X11Connection::X11Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Connection::~X11Connection() = default;

bool X11Connection::broken() const { return impl_->c == nullptr || xcb_connection_has_error(impl_->c) != 0; }

std::unique_ptr<X11Connection> X11Connection::open(const char* display) {
  auto connection = xcb::connect(display);
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->c = connection->c;
  impl->root = connection->root;
  return std::unique_ptr<X11Connection>(new X11Connection(std::move(impl)));
}

bool is_view_title(std::string_view title) {
  constexpr std::string_view base = "Tavix View";
  // `substr` from 0 is valid on a shorter title too; the shorter piece simply compares unequal.
  if (title.substr(0, base.size()) != base) return false;
  if (title.size() == base.size()) return true;
  // The next character must be a separator, so "Tavix View #2" matches and "Tavix Viewer" does
  // not.
  switch (title[base.size()]) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case '#':
    case '-':
    case ':': return true;
    default: return false;
  }
}

std::optional<std::uint32_t> window_client_pid(X11Connection& x, WindowHandle window) {
  auto& i = x.impl();
  // Any resource id names the client that created it, so the window's own id is enough to ask for
  // the pid.
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto cookie = xcb_res_query_client_ids(i.c, 1, &spec);
  auto* reply = xcb_res_query_client_ids_reply(i.c, cookie, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::uint32_t> pid;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    // Entries of another kind, or without a value, are passed over; the first real pid wins. If
    // there is none, the result stays empty rather than 0.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    pid = *xcb_res_client_id_value_value(it.data);
    break;
  }
  std::free(reply);
  return pid;
}

std::optional<bool> window_iconic(X11Connection& x, WindowHandle window) {
  auto& i = x.impl();
  if (window == 0) return std::nullopt;
  // While the atom is still unknown, each call looks it up again; once found, it is kept for the
  // connection.
  if (i.wm_state == XCB_ATOM_NONE) i.wm_state = i.atom("WM_STATE");
  // ICCCM 4.1.3.1: the first word is the state; 3 is IconicState.
  auto words = i.cardinals(window, i.wm_state, i.wm_state);
  if (words.empty()) return std::nullopt;
  return words[0] == 3;
}

std::optional<std::string> process_image_path(std::uint32_t process_id) {
  if (process_id == 0) return std::nullopt;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(process_id) + "/exe", ec);
  // The link cannot be read once the process is gone or when permission is lacking; both give
  // none.
  if (ec) return std::nullopt;
  return path.string();
}

std::optional<WindowFrame> window_frame(X11Connection& x, WindowHandle window) {
  if (window == 0) return std::nullopt;
  auto& i = x.impl();
  auto* geo = xcb_get_geometry_reply(i.c, xcb_get_geometry(i.c, window), nullptr);
  if (geo == nullptr) return std::nullopt;
  std::int64_t w = geo->width, h = geo->height;
  std::free(geo);
  // Geometry gives a position relative to the parent, which may be a window manager's frame.
  // Translating the window's own (0, 0) gives its place on the root instead.
  auto* tr = xcb_translate_coordinates_reply(i.c, xcb_translate_coordinates(i.c, window, i.root, 0, 0), nullptr);
  if (tr == nullptr) return std::nullopt;
  std::int64_t x0 = tr->dst_x, y0 = tr->dst_y;
  std::free(tr);
  // The window manager's decorations around the client area.
  auto extents = i.cardinals(window, i.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
  // The order is left, right, top, bottom. A client of 800 × 600 at (100, 130) with extents 4, 4,
  // 30, 4 becomes 808 × 634 at (96, 100). Without exactly four words the client area itself is the
  // frame.
  if (extents.size() == 4) {
    x0 -= extents[0];
    y0 -= extents[2];
    w += static_cast<std::int64_t>(extents[0]) + extents[1];
    h += static_cast<std::int64_t>(extents[2]) + extents[3];
  }
  // The sums are kept in 64 bits so that huge extents are caught here instead of wrapping when
  // narrowed.
  if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return std::nullopt;
  return WindowFrame{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(w),
                     static_cast<std::int32_t>(h)};
}

std::optional<WindowShown> window_shown(X11Connection& x, WindowHandle window) {
  if (window == 0) return std::nullopt;
  auto& i = x.impl();
  auto* attrs = xcb_get_window_attributes_reply(i.c, xcb_get_window_attributes(i.c, window), nullptr);
  if (attrs == nullptr) return std::nullopt;
  WindowShown shown;
  shown.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(attrs);
  const auto states = i.cardinals(window, i.atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
  const xcb_atom_t hidden = i.atom("_NET_WM_STATE_HIDDEN");
  // An unknown atom is None and must not match an entry in the list.
  shown.minimized = hidden != XCB_ATOM_NONE && std::find(states.begin(), states.end(), hidden) != states.end();
  if (!shown.minimized) shown.minimized = window_iconic(x, window).value_or(false);
  return shown;
}

namespace {

// Some clients store the terminating NUL with the text; trailing ones are dropped, while a NUL
// inside the text stays.
std::string text_of(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return {};
  std::string s(bytes->begin(), bytes->end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char p, char q) {
           // `tolower` is undefined for negative values, which a plain `char` above 0x7F can be,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(q));
         });
}

}  // namespace

std::optional<std::string> window_title(X11Connection& x, WindowHandle window) {
  if (window == 0) return std::nullopt;
  auto& i = x.impl();
  if (auto net_name = i.property(window, i.atom("_NET_WM_NAME"), i.atom("UTF8_STRING"))) return text_of(net_name);
  auto legacy = i.property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
  if (!legacy) return std::nullopt;
  // A STRING property is ISO Latin-1 (ICCCM 2.7.1): each byte is its own
  // code point.
  std::string out;
  for (std::uint8_t b : text_of(legacy)) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Two UTF-8 bytes hold the upper two and lower six bits: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::optional<WindowInfo> window_info(X11Connection& x, WindowHandle window, std::uint32_t own_process_id) {
  if (window == 0) return std::nullopt;
  auto& i = x.impl();
  WindowInfo info;
  info.own_process_id = own_process_id;
  info.process_id = window_client_pid(x, window).value_or(0);

  const xcb_atom_t utf8 = i.atom("UTF8_STRING");
  auto net_name = i.property(window, i.atom("_NET_WM_NAME"), utf8);
  info.title = net_name ? text_of(net_name) : text_of(i.property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING));
  // The limit counts bytes, not characters.
  if (info.title.size() > 2048) info.title.resize(2048);

  if (auto cls = i.property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
    // "instance\0class\0"
    std::string raw(cls->begin(), cls->end());
    auto nul = raw.find('\0');
    if (nul != std::string::npos) {
      auto rest = raw.substr(nul + 1);
      auto end = rest.find('\0');
      // For "xterm\0XTerm\0" this takes "XTerm". If the second NUL is missing, `end` is `npos` and
      // the rest is taken whole; without a first NUL there is no class name.
      info.class_name = rest.substr(0, end);
    }
  }
  if (info.class_name &&
      (ieq(*info.class_name, "Windows.UI.Core.CoreWindow") || ieq(*info.class_name, "ControlCenterWindow"))) {
    if (auto path = process_image_path(info.process_id))
      info.process_name = std::filesystem::path(*path).filename().string();
  }

  // Ownership: the transient-for chain.
  auto owner_of = [&](xcb_window_t w) -> xcb_window_t {
    auto v = i.cardinals(w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    return v.empty() ? 0 : v[0];
  };
  xcb_window_t owner = owner_of(window);
  info.has_owner = owner != 0;
  xcb_window_t top = window;
  // The step limit ends a chain that loops through several windows, and the check for `next ==
  // top` ends one that names itself. A dialog transient for a main window that has no owner ends
  // at the main window, so `owned_root` is true.
  for (int depth = 0; depth < 32; ++depth) {
    auto next = owner_of(top);
    if (next == 0 || next == top) break;
    top = next;
  }
  info.owned_root = top != window;

  // Type hints and state.
  auto types = i.cardinals(window, i.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
  auto states = i.cardinals(window, i.atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
  auto has = [](const std::vector<std::uint32_t>& v, xcb_atom_t a) {
    // None is refused, so a type or state whose atom is unknown does not match a zero word in the
    // property.
    return a != XCB_ATOM_NONE && std::find(v.begin(), v.end(), a) != v.end();
  };
  for (const char* t : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                        "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_DOCK"})
    if (has(types, i.atom(t))) info.tool_window = true;
  if (has(states, i.atom("_NET_WM_STATE_SKIP_TASKBAR"))) info.tool_window = true;
  // The two lists overlap on purpose of the flags: a dock, menu, tooltip or notification sets
  // both, a utility or toolbar only `tool_window`, a desktop or splash only `system_window`.
  for (const char* t :
       {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_MENU",
        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
        "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_SPLASH"})
    if (has(types, i.atom(t))) info.system_window = true;
  info.app_window = has(types, i.atom("_NET_WM_WINDOW_TYPE_NORMAL"));
  info.minimized = has(states, i.atom("_NET_WM_STATE_HIDDEN"));

  if (auto* attrs = xcb_get_window_attributes_reply(i.c, xcb_get_window_attributes(i.c, window), nullptr)) {
    info.visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
  }

  info.frame = window_frame(x, window);
  if (info.frame) {
    info.width = info.frame->width;
    info.height = info.frame->height;
  }

  // 0 stands for an unknown pid, so it must not match even when the caller passes 0 as its own.
  const bool ours = info.process_id != 0 && info.process_id == own_process_id;
  // Any program can choose such a title, so it counts only together with our pid. The two flags
  // are never both true.
  info.is_view_window = ours && is_view_title(info.title);
  info.is_own_window = ours && !info.is_view_window;
  return info;
}

std::vector<WindowHandle> top_level_windows(X11Connection& x) {
  auto& i = x.impl();
  auto stacking = i.cardinals(i.root, i.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
  // An empty list falls back to the root's children just as a missing one does.
  if (stacking.empty()) {
    if (auto* tree = xcb_query_tree_reply(i.c, xcb_query_tree(i.c, i.root), nullptr)) {
      const auto* kids = xcb_query_tree_children(tree);
      // Copied before the free, because `kids` points into the reply.
      stacking.assign(kids, kids + xcb_query_tree_children_length(tree));
      std::free(tree);
    }
  }
  // Both lists run bottom to top.
  return std::vector<WindowHandle>(stacking.rbegin(), stacking.rend());
}

std::optional<std::vector<std::uint32_t>> window_icon(X11Connection& x, WindowHandle window, std::uint32_t size) {
  if (size == 0) return std::nullopt;
  auto& i = x.impl();
  const auto data = i.cardinals(window, i.atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL);
  // Entries of width, height, then width × height ARGB words.
  std::size_t best = SIZE_MAX;
  std::uint32_t best_w = 0, best_h = 0;
  for (std::size_t at = 0; at + 2 <= data.size();) {
    const std::uint32_t w = data[at], h = data[at + 1];
    // The product is taken in 64 bits, so large sizes from the property cannot wrap and slip past
    // the bounds check.
    const std::uint64_t n = std::uint64_t{w} * h;
    // The loop condition keeps the subtraction from going below zero. A zero side or an image
    // longer than the remaining words ends the scan, and the best entry found so far is still
    // used.
    if (w == 0 || h == 0 || n > data.size() - at - 2) break;
    const bool big_enough = w >= size && h >= size;
    const bool best_big_enough = best != SIZE_MAX && best_w >= size && best_h >= size;
    // For size 32 and entries of 16, 48 and 64 square, 16 is taken as the first, 48 replaces it as
    // large enough, and 64 loses for having more pixels. For size 128 none is large enough, so
    // each larger one wins and 64 is left.
    bool take = best == SIZE_MAX;
    if (!take && big_enough && !best_big_enough) take = true;
    if (!take && big_enough && best_big_enough && n < std::uint64_t{best_w} * best_h) take = true;
    if (!take && !big_enough && !best_big_enough && n > std::uint64_t{best_w} * best_h) take = true;
    if (take) {
      best = at + 2;
      best_w = w;
      best_h = h;
    }
    // Skips the two size words and the pixels: after a 16 × 16 entry at 0 the next starts at 258.
    at += 2 + static_cast<std::size_t>(n);
  }
  if (best == SIZE_MAX) return std::nullopt;
  std::vector<std::uint32_t> out(static_cast<std::size_t>(size) * size);
  // Each output pixel copies one source pixel without blending. From 48 to 32 wide, column 31
  // reads 31 × 48 / 32 = 46; the result stays below the source width.
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t xx = 0; xx < size; ++xx)
      out[static_cast<std::size_t>(y) * size + xx] =
          data[best + static_cast<std::size_t>(y * best_h / size) * best_w + (xx * best_w / size)];
  return out;
}

}  // namespace tavix::platform::window_info
