#include "platform/x11_present/x11_present.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/shm_attach.hpp"
#include "platform/x11_errors/x11_errors.hpp"

namespace tavix::platform::x11_present {
namespace {

using x11_errors::checked;
using x11_errors::replied;
bool broken(Display* d) { return x11_errors::is_broken(d); }

// How long a top-level window where no client was found counts as one
// without: a window manager sets WM_STATE a little after it reparents.
constexpr auto kClientlessLook = std::chrono::milliseconds(250);
// How long a window's place is kept while no structure event came.
constexpr auto kPlacementLook = std::chrono::milliseconds(500);

struct Image {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  std::vector<std::uint8_t> memory;  // without MIT-SHM
  GC gc = nullptr;
  // The serial of a put of the segment the server may not have read yet
  // (0: none): the image is not written again before it has.
  unsigned long reading = 0;
};

bool window_gone(int error) { return error == BadDrawable || error == BadWindow || error == BadMatch; }

// A window of another client that this connection redirects manually, and
// the last reading of its pixels.
struct Redirected {
  // The root's child redirected for the window: the window manager's frame
  // around it (which X would draw black too), or the window itself.
  Window top = 0;
  std::uint64_t reparents = 0;  // `Impl::reparents` when `top` was found
  std::uint64_t holds = 0;      // grows with every root's child redirected for it
  Damage damage = 0;
  XserverRegion parts = 0;  // where the damage lay, taken at each reading
  bool dirty = true;        // damage reported since the last reading
  bool whole = true;        // the next reading reads the whole window
  std::uint64_t version = 0;
  XImage* image = nullptr;  // the last reading, none while the window is unreadable
  XShmSegmentInfo shm{};
  bool shared = false;
  bool readable = false;
  std::int32_t changed_first = 0, changed_end = 0;  // rows of the last reading
};

}  // namespace

struct X11Present::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  bool have_shm = false;
  std::map<Window, Image> images;
  Atom wm_state = 0, net_wm_state = 0, net_hidden = 0, net_restack = 0, net_supported = 0;
  std::optional<bool> wm_restacks;

  // Compositing-manager watch and manual redirection (see the header).
  bool can_redirect = false;  // XComposite 0.2, XDamage and XFixes 2
  int damage_event = 0, fixes_event = 0;
  Atom cm_selection = 0;
  bool cm_running = true;
  std::uint64_t cm_changes = 0;
  std::map<Window, Redirected> redirected;
  std::uint64_t reparents = 1;  // bumped by every reparenting or destruction

  // Redirects the root's child that holds `w` in place of the one held for
  // it before; false when refused or not found.
  bool hold_top(Window w, Redirected& r) {
    const Window top = top_of(w);
    if (top != 0 && top == r.top) {
      r.reparents = reparents;
      return true;
    }
    if (r.top != 0) checked(dpy, [&] { XCompositeUnredirectWindow(dpy, r.top, CompositeRedirectManual); });
    r.top = 0;
    // Refused (BadAccess) while another client redirects it manually.
    if (top == 0 || checked(dpy, [&] { XCompositeRedirectWindow(dpy, top, CompositeRedirectManual); }) != 0)
      return false;
    r.top = top;
    r.reparents = reparents;
    r.dirty = true;
    r.whole = true;
    ++r.holds;
    return true;
  }
  std::map<Window, Window> clients;  // top-level (frame) -> client, once found
  // Top-level windows where no client was found, and when that was looked
  // for: a desktop holds many (override-redirect menus, a toolkit's hidden
  // windows, the compositing manager's own), each look a handful of round
  // trips, so each is looked at again only after a while.
  std::map<Window, std::chrono::steady_clock::time_point> clientless;

  // What `is_shown` last found for a window, kept until an event on the
  // window or on its frame says it may have changed: asked for every frame
  // and every tick, each a few round trips to a server that a compositing
  // manager keeps busy.
  struct Shown {
    bool shown = false;
    Window frame = 0;  // the root's child holding the window (itself without a manager)
  };
  std::map<Window, Shown> shown;
  std::map<Window, std::vector<Window>> watchers;  // watched window -> the windows it speaks for
  std::map<Window, long> masks;                    // the events this connection selected on each window

