// The injector's X server through Xlib: XTest for the records, XKB for key
// names, levels and remapping, SHAPE for click-through windows, X-Resource
// (through window_info) for the client pid, and the raw-key listener for
// the physical key state.

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "logging/log.hpp"
#include "platform/input/injector_display.hpp"
#include "platform/input/raw_key_listener.hpp"
#include "platform/window_info/window_info.hpp"
#include "platform/x11_errors/x11_errors.hpp"

namespace tavix::platform::input {
namespace {

constexpr const char* kTarget = "desktop_lib::windows_remote_control";

class XlibDisplay final : public InjectorDisplay {
 public:
  ~XlibDisplay() override {
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
    x11_errors::disconnect(d_);
  }

  bool open(const char* display) {
    d_ = x11_errors::connect(display);
    if (d_ == nullptr) {
      TAVIX_WARN(kTarget, "windows-remote-control: no X display for input injection");
      return false;
    }
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d_, &ev, &err, &major, &minor)) {
      TAVIX_WARN(kTarget, "windows-remote-control: the X server has no XTest; remote input is off");
      return false;
    }
    int xi_opcode = 0;
    int xi_major = 2, xi_minor = 0;
    if (!XQueryExtension(d_, "XInputExtension", &xi_opcode, &ev, &err) ||
        XIQueryVersion(d_, &xi_major, &xi_minor) != Success) {
      TAVIX_WARN(kTarget, "windows-remote-control: the X server has no XInput 2; remote input is off");
      return false;
    }
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_op = 0, xkb_err = 0;
    if (!XkbQueryExtension(d_, &xkb_op, &xkb_event_, &xkb_err, &xkb_major, &xkb_minor)) {
      TAVIX_WARN(kTarget, "windows-remote-control: the X server has no XKB; remote input is off");
      return false;
    }
    XkbSelectEvents(d_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    int shape_ev = 0, shape_err = 0;
    has_shape_ = XShapeQueryExtension(d_, &shape_ev, &shape_err) != 0;
    screen_ = DefaultScreen(d_);
    root_ = RootWindow(d_, screen_);
    xcb_ = window_info::X11Connection::open(display);
    reload_keymap();
    return listener_.start(display != nullptr ? display : "");
  }

  WindowId root() const override { return static_cast<WindowId>(root_); }

  std::optional<WindowAttributes> attributes(WindowId w) override {
    if (w == 0 || x11_errors::is_broken(d_)) return std::nullopt;
    XWindowAttributes a{};
    x11_errors::clear_error();
    const Status ok = XGetWindowAttributes(d_, w, &a);
    if (x11_errors::take_error() != 0 || ok == 0) return std::nullopt;
    return WindowAttributes{Rect{a.x, a.y, a.width, a.height}, a.border_width, a.map_state == IsViewable,
                            a.c_class == InputOnly, a.override_redirect != 0};
  }

  std::vector<WindowId> children_top_first(WindowId w) override {
    Window r = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    x11_errors::clear_error();
    std::vector<WindowId> out;
    if (XQueryTree(d_, w, &r, &parent, &kids, &n) != 0 && kids != nullptr) {
      for (unsigned i = n; i > 0; --i) out.push_back(static_cast<WindowId>(kids[i - 1]));
    }
    if (kids != nullptr) XFree(kids);
    x11_errors::take_error();
    return out;
  }

  std::optional<WindowId> parent_of(WindowId w) override {
    Window r = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    x11_errors::clear_error();
    const Status ok = XQueryTree(d_, w, &r, &parent, &kids, &n);
    if (kids != nullptr) XFree(kids);
    if (x11_errors::take_error() != 0 || ok == 0) return std::nullopt;
    return static_cast<WindowId>(parent);
  }

  std::optional<WindowId> window_property(WindowId w, std::string_view property) override {
    if (x11_errors::is_broken(d_)) return std::nullopt;
    const PropertyReply r(d_, w, atom(property), 1, XA_WINDOW);
    if (r.status != Success || r.data == nullptr || r.format != 32 || r.count < 1) return std::nullopt;
    return static_cast<WindowId>(reinterpret_cast<const unsigned long*>(r.data)[0]);
  }

  bool has_property(WindowId w, std::string_view property) override {
    const PropertyReply r(d_, w, atom(property), 0, AnyPropertyType);
    return r.status == Success && r.error == 0 && r.type != None;
  }

  bool atom_list_holds(WindowId w, std::string_view property, std::string_view value) override {
    const PropertyReply r(d_, w, atom(property), 64, XA_ATOM);
    if (r.status != Success || r.data == nullptr || r.format != 32) return false;
    const Atom wanted = atom(value);
    const auto* atoms = reinterpret_cast<const unsigned long*>(r.data);
    return std::find(atoms, atoms + r.count, wanted) != atoms + r.count;
  }

