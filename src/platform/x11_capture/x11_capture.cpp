#include "platform/x11_capture/x11_capture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "base/band_crew.hpp"
#include "base/shm_attach.hpp"
#include "platform/x11_errors/x11_errors.hpp"

namespace tavix::platform::x11_capture {
namespace {

using x11_errors::checked;
using x11_errors::connect;
using x11_errors::disconnect;
using x11_errors::is_broken;
using x11_errors::replied;

constexpr auto kPlacementKept = std::chrono::milliseconds(500);

std::vector<Monitor> query_monitors(Display* d, Window root) {
  std::vector<Monitor> out;
  int count = 0;
  x11_errors::clear_error();
  XRRMonitorInfo* infos = XRRGetMonitors(d, root, True, &count);
  x11_errors::clear_error();
  for (int i = 0; infos != nullptr && i < count; ++i) {
    const auto& m = infos[i];
    if (m.name == None || m.width <= 0 || m.height <= 0) continue;
    Monitor mon;
    mon.handle = m.name;
    if (char* name = XGetAtomName(d, m.name)) {
      mon.name = name;
      XFree(name);
    }
    mon.rect = Rect{m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)};
    mon.primary = m.primary != 0;
    out.push_back(std::move(mon));
  }
  if (infos != nullptr) XRRFreeMonitors(infos);
  if (out.empty()) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, root, &attrs) != 0) {
      out.push_back(
          Monitor{root, "root",
                  Rect{0, 0, static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height)}, true});
    }
  }
  return out;
}

// `window`'s rectangle in root coordinates, inside its border; none once it
// is gone. Both questions wait for their answers, the last of which stands
// in for the sync.
std::optional<Rect> query_window_rect(Display* d, Window window) {
  XWindowAttributes attrs{};
  int x = 0, y = 0;
  Window child = 0;
  bool answered = false;
  const int err = replied(d, [&] {
    answered = XGetWindowAttributes(d, window, &attrs) != 0 &&
               XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
  });
  // A server gone meanwhile answers nothing, and fills nothing in.
  if (err != 0 || !answered || is_broken(d) || attrs.width <= 0 || attrs.height <= 0) return std::nullopt;
  return Rect{x, y, static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height)};
}

// The root's child that is, or holds, `w`; 0 when `w` is gone.
Window top_level_of(Display* dpy, Window w) {
  for (int depth = 0; depth < 64 && w != 0; ++depth) {
    Window root_return = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, w, &root_return, &parent, &kids, &n) == 0) return 0;
    if (kids != nullptr) XFree(kids);
    if (parent == root_return || parent == 0) return parent == root_return ? w : 0;
    w = parent;
  }
  return 0;
}

// A picture of this many rows or more has its copy split in two halves
// for the process's band crew (a 1080p picture is 8 MB, 1.2 to 1.4 ms on
// one thread): below it, half the copy is not worth a helper's wake.
constexpr std::uint32_t kSplitRows = 256;

}  // namespace