  // Where windows lie and how the top-level windows stack, kept until a
  // structure event (a window created, destroyed, mapped, unmapped,
  // configured, reparented or restacked) or a request of our own that
  // changes either: the overlays' jobs ask for both after every tick, some
  // thirty round trips with four shared windows, and a server that the
  // compositing manager keeps busy made the compositor's thread wait on
  // them for most of each tick while frames were replaced in its inbox
  // unseen. The root's substructure and each asked window with its
  // ancestors are watched, so any change that moves a window reports here.
  std::uint64_t structure = 1;  // bumped by every such change
  struct Placed {
    std::uint64_t structure = 0;
    Rect rect;
    std::chrono::steady_clock::time_point looked{};
  };
  std::map<Window, Placed> placed;
  std::set<Window> chained;  // windows whose ancestors are watched too (until a reparent)
  std::uint64_t order_structure = 0;
  std::chrono::steady_clock::time_point order_looked{};
  std::vector<std::uint32_t> order;

  // Children whose sent put lost its segment, not yet told; and whether the
  // segments are to be given up at the next image asked for.
  std::vector<Window> lost;
  bool drop_segments = false;
  // Children the server told were exposed since the last call of
  // `take_exposed` (see there).
  std::set<Window> exposed;

  // Takes in the errors of sent puts and frees the images the server has
  // read. A segment's put that failed for another reason than its window
  // going loses the segments, as a failed put did when it was waited for.
  void settle_puts() {
    for (const auto& e : x11_errors::take_queued_errors(dpy)) {
      if (window_gone(e.code)) continue;
      for (auto& [child, img] : images)
        if (img.reading == e.serial && img.shared) {
          lost.push_back(child);
          drop_segments = true;
        }
    }
    const unsigned long answered = LastKnownRequestProcessed(dpy);
    for (auto& [child, img] : images)
      if (img.reading != 0 && img.reading <= answered) img.reading = 0;
  }

  // Until the server has read the image's last put: the completion event
  // usually came while other windows were drawn, and a sync stands in for
  // one that did not.
  void await_read(Image& img) {
    if (img.reading == 0) return;
    settle_puts();
    if (img.reading == 0 || broken(dpy)) return;
    XSync(dpy, False);
    settle_puts();
    img.reading = 0;  // the sync's answer came after the put's
  }

  void give_up_segments() {
    have_shm = false;
    for (auto& [w, img] : images) free_image(img);
    images.clear();
    drop_segments = false;
  }

  // What is kept of placement and stacking is stale.
  void restructured() { ++structure; }

  // Adds `mask` to the events selected on `w` (a selection replaces the
  // connection's earlier one on that window).
  void select(Window w, long mask) {
    long& held = masks[w];
    if ((held | mask) == held) return;
    held |= mask;
    checked(dpy, [&] { XSelectInput(dpy, w, held); });
  }

  void watch(Window w, Window on_behalf) {
    auto& list = watchers[w];
    if (list.empty()) select(w, StructureNotifyMask | PropertyChangeMask);
    if (std::find(list.begin(), list.end(), on_behalf) == list.end()) list.push_back(on_behalf);
  }

  // `w` and its ancestors below the root report their moves and resizes
  // (the root's substructure reports those of its children).
  void watch_placement(Window w) {
    if (!chained.insert(w).second) return;
    for (int depth = 0; depth < 8 && w != 0 && w != root; ++depth) {
      select(w, StructureNotifyMask);
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      const int err = checked(dpy, [&] { XQueryTree(dpy, w, &r, &parent, &kids, &n); });
      if (kids != nullptr) XFree(kids);
      if (err != 0) return;
      w = parent;
    }
  }

  // An event on `w`: what was found for the windows it speaks for is stale.
  void forget_shown(Window w) {
    auto it = watchers.find(w);
    if (it == watchers.end()) return;
    for (Window top : it->second) shown.erase(top);
  }

  void handle(const XEvent& e) {
    switch (e.type) {
      case ReparentNotify: ++reparents; [[fallthrough]];
      case MapNotify:
      case UnmapNotify:
        ++structure;
        chained.clear();  // the new ancestors are watched at the next look
        forget_shown(e.xany.window);
        break;
      case PropertyNotify: forget_shown(e.xany.window); break;
      case DestroyNotify:
        ++structure;
        ++reparents;
        forget_shown(e.xany.window);
        watchers.erase(e.xany.window);
        masks.erase(e.xdestroywindow.window);
        placed.erase(e.xdestroywindow.window);
        chained.erase(e.xdestroywindow.window);
        break;
      case Expose: exposed.insert(e.xexpose.window); break;
      case ConfigureNotify:
      case CreateNotify:
      case CirculateNotify:
      case GravityNotify: ++structure; break;
      default:
        if (can_redirect && e.type == damage_event + XDamageNotify) {
          const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
          if (auto it = redirected.find(d.drawable); it != redirected.end()) it->second.dirty = true;
        } else if (can_redirect && e.type == fixes_event + XFixesSelectionNotify) {
          // Asked again rather than read from the event: a manager that
          // goes and another that comes at once leave one answer.
          look_at_cm_owner();
        }
        break;  // a put's completion among them: settle_puts reads its serial
    }
  }