  std::optional<Point> root_origin(WindowId w) override {
    int x = 0, y = 0;
    Window child = 0;
    x11_errors::clear_error();
    const Bool ok = XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child);
    if (x11_errors::take_error() != 0 || !ok) return std::nullopt;
    return Point{x, y};
  }

  std::optional<WindowId> child_at(WindowId w, Point p) override {
    int x = 0, y = 0;
    Window child = 0;
    x11_errors::clear_error();
    const Bool ok = XTranslateCoordinates(d_, root_, w, p.x, p.y, &x, &y, &child);
    if (x11_errors::take_error() != 0 || !ok || child == None) return std::nullopt;
    return static_cast<WindowId>(child);
  }

  std::optional<std::vector<Rect>> input_shape(WindowId w) override {
    if (!has_shape_) return std::nullopt;
    int count = 0, ordering = 0;
    x11_errors::clear_error();
    XRectangle* rects = XShapeGetRectangles(d_, w, ShapeInput, &count, &ordering);
    if (x11_errors::take_error() != 0) {
      if (rects != nullptr) XFree(rects);
      return std::nullopt;
    }
    std::vector<Rect> out;
    for (int i = 0; i < count; ++i) out.push_back(Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (rects != nullptr) XFree(rects);
    return out;
  }

  WindowId input_focus() override {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    return static_cast<WindowId>(focus);
  }

  std::uint32_t client_pid(WindowId w) override {
    if (!xcb_ || w == 0) return 0;
    return window_info::window_client_pid(*xcb_, static_cast<window_info::WindowHandle>(w)).value_or(0);
  }

  void request_activation(WindowId client) override {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = client;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager's request, which managers follow
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(d_);
  }

  void raise_and_focus(WindowId client) override {
    x11_errors::checked(d_, [&] {
      XRaiseWindow(d_, client);
      XSetInputFocus(d_, client, RevertToParent, CurrentTime);
    });
    XFlush(d_);
  }

  bool keyboard_grabbed() override {
    const int st = XGrabKeyboard(d_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (st == GrabSuccess) XUngrabKeyboard(d_, CurrentTime);
    XSync(d_, False);
    return st == AlreadyGrabbed;
  }

  std::optional<Point> pointer() override {
    Window r = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (XQueryPointer(d_, root_, &r, &child, &rx, &ry, &wx, &wy, &mask) == 0) return std::nullopt;
    return Point{rx, ry};
  }

  void warp(Point p) override {
    XWarpPointer(d_, None, root_, 0, 0, 0, 0, p.x, p.y);
    XSync(d_, False);
  }

  std::size_t fake_input(const std::vector<Record>& records) override {
    if (x11_errors::is_broken(d_)) return 0;
    std::size_t accepted = 0;
    x11_errors::clear_error();
    for (const auto& r : records) {
      int ok = 0;
      switch (r.type) {
        case Record::Type::motion: ok = XTestFakeMotionEvent(d_, screen_, r.a, r.b, CurrentTime); break;
        case Record::Type::button:
          ok = XTestFakeButtonEvent(d_, static_cast<unsigned>(r.a), r.press ? True : False, CurrentTime);
          break;
        case Record::Type::key:
          ok = XTestFakeKeyEvent(d_, static_cast<unsigned>(r.a), r.press ? True : False, CurrentTime);
          break;
      }
      if (ok == 0) break;
      ++accepted;
    }
    XSync(d_, False);
    // An error from the server: the last record is taken to have failed.
    if (x11_errors::take_error() != 0 && accepted == records.size() && accepted > 0) accepted = records.size() - 1;
    return accepted;
  }

  bool post_key(WindowId target, Keycode kc, bool press, unsigned state) override {
    XEvent ev{};
    ev.xkey.type = press ? KeyPress : KeyRelease;
    ev.xkey.display = d_;
    ev.xkey.window = target;
    ev.xkey.root = root_;
    ev.xkey.subwindow = None;
    ev.xkey.time = CurrentTime;
    ev.xkey.x = ev.xkey.y = 1;
    ev.xkey.x_root = ev.xkey.y_root = 1;
    ev.xkey.state = state;
    ev.xkey.keycode = kc;
    ev.xkey.same_screen = True;
    x11_errors::clear_error();
    const Status ok = XSendEvent(d_, target, True, press ? KeyPressMask : KeyReleaseMask, &ev);
    XSync(d_, False);
    return ok != 0 && x11_errors::take_error() == 0;
  }

  bool keymap_changed() override {
    bool stale = false;
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == xkb_event_) stale = true;
    }
    return stale || xkb_ == nullptr;
  }