struct X11Capture::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  Window window = 0;  // 0 for a screen capture
  int damage_event = 0;
  int damage_error = 0;
  int randr_event = 0;
  bool have_randr = false;
  Damage damage = 0;
  bool redirected = false;
  Pixmap pixmap = 0;
  bool pixmap_stale = true;
  bool mapped = false;
  bool closed = false;
  std::uint32_t width = 0;  // the window's (or screen's) size
  std::uint32_t height = 0;
  Rect root_rect;
  int wake_pipe[2] = {-1, -1};

  bool have_shm = false;
  XShmSegmentInfo shm{};
  XImage* shm_image = nullptr;

  // A window capture keeps its segment's picture between reads: the rows
  // damaged since the last read are all that is read again. `shm_current`
  // tells that the segment holds the window's pixmap as of that read. The
  // rows come with the damage reports (a window's are bounding boxes: the
  // server reports each growth of the damage's box with the whole box), so
  // taking them costs no round trip of its own.
  bool shm_current = false;
  bool dirty_all = true;        // rows unknown: the next read takes the whole window
  std::uint32_t dirty_top = 0;  // rows [dirty_top, dirty_bottom) damaged since
  std::uint32_t dirty_bottom = 0;
  // The window's border: its pixmap includes it, so its picture starts
  // this far in (damage is reported in the window's own coordinates).
  std::int32_t border = 0;

  // Where the window lies on the root, kept between reads: asking before
  // every frame was two round trips to a server that painting clients keep
  // busy. A structure event of the window or of any top-level window (its
  // frame, under a window manager) makes it stale; it is read again after
  // `kPlacementKept` all the same, for a window between the two that moves.
  std::optional<Rect> placement;
  bool placement_stale = true;
  std::chrono::steady_clock::time_point placement_read{};

  // A buffer the caller gave back: the next read of its size takes its
  // picture into it instead of allocating and clearing one.
  std::vector<std::uint8_t> spare;

  // Composition without excluded windows.
  bool have_render = false;
  bool have_regions = false;  // XFixes 2: a window's shape as a region
  bool composed = false;
  std::set<Window> composed_redirects;  // top-level windows we redirected for it
  Atom cm_selection = None;             // _NET_WM_CM_S<screen>: owned while a compositing manager runs
  Atom opacity_atom = None;             // _NET_WM_WINDOW_OPACITY

  ~Impl() {
    free_shm();
    if (dpy != nullptr) {
      checked(dpy, [&] {
        for (Window w : composed_redirects) XCompositeUnredirectWindow(dpy, w, CompositeRedirectAutomatic);
        if (pixmap != 0) XFreePixmap(dpy, pixmap);
        if (damage != 0) XDamageDestroy(dpy, damage);
        if (redirected && !closed) XCompositeUnredirectWindow(dpy, window, CompositeRedirectAutomatic);
      });
      disconnect(dpy);
    }
    for (int fd : wake_pipe)
      if (fd >= 0) ::close(fd);
  }

  void free_shm() {
    shm_current = false;
    if (shm_image == nullptr) return;
    checked(dpy, [&] { XShmDetach(dpy, &shm); });
    shm_image->data = nullptr;
    XDestroyImage(shm_image);
    shmdt(shm.shmaddr);
    shm_image = nullptr;
    shm = {};
  }

  // A segment for w × h, reused while the size stays; false when MIT-SHM
  // cannot be used (then XGetImage is used).
  bool ensure_shm(std::uint32_t w, std::uint32_t h) {
    if (!have_shm) return false;
    if (shm_image != nullptr && static_cast<std::uint32_t>(shm_image->width) == w &&
        static_cast<std::uint32_t>(shm_image->height) == h)
      return true;
    free_shm();
    const int screen = DefaultScreen(dpy);
    XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, nullptr, &shm, w,
                                  h);
    if (img == nullptr) return false;
    const std::size_t size = static_cast<std::size_t>(img->bytes_per_line) * img->height;
    shm.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(img);
      have_shm = false;
      return false;
    }
    shm.shmaddr = img->data = static_cast<char*>(attach_shared_memory(shm.shmid, size));
    shm.readOnly = False;
    const int err = checked(dpy, [&] { XShmAttach(dpy, &shm); });
    // Marked for removal at once: the segment goes away with the last detach,
    // even if this process dies.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (shm.shmaddr == reinterpret_cast<char*>(-1) || err != 0) {
      if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      shm = {};
      have_shm = false;  // e.g. a remote server: XGetImage from now on
      return false;
    }
    shm_image = img;
    return true;
  }

  // Reads w × h at (x, y) of `d` into `out` at (dst_x, dst_y); `out` is
  // out_w wide. 0 on success, else the X error code (-1 for a bad format).
  int read_into(Drawable d, int x, int y, std::uint32_t w, std::uint32_t h, std::uint8_t* out, std::uint32_t out_w,
                std::uint32_t dst_x, std::uint32_t dst_y) {
    if (ensure_shm(w, h)) return fetch_and_copy(d, x, y, 0, h, out, out_w, dst_x, dst_y);
    XImage* img = nullptr;
    const int err = replied(dpy, [&] { img = XGetImage(dpy, d, x, y, w, h, AllPlanes, ZPixmap); });
    if (img == nullptr) return err != 0 ? err : BadImplementation;
    const int result = copy_out(img, w, h, out, out_w, dst_x, dst_y);
    XDestroyImage(img);
    return result;
  }

  // The segment's rows [top, top + rows) read again from (x, y + top) of
  // `d`; the rest of the segment keeps what it holds. 0 or the X error code.
  int fetch_rows(Drawable d, int x, int y, std::uint32_t top, std::uint32_t rows) {
    XImage band = *shm_image;  // a header over the same segment, never destroyed
    band.height = static_cast<int>(rows);
    band.data = shm_image->data + static_cast<std::size_t>(top) * shm_image->bytes_per_line;
    return replied(dpy, [&] { XShmGetImage(dpy, d, &band, x, y + static_cast<int>(top), AllPlanes); });
  }

  // The segment's rows [top, bottom) read again from (x, y + top) of `d`,
  // and then the whole segment copied into `out` at (dst_x, dst_y) as
  // `copy_out` does. The rows are read in one request: in bands, other
  // clients' requests (the painters', other captures') would come between
  // them and each band would be a round trip of its own. A tall picture's
  // copy is split in two for the band crew, whose helper takes one half
  // when it is free. 0, the X error code of the fetch, or -1 for a pixel
  // format `copy_out` refuses.
  int fetch_and_copy(Drawable d, int x, int y, std::uint32_t top, std::uint32_t bottom, std::uint8_t* out,
                     std::uint32_t out_w, std::uint32_t dst_x, std::uint32_t dst_y) {
    const auto w = static_cast<std::uint32_t>(shm_image->width), h = static_cast<std::uint32_t>(shm_image->height);
    bottom = std::min(bottom, h);
    top = std::min(top, bottom);
    const int err = bottom > top ? fetch_rows(d, x, y, top, bottom - top) : 0;
    if (err != 0) return err;
    if (h < kSplitRows || !copyable(shm_image)) return copy_out(shm_image, w, h, out, out_w, dst_x, dst_y);
    const std::uint32_t half = h / 2;
    BandCrew::shared().run(2, [&](std::uint32_t band) {
      const std::uint32_t first = band == 0 ? 0 : half;
      copy_rows(shm_image, w, first, band == 0 ? half : h - half, out, out_w, dst_x, dst_y);
    });
    return 0;
  }

  void add_dirty_rows(std::int64_t top, std::int64_t bottom) {
    top = std::max<std::int64_t>(top, 0);
    bottom = std::min<std::int64_t>(bottom, height);
    if (bottom <= top) return;
    if (dirty_bottom <= dirty_top) {
      dirty_top = static_cast<std::uint32_t>(top);
      dirty_bottom = static_cast<std::uint32_t>(bottom);
    } else {
      dirty_top = std::min(dirty_top, static_cast<std::uint32_t>(top));
      dirty_bottom = std::max(dirty_bottom, static_cast<std::uint32_t>(bottom));
    }
  }

  void forget_dirty() {
    dirty_all = false;
    dirty_top = dirty_bottom = 0;
  }

  // `img`'s w × h into `out` at (dst_x, dst_y) as packed BGRA, opaque where
  // the image has no alpha; -1 for a pixel format other than that.
  int copy_out(const XImage* img, std::uint32_t w, std::uint32_t h, std::uint8_t* out, std::uint32_t out_w,
               std::uint32_t dst_x, std::uint32_t dst_y) {
    if (!copyable(img)) return -1;
    copy_rows(img, w, 0, h, out, out_w, dst_x, dst_y);
    return 0;
  }

  // Whether `copy_out` takes `img`'s pixel format: 32-bit little-endian BGRx.
  bool copyable(const XImage* img) const {
    // Images of a pixmap carry no colour masks (a pixmap has no visual); the
    // window's visual has them, and it is the screen's default visual here.
    const Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
    const unsigned long red = img->red_mask != 0 ? img->red_mask : v->red_mask;
    const unsigned long green = img->green_mask != 0 ? img->green_mask : v->green_mask;
    const unsigned long blue = img->blue_mask != 0 ? img->blue_mask : v->blue_mask;
    return img->bits_per_pixel == 32 && red == 0xFF0000 && green == 0xFF00 && blue == 0xFF &&
           img->byte_order == LSBFirst;
  }

  // Rows [first, first + count) of a copyable `img`, w pixels each, into
  // `out` at (dst_x, dst_y + first).
  static void copy_rows(const XImage* img, std::uint32_t w, std::uint32_t first, std::uint32_t count, std::uint8_t* out,
                        std::uint32_t out_w, std::uint32_t dst_x, std::uint32_t dst_y) {
    const bool opaque = img->depth != 32;
    for (std::uint32_t row = first; row < first + count; ++row) {
      const auto* src = reinterpret_cast<const std::uint32_t*>(img->data +
                                                               static_cast<std::size_t>(row) * img->bytes_per_line);
      auto* dst = reinterpret_cast<std::uint32_t*>(out + (static_cast<std::size_t>(dst_y + row) * out_w + dst_x) * 4);
      copy_pixel_row(dst, src, w, opaque);
    }
  }

  // The top-level windows to leave out that are viewable and overlap `source`.
  std::set<Window> excluded_over(const std::vector<std::uint32_t>& excluded, const Rect& source) {
    std::set<Window> out;
    if (excluded.empty()) return out;
    checked(dpy, [&] {
      for (auto w : excluded) {
        const Window top = top_level_of(dpy, w);
        XWindowAttributes a;
        if (top == 0 || XGetWindowAttributes(dpy, top, &a) == 0 || a.map_state != IsViewable) continue;
        const std::int64_t x0 = std::max<std::int64_t>(a.x, source.x);
        const std::int64_t y0 = std::max<std::int64_t>(a.y, source.y);
        const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{a.x} + a.width + 2 * a.border_width,
                                                       std::int64_t{source.x} + source.width);
        const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{a.y} + a.height + 2 * a.border_width,
                                                       std::int64_t{source.y} + source.height);
        if (x0 < x1 && y0 < y1) out.insert(top);
      }
    });
    return out;
  }

  // Composes `source` of the screen from the top-level windows other than
  // `skip`, bottom to top, into a new pixmap of its size; 0 on failure.
  // `fresh` tells whether a window had to be redirected for it.
  //
  // A window can go between the listing of the windows and its read (a
  // menu that closes, a tooltip): its requests then fail. That is no failure
  // of the screen, whose display share would end on it: the pass is made
  // again with each window's requests checked on their own, and a window
  // that fails is left out (it is gone).
  Pixmap compose(const Rect& source, const std::set<Window>& skip, bool& fresh) {
    fresh = false;
    Pixmap out = compose_pass(source, skip, fresh, false);
    if (out == 0) out = compose_pass(source, skip, fresh, true);
    return out;
  }

  // Whether a compositing manager runs (owns _NET_WM_CM_S<screen>).
  bool compositing_manager() { return cm_selection != None && XGetSelectionOwner(dpy, cm_selection) != None; }

  // `w`'s _NET_WM_WINDOW_OPACITY as a fraction; 1 without one.
  double opacity_of(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    double out = 1.0;
    if (XGetWindowProperty(dpy, w, opacity_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        type == XA_CARDINAL && format == 32 && n == 1)
      out = static_cast<double>(*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul) / 0xFFFFFFFFul;
    if (data != nullptr) XFree(data);
    return out;
  }

  // One pass of `compose`; with `each_checked`, a window whose requests
  // fail is skipped instead of failing the pass.
  //
  // Where a compositing manager runs, the screen holds what it composes,
  // and the picture must hold what the screen shows. So, as it does, a
  // window at an opacity below 1 is blended at that opacity and one at 0
  // not at all (our overlays while their pages draw nothing, a menu fading
  // out). Everywhere a shaped window is drawn only inside its shape, as X
  // draws it; outside, what lies beneath shows.
  Pixmap compose_pass(const Rect& source, const std::set<Window>& skip, bool& fresh, bool each_checked) {
    const int screen = DefaultScreen(dpy);
    XRenderPictFormat* dst_format = XRenderFindVisualFormat(dpy, DefaultVisual(dpy, screen));
    if (dst_format == nullptr) return 0;
    const bool managed = compositing_manager();
    Pixmap out = 0;
    Picture dst = 0;
    auto draw = [&](Window w) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, w, &a) == 0 || a.map_state != IsViewable || a.c_class != InputOutput) return;
      const std::int64_t ow = a.width + 2 * a.border_width, oh = a.height + 2 * a.border_width;
      const std::int64_t x0 = std::max<std::int64_t>(a.x, source.x), y0 = std::max<std::int64_t>(a.y, source.y);
      const std::int64_t x1 = std::min<std::int64_t>(a.x + ow, std::int64_t{source.x} + source.width);
      const std::int64_t y1 = std::min<std::int64_t>(a.y + oh, std::int64_t{source.y} + source.height);
      if (x0 >= x1 || y0 >= y1) return;
      XRenderPictFormat* format = XRenderFindVisualFormat(dpy, a.visual);
      if (format == nullptr) return;
      const double opacity = managed ? opacity_of(w) : 1.0;
      if (opacity * 255 < 1) return;
      // Already redirected (by a compositing manager or by us) is fine:
      // any redirection gives the window a pixmap of its own.
      if (composed_redirects.insert(w).second) {
        XCompositeRedirectWindow(dpy, w, CompositeRedirectAutomatic);
        fresh = true;
      }
      Pixmap p = XCompositeNameWindowPixmap(dpy, w);
      Picture src = XRenderCreatePicture(dpy, p, format, 0, nullptr);
      // Without a compositing manager X draws a translucent window's pixels
      // as they are, its transparent ones black.
      const bool alpha = managed && format->type == PictTypeDirect && format->direct.alphaMask != 0;
      Picture mask = None;
      if (opacity < 1) {
        const XRenderColor fade{0, 0, 0, static_cast<unsigned short>(opacity * 0xFFFF)};
        mask = XRenderCreateSolidFill(dpy, &fade);
      }
      XserverRegion shape = None;
      if (have_regions) {
        // In the window's coordinates, from inside its border.
        shape = XFixesCreateRegionFromWindow(dpy, w, WindowRegionBounding);
        XFixesSetPictureClipRegion(dpy, dst, static_cast<int>(a.x + a.border_width - source.x),
                                   static_cast<int>(a.y + a.border_width - source.y), shape);
      }
      XRenderComposite(dpy, alpha || mask != None ? PictOpOver : PictOpSrc, src, mask, dst, static_cast<int>(x0 - a.x),
                       static_cast<int>(y0 - a.y), 0, 0, static_cast<int>(x0 - source.x),
                       static_cast<int>(y0 - source.y), static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
      if (shape != None) {
        XFixesSetPictureClipRegion(dpy, dst, 0, 0, None);
        XFixesDestroyRegion(dpy, shape);
      }
      if (mask != None) XRenderFreePicture(dpy, mask);
      XRenderFreePicture(dpy, src);
      XFreePixmap(dpy, p);
    };
    auto draw_all = [&] {
      Window root_return = 0, parent = 0, *kids = nullptr;
      unsigned int n = 0;
      if (XQueryTree(dpy, root, &root_return, &parent, &kids, &n) == 0) return;
      for (unsigned int k = 0; k < n; ++k) {  // bottom of the stack first
        if (skip.count(kids[k]) != 0) continue;
        if (each_checked) checked(dpy, [&] { draw(kids[k]); });
        else draw(kids[k]);
      }
      if (kids != nullptr) XFree(kids);
    };
    int err = checked(dpy, [&] {
      out = XCreatePixmap(dpy, root, source.width, source.height, DefaultDepth(dpy, screen));
      dst = XRenderCreatePicture(dpy, out, dst_format, 0, nullptr);
      const XRenderColor black{0, 0, 0, 0xFFFF};
      XRenderFillRectangle(dpy, PictOpSrc, dst, &black, 0, 0, source.width, source.height);
      if (!each_checked) draw_all();
    });
    if (err == 0 && each_checked) draw_all();
    if (const int freed = checked(dpy, [&] { XRenderFreePicture(dpy, dst); }); err == 0) err = freed;
    if (err != 0 && out != 0) {
      checked(dpy, [&] { XFreePixmap(dpy, out); });
      return 0;
    }
    return out;
  }

  std::optional<CursorImage> cursor(std::int32_t& root_x, std::int32_t& root_y) {
    XFixesCursorImage* c = XFixesGetCursorImage(dpy);
    if (c == nullptr) return std::nullopt;
    CursorImage out;
    out.width = c->width;
    out.height = c->height;
    out.hot_x = c->xhot;
    out.hot_y = c->yhot;
    out.argb.resize(static_cast<std::size_t>(c->width) * c->height);
    // The pixels come as unsigned long, 64 bits wide on 64-bit machines.
    for (std::size_t i = 0; i < out.argb.size(); ++i) out.argb[i] = static_cast<std::uint32_t>(c->pixels[i]);
    root_x = c->x;
    root_y = c->y;
    XFree(c);
    return out;
  }

  void name_pixmap() {
    // A new pixmap (a resize, a map) holds a picture the segment never saw.
    shm_current = false;
    dirty_all = true;
    if (pixmap != 0) {
      checked(dpy, [&] { XFreePixmap(dpy, pixmap); });
      pixmap = 0;
    }
    pixmap_stale = false;
    if (!mapped || closed) return;
    Pixmap p = 0;
    const int err = checked(dpy, [&] { p = XCompositeNameWindowPixmap(dpy, window); });
    if (err == 0) pixmap = p;
    XWindowAttributes attrs;
    if (checked(dpy, [&] { XGetWindowAttributes(dpy, window, &attrs); }) == 0) {
      width = static_cast<std::uint32_t>(attrs.width);
      height = static_cast<std::uint32_t>(attrs.height);
      border = attrs.border_width;
    }
  }

  // A buffer of `size` bytes for a picture: the spare one when it fits. Its
  // old contents stay; every read writes each byte of it.
  std::vector<std::uint8_t> picture_buffer(std::size_t size) {
    std::vector<std::uint8_t> out;
    if (spare.size() == size) out.swap(spare);
    else out.resize(size);
    spare = {};
    return out;
  }

  void refresh_root() {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(dpy, root, &attrs) != 0)
      root_rect = Rect{0, 0, static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height)};
  }

  static Result<std::unique_ptr<Impl>> open(const char* display, Window window) {
    auto impl = std::make_unique<Impl>();
    impl->dpy = connect(display);
    if (impl->dpy == nullptr) return fail("cannot connect to the X server");
    Display* d = impl->dpy;
    impl->root = DefaultRootWindow(d);
    impl->window = window;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d, &impl->damage_event, &impl->damage_error)) return fail("the X server lacks XDamage");
    if (!XFixesQueryExtension(d, &event_base, &error_base)) return fail("the X server lacks XFixes");
    impl->have_randr = XRRQueryExtension(d, &impl->randr_event, &error_base) != 0;
    impl->have_shm = XShmQueryExtension(d) != 0;
    impl->have_render = XRenderQueryExtension(d, &event_base, &error_base) != 0 &&
                        XCompositeQueryExtension(d, &event_base, &error_base) != 0;
    int fixes_major = 0, fixes_minor = 0;
    impl->have_regions = XFixesQueryVersion(d, &fixes_major, &fixes_minor) != 0 && fixes_major >= 2;
    impl->cm_selection = XInternAtom(d, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
    impl->opacity_atom = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
    if (::pipe2(impl->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot create the wake-up pipe");
    // A window capture hears of every top-level window's moves too: one of
    // them is the frame its window lies in.
    XSelectInput(d, impl->root, window != 0 ? StructureNotifyMask | SubstructureNotifyMask : StructureNotifyMask);
    if (impl->have_randr) XRRSelectInput(d, impl->root, RRScreenChangeNotifyMask);
    impl->refresh_root();

    Drawable watched = impl->root;
    if (window != 0) {
      if (!XCompositeQueryExtension(d, &event_base, &error_base) || !XCompositeQueryVersion(d, &major, &minor) ||
          (major == 0 && minor < 2))
        return fail("the X server lacks XComposite 0.2");
      XWindowAttributes attrs;
      int err = checked(d, [&] {
        XSelectInput(d, window, StructureNotifyMask);
        XGetWindowAttributes(d, window, &attrs);
      });
      if (err != 0) return fail("window no longer exists");
      impl->mapped = attrs.map_state == IsViewable;
      impl->width = static_cast<std::uint32_t>(attrs.width);
      impl->height = static_cast<std::uint32_t>(attrs.height);
      // Automatic redirection: the server still draws the window on screen,
      // and it keeps its own pixmap even while other windows cover it.
      err = checked(d, [&] { XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic); });
      if (err != 0) return fail("window no longer exists");
      impl->redirected = true;
      watched = window;
    } else {
      impl->mapped = true;
      impl->width = impl->root_rect.width;
      impl->height = impl->root_rect.height;
    }
    const int level = window != 0 ? XDamageReportBoundingBox : XDamageReportNonEmpty;
    const int err = checked(d, [&] { impl->damage = XDamageCreate(d, watched, level); });
    if (err != 0) return fail(window != 0 ? "window no longer exists" : "cannot watch the screen for damage");
    if (window != 0) impl->name_pixmap();
    return impl;
  }
};

