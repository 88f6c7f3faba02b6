/*
 * Answers questions about windows and pixels over one Xlib connection, opened in the constructor
 * and closed in the destructor. Title searches and descriptions go through the window tree, while
 * colours come from images fetched from the server and averaged. Reading the screen is the same
 * fetch aimed at the root window after translating coordinates. Other clients may destroy a window
 * between two requests, so a failed request is mostly turned into a skipped window, a zero or an
 * empty optional. Check ok() before any query, since the queries use the connection without
 * testing it.
 */
#include "tavix_test/x_screen.hpp"

#include <cstdlib>
#include <functional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavix::test {
namespace {

// Only the UTF-8 _NET_WM_NAME is read, so a window that sets just the older WM_NAME counts as
// untitled. The length 1024 is in 32-bit units, which caps a title at 4096 bytes.
std::string title(Display* dpy, Window w) {
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

bool has_wm_state(Display* dpy, Window w) {
  const Atom s = XInternAtom(dpy, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // The result code is not needed: n stays 0 when the property is absent or the request fails.
  XGetWindowProperty(dpy, w, s, 0, 1, False, s, &type, &format, &n, &after, &data);
  if (data) XFree(data);
  return n > 0;
}

// Calls `f` for each client window (one with WM_STATE) under `parent`,
// looking through up to two levels of window-manager frames.
void walk(Display* dpy, Window parent, int depth, const std::function<void(Window, const XWindowAttributes&)>& f) {
  Window root = 0, up = 0, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, parent, &root, &up, &kids, &n) == 0) return;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy, kids[i], &a) == 0) continue;
    // A client window is reported and not searched further. Starting from the root with depth 0,
    // the search reaches the root's children, grandchildren and great-grandchildren, and an
    // unmapped frame hides whatever it holds.
    if (has_wm_state(dpy, kids[i])) f(kids[i], a);
    else if (depth < 2 && a.map_state == IsViewable) walk(dpy, kids[i], depth + 1, f);
  }
  if (kids) XFree(kids);
}

}  // namespace

bool rgb_near(const Rgb& got, const Rgb& want, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

// The error handler is process-wide, not tied to this connection. It replaces Xlib's default,
// which ends the process on an error such as BadWindow; with it, the failing call returns and its
// result has to be checked.
XScreen::XScreen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  // Windows come and go under the queries: a vanished one is no failure.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XScreen::~XScreen() {
  if (dpy_) XCloseDisplay(dpy_);
}

std::vector<XScreen::WindowId> XScreen::windows_titled(const std::string& want) {
  XSync(dpy_, False);
  std::vector<WindowId> out;
  walk(dpy_, DefaultRootWindow(dpy_), 0, [&](Window w, const XWindowAttributes& a) {
    if (a.map_state == IsViewable && title(dpy_, w) == want) out.push_back(w);
  });
  return out;
}

std::vector<XScreen::WindowId> XScreen::all_titled(const std::string& want) {
  XSync(dpy_, False);
  std::vector<WindowId> out;
  Window root = 0, up = 0, *tops = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &up, &tops, &n) == 0) return out;
  for (unsigned i = 0; i < n; ++i) {
    // A matching top-level window is taken without looking at its children, so a frame that copies
    // its client's title adds one entry, not two.
    if (title(dpy_, tops[i]) == want) {
      out.push_back(tops[i]);
      continue;
    }
    Window r = 0, p = 0, *kids = nullptr;
    unsigned k = 0;
    if (XQueryTree(dpy_, tops[i], &r, &p, &kids, &k) != 0)
      for (unsigned j = 0; j < k; ++j)
        if (title(dpy_, kids[j]) == want) out.push_back(kids[j]);
    if (kids) XFree(kids);
  }
  if (tops) XFree(tops);
  return out;
}

bool XScreen::viewable(WindowId w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(dpy_, w, &a) != 0 && a.map_state == IsViewable;
}

double XScreen::opacity(WindowId w) {
  Window top = w;
  // Climbs until the parent is the root, which leaves top at the window the manager reads; a
  // window that vanishes on the way counts as opaque.
  for (;;) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy_, top, &root, &parent, &kids, &n) == 0) return 1;
    if (kids != nullptr) XFree(kids);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  const Atom property = XInternAtom(dpy_, "_NET_WM_WINDOW_OPACITY", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  double out = 1;
  // Xlib hands format 32 items over as unsigned long, which may be 64 bits wide, so the mask keeps
  // the low 32. A value of 0x7fffffff gives about 0.5, and 0xffffffff gives exactly 1.
  if (XGetWindowProperty(dpy_, top, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32 && count == 1)
    out = static_cast<double>(*reinterpret_cast<unsigned long*>(data) & 0xffffffffUL) / 0xffffffffUL;
  if (data != nullptr) XFree(data);
  return out;
}

int XScreen::depth(WindowId w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy_, w, &a) != 0 ? a.depth : 0;
}