  // Gives an image back with its shared segment, if it has one. Its pixels
  // go with it only when Xlib allocated them (`xlib_pixels`); a segment's,
  // or a buffer of ours, are not Xlib's to free.
  void release_image(XImage*& image, XShmSegmentInfo& shm, bool& shared, bool xlib_pixels) {
    if (image == nullptr) return;
    if (shared) {
      checked(dpy, [&] { XShmDetach(dpy, &shm); });
      shmdt(shm.shmaddr);
    }
    if (!xlib_pixels) image->data = nullptr;
    XDestroyImage(image);
    image = nullptr;
    shm = {};
    shared = false;
  }

  // A reading without MIT-SHM holds what XGetImage allocated.
  void free_reading(Redirected& r) { release_image(r.image, r.shm, r.shared, !r.shared); }

  void look_at_cm_owner() {
    const bool running = XGetSelectionOwner(dpy, cm_selection) != None;
    if (running != cm_running) ++cm_changes;
    cm_running = running;
  }

  ~Impl() {
    for (auto& [w, r] : redirected) free_reading(r);
    for (auto& [w, img] : images) free_image(img);
    images.clear();
    if (dpy != nullptr) {
      x11_errors::disconnect(dpy);
    }
  }

  // A put image's pixels are its segment's, or `memory` without MIT-SHM.
  void free_image(Image& img) {
    if (img.gc != nullptr) XFreeGC(dpy, img.gc);
    img.gc = nullptr;
    release_image(img.image, img.shm, img.shared, false);
    img.memory.clear();
  }

  bool make_image(Window child, Image& img, std::uint32_t w, std::uint32_t h) {
    XWindowAttributes a{};
    if (checked(dpy, [&] { XGetWindowAttributes(dpy, child, &a); }) != 0 || a.visual == nullptr) return false;
    if (have_shm) {
      XImage* x = XShmCreateImage(dpy, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &img.shm, w, h);
      if (x != nullptr && x->bits_per_pixel == 32) {
        const std::size_t size = static_cast<std::size_t>(x->bytes_per_line) * x->height;
        img.shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (img.shm.shmid >= 0) {
          img.shm.shmaddr = x->data = static_cast<char*>(attach_shared_memory(img.shm.shmid, size));
          img.shm.readOnly = True;
          const bool mapped = img.shm.shmaddr != reinterpret_cast<char*>(-1);
          const int err = mapped ? checked(dpy, [&] { XShmAttach(dpy, &img.shm); }) : BadAccess;
          // Removed at once: the segment goes with the last detach, even if
          // this process dies.
          shmctl(img.shm.shmid, IPC_RMID, nullptr);
          if (err == 0) {
            img.image = x;
            img.shared = true;
          } else {
            if (mapped) shmdt(img.shm.shmaddr);
            have_shm = false;
          }
        } else {
          have_shm = false;
        }
      }
      if (img.image == nullptr && x != nullptr) {
        x->data = nullptr;
        XDestroyImage(x);
      }
    }
    if (img.image == nullptr) {
      const std::size_t pitch = std::size_t{w} * 4;
      img.memory.assign(pitch * h, 0);
      XImage* x = XCreateImage(dpy, a.visual, static_cast<unsigned>(a.depth), ZPixmap, 0,
                               reinterpret_cast<char*>(img.memory.data()), w, h, 32, static_cast<int>(pitch));
      if (x == nullptr || x->bits_per_pixel != 32) {
        if (x != nullptr) {
          x->data = nullptr;
          XDestroyImage(x);
        }
        img.memory.clear();
        return false;
      }
      img.image = x;
    }
    img.gc = XCreateGC(dpy, child, 0, nullptr);
    return true;
  }