X11Capture::X11Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Capture::~X11Capture() = default;

Result<std::unique_ptr<X11Capture>> X11Capture::open_window(std::uint32_t window, const char* display) {
  if (window == 0) return fail("native window handle must not be null");
  auto impl = Impl::open(display, window);
  if (!impl) return fail(impl.error());
  return std::unique_ptr<X11Capture>(new X11Capture(std::move(*impl)));
}

Result<std::unique_ptr<X11Capture>> X11Capture::open_root(const char* display) {
  auto impl = Impl::open(display, 0);
  if (!impl) return fail(impl.error());
  return std::unique_ptr<X11Capture>(new X11Capture(std::move(*impl)));
}

Events X11Capture::wait(std::chrono::milliseconds timeout) {
  auto& i = *impl_;
  Events ev;
  if (is_broken(i.dpy)) return ev;
  if (XPending(i.dpy) == 0) {
    pollfd fds[2] = {{ConnectionNumber(i.dpy), POLLIN, 0}, {i.wake_pipe[0], POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX)));
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (::read(i.wake_pipe[0], buf, sizeof buf) > 0) {
      }
      ev.woken = true;
    }
  }
  // A clearing of the damage that failed (the window went meanwhile): its
  // rows are unknown.
  if (!x11_errors::take_queued_errors(i.dpy).empty()) i.dirty_all = true;
  bool subtract = false;
  while (XPending(i.dpy) > 0) {
    XEvent e;
    XNextEvent(i.dpy, &e);
    if (e.type == i.damage_event + XDamageNotify) {
      ++ev.damage;
      subtract = true;
      const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(e);
      if (i.window != 0 && report.damage == i.damage)
        i.add_dirty_rows(report.area.y, std::int64_t{report.area.y} + report.area.height);
    } else if (i.have_randr && e.type == i.randr_event + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&e);
      i.refresh_root();
      ev.resized = true;
    } else if (e.type == ConfigureNotify) {
      i.placement_stale = true;
      if (e.xconfigure.window == i.root) {
        i.refresh_root();
        if (i.window == 0) ev.resized = true;
      } else if (e.xconfigure.window == i.window && e.xconfigure.event == i.window &&
                 (static_cast<std::uint32_t>(e.xconfigure.width) != i.width ||
                  static_cast<std::uint32_t>(e.xconfigure.height) != i.height ||
                  e.xconfigure.border_width != i.border)) {
        i.width = static_cast<std::uint32_t>(e.xconfigure.width);
        i.height = static_cast<std::uint32_t>(e.xconfigure.height);
        i.pixmap_stale = true;  // the old pixmap keeps the old size
        ev.resized = true;
      }
    } else if (e.type == ReparentNotify || e.type == GravityNotify) {
      i.placement_stale = true;
    } else if (e.type == MapNotify && e.xmap.window == i.window && e.xmap.event == i.window) {
      i.placement_stale = true;
      i.mapped = true;
      i.pixmap_stale = true;
    } else if (e.type == UnmapNotify && e.xunmap.window == i.window && e.xunmap.event == i.window) {
      i.mapped = false;
      i.pixmap_stale = true;
    } else if (e.type == DestroyNotify && e.xdestroywindow.window == i.window && i.window != 0) {
      i.closed = true;
      i.mapped = false;
      i.pixmap = 0;  // freed with the window
      i.damage = 0;
      ev.closed = true;
    }
  }
  if (subtract && i.damage != 0) {
    // Cleared without waiting for the server: whatever is drawn after it
    // clears reports again, and a read sent after this sees what was drawn
    // before. Its error, should the window go first, is set apart for the
    // next wait instead of counting as the read's.
    const unsigned long serial = NextRequest(i.dpy);
    x11_errors::expect_queued(i.dpy, serial, serial);
    XDamageSubtract(i.dpy, i.damage, None, None);
  }
  return ev;
}