  void reload_keymap() override {
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = XkbGetMap(d_, XkbAllClientInfoMask | XkbModifierMapMask, XkbUseCoreKbd);
    keycode_by_name_.clear();
    if (xkb_ == nullptr) return;
    if (XkbGetNames(d_, XkbKeyNamesMask | XkbKeyAliasesMask, xkb_) != Success || xkb_->names == nullptr) return;
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
      std::string name(xkb_->names->keys[kc].name, strnlen(xkb_->names->keys[kc].name, XkbKeyNameLength));
      if (!name.empty()) keycode_by_name_.emplace(name, static_cast<Keycode>(kc));
    }
    for (int i = 0; i < xkb_->names->num_key_aliases; ++i) {
      const auto& a = xkb_->names->key_aliases[i];
      std::string alias(a.alias, strnlen(a.alias, XkbKeyNameLength));
      std::string real(a.real, strnlen(a.real, XkbKeyNameLength));
      auto it = keycode_by_name_.find(real);
      if (it != keycode_by_name_.end()) keycode_by_name_.emplace(alias, it->second);
    }
  }

  std::optional<Keycode> keycode_named(std::string_view xkb_name) override {
    auto it = keycode_by_name_.find(xkb_name);
    if (it == keycode_by_name_.end()) return std::nullopt;
    return it->second;
  }

  Keycode min_keycode() override { return xkb_ == nullptr ? 1 : xkb_->min_key_code; }
  Keycode max_keycode() override { return xkb_ == nullptr ? 0 : xkb_->max_key_code; }

  Keysym translate(Keycode kc, unsigned mods, unsigned group) override {
    if (xkb_ == nullptr) return kNoSymbol;
    unsigned rtrn = 0;
    KeySym ks = NoSymbol;
    if (!XkbTranslateKeyCode(xkb_, kc, XkbBuildCoreState(mods, group), &rtrn, &ks)) return kNoSymbol;
    return static_cast<Keysym>(ks);
  }

  int keysym_count(Keycode kc) override { return xkb_ == nullptr ? 0 : XkbKeyNumSyms(xkb_, kc); }

  unsigned modifier_mask(Keycode kc) override {
    if (xkb_ == nullptr || xkb_->map == nullptr || xkb_->map->modmap == nullptr) return 0;
    return xkb_->map->modmap[kc];
  }

  KeyboardState keyboard_state() override {
    XkbStateRec st{};
    if (XkbGetState(d_, XkbUseCoreKbd, &st) != Success) return {};
    return KeyboardState{st.group, st.mods};
  }

  void set_keysym(Keycode kc, Keysym ks) override {
    if (ks == kNoSymbol) {
      KeySym none[1] = {NoSymbol};
      XChangeKeyboardMapping(d_, kc, 1, none, 1);
    } else {
      KeySym syms[2] = {ks, ks};
      XChangeKeyboardMapping(d_, kc, 2, syms, 1);
    }
    XSync(d_, False);
  }

  bool physically_held(Keycode kc) const override { return listener_.held(kc); }
  bool raw_listener_ready() const override { return listener_.ready(); }

 private:
  // One read of a window's property: up to `length` 32-bit units of `type`,
  // with the X error it raised; the reply's data goes with it.
  struct PropertyReply {
    PropertyReply(Display* d, WindowId w, Atom property, long length, Atom want) {
      unsigned long after = 0;
      x11_errors::clear_error();
      status = XGetWindowProperty(d, w, property, 0, length, False, want, &type, &format, &count, &after, &data);
      error = x11_errors::take_error();
    }
    PropertyReply(const PropertyReply&) = delete;
    PropertyReply& operator=(const PropertyReply&) = delete;
    ~PropertyReply() {
      if (data != nullptr) XFree(data);
    }
    int status = BadImplementation;
    int error = 0;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
  };

  Atom atom(std::string_view name) {
    const std::string s(name);
    return XInternAtom(d_, s.c_str(), False);
  }

  Display* d_ = nullptr;
  Window root_ = 0;
  int screen_ = 0;
  int xkb_event_ = 0;
  bool has_shape_ = false;
  std::unique_ptr<window_info::X11Connection> xcb_;  // X-Resource queries
  XkbDescPtr xkb_ = nullptr;
  std::map<std::string, Keycode, std::less<>> keycode_by_name_;
  RawKeyListener listener_;
};

}  // namespace

std::unique_ptr<InjectorDisplay> open_xlib_display(const char* display) {
  auto x = std::make_unique<XlibDisplay>();
  if (!x->open(display)) return nullptr;
  return x;
}

}  // namespace tavix::platform::input