  std::optional<long> cardinal(Window w, Atom prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> out;
    checked(dpy, [&] { XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data); });
    if (data != nullptr && n > 0 && format == 32) out = reinterpret_cast<long*>(data)[0];
    if (data != nullptr) XFree(data);
    return out;
  }

  std::vector<Atom> atoms(Window w, Atom prop) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    checked(dpy,
            [&] { XGetWindowProperty(dpy, w, prop, 0, 1024, False, XA_ATOM, &actual, &format, &n, &after, &data); });
    if (data != nullptr && format == 32)
      for (unsigned long i = 0; i < n; ++i) out.push_back(reinterpret_cast<Atom*>(data)[i]);
    if (data != nullptr) XFree(data);
    return out;
  }

  bool has_wm_state(Window w) { return cardinal(w, wm_state, wm_state).has_value(); }
  // Held by the manager now: normal or iconic, not withdrawn.
  bool managed(Window w) {
    const auto state = cardinal(w, wm_state, wm_state);
    return state && (*state == NormalState || *state == IconicState);
  }

  std::vector<Window> children(Window w) {
    Window r = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (checked(dpy, [&] { XQueryTree(dpy, w, &r, &parent, &kids, &n); }) == 0 && kids != nullptr)
      out.assign(kids, kids + n);
    if (kids != nullptr) XFree(kids);
    return out;
  }

  // The client window in a frame (ICCCM: the one with WM_STATE), searched
  // two levels down; the window itself when there is none (no manager, or
  // an override-redirect window).
  Window client_of(Window top) {
    if (has_wm_state(top)) return top;
    for (Window c : children(top)) {
      if (has_wm_state(c)) return c;
      for (Window g : children(c))
        if (has_wm_state(g)) return g;
    }
    return top;
  }

  // The root's child that holds `w` (its frame under a reparenting
  // manager); 0 when it cannot be found.
  Window top_of(Window w) {
    for (int depth = 0; depth < 8 && w != 0; ++depth) {
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      const int err = checked(dpy, [&] { XQueryTree(dpy, w, &r, &parent, &kids, &n); });
      if (kids != nullptr) XFree(kids);
      if (err != 0) return 0;
      if (parent == root) return w;
      w = parent;
    }
    return 0;
  }

  bool manager_restacks() {
    if (!wm_restacks) {
      const auto supported = atoms(root, net_supported);
      wm_restacks = std::find(supported.begin(), supported.end(), net_restack) != supported.end();
    }
    return *wm_restacks;
  }

  void restack_message(Window w, Window sibling, int detail) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = net_restack;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager-like tool: the manager obeys it
    e.xclient.data.l[1] = static_cast<long>(sibling);
    e.xclient.data.l[2] = detail;
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }
};

