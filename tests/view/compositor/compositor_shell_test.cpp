// The compositor with the real Qt shell under Xvfb, openbox and picom: a
// surface web view gets its video child and the fed frames, its overlays
// are transparent web views placed over the video directly above the
// surface, and pointer input passes through the pointer overlay.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "shell/desktop_shell.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/xvfb.hpp"
#include "view/compositor/commands.hpp"
#include "view/compositor/frame_inbox.hpp"
#include "view/compositor/labels.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/video_color.hpp"
#include "view/compositor/web_views.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include "tavix_test/eventually.hpp"

namespace tavix::compositor {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEngineArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
    "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";

// Width and height must be even, since the chroma planes are sized by halving. Luma stays within
// 30 to 249 and steps by 13 per pixel (33, 46, 59 for seed 3), so neighbouring pixels and rows
// differ and a shifted or scaled picture cannot pass for the right one.
DecodedFrame pattern(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.stride_y = w;
  f.stride_u = f.stride_v = w / 2;
  f.y.resize(std::size_t{w} * h);
  f.u.resize(std::size_t{w / 2} * (h / 2));
  f.v.resize(f.u.size());
  for (std::size_t i = 0; i < f.y.size(); ++i) f.y[i] = static_cast<std::uint8_t>((i * 13 + seed) % 220 + 30);
  for (std::size_t i = 0; i < f.u.size(); ++i) {
    f.u[i] = static_cast<std::uint8_t>((i * 7 + seed) % 256);
    f.v[i] = static_cast<std::uint8_t>((i * 11 + seed) % 256);
  }
  return f;
}

using test::eventually;

// Looks at the display through an X connection of its own, so it sees what the server holds and
// not what the shell or the compositor believes. Only the scenario thread uses it.
class Probe {
 public:
  Probe() : dpy_(XOpenDisplay(nullptr)) {}
  ~Probe() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  // The child of `surface` at (0, 44) 800 x 600: the video child.
  Window video_child(Window surface) {
    // The child is recognised by its first geometry, as the test is not told its id. After a
    // resize nothing matches any more, so the caller has to keep the id it found. The result is 0
    // when there is no match.
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy_, surface, &root, &parent, &kids, &n) != 0)
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy_, kids[i], &a);
        if (a.x == 0 && a.y == 44 && a.width == 800 && a.height == 600) found = kids[i];
      }
    if (kids != nullptr) XFree(kids);
    return found;
  }
  // Gives three bytes per pixel, rows top down, 1,440,000 bytes for 800 x 600. An image that could
  // not be read gives an empty vector, which the caller's size check turns into a mismatch.
  std::vector<std::uint8_t> bgr(Window w, int width, int height) {
    XSync(dpy_, False);
    std::vector<std::uint8_t> out;
    XImage* img = XGetImage(dpy_, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (img == nullptr) return out;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // The shifts take blue from the low byte, green from the next and red from the third, the
        // layout of a 24-bit true colour visual.
        const unsigned long p = XGetPixel(img, x, y);
        out.push_back(p & 0xFF);
        out.push_back((p >> 8) & 0xFF);
        out.push_back((p >> 16) & 0xFF);
      }
    XDestroyImage(img);
    return out;
  }
  // Window managers set WM_STATE on the client windows they manage, so it tells a client from the
  // frame around it. One unit is requested, and the count stays 0 when the property is absent or
  // of another type.
  bool has_wm_state(Window w) {
    const Atom s = XInternAtom(dpy_, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, w, s, 0, 1, False, s, &type, &format, &n, &after, &data);
    if (data != nullptr) XFree(data);
    return n > 0;
  }
  // The root's children bottom first, named by their clients (a window
  // that bypasses the manager by itself); and the frame of each.
  std::vector<Window> clients(std::vector<Window>* frames = nullptr) {
    std::vector<Window> out;
    Window root = 0, parent = 0, *tops = nullptr;
    unsigned n = 0;
    XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &tops, &n);
    for (unsigned i = 0; i < n; ++i) {
      // A window the manager did not reparent carries the property itself; otherwise the client is
      // looked for among the direct children, one level down. When the first case holds, the query
      // is skipped and kids stays null.
      Window client = has_wm_state(tops[i]) ? tops[i] : 0;
      Window r = 0, p = 0, *kids = nullptr;
      unsigned k = 0;
      if (client == 0 && XQueryTree(dpy_, tops[i], &r, &p, &kids, &k) != 0)
        for (unsigned j = 0; j < k && client == 0; ++j)
          if (has_wm_state(kids[j])) client = kids[j];
      if (kids != nullptr) XFree(kids);
      // A window that bypasses the manager stands for itself.
      XWindowAttributes a{};
      // Unmapped windows that bypass the manager are left out, because they take no visible place
      // in the stacking.
      if (client == 0 && XGetWindowAttributes(dpy_, tops[i], &a) != 0 && a.override_redirect &&
          a.map_state == IsViewable)
        client = tops[i];
      if (client != 0) {
        out.push_back(client);
        // Pushed in step with the client, one frame for each entry, so a frame found under the
        // pointer can be traced to its client.
        if (frames != nullptr) frames->push_back(tops[i]);
      }
    }
    if (tops != nullptr) XFree(tops);
    return out;
  }
  // Text for failure messages only: a frame 40 holding the managed client 41 reads " [40 41S]". OR
  // marks a window that bypasses the manager, S one with WM_STATE, and windows that are not
  // viewable are skipped.
  std::string tree() {
    std::string out;
    Window root = 0, parent = 0, *tops = nullptr;
    unsigned n = 0;
    XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &tops, &n);
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a{};
      XGetWindowAttributes(dpy_, tops[i], &a);
      if (a.map_state != IsViewable) continue;
      out += " [" + std::to_string(tops[i]) + (a.override_redirect ? " OR" : "") + (has_wm_state(tops[i]) ? " S" : "");
      Window r = 0, p = 0, *kids = nullptr;
      unsigned k = 0;
      if (XQueryTree(dpy_, tops[i], &r, &p, &kids, &k) != 0)
        for (unsigned j = 0; j < k; ++j) out += " " + std::to_string(kids[j]) + (has_wm_state(kids[j]) ? "S" : "");
      if (kids != nullptr) XFree(kids);
      out += "]";
    }
    if (tops != nullptr) XFree(tops);
    return out;
  }
  // IsViewable asks more than being mapped: every ancestor must be mapped too, so an overlay
  // inside an unmapped frame does not count.
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) != 0 && a.map_state == IsViewable;
  }
  // Windows with different parents have positions that cannot be compared, so the origin of each
  // is translated to root coordinates.
  std::pair<int, int> root_origin(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return {x, y};
  }

 private:
  Display* dpy_;
};