void X11Capture::wake() {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake_pipe[1], &c, 1);
}

bool X11Capture::viewable() const { return impl_->mapped && !impl_->closed; }
bool X11Capture::broken() const { return is_broken(impl_->dpy); }
bool X11Capture::uses_shm() const { return impl_->have_shm; }
Rect X11Capture::root_rect() const { return impl_->root_rect; }
std::vector<Monitor> X11Capture::monitors() { return query_monitors(impl_->dpy, impl_->root); }

expected<Image, ReadFailure> X11Capture::read_window(bool cursor) {
  auto& i = *impl_;
  if (i.closed) return unexpected(ReadFailure{ReadFailure::Kind::closed, "capture target closed"});
  if (!i.mapped) return unexpected(ReadFailure{ReadFailure::Kind::not_viewable, "window is not viewable"});
  if (i.pixmap_stale || i.pixmap == 0) i.name_pixmap();
  if (i.pixmap == 0 || i.width == 0 || i.height == 0)
    return unexpected(ReadFailure{ReadFailure::Kind::not_viewable, "window has no pixmap"});
  Image img;
  img.width = i.width;
  img.height = i.height;
  img.bytes = i.picture_buffer(static_cast<std::size_t>(i.width) * i.height * 4);
  int err = 0;
  if (i.shm_current && !i.dirty_all && i.shm_image != nullptr &&
      static_cast<std::uint32_t>(i.shm_image->width) == i.width &&
      static_cast<std::uint32_t>(i.shm_image->height) == i.height) {
    // Only the damaged rows come from the server; the segment holds the rest.
    const std::uint32_t top = std::min(i.dirty_top, i.height), bottom = std::min(i.dirty_bottom, i.height);
    i.forget_dirty();
    err = i.fetch_and_copy(i.pixmap, i.border, i.border, top, bottom, img.bytes.data(), i.width, 0, 0);
  } else {
    i.forget_dirty();
    err = i.read_into(i.pixmap, i.border, i.border, i.width, i.height, img.bytes.data(), i.width, 0, 0);
  }
  if (err == BadMatch || err == BadDrawable) {
    // The window was resized between the last event and the read: name the
    // pixmap again at the size the server has now, and read once more.
    i.name_pixmap();
    if (i.pixmap == 0) return unexpected(ReadFailure{ReadFailure::Kind::not_viewable, "window has no pixmap"});
    img.width = i.width;
    img.height = i.height;
    img.bytes.assign(static_cast<std::size_t>(i.width) * i.height * 4, 0);
    err = i.read_into(i.pixmap, i.border, i.border, i.width, i.height, img.bytes.data(), i.width, 0, 0);
  }
  // The segment holds the whole window after a read that went through it.
  i.shm_current = err == 0 && i.shm_image != nullptr && static_cast<std::uint32_t>(i.shm_image->width) == i.width &&
                  static_cast<std::uint32_t>(i.shm_image->height) == i.height;
  if (err != 0) i.dirty_all = true;
  if (err == -1) return unexpected(ReadFailure{ReadFailure::Kind::failed, "unsupported window pixel format"});
  if (err != 0)
    return unexpected(
        ReadFailure{ReadFailure::Kind::failed, "reading the window failed (X error " + std::to_string(err) + ")"});
  if (cursor) {
    std::int32_t cx = 0, cy = 0;
    if (auto c = i.cursor(cx, cy)) {
      int wx = 0, wy = 0;
      Window child = 0;
      if (XTranslateCoordinates(i.dpy, i.window, i.root, 0, 0, &wx, &wy, &child) != 0)
        blend_cursor(img, *c, cx - wx, cy - wy);
    }
  }
  return img;
}