X11Present::X11Present(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Present::~X11Present() = default;

Result<std::unique_ptr<X11Present>> X11Present::open(const char* display) {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  Display* d = x11_errors::connect(display);
  if (d == nullptr) return fail("cannot open the X display");
  auto impl = std::make_unique<Impl>();
  impl->dpy = d;
  impl->root = DefaultRootWindow(d);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  impl->have_shm = XShmQueryVersion(d, &major, &minor, &pixmaps) != 0;
  impl->wm_state = XInternAtom(d, "WM_STATE", False);
  impl->net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  impl->net_hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  impl->net_restack = XInternAtom(d, "_NET_RESTACK_WINDOW", False);
  impl->net_supported = XInternAtom(d, "_NET_SUPPORTED", False);
  // Top-level windows made, mapped, moved, restacked or gone all report.
  impl->select(impl->root, SubstructureNotifyMask);
  {
    int event = 0, error = 0, cmajor = 0, cminor = 2, fmajor = 2, fminor = 0;
    const bool composite = XCompositeQueryExtension(d, &event, &error) != 0 &&
                           XCompositeQueryVersion(d, &cmajor, &cminor) != 0 && (cmajor > 0 || cminor >= 2);
    const bool damage = XDamageQueryExtension(d, &impl->damage_event, &error) != 0;
    const bool fixes = XFixesQueryExtension(d, &impl->fixes_event, &error) != 0 &&
                       XFixesQueryVersion(d, &fmajor, &fminor) != 0 && fmajor >= 2;
    impl->can_redirect = composite && damage && fixes;
    if (impl->can_redirect) {
      const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
      impl->cm_selection = XInternAtom(d, name.c_str(), False);
      // Watched before the first look, so that a change between is not missed.
      XFixesSelectSelectionInput(d, impl->root, impl->cm_selection,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      impl->cm_running = true;
      impl->look_at_cm_owner();
      impl->cm_changes = 0;
    }
  }
  return std::unique_ptr<X11Present>(new X11Present(std::move(impl)));
}

int X11Present::fd() const { return ConnectionNumber(impl_->dpy); }

void X11Present::dispatch() {
  auto* d = impl_->dpy;
  if (broken(d)) return;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    impl_->handle(e);
  }
  impl_->settle_puts();
  // A frame the window manager just put around a redirected window is
  // redirected at once: until it is, X draws it black over what lies
  // beneath.
  for (auto& [w, r] : impl_->redirected)
    if (r.reparents != impl_->reparents) impl_->hold_top(w, r);
}

std::optional<std::uint32_t> X11Present::create_child(std::uint32_t parent, Rect r) {
  auto* d = impl_->dpy;
  Window child = 0;
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None;  // never cleared by the server: no flicker between puts
  attrs.border_pixel = 0;
  // Selected before the map, so that no exposure goes untold.
  attrs.event_mask = ExposureMask;
  const int err = checked(d, [&] {
    child = XCreateWindow(d, parent, r.x, r.y, static_cast<unsigned>(std::max(r.width, 1)),
                          static_cast<unsigned>(std::max(r.height, 1)), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixmap | CWBorderPixel | CWEventMask, &attrs);
    XMapWindow(d, child);
  });
  if (err != 0 || child == 0) return std::nullopt;
  impl_->masks[child] = ExposureMask;
  return static_cast<std::uint32_t>(child);
}

void X11Present::destroy_child(std::uint32_t child) {
  impl_->restructured();
  auto it = impl_->images.find(child);
  if (it != impl_->images.end()) {
    impl_->free_image(it->second);
    impl_->images.erase(it);
  }
  impl_->exposed.erase(child);
  impl_->masks.erase(child);
  checked(impl_->dpy, [&] { XDestroyWindow(impl_->dpy, child); });
}

void X11Present::show_child(std::uint32_t child, bool shown) {
  impl_->restructured();
  checked(impl_->dpy, [&] {
    if (shown) XMapWindow(impl_->dpy, child);
    else XUnmapWindow(impl_->dpy, child);
  });
}

void X11Present::move_child(std::uint32_t child, Rect r) {
  impl_->restructured();
  // A size of 0 is not an X size: the child is unmapped-small instead.
  checked(impl_->dpy, [&] {
    XMoveResizeWindow(impl_->dpy, child, r.x, r.y, static_cast<unsigned>(std::max(r.width, 1)),
                      static_cast<unsigned>(std::max(r.height, 1)));
  });
}

std::optional<Rect> X11Present::root_rect(std::uint32_t window) {
  auto& m = *impl_;
  auto* d = m.dpy;
  // Events already here first: they may make what was found stale.
  dispatch();
  // Looked at again now and then all the same, in case a manager moves a
  // window in a way no watched window reports.
  const auto now = std::chrono::steady_clock::now();
  if (auto it = m.placed.find(window);
      it != m.placed.end() && it->second.structure == m.structure && now - it->second.looked < kPlacementLook)
    return it->second.rect;
  const std::uint64_t before = m.structure;
  // Watched before the look, so that a change during it is not missed.
  m.watch_placement(window);
  XWindowAttributes a{};
  int x = 0, y = 0;
  Window ignored = 0;
  const int err = checked(d, [&] {
    XGetWindowAttributes(d, window, &a);
    XTranslateCoordinates(d, window, m.root, 0, 0, &x, &y, &ignored);
  });
  if (err != 0) return std::nullopt;
  const Rect r{x, y, a.width, a.height};
  // A change reported during the look leaves the answer unkept.
  dispatch();
  if (m.structure == before && !broken(d)) m.placed[window] = Impl::Placed{m.structure, r, now};
  return r;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> X11Present::client_size(std::uint32_t window) {
  XWindowAttributes a{};
  if (checked(impl_->dpy, [&] { XGetWindowAttributes(impl_->dpy, window, &a); }) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(std::max(a.width, 0)),
                        static_cast<std::uint32_t>(std::max(a.height, 0)));
}

bool X11Present::is_shown(std::uint32_t top) {
  auto& m = *impl_;
  // Events already here first: they may make what was found stale.
  dispatch();
  if (auto it = m.shown.find(top); it != m.shown.end()) return it->second.shown;
  // Watched before the look, so that a change during it is not missed.
  const Window frame = m.top_of(top);
  m.watch(top, top);
  if (frame != 0 && frame != top) m.watch(frame, top);
  auto look = [&] {
    XWindowAttributes a{};
    if (checked(m.dpy, [&] { XGetWindowAttributes(m.dpy, top, &a); }) != 0) return false;
    if (a.map_state != IsViewable) return false;
    if (auto state = m.cardinal(top, m.wm_state, m.wm_state); state && *state == IconicState) return false;
    const auto net = m.atoms(top, m.net_wm_state);
    return std::find(net.begin(), net.end(), m.net_hidden) == net.end();
  };
  const bool shown = look();
  // A window that is gone (or a frame not found) is asked again next time.
  if (frame != 0 && !broken(m.dpy)) m.shown[top] = Impl::Shown{shown, frame};
  return shown;
}

std::optional<Buffer> X11Present::buffer(std::uint32_t child, std::uint32_t w, std::uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  if (impl_->drop_segments) impl_->give_up_segments();
  auto& img = impl_->images[child];
  impl_->await_read(img);
  if (img.image == nullptr || static_cast<std::uint32_t>(img.image->width) != w ||
      static_cast<std::uint32_t>(img.image->height) != h) {
    impl_->free_image(img);
    if (!impl_->make_image(child, img, w, h)) {
      impl_->images.erase(child);
      return std::nullopt;
    }
  }
  return Buffer{reinterpret_cast<std::uint8_t*>(img.image->data), static_cast<std::size_t>(img.image->bytes_per_line)};
}

Put X11Present::put(std::uint32_t child) { return put_rows(child, 0, ~std::uint32_t{0}); }

Put X11Present::put_rows(std::uint32_t child, std::uint32_t y, std::uint32_t height) {
  auto& m = *impl_;
  auto it = m.images.find(child);
  if (it == m.images.end() || it->second.image == nullptr) return Put::failed;
  auto& img = it->second;
  const auto w = static_cast<unsigned>(img.image->width), full = static_cast<unsigned>(img.image->height);
  if (y >= full) return Put::shown;  // nothing to put
  const auto top = static_cast<int>(y);
  const auto h = static_cast<unsigned>(std::min<std::uint64_t>(height, full - y));
  if (broken(m.dpy)) return Put::failed;
  // Sent, not waited for: the server reads the segment while this thread
  // draws the other windows, and `buffer` waits for it before the image is
  // written again. Its completion event moves the answered serial on.
  const unsigned long first = NextRequest(m.dpy);
  if (img.shared) XShmPutImage(m.dpy, child, img.gc, img.image, 0, top, 0, top, w, h, True);
  else XPutImage(m.dpy, child, img.gc, img.image, 0, top, 0, top, w, h);
  const unsigned long last = NextRequest(m.dpy) - 1;
  x11_errors::expect_queued(m.dpy, first, last);
  if (img.shared) img.reading = last;
  XFlush(m.dpy);
  return Put::shown;
}

std::vector<std::uint32_t> X11Present::take_lost() {
  auto& m = *impl_;
  m.settle_puts();
  std::vector<std::uint32_t> out(m.lost.begin(), m.lost.end());
  m.lost.clear();
  if (m.drop_segments) m.give_up_segments();
  return out;
}

std::vector<std::uint32_t> X11Present::take_exposed() {
  auto& m = *impl_;
  std::vector<std::uint32_t> out(m.exposed.begin(), m.exposed.end());
  m.exposed.clear();
  return out;
}

void X11Present::recover() {
  // The segments are suspect: the puts go on in client memory.
  impl_->give_up_segments();
}

bool X11Present::uses_shm() const { return impl_->have_shm; }

bool X11Present::compositing_manager() const { return impl_->cm_running; }
std::uint64_t X11Present::compositing_changes() const { return impl_->cm_changes; }

bool X11Present::redirect(std::uint32_t window) {
  auto& m = *impl_;
  if (!m.can_redirect) return false;
  if (m.redirected.count(window) != 0) return true;
  Redirected r;
  if (checked(m.dpy, [&] { r.damage = XDamageCreate(m.dpy, window, XDamageReportNonEmpty); }) != 0) return false;
  if (!m.hold_top(window, r)) {
    checked(m.dpy, [&] { XDamageDestroy(m.dpy, r.damage); });
    return false;
  }
  r.parts = XFixesCreateRegion(m.dpy, nullptr, 0);
  m.redirected.emplace(window, r);
  return true;
}

void X11Present::unredirect(std::uint32_t window) {
  auto& m = *impl_;
  auto it = m.redirected.find(window);
  if (it == m.redirected.end()) return;
  m.free_reading(it->second);
  // A window that is gone took its damage and its redirection with it;
  // the region is this connection's own.
  checked(m.dpy, [&] {
    XDamageDestroy(m.dpy, it->second.damage);
    if (it->second.top != 0) XCompositeUnredirectWindow(m.dpy, it->second.top, CompositeRedirectManual);
  });
  if (it->second.parts != 0 && !broken(m.dpy)) XFixesDestroyRegion(m.dpy, it->second.parts);
  m.redirected.erase(it);
}

std::optional<X11Present::Contents> X11Present::contents(std::uint32_t window) {
  auto& m = *impl_;
  // Damage already here first.
  dispatch();
  auto it = m.redirected.find(window);
  if (it == m.redirected.end() || broken(m.dpy)) return std::nullopt;
  auto& r = it->second;
  // The window manager frames a window it maps anew, and takes the frame
  // away when it is withdrawn.
  if (r.reparents != m.reparents && !m.hold_top(window, r)) return std::nullopt;
  auto answer = [&]() -> std::optional<Contents> {
    if (!r.readable || r.image == nullptr) return std::nullopt;
    return Contents{reinterpret_cast<const std::uint8_t*>(r.image->data),
                    static_cast<std::size_t>(r.image->bytes_per_line),
                    r.image->width,
                    r.image->height,
                    r.version,
                    r.holds,
                    r.changed_first,
                    r.changed_end};
  };
  if (!r.dirty) return answer();
  // Cleared before the reading, so that what is drawn during it reports;
  // where it lay says which rows to read again. A window that went took its
  // damage with it: the error says so.
  r.dirty = false;
  XRectangle bounds{};
  int parts = 0;
  if (replied(m.dpy, [&] {
        XDamageSubtract(m.dpy, r.damage, None, r.parts);
        if (XRectangle* rects = XFixesFetchRegionAndBounds(m.dpy, r.parts, &parts, &bounds)) XFree(rects);
      }) != 0) {
    r.readable = false;
    return std::nullopt;
  }
  // Damage told before the last reading took it: nothing new.
  if (parts == 0 && !r.whole && r.readable) return answer();
  XWindowAttributes a{};
  // Unreadable for now (unmapped, say): read whole when asked again.
  auto unreadable = [&]() -> std::optional<Contents> {
    r.readable = false;
    r.dirty = true;
    return std::nullopt;
  };
  if (checked(m.dpy, [&] { XGetWindowAttributes(m.dpy, window, &a); }) != 0 || a.map_state != IsViewable ||
      a.depth != 32 || a.width <= 0 || a.height <= 0)
    return unreadable();
  if (r.image != nullptr && (r.image->width != a.width || r.image->height != a.height)) m.free_reading(r);
  // The damaged rows alone where the last reading holds the rest.
  const bool whole = r.whole || !r.readable || r.image == nullptr;
  const int first = whole ? 0 : std::clamp<int>(bounds.y, 0, a.height);
  const int end = whole ? a.height : std::clamp<int>(int{bounds.y} + int{bounds.height}, first, a.height);
  ++r.version;
  r.readable = false;
  r.changed_first = first;
  r.changed_end = end;
  if (first == end) {
    r.readable = true;
    return answer();
  }
  if (r.image == nullptr && m.have_shm) {
    XImage* x = XShmCreateImage(m.dpy, a.visual, 32, ZPixmap, nullptr, &r.shm, a.width, a.height);
    if (x != nullptr) {
      const std::size_t size = static_cast<std::size_t>(x->bytes_per_line) * x->height;
      r.shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      r.shm.shmaddr = r.shm.shmid >= 0 ? static_cast<char*>(attach_shared_memory(r.shm.shmid, size)) : nullptr;
      const bool mapped = r.shm.shmaddr != nullptr && r.shm.shmaddr != reinterpret_cast<char*>(-1);
      r.shm.readOnly = False;
      const int err = mapped ? checked(m.dpy, [&] { XShmAttach(m.dpy, &r.shm); }) : BadAccess;
      if (r.shm.shmid >= 0) shmctl(r.shm.shmid, IPC_RMID, nullptr);
      if (err == 0) {
        x->data = r.shm.shmaddr;
        r.image = x;
        r.shared = true;
      } else {
        if (mapped) shmdt(r.shm.shmaddr);
        r.shm = {};
        XDestroyImage(x);
      }
    }
  }
  if (r.shared) {
    // The rows [first, end) of the segment, through a header for them alone.
    XImage rows = *r.image;
    rows.height = end - first;
    rows.data = r.image->data + static_cast<std::size_t>(first) * r.image->bytes_per_line;
    Bool got = False;
    if (checked(m.dpy, [&] { got = XShmGetImage(m.dpy, window, &rows, 0, first, AllPlanes); }) != 0 || !got) {
      m.free_reading(r);
      return unreadable();
    }
  } else if (!whole) {
    XImage* got = nullptr;
    if (checked(m.dpy,
                [&] {
                  got = XGetSubImage(m.dpy, window, 0, first, static_cast<unsigned>(a.width),
                                     static_cast<unsigned>(end - first), AllPlanes, ZPixmap, r.image, 0, first);
                }) != 0 ||
        got == nullptr) {
      m.free_reading(r);
      return unreadable();
    }
  } else {
    m.free_reading(r);
    XImage* x = nullptr;
    if (checked(m.dpy,
                [&] {
                  x = XGetImage(m.dpy, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                AllPlanes, ZPixmap);
                }) != 0 ||
        x == nullptr) {
      if (x != nullptr) XDestroyImage(x);
      return unreadable();
    }
    r.image = x;
  }
  if (r.image->bits_per_pixel != 32) {
    m.free_reading(r);
    return unreadable();
  }
  r.readable = true;
  r.whole = false;
  return answer();
}

std::vector<std::uint32_t> X11Present::stacking_order() {
  auto& m = *impl_;
  dispatch();
  // Asked after every tick: kept while nothing was restacked, for at most
  // as long as a top-level window without a client waits to be looked into
  // again.
  const auto now = std::chrono::steady_clock::now();
  if (m.order_structure == m.structure && now - m.order_looked < kClientlessLook) return m.order;
  const std::uint64_t before = m.structure;
  std::vector<std::uint32_t> out;
  std::map<Window, Window> seen;
  // A frame's client is looked up once (only a found client is kept, since
  // the manager sets WM_STATE a little after it reparents).
  std::map<Window, std::chrono::steady_clock::time_point> clientless;
  for (Window top : m.children(m.root)) {
    Window client = 0;
    if (auto it = m.clients.find(top); it != m.clients.end()) {
      client = it->second;
      seen.emplace(top, client);
    } else if (auto none = m.clientless.find(top); none != m.clientless.end() && now - none->second < kClientlessLook) {
      client = top;
      clientless.emplace(top, none->second);
    } else {
      client = m.client_of(top);
      if (client != top || m.has_wm_state(top)) seen.emplace(top, client);
      else clientless.emplace(top, now);
    }
    out.push_back(static_cast<std::uint32_t>(client));
  }
  m.clients = std::move(seen);
  m.clientless = std::move(clientless);
  // A change reported during the look leaves the answer unkept.
  dispatch();
  m.order = out;
  m.order_structure = m.structure == before && !broken(m.dpy) ? m.structure : 0;
  m.order_looked = now;
  return out;
}

void X11Present::place(std::uint32_t window, Rect r) {
  impl_->restructured();
  checked(impl_->dpy, [&] {
    XMoveResizeWindow(impl_->dpy, window, r.x, r.y, static_cast<unsigned>(std::max(r.width, 1)),
                      static_cast<unsigned>(std::max(r.height, 1)));
  });
}

void X11Present::restack_above(std::uint32_t window, std::uint32_t sibling) {
  impl_->restructured();
  auto& m = *impl_;
  if (m.manager_restacks() && m.managed(window)) {
    // Only between windows the manager holds: openbox 3.6 dies (SIGSEGV)
    // on a restack whose sibling it does not manage, such as an overlay
    // that is not mapped yet. The next tick asks again.
    if (!m.managed(sibling)) return;
    m.restack_message(window, sibling, Above);
    XFlush(m.dpy);
    return;
  }
  // A window no manager holds (none runs, or it bypasses the manager) is
  // stacked by itself, against the root's child that holds the sibling.
  XWindowChanges changes{};
  changes.sibling = m.top_of(sibling);
  changes.stack_mode = Above;
  if (changes.sibling == 0) return;
  checked(m.dpy, [&] { XConfigureWindow(m.dpy, m.top_of(window), CWSibling | CWStackMode, &changes); });
}

void X11Present::raise(std::uint32_t window) {
  impl_->restructured();
  auto& m = *impl_;
  if (m.manager_restacks()) {
    m.restack_message(window, None, Above);
    XFlush(m.dpy);
    return;
  }
  checked(m.dpy, [&] { XRaiseWindow(m.dpy, window); });
}

void X11Present::flush() {
  if (!broken(impl_->dpy)) XFlush(impl_->dpy);
}

}  // namespace tavix::platform::x11_present