std::string XScreen::describe() {
  XSync(dpy_, False);
  std::string out;
  walk(dpy_, DefaultRootWindow(dpy_), 0, [&](Window w, const XWindowAttributes& a) {
    out += "\n  '" + title(dpy_, w) + "' " + (a.map_state == IsViewable ? "viewable" : "unmapped") + " " +
           std::to_string(a.width) + "x" + std::to_string(a.height);
  });
  return out;
}

std::string XScreen::windows_at(int root_x, int root_y) {
  XSync(dpy_, False);
  Window root = 0, up = 0, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &up, &kids, &n) == 0) return "";
  std::vector<std::string> found;  // bottom first
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy_, kids[i], &a) == 0 || a.map_state != IsViewable) continue;
    // The right and bottom edges are exclusive: a window at x 100 with width 50 covers 100 to 149.
    if (root_x < a.x || root_y < a.y || root_x >= a.x + a.width || root_y >= a.y + a.height) continue;
    std::string name = title(dpy_, kids[i]);
    // An untitled frame borrows the first title found among its clients. The walk starts at depth
    // 1 because this window is already one level below the root.
    if (name.empty())
      walk(dpy_, kids[i], 1, [&](Window w, const XWindowAttributes&) {
        if (name.empty()) name = title(dpy_, w);
      });
    const double alpha = opacity(kids[i]);
    found.push_back("'" + name + "' " + std::to_string(a.width) + "x" + std::to_string(a.height) + " depth " +
                    std::to_string(a.depth) + (alpha < 1 ? " opacity " + std::to_string(alpha).substr(0, 4) : ""));
  }
  if (kids) XFree(kids);
  std::string out;
  // XQueryTree lists children bottom to top, so reading backwards puts the topmost first.
  for (auto it = found.rbegin(); it != found.rend(); ++it) out += (out.empty() ? "" : ", ") + *it;
  return out;
}

std::pair<int, int> XScreen::size(WindowId w) {
  XWindowAttributes a{};
  XGetWindowAttributes(dpy_, w, &a);
  return {a.width, a.height};
}

std::optional<XScreen::Placement> XScreen::root_rect(WindowId w) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(dpy_, w, &a) == 0) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // The attributes' own x and y are relative to the parent, which may be a window manager's frame,
  // so the window's origin is translated to the root instead.
  if (XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child) == 0) return std::nullopt;
  return Placement{x, y, a.width, a.height};
}

XScreen::WindowId XScreen::video_child(WindowId surface) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(dpy_, surface, &root, &parent, &kids, &n) != 0)
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      XGetWindowAttributes(dpy_, kids[i], &a);
      // With several matches the last one wins, which is the topmost in stacking order.
      if (a.x == 0 && a.y == 44 && a.map_state == IsViewable) found = kids[i];
    }
  if (kids) XFree(kids);
  return found;
}

std::optional<std::vector<Rgb>> XScreen::pixels(WindowId win, int x, int y, int w, int h) {
  XSync(dpy_, False);
  // The result is null when the rectangle reaches outside the window or the window is not
  // viewable.
  XImage* img = XGetImage(dpy_, win, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  std::vector<Rgb> out;
  out.reserve(std::size_t(w) * std::size_t(h));
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      // Takes red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7, dropping any alpha:
      // 0x0A141E becomes 10, 20, 30.
      out.push_back({int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)});
    }
  XDestroyImage(img);
  return out;
}

namespace {

std::optional<Rgb> average(const std::optional<std::vector<Rgb>>& px) {
  if (!px || px->empty()) return std::nullopt;
  Rgb sum{0, 0, 0};
  for (const auto& p : *px)
    for (int c = 0; c < 3; ++c) sum[c] += p[c];
  for (int c = 0; c < 3; ++c) sum[c] /= int(px->size());
  // Integer division rounds down, so a mean of 99.9 becomes 99.
  return sum;
}

}  // namespace

// The square runs from x - 20 to x + 19, so a point nearer than 20 pixels to the left or top edge
// gives no colour.
std::optional<Rgb> XScreen::colour(WindowId w, int x, int y) { return average(pixels(w, x - 20, y - 20, 40, 40)); }

std::optional<std::vector<Rgb>> XScreen::screen_pixels(WindowId win, int x, int y, int w, int h) {
  XSync(dpy_, False);
  const Window root = DefaultRootWindow(dpy_);
  int rx = 0, ry = 0;
  Window child = 0;
  if (!XTranslateCoordinates(dpy_, win, root, x, y, &rx, &ry, &child)) return std::nullopt;
  // The rectangle must lie wholly on the screen, or the read gives nothing. For a window at root x
  // 300, x 80 is read from root x 380.
  return pixels(root, rx, ry, w, h);
}

std::optional<Rgb> XScreen::screen_colour(WindowId win, int x, int y) {
  return average(screen_pixels(win, x - 20, y - 20, 40, 40));
}

}  // namespace tavix::test