bool X11Capture::last_read_composed() const { return impl_->composed; }

void X11Capture::reuse(std::vector<std::uint8_t> bytes) { impl_->spare = std::move(bytes); }

std::optional<Rect> X11Capture::window_rect() {
  auto& i = *impl_;
  if (i.window == 0 || i.closed || is_broken(i.dpy)) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (i.placement_stale || !i.placement || now - i.placement_read >= kPlacementKept) {
    // Stale from here: an event read while the answer is on its way says
    // the window moved after it.
    i.placement_stale = false;
    i.placement = query_window_rect(i.dpy, i.window);
    i.placement_read = now;
  }
  return i.placement;
}

expected<Image, ReadFailure> X11Capture::read_root(Rect source, std::uint32_t canvas_width, std::uint32_t canvas_height,
                                                   std::uint32_t dst_x, std::uint32_t dst_y, bool cursor,
                                                   const std::vector<std::uint32_t>& excluded) {
  auto& i = *impl_;
  i.composed = false;
  i.shm_current = false;  // the segment takes a rectangle of the screen now
  const auto& r = i.root_rect;
  const std::int64_t right = static_cast<std::int64_t>(source.x) + source.width;
  const std::int64_t bottom = static_cast<std::int64_t>(source.y) + source.height;
  if (source.width == 0 || source.height == 0 || source.x < 0 || source.y < 0 || right > r.width || bottom > r.height)
    return unexpected(ReadFailure{ReadFailure::Kind::out_of_bounds, "the rectangle lies outside the screen"});
  if (static_cast<std::uint64_t>(dst_x) + source.width > canvas_width ||
      static_cast<std::uint64_t>(dst_y) + source.height > canvas_height)
    return unexpected(ReadFailure{ReadFailure::Kind::out_of_bounds, "the rectangle does not fit the canvas"});
  Image img;
  img.width = canvas_width;
  img.height = canvas_height;
  img.bytes = i.picture_buffer(static_cast<std::size_t>(canvas_width) * canvas_height * 4);
  // Opaque black outside the rectangle.
  auto* words = reinterpret_cast<std::uint32_t*>(img.bytes.data());
  std::fill(words, words + static_cast<std::size_t>(canvas_width) * canvas_height, 0xFF000000u);
  int err = 0;
  const auto skip = i.have_render ? i.excluded_over(excluded, source) : std::set<Window>{};
  if (!skip.empty()) {
    bool fresh = false;
    const Pixmap composed = i.compose(source, skip, fresh);
    if (composed == 0)
      return unexpected(ReadFailure{ReadFailure::Kind::failed, "composing the screen without excluded windows failed"});
    if (fresh) {
      checked(i.dpy, [&] { XFreePixmap(i.dpy, composed); });
      return unexpected(ReadFailure{ReadFailure::Kind::settling, "windows were redirected; their pixels follow"});
    }
    err = i.read_into(composed, 0, 0, source.width, source.height, img.bytes.data(), canvas_width, dst_x, dst_y);
    checked(i.dpy, [&] { XFreePixmap(i.dpy, composed); });
    i.composed = true;
  } else {
    err = i.read_into(i.root, source.x, source.y, source.width, source.height, img.bytes.data(), canvas_width, dst_x,
                      dst_y);
  }
  if (err == BadMatch)
    return unexpected(ReadFailure{ReadFailure::Kind::out_of_bounds, "the rectangle lies outside the screen"});
  if (err == -1) return unexpected(ReadFailure{ReadFailure::Kind::failed, "unsupported screen pixel format"});
  if (err != 0)
    return unexpected(
        ReadFailure{ReadFailure::Kind::failed, "reading the screen failed (X error " + std::to_string(err) + ")"});
  if (cursor) {
    std::int32_t cx = 0, cy = 0;
    if (auto c = i.cursor(cx, cy))
      blend_cursor(img, *c, cx - source.x + static_cast<std::int32_t>(dst_x),
                   cy - source.y + static_cast<std::int32_t>(dst_y));
  }
  return img;
}