class CompositorShellTest : public test::XvfbTest {};

// Two threads share the work: the shell's event loop runs on the test's own thread inside
// builder.run, while the scenario thread makes windows, sends commands and probes the display.
// Failures are gathered in a plain vector, written by the scenario alone and read after the join,
// so it needs no lock.
TEST_F(CompositorShellTest, SurfaceVideoAndOverlaysInTheRealShell) {
  if (IsSkipped() || HasFatalFailure()) return;
  if (!xvfb_->start_window_manager()) TAVIX_PRECONDITION_MISSING("openbox is not installed");
  if (!xvfb_->start_compositor()) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  test::TempDir home;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  // The engine refuses its sandbox to root (CI, tests).
  if (::getuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

  shell::AppContext context;
  context.identifier = "com.tavix.compositor-test";
  // Each path gets the same empty page with a transparent body, so surface.html and index.html
  // need no files and an overlay has nothing of its own to paint over the video.
  context.assets = [](std::string_view) -> std::optional<shell::Asset> {
    return shell::Asset{"text/html; charset=utf-8",
                        "<!doctype html><html><body style=\"margin:0;background:transparent\"></body></html>"};
  };
  shell::WindowSpec engine;  // carries the engine's switches
  engine.label = "engine";
  engine.page = "index.html";
  engine.browser_args = kEngineArgs;
  context.windows.push_back(engine);

  const WindowKey key{"ann b", 7};
  std::atomic<bool> finished{false};
  std::vector<std::string> failures;
  std::thread scenario;
  shell::DesktopShellBuilder builder;
  builder.setup([&](shell::Shell& shell) {
    // The scenario waits on the running shell, so it cannot run inside the setup callback. The
    // shell is captured as a pointer by value, since the callback's parameter is gone once the
    // callback returns and the thread goes on.
    scenario = std::thread([&, sh = &shell] {
      // Used in two ways: "return fail" ends the scenario where later steps would have nothing to
      // work on, a plain call notes the fault and goes on to the next check.
      auto fail = [&](std::string what) { failures.push_back(std::move(what)); };
      // However the scenario ends, the shell's event loop ends with it.
      struct ExitAtEnd {
        shell::Shell* shell;
        ~ExitAtEnd() {
          set_application_handle(nullptr);
          shell->exit(0);
        }
      } exit_at_end{sh};
      set_application_handle(sh);
      // Declared after exit_at_end and therefore destroyed before it: the X connection is closed
      // by the time the shell is told to exit.
      Probe probe;
      const auto label = remote_window_label(key);
      shell::WindowSpec spec;
      spec.label = label;
      spec.page = "surface.html";
      spec.title = "Shared notes";
      spec.browser_args = kEngineArgs;
      if (!sh->create_window(spec)) return fail("surface not made");
      watch_surface_window(*sh, key);
      const auto surface = sh->x_window_id(label);
      if (!surface) return fail("no X id for the surface");
      send_command(command::Create{key, "Shared notes", std::nullopt, *surface, std::make_pair(800u, 600u),
                                   publisher::ShareKind::window});
      // The command is only queued here and carried out on the compositor's thread, so the
      // registry is polled until the window appears.
      if (!eventually([&] { return has_window(key); })) return fail("the compositor did not create the window");
      create_control_overlay(*sh, key);
      create_pointer_overlay(*sh, key);
      const auto control = sh->x_window_id(control_overlay_label(key));
      const auto pointer = sh->x_window_id(pointer_overlay_label(key));
      if (!control || !pointer) return fail("overlays missing");

      const auto f = pattern(800, 600, 3);
      auto expected = video_color::i420_to_bgra({f.y, f.stride_y, f.u, f.stride_u, f.v, f.stride_v, 800, 600}, {});
      std::vector<std::uint8_t> want;
      // Copies bytes 0 to 2 of each four-byte pixel and leaves out alpha, to match what bgr()
      // reads from the display.
      for (std::size_t i = 0; i < expected->size(); i += 4)
        want.insert(want.end(), &(*expected)[i], &(*expected)[i + 3]);
      Window child = 0;
      const bool drawn = eventually([&] {
        // The frame is fed again at every try, so one that came before the surface was shown does
        // not decide the outcome. The short sleep leaves the compositor time to draw it.
        frame_inbox().put(key, f);
        std::this_thread::sleep_for(40ms);
        child = probe.video_child(*surface);
        if (child == 0 || !probe.viewable(*surface)) return false;
        // The compositor converts with libyuv's matrix, within one level of
        // our reference conversion.
        const auto got = probe.bgr(child, 800, 600);
        // Checked before the loop, which indexes both vectors by the size of the first.
        if (got.size() != want.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i)
          if (std::abs(int(got[i]) - int(want[i])) > 1) return false;
        return true;
      });
      if (!drawn) fail("the video child does not show the converted frame");

      // Shown once settled, laid over the video, directly above the surface.
      if (!eventually([&] { return probe.viewable(*control) && probe.viewable(*pointer); })) fail("overlays not shown");
      const auto video_at = probe.root_origin(child);
      if (!eventually(
              [&] { return probe.root_origin(*control) == video_at && probe.root_origin(*pointer) == video_at; }))
        fail("overlays not over the video: video at " + std::to_string(video_at.first) + "," +
             std::to_string(video_at.second) + " control at " + std::to_string(probe.root_origin(*control).first) +
             "," + std::to_string(probe.root_origin(*control).second));
      std::vector<Window> frames;
      bool stacked = eventually([&] {
        frames.clear();
        auto order = probe.clients(&frames);
        auto at = std::find(order.begin(), order.end(), *surface);
        // The list runs bottom first, so directly above means the next two entries: surface,
        // control, pointer. The bound on at + 2 keeps the reads inside the list when the surface
        // is near the top.
        return at != order.end() && at + 2 < order.end() && *(at + 1) == *control && *(at + 2) == *pointer;
      });
      if (!stacked) {
        std::string order_text;
        for (auto w : probe.clients()) order_text += " " + std::to_string(w);
        order_text += " | tree:" + probe.tree();
        fail("overlays not directly above the surface: surface " + std::to_string(*surface) + " control " +
             std::to_string(*control) + " pointer " + std::to_string(*pointer) + " order" + order_text);
      }

      // The pointer overlay takes no input: an empty input shape, and a
      // click over the video lands on the window beneath it.
      int rects = -1, ordering = 0;
      // An empty shape also comes back as a null pointer, so the count decides. It starts at -1 so
      // that a call which never fills it in is not taken for an empty shape.
      XRectangle* r = XShapeGetRectangles(probe.dpy(), *pointer, ShapeInput, &rects, &ordering);
      if (r != nullptr) XFree(r);
      if (rects != 0) fail("the pointer overlay's input shape is not empty");
      // Goes to the middle of the 800 x 600 video, well away from its edges; screen -1 means the
      // one the pointer is already on.
      XTestFakeMotionEvent(probe.dpy(), -1, video_at.first + 400, video_at.second + 300, 0);
      XSync(probe.dpy(), False);
      Window root_ret = 0, under = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      bool through = eventually([&] {
        // Asked of the root window, this reports the root's child under the pointer, which is a
        // manager's frame and not the client inside it. That is why the frames are collected
        // beside the clients.
        XQueryPointer(probe.dpy(), DefaultRootWindow(probe.dpy()), &root_ret, &under, &rx, &ry, &wx, &wy, &mask);
        auto order = probe.clients(&frames);
        auto it = std::find(frames.begin(), frames.end(), under);
        return it != frames.end() && order[it - frames.begin()] == *control;
      });
      if (!through) {
        std::string frames_text;
        auto order = probe.clients(&frames);
        for (std::size_t i = 0; i < order.size(); ++i)
          frames_text += " " + std::to_string(frames[i]) + "->" + std::to_string(order[i]);
        fail("the pointer is not over the control overlay beneath the pointer overlay: under " + std::to_string(under) +
             " at " + std::to_string(rx) + "," + std::to_string(ry) + "; frames" + frames_text);
      }
      // Press and release go out together, as a button left down would keep the pointer grabbed
      // during the resize that follows.
      XTestFakeButtonEvent(probe.dpy(), 1, True, 0);
      XTestFakeButtonEvent(probe.dpy(), 1, False, 0);
      XSync(probe.dpy(), False);

      // The user's resize reaches the compositor through the surface's
      // window events: the video fills the new client area below the header
      // and the overlays follow it.
      (void)sh->set_size(label, 1000, 794);
      // Asks the window found earlier by its id, because video_child() matches only the first
      // size. The height to expect is 794 - 44 = 750 below the header, and 1000 x 750 keeps the
      // 4:3 shape of the 800 x 600 source.
      auto child_size = [&] {
        XWindowAttributes a{};
        XGetWindowAttributes(probe.dpy(), child, &a);
        return std::make_pair(a.width, a.height);
      };
      auto overlay_size = [&](Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(probe.dpy(), w, &a);
        return std::make_pair(a.width, a.height);
      };
      if (!eventually([&] { return child_size() == std::make_pair(1000, 750); }))
        fail("the video child did not follow the surface's resize");
      // Both overlays are read in one condition, so they must have the new size at the same try.
      if (!eventually([&] {
            return overlay_size(*control) == std::make_pair(1000, 750) &&
                   overlay_size(*pointer) == std::make_pair(1000, 750);
          }))
        fail("the overlays did not follow the video's new size");

      CompositorCommand remove = command::Remove{key};
      send_command(std::move(remove));
      if (!eventually([&] { return !has_window(key); })) fail("not removed");
      if (!eventually([&] { return !sh->has_window(pointer_overlay_label(key)); })) fail("overlays not closed");
      // Reached only when no step returned early. Checks that failed on the way without returning
      // are still reported from the list.
      finished = true;
      set_application_handle(nullptr);  // before the shell goes
    });
  });
  // Stands in for main's arguments: a writable array, since argv takes non-const strings, and a
  // null pointer at the end.
  char name[] = "tavix_compositor_shell_tests";
  char* argv[] = {name, nullptr};
  const int rc = builder.run(1, argv, std::move(context));
  // Not joinable when the setup callback never ran, and joining such a thread would throw. The
  // join has to come before finished and failures are read.
  if (scenario.joinable()) scenario.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(finished);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tavix::compositor