struct X11Query::Impl {
  std::mutex mutex;
  Display* dpy = nullptr;
  ~Impl() { disconnect(dpy); }
};

X11Query::X11Query(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Query::~X11Query() = default;

Result<std::unique_ptr<X11Query>> X11Query::open(const char* display) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = connect(display);
  if (impl->dpy == nullptr) return fail("cannot connect to the X server");
  return std::unique_ptr<X11Query>(new X11Query(std::move(impl)));
}

bool X11Query::broken() {
  std::lock_guard lock(impl_->mutex);
  return is_broken(impl_->dpy);
}

std::vector<Monitor> X11Query::monitors() {
  std::lock_guard lock(impl_->mutex);
  return query_monitors(impl_->dpy, DefaultRootWindow(impl_->dpy));
}

bool X11Query::window_exists(std::uint32_t window) {
  if (window == 0) return false;
  std::lock_guard lock(impl_->mutex);
  XWindowAttributes attrs;
  bool answered = false;
  const int err = checked(impl_->dpy, [&] { answered = XGetWindowAttributes(impl_->dpy, window, &attrs) != 0; });
  return err == 0 && answered && !is_broken(impl_->dpy);
}

std::optional<Rect> X11Query::window_rect(std::uint32_t window) {
  if (window == 0) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  return query_window_rect(impl_->dpy, window);
}

struct BorderRing::Impl {
  Display* dpy = nullptr;
  Window window = 0;
  Rect placed;
  bool shown = false;
  std::uint32_t thickness = 0;

  ~Impl() {
    if (dpy == nullptr) return;
    if (window != 0) checked(dpy, [&] { XDestroyWindow(dpy, window); });
    disconnect(dpy);
  }
};

BorderRing::BorderRing(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BorderRing::~BorderRing() = default;

Result<std::unique_ptr<BorderRing>> BorderRing::open(std::uint32_t thickness, std::uint32_t rgb, const char* display) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = connect(display);
  if (impl->dpy == nullptr) return fail("cannot connect to the X server");
  Display* d = impl->dpy;
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(d, &event_base, &error_base)) return fail("the X server lacks the Shape extension");
  impl->thickness = thickness == 0 ? 1 : thickness;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no frame, no focus, placed exactly where asked
  attrs.background_pixel = rgb;
  attrs.border_pixel = 0;
  impl->window = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attrs);
  // Clicks pass through the ring to what lies beneath it.
  XShapeCombineRectangles(d, impl->window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XStoreName(d, impl->window, "Tavix capture border");
  if (XSync(d, False); is_broken(d)) return fail("the X server connection was lost");
  return std::unique_ptr<BorderRing>(new BorderRing(std::move(impl)));
}

void BorderRing::place(Rect around, bool inside, std::uint32_t above) {
  auto& i = *impl_;
  if (is_broken(i.dpy)) return;
  const std::int32_t t = static_cast<std::int32_t>(i.thickness);
  Rect outer = around;
  if (!inside) {
    outer = Rect{around.x - t, around.y - t, around.width + 2 * i.thickness, around.height + 2 * i.thickness};
  }
  if (outer.width <= 2 * i.thickness || outer.height <= 2 * i.thickness) return;
  if (!(outer == i.placed)) {
    checked(i.dpy, [&] { XMoveResizeWindow(i.dpy, i.window, outer.x, outer.y, outer.width, outer.height); });
    // The ring: four bands along the edges, nothing in the middle.
    const auto w = static_cast<unsigned short>(std::min<std::uint32_t>(outer.width, 65535));
    const auto h = static_cast<unsigned short>(std::min<std::uint32_t>(outer.height, 65535));
    const auto th = static_cast<unsigned short>(t);
    XRectangle bands[4] = {
        {0, 0, w, th}, {0, static_cast<short>(h - th), w, th}, {0, 0, th, h}, {static_cast<short>(w - th), 0, th, h}};
    checked(i.dpy,
            [&] { XShapeCombineRectangles(i.dpy, i.window, ShapeBounding, 0, 0, bands, 4, ShapeSet, Unsorted); });
    i.placed = outer;
  }
  // Just above the target (its frame, under a window manager), else on top.
  XWindowChanges changes{};
  unsigned int mask = CWStackMode;
  changes.stack_mode = Above;
  checked(i.dpy, [&] {
    const Window sibling = above != 0 ? top_level_of(i.dpy, above) : 0;
    if (sibling != 0) {
      changes.sibling = sibling;
      mask |= CWSibling;
    }
    XConfigureWindow(i.dpy, i.window, mask, &changes);
    if (!i.shown) XMapWindow(i.dpy, i.window);
  });
  i.shown = true;
}

void BorderRing::hide() {
  auto& i = *impl_;
  if (!i.shown) return;
  checked(i.dpy, [&] { XUnmapWindow(i.dpy, i.window); });
  i.shown = false;
}

std::uint32_t BorderRing::window() const { return static_cast<std::uint32_t>(impl_->window); }

struct DesktopInput::Impl {
  Display* dpy = nullptr;
  KeyCode escape = 0;
  ~Impl() { disconnect(dpy); }
};

DesktopInput::DesktopInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopInput::~DesktopInput() = default;

Result<std::unique_ptr<DesktopInput>> DesktopInput::open(const char* display) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = connect(display);
  if (impl->dpy == nullptr) return fail("cannot connect to the X server");
  impl->escape = XKeysymToKeycode(impl->dpy, XK_Escape);
  return std::unique_ptr<DesktopInput>(new DesktopInput(std::move(impl)));
}

std::optional<PointerState> DesktopInput::poll() {
  auto& i = *impl_;
  if (is_broken(i.dpy)) return std::nullopt;
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (XQueryPointer(i.dpy, DefaultRootWindow(i.dpy), &root, &child, &rx, &ry, &wx, &wy, &mask) == 0)
    return std::nullopt;
  PointerState out;
  out.x = rx;
  out.y = ry;
  out.left = (mask & Button1Mask) != 0;
  out.right = (mask & Button3Mask) != 0;
  char keys[32] = {};
  XQueryKeymap(i.dpy, keys);
  if (i.escape != 0) out.escape = (keys[i.escape / 8] & (1 << (i.escape % 8))) != 0;
  return out;
}

std::optional<Rect> DesktopInput::window_rect(std::uint32_t window) {
  if (window == 0) return std::nullopt;
  return query_window_rect(impl_->dpy, window);
}

void DesktopInput::move_window(std::uint32_t window, std::int32_t x, std::int32_t y) {
  auto& i = *impl_;
  if (window == 0 || is_broken(i.dpy)) return;
  checked(i.dpy, [&] { XMoveWindow(i.dpy, window, x, y); });
}

}  // namespace tavix::platform::x11_capture
