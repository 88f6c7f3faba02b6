// The compositor against a real X server (Xvfb with openbox): frames fed
// through the inbox appear in the video child as converted (within one
// level of the reference conversion), a
// minimised surface stops presenting, the overlays stand directly above
// their surface and follow when the stacking changes, and the compositor
// thread itself runs its ticks on its own connection. Without a
// compositing manager the transparent overlays are drawn into the video
// (and still take the clicks over it), and a manager that starts or stops
// while the thread runs takes them over or gives them back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "view/compositor/compositor.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/video_color.hpp"
#include "view/compositor/x11_backend.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace tavix::compositor {
namespace {

using namespace std::chrono_literals;
using test::XTestClient;

class NullHost final : public WebViewHost {
 public:
  void resize_surface(const WindowKey&, std::uint32_t, std::uint32_t) override {}
  void reveal_surface(const WindowKey&) override {}
  void fit_surface_height(const WindowKey&, std::uint32_t, std::uint32_t) override {}
  void set_overlay_shown(const WindowKey&, Overlay, bool) override {}
  void close_overlays(const WindowKey&) override {}
};

DecodedFrame pattern(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.stride_y = w + 16;  // padded rows, as decoders give them
  f.stride_u = f.stride_v = (w + 1) / 2 + 8;
  f.y.resize(f.stride_y * h);
  f.u.resize(f.stride_u * ((h + 1) / 2));
  f.v.resize(f.u.size());
  for (std::size_t i = 0; i < f.y.size(); ++i) f.y[i] = static_cast<std::uint8_t>((i * 13 + seed) % 220 + 30);
  for (std::size_t i = 0; i < f.u.size(); ++i) {
    f.u[i] = static_cast<std::uint8_t>((i * 7 + seed) % 256);
    f.v[i] = static_cast<std::uint8_t>((i * 11 + seed * 3) % 256);
  }
  return f;
}

// Quadrants of solid colour (red, green, blue, grey in I420 terms).
DecodedFrame quadrants(std::uint32_t w, std::uint32_t h) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.stride_y = w;
  f.stride_u = f.stride_v = w / 2;
  f.y.resize(std::size_t{w} * h);
  f.u.resize(std::size_t{w / 2} * (h / 2));
  f.v.resize(f.u.size());
  const std::uint8_t yuv[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {128, 128, 128}};
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t c = 0; c < w; ++c) {
      const int q = (r >= h / 2) * 2 + (c >= w / 2);
      f.y[r * w + c] = yuv[q][0];
      if (r % 2 == 0 && c % 2 == 0) {
        f.u[(r / 2) * (w / 2) + c / 2] = yuv[q][1];
        f.v[(r / 2) * (w / 2) + c / 2] = yuv[q][2];
      }
    }
  return f;
}

class CompositorX11Test : public test::XvfbTest {
 protected:
  static void SetUpTestSuite() {
    XvfbTest::SetUpTestSuite();
    if (xvfb_ != nullptr && xvfb_->ok()) wm_ = xvfb_->start_window_manager();
  }
  void SetUp() override {
    XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!wm_) TAVIX_PRECONDITION_MISSING("openbox is not installed");
    reset_tables_for_test();
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    auto b = open_x11_backend();
    ASSERT_TRUE(b) << b.error();
    backend_ = std::move(*b);
    comp_ = std::make_unique<Compositor>(*backend_, host_, queue_, inbox_);
  }
  void TearDown() override {
    comp_.reset();
    backend_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    reset_tables_for_test();
  }

  void tick() {
    comp_->tick();
    comp_->after_tick();
  }
  // Ticks every 16 ms until `done` holds or 5 s pass.
  bool tick_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      tick();
      if (done()) return true;
      std::this_thread::sleep_for(16ms);
    }
    return false;
  }

  // The window's pixels as B, G, R per pixel (the fourth byte dropped).
  std::vector<std::uint8_t> read_bgr(Window w, std::uint32_t width, std::uint32_t height) {
    XSync(dpy_, False);
    XImage* img = XGetImage(dpy_, w, 0, 0, width, height, AllPlanes, ZPixmap);
    std::vector<std::uint8_t> out;
    if (img == nullptr) return out;
    out.reserve(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
        out.push_back(static_cast<std::uint8_t>(p & 0xFF));
        out.push_back(static_cast<std::uint8_t>((p >> 8) & 0xFF));
        out.push_back(static_cast<std::uint8_t>((p >> 16) & 0xFF));
      }
    XDestroyImage(img);
    return out;
  }

  // The window's pixels once `done` holds of them, or as they are after 5 s:
  // the compositor's puts go out without waiting, and another client's read
  // may reach the server before them.
  std::vector<std::uint8_t> read_bgr_when(Window w, std::uint32_t width, std::uint32_t height,
                                          const std::function<bool(const std::vector<std::uint8_t>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto px = read_bgr(w, width, height);
    while (!done(px) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      px = read_bgr(w, width, height);
    }
    return px;
  }
  bool shows_within_one(Window w, std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& want) {
    return within_one(read_bgr_when(w, width, height, [&](const auto& px) { return within_one(px, want); }), want);
  }

  // Every byte of `got` within one level of `want`: the compositor's
  // conversion against the reference.
  static bool within_one(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (std::abs(int(got[i]) - int(want[i])) > 1) return false;
    return true;
  }
  static std::vector<std::uint8_t> bgr_of(const std::vector<std::uint8_t>& bgra) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < bgra.size(); i += 4) out.insert(out.end(), bgra.begin() + i, bgra.begin() + i + 3);
    return out;
  }

  Window video_child(Window surface) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(dpy_, surface, &root, &parent, &kids, &n);
    Window out = n > 0 ? kids[n - 1] : 0;
    if (kids != nullptr) XFree(kids);
    return out;
  }

  bool has_wm_state(Window w) {
    const Atom wm_state = XInternAtom(dpy_, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, w, wm_state, 0, 1, False, wm_state, &type, &format, &n, &after, &data);
    if (data != nullptr) XFree(data);
    return n > 0;
  }

  // The root's children, bottom first, each named by the client inside its
  // frame.
  std::vector<Window> clients_in_stacking_order() {
    std::vector<Window> out;
    Window root = 0, parent = 0, *tops = nullptr;
    unsigned n = 0;
    XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &tops, &n);
    for (unsigned i = 0; i < n; ++i) {
      Window client = 0;
      if (has_wm_state(tops[i])) client = tops[i];
      Window r = 0, p = 0, *kids = nullptr;
      unsigned k = 0;
      if (client == 0 && XQueryTree(dpy_, tops[i], &r, &p, &kids, &k) != 0)
        for (unsigned j = 0; j < k && client == 0; ++j)
          if (has_wm_state(kids[j])) client = kids[j];
      if (kids != nullptr) XFree(kids);
      if (client != 0) out.push_back(client);
    }
    if (tops != nullptr) XFree(tops);
    return out;
  }

  bool stands_directly_above(Window surface, Window control, Window pointer) {
    auto order = clients_in_stacking_order();
    auto at = std::find(order.begin(), order.end(), surface);
    return at != order.end() && at + 2 < order.end() && *(at + 1) == control && *(at + 2) == pointer;
  }

  static inline bool wm_ = false;
  Display* dpy_ = nullptr;
  NullHost host_;
  CommandQueue queue_;
  FrameInbox inbox_;
  std::unique_ptr<VideoBackend> backend_;
  std::unique_ptr<Compositor> comp_;
};

TEST_F(CompositorX11Test, FedFramesAppearInTheVideoChildAsConverted) {
  XTestClient surface(800, 644, 40, 40, "surface");
  ASSERT_TRUE(surface.ok());
  const WindowKey key{"ann", 7};
  comp_->apply(
      command::Create{key, "Pattern", std::nullopt, surface.window(), std::nullopt, publisher::ShareKind::window});
  const Window child = video_child(surface.window());
  ASSERT_NE(child, 0u);
  XWindowAttributes a{};
  XGetWindowAttributes(dpy_, child, &a);
  EXPECT_EQ(std::make_tuple(a.x, a.y, a.width, a.height), std::make_tuple(0, 44, 800, 600));
  EXPECT_TRUE(shows_within_one(child, 1, 1, {kPlaceholderBgra[0], kPlaceholderBgra[1], kPlaceholderBgra[2]}));

  for (std::uint32_t seed : {1u, 2u}) {
    const auto f = pattern(800, 600, seed);
    const auto expected = video_color::i420_to_bgra({f.y, f.stride_y, f.u, f.stride_u, f.v, f.stride_v, 800, 600}, {});
    inbox_.put(key, f);
    tick();
    EXPECT_TRUE(shows_within_one(child, 800, 600, bgr_of(*expected))) << "frame " << seed;
  }

  // Once the segments are given up (as after a lost one), the puts go on
  // through client memory and show the same pixels.
  backend_->recover();
  const auto plain = pattern(800, 600, 4);
  const auto plain_expected = video_color::i420_to_bgra(
      {plain.y, plain.stride_y, plain.u, plain.stride_u, plain.v, plain.stride_v, 800, 600}, {});
  inbox_.put(key, plain);
  tick();
  EXPECT_TRUE(shows_within_one(child, 800, 600, bgr_of(*plain_expected))) << "without MIT-SHM";

  // A child of another size gets the picture scaled to it.
  comp_->apply(command::RepositionVideo{key, 400, 344});
  inbox_.put(key, quadrants(800, 600));
  tick();
  const auto want = bgr_of(*video_color::i420_to_bgra(
      [&] {
        static auto q = quadrants(800, 600);
        return video_color::I420View{q.y, q.stride_y, q.u, q.stride_u, q.v, q.stride_v, 800, 600};
      }(),
      {}));
  auto at = [](const std::vector<std::uint8_t>& px, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const auto* p = &px[(std::size_t{y} * width + x) * 3];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const std::pair<std::uint32_t, std::uint32_t> probes[] = {{100, 75}, {300, 75}, {100, 225}, {300, 225}};
  const auto small = read_bgr_when(child, 400, 300, [&](const auto& px) {
    for (auto [x, y] : probes) {
      const auto got = at(px, 400, x, y), exp = at(want, 800, x * 2, y * 2);
      for (int c = 0; c < 3; ++c)
        if (std::abs(got[c] - exp[c]) > 2) return false;
    }
    return true;
  });
  for (auto [x, y] : probes) {
    const auto got = at(small, 400, x, y), exp = at(want, 800, x * 2, y * 2);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], exp[c], 2) << x << "," << y;
  }
}

// One child's put does not hold up the next: while another client holds
// the server (as a busy compositing manager keeps it), the puts to four
// children all return, and only the next write into a child whose put the
// server has not read yet waits, until the server reads it. Each child then
// shows its own picture.
TEST_F(CompositorX11Test, PutsToSeveralChildrenOverlapAndEachWaitsForItsOwn) {
  std::vector<std::unique_ptr<XTestClient>> surfaces;
  std::vector<NativeWindow> children;
  constexpr std::uint32_t kW = 320, kH = 240;
  for (int i = 0; i < 4; ++i) {
    surfaces.push_back(std::make_unique<XTestClient>(kW, kH, 40 + i * 340, 40, "surface"));
    ASSERT_TRUE(surfaces.back()->ok());
    auto child = backend_->create_child(surfaces.back()->window(), ScreenRect{0, 0, kW, kH});
    ASSERT_TRUE(child);
    children.push_back(*child);
  }
  auto paint = [&](std::size_t i, std::uint8_t level) {
    auto buf = backend_->buffer(children[i], kW, kH);
    if (!buf) return false;
    for (std::uint32_t r = 0; r < kH; ++r) std::memset(buf->data + r * buf->pitch, level, std::size_t{kW} * 4);
    return backend_->put(children[i]) == platform::x11_present::Put::shown;
  };
  // The images made and read once (making one asks the server).
  for (std::size_t i = 0; i < children.size(); ++i) ASSERT_TRUE(paint(i, 10));
  ASSERT_TRUE(backend_->root_rect(children[0]));  // a round trip: every put read

  Display* holder = XOpenDisplay(nullptr);
  ASSERT_NE(holder, nullptr);
  XGrabServer(holder);
  XSync(holder, False);
  std::atomic<int> stage{0};
  std::thread drawer([&] {
    for (std::size_t i = 0; i < children.size(); ++i)
      if (!paint(i, static_cast<std::uint8_t>(100 + i))) return;
    stage = 1;
    (void)backend_->buffer(children[0], kW, kH);  // waits for the server to read child 0's put
    stage = 2;
    (void)paint(0, 200);
    stage = 3;
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (stage < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const int while_held = stage;
  std::this_thread::sleep_for(200ms);
  const int after_a_while = stage;
  XUngrabServer(holder);
  XCloseDisplay(holder);
  drawer.join();
  EXPECT_EQ(while_held, 1) << "the four puts waited for the server another client held";
  EXPECT_EQ(after_a_while, 1) << "a child's image was written while the server had not read its last put";
  EXPECT_EQ(stage, 3);

  const std::uint8_t want[4] = {200, 101, 102, 103};
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::vector<std::uint8_t> expected(std::size_t{kW} * kH * 3, want[i]);
    EXPECT_TRUE(shows_within_one(static_cast<Window>(children[i]), kW, kH, expected)) << "child " << i;
  }
}

// A put sent to a child whose window another client destroyed is refused
// by the server later, under whatever call waits next: that refusal is no
// lost segment and no failure of that later call, and the other windows'
// puts go on through their segments.
TEST_F(CompositorX11Test, APutToAGoneChildFailsNothingElse) {
  XTestClient gone(320, 240, 40, 40, "gone");
  XTestClient stays(320, 240, 400, 40, "stays");
  ASSERT_TRUE(gone.ok() && stays.ok());
  auto a = backend_->create_child(gone.window(), ScreenRect{0, 0, 320, 240});
  auto b = backend_->create_child(stays.window(), ScreenRect{0, 0, 320, 240});
  ASSERT_TRUE(a && b);
  for (auto child : {*a, *b}) {
    auto buf = backend_->buffer(child, 320, 240);
    ASSERT_TRUE(buf);
    ASSERT_EQ(backend_->put(child), platform::x11_present::Put::shown);
  }
  XDestroyWindow(dpy_, gone.window());
  XSync(dpy_, False);
  (void)backend_->put(*a);  // sent: the server's refusal comes later
  EXPECT_TRUE(backend_->root_rect(*b)) << "the refusal counted as the next call's own error";
  EXPECT_TRUE(backend_->take_lost().empty());
  auto buf = backend_->buffer(*b, 320, 240);
  ASSERT_TRUE(buf);
  for (std::uint32_t r = 0; r < 240; ++r) std::memset(buf->data + r * buf->pitch, 77, 320 * 4);
  EXPECT_EQ(backend_->put(*b), platform::x11_present::Put::shown);
  EXPECT_TRUE(shows_within_one(static_cast<Window>(*b), 320, 240, std::vector<std::uint8_t>(320 * 240 * 3, 77)));
  EXPECT_TRUE(backend_->take_lost().empty());
}

TEST_F(CompositorX11Test, MinimisedSurfacesStopPresenting) {
  XTestClient surface(800, 644, 40, 40, "surface");
  ASSERT_TRUE(surface.ok());
  const WindowKey key{"ann", 8};
  comp_->apply(
      command::Create{key, "Pattern", std::nullopt, surface.window(), std::nullopt, publisher::ShareKind::window});
  inbox_.put(key, pattern(800, 600, 1));
  tick();
  ASSERT_EQ(comp_->window(key)->presented, 1u);

  surface.send("iconify");
  ASSERT_TRUE(tick_until([&] { return !backend_->is_shown(surface.window()); }));
  for (int i = 0; i < 3; ++i) {
    inbox_.put(key, pattern(800, 600, 3 + i));
    tick();
  }
  EXPECT_EQ(comp_->window(key)->presented, 1u);
  EXPECT_FALSE(is_window_visible(key));

  surface.send("restore");
  ASSERT_TRUE(tick_until([&] { return backend_->is_shown(surface.window()); }));
  inbox_.put(key, pattern(800, 600, 9));
  tick();
  EXPECT_EQ(comp_->window(key)->presented, 2u);
  EXPECT_TRUE(is_window_visible(key));
}

// Whether a surface is shown is kept between looks until the surface or
// its frame reports a change: each way a surface leaves or comes back is
// seen, however often it was asked before (a kept answer that missed one
// would go on presenting into a hidden window, or never present again).
TEST_F(CompositorX11Test, ShownFollowsEveryWayASurfaceLeavesAndReturns) {
  XTestClient surface(400, 300, 40, 40, "surface");
  ASSERT_TRUE(surface.ok());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = surface.window();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool shown;
  };
  const std::vector<Step> steps = {
      {"iconified", [&] { surface.send("iconify"); }, false},
      {"restored", [&] { surface.send("restore"); }, true},
      {"unmapped by another client",
       [&] {
         XUnmapWindow(d, w);
         XSync(d, False);
       },
       false},
      {"mapped again",
       [&] {
         XMapWindow(d, w);
         XSync(d, False);
       },
       true},
      {"destroyed", [&] { surface.send("destroy"); }, false},
  };
  ASSERT_TRUE(tick_until([&] { return backend_->is_shown(w); }));
  for (const auto& step : steps) {
    // Asked many times first, so that the answer is one kept from before.
    for (int i = 0; i < 5; ++i) (void)backend_->is_shown(w);
    step.act();
    EXPECT_TRUE(tick_until([&] { return backend_->is_shown(w) == step.shown; })) << step.what;
  }
  XCloseDisplay(d);
}

TEST_F(CompositorX11Test, OverlaysStandDirectlyAboveTheirSurfaceAndFollowIt) {
  XTestClient surface(800, 644, 40, 40, "surface");
  XTestClient control(100, 100, 600, 500, "control");
  XTestClient pointer(100, 100, 700, 500, "pointer");
  ASSERT_TRUE(surface.ok() && control.ok() && pointer.ok());
  const WindowKey key{"ann", 9};
  set_overlay_handle(Overlay::control, key, control.window());
  set_overlay_handle(Overlay::pointer, key, pointer.window());
  comp_->apply(command::Create{key, "Pattern", std::nullopt, surface.window(), std::make_pair(800u, 600u),
                               publisher::ShareKind::window});
  inbox_.put(key, pattern(800, 600, 1));
  ASSERT_TRUE(tick_until([&] { return stands_directly_above(surface.window(), control.window(), pointer.window()); }));

  auto settles = [&](const char* what) {
    ASSERT_TRUE(tick_until([&] { return stands_directly_above(surface.window(), control.window(), pointer.window()); }))
        << what;
    // Give the manager's answers time to arrive, then nothing restacks.
    for (int i = 0; i < 10; ++i) {
      tick();
      std::this_thread::sleep_for(16ms);
    }
    const auto restacks = comp_->restack_count();
    for (int i = 0; i < 20; ++i) {
      tick();
      std::this_thread::sleep_for(16ms);
    }
    EXPECT_EQ(comp_->restack_count(), restacks) << what << ": restacked while nothing changed";
    EXPECT_TRUE(stands_directly_above(surface.window(), control.window(), pointer.window())) << what;
  };
  settles("at first");

  // Another client maps above the group: the group stays together below it.
  XTestClient other(200, 200, 100, 100, "other");
  ASSERT_TRUE(other.ok());
  settles("a new window above");
  auto order = clients_in_stacking_order();
  EXPECT_GT(std::find(order.begin(), order.end(), other.window()),
            std::find(order.begin(), order.end(), pointer.window()));

  // The surface raised to the top: its overlays follow it there.
  XRaiseWindow(dpy_, surface.window());
  XFlush(dpy_);
  settles("the surface raised");
  order = clients_in_stacking_order();
  EXPECT_EQ(order.back(), pointer.window());
}

// Where a window lies is kept between ticks: every way the video can move
// (its surface moved by its own client or by another, the child moved
// within it) shows in the places the backend gives for the video and for
// the overlay that follows it, after answers kept from before.
TEST_F(CompositorX11Test, KeptPlacesFollowEveryWayTheVideoMoves) {
  XTestClient surface(800, 644, 40, 40, "surface");
  XTestClient control(100, 100, 600, 500, "control");
  ASSERT_TRUE(surface.ok() && control.ok());
  const WindowKey key{"ann", 11};
  set_overlay_handle(Overlay::control, key, control.window());
  comp_->apply(command::Create{key, "Pattern", std::nullopt, surface.window(), std::make_pair(800u, 600u),
                               publisher::ShareKind::window});
  inbox_.put(key, pattern(800, 600, 1));
  ASSERT_TRUE(tick_until([&] { return video_child(surface.window()) != 0; }));
  const Window child = video_child(surface.window());
  // The place as this test's own connection finds it.
  auto truth = [&](Window w) -> std::optional<ScreenRect> {
    XSync(dpy_, False);
    XWindowAttributes a{};
    int x = 0, y = 0;
    Window ignored = 0;
    if (XGetWindowAttributes(dpy_, w, &a) == 0 ||
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &ignored) == 0)
      return std::nullopt;
    return ScreenRect{x, y, a.width, a.height};
  };
  auto followed = [&] {
    const auto video = truth(child), over = truth(control.window());
    return video && over && backend_->root_rect(child) == video && backend_->root_rect(control.window()) == over;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Step> steps = {
      {"the surface moved by its client", [&] { surface.send("move 300 200"); }},
      {"the surface moved by another client",
       [&] {
         XMoveWindow(dpy_, surface.window(), 120, 90);
         XSync(dpy_, False);
       }},
      {"the child moved within the surface",
       [&] {
         backend_->move_child(child, ScreenRect{10, 50, 640, 360});
       }},
  };
  ASSERT_TRUE(tick_until(followed)) << "at first";
  for (const auto& step : steps) {
    const auto before = std::make_pair(truth(child), truth(control.window()));
    // Ticked a while first, so that the places asked for are kept ones.
    for (int i = 0; i < 5; ++i) tick();
    step.act();
    EXPECT_TRUE(tick_until([&] {
      return std::make_pair(truth(child), truth(control.window())) != before && followed();
    })) << step.what;
  }
}

TEST_F(CompositorX11Test, TheCompositorThreadPresentsOnItsOwn) {
  XTestClient surface(800, 644, 40, 40, "surface");
  ASSERT_TRUE(surface.ok());
  const WindowKey key{"bob", 3};
  comp_.reset();  // the thread uses the process's queue and inbox
  send_command(
      command::Create{key, "Pattern", std::nullopt, surface.window(), std::nullopt, publisher::ShareKind::window});
  const auto f = pattern(800, 600, 5);
  const auto expected = bgr_of(
      *video_color::i420_to_bgra({f.y, f.stride_y, f.u, f.stride_u, f.v, f.stride_v, 800, 600}, {}));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    if (has_window(key)) {
      frame_inbox().put(key, f);
      std::this_thread::sleep_for(50ms);
      const Window child = video_child(surface.window());
      seen = child != 0 && within_one(read_bgr(child, 800, 600), expected);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(snapshot_content_frames().empty());
  auto done = std::make_shared<OneSlot<bool>>();
  send_command(command::Remove{key});
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (has_window(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(has_window(key));
}

// A frame is shown when it arrives, not at the thread's next 16 ms tick:
// each frame is put only once the one before it was presented (right after
// a tick, were presenting tied to the timer), so a thread that waited for
// its timer would take about a whole tick for every frame.
TEST_F(CompositorX11Test, TheCompositorThreadPresentsAFrameWhenItArrives) {
  XTestClient surface(800, 644, 40, 40, "surface");
  ASSERT_TRUE(surface.ok());
  const WindowKey key{"bob", 4};
  comp_.reset();  // the thread uses the process's queue and inbox
  std::mutex mutex;
  std::condition_variable presented_cv;
  std::uint64_t last_presented = 0;
  set_present_observer([&](const WindowKey& k, std::optional<std::uint64_t> user_timestamp) {
    if (!(k == key) || !user_timestamp) return;
    std::lock_guard lock(mutex);
    last_presented = *user_timestamp;
    presented_cv.notify_all();
  });
  send_command(
      command::Create{key, "Pattern", std::nullopt, surface.window(), std::nullopt, publisher::ShareKind::window});
  auto put_and_wait = [&](std::uint64_t n) {
    auto f = pattern(800, 600, std::uint32_t(n));
    f.user_timestamp_us = n;
    const auto put_at = std::chrono::steady_clock::now();
    frame_inbox().put(key, std::move(f));
    std::unique_lock lock(mutex);
    const bool shown = presented_cv.wait_for(lock, 2s, [&] { return last_presented == n; });
    return shown ? std::optional(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - put_at))
                 : std::nullopt;
  };
  // The first frame waits for the window to be made.
  bool first = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!first && std::chrono::steady_clock::now() < deadline) first = has_window(key) && put_and_wait(1).has_value();
  ASSERT_TRUE(first) << "the window never showed its first frame";
  std::vector<double> delays;
  for (std::uint64_t n = 2; n < 32; ++n) {
    const auto delay = put_and_wait(n);
    ASSERT_TRUE(delay.has_value()) << "frame " << n << " was never presented";
    delays.push_back(delay->count());
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[delays.size() / 2], 8.0) << "median put-to-present delay, ms";
  set_present_observer(nullptr);
  send_command(command::Remove{key});
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (has_window(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

// A transparent top-level window of 32 bits, as the shell makes an overlay:
// without decorations, bypassing the window manager when `bypass`, its
// pixels all transparent until painted.
Window argb_window(Display* d, int x, int y, int w, int h, bool bypass, const char* title) {
  XVisualInfo vi{};
  if (XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &vi) == 0) return 0;
  XSetWindowAttributes a{};
  a.colormap = XCreateColormap(d, DefaultRootWindow(d), vi.visual, AllocNone);
  a.border_pixel = 0;
  a.background_pixel = 0;
  a.override_redirect = bypass ? True : False;
  a.event_mask = ButtonPressMask;
  const Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                   32, InputOutput, vi.visual,
                                   CWColormap | CWBorderPixel | CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
  XStoreName(d, win, title);
  const long motif[5] = {2, 0, 0, 0, 0};  // no decorations
  const Atom hints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  XChangeProperty(d, win, hints, hints, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
  if (bypass) XShapeCombineRectangles(d, win, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XMapWindow(d, win);
  XSync(d, False);
  return win;
}

// Fills the rectangle with one premultiplied ARGB pixel (0: transparent),
// first clearing the whole window to transparent when `clear`.
void paint(Display* d, Window w, int x, int y, int width, int height, unsigned long argb, bool clear = true) {
  if (clear) XClearWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XSetForeground(d, gc, argb);
  XFillRectangle(d, w, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d, gc);
  XSync(d, False);
}

// Without a compositing manager, X would draw the overlays' transparent
// pixels black over the video: the compositor thread redirects them and
// blends what they draw into the video instead, and a click over the video
// still reaches the control overlay. A compositing manager that starts
// finds them released at once (picom fails to start while another client
// holds a top-level window redirected, and says so), composes them itself
// and the video child's own picture no longer holds them; when it stops,
// the thread takes them back.
TEST_F(CompositorX11Test, WithoutACompositingManagerTheOverlaysAreDrawnIntoTheVideo) {
  XTestClient surface(800, 644, 40, 40, "surface");
  ASSERT_TRUE(surface.ok());
  const Window control = argb_window(dpy_, 40, 84, 800, 600, false, "control");
  const Window pointer = argb_window(dpy_, 40, 84, 800, 600, true, "pointer");
  ASSERT_TRUE(control != 0 && pointer != 0) << "no 32-bit visual";
  const WindowKey key{"cat", 5};
  comp_.reset();  // the thread, on the process's queue and inbox
  set_overlay_handle(Overlay::control, key, static_cast<NativeWindow>(control));
  set_overlay_handle(Overlay::pointer, key, static_cast<NativeWindow>(pointer));
  send_command(command::Create{key, "Pattern", std::nullopt, surface.window(), std::make_pair(800u, 600u),
                               publisher::ShareKind::window});
  const auto q = quadrants(800, 600);
  const auto video_bgra = *video_color::i420_to_bgra({q.y, q.stride_y, q.u, q.stride_u, q.v, q.stride_v, 800, 600}, {});
  auto video_at = [&](int x, int y) {
    const auto* p = &video_bgra[(std::size_t(y) * 800 + x) * 4];
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  const Window root = DefaultRootWindow(dpy_);
  auto rgb_at = [&](Window w, int x, int y) -> std::optional<std::array<int, 3>> {
    XImage* img = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return std::nullopt;
    const unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return std::array<int, 3>{int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
  };
  auto near = [](std::optional<std::array<int, 3>> got, std::array<int, 3> want) {
    if (!got) return false;
    for (int c = 0; c < 3; ++c)
      if (std::abs((*got)[c] - want[c]) > 3) return false;
    return true;
  };
  // The video child's place on the root, once the thread made it.
  Window child = 0;
  int vx = 0, vy = 0;
  const auto made_by = std::chrono::steady_clock::now() + 5s;
  while (child == 0 && std::chrono::steady_clock::now() < made_by) {
    frame_inbox().put(key, quadrants(800, 600));
    std::this_thread::sleep_for(30ms);
    child = has_window(key) ? video_child(surface.window()) : 0;
  }
  ASSERT_NE(child, 0u);
  Window ignored = 0;
  XTranslateCoordinates(dpy_, child, root, 0, 0, &vx, &vy, &ignored);

  // The pointer overlay draws an opaque red square, the control overlay a
  // half-covering blue bar (premultiplied).
  const std::array<int, 3> red{255, 0, 0};
  auto bar = [&](int x, int y) {
    auto v = video_at(x, y);
    return std::array<int, 3>{(v[0] * 127 + 127) / 255, (v[1] * 127 + 127) / 255, 128 + (v[2] * 127 + 127) / 255};
  };
  auto screen_shows = [&](const char* what, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      frame_inbox().put(key, quadrants(800, 600));
      std::this_thread::sleep_for(30ms);
    }
    ADD_FAILURE() << what << ": the root shows " << [&] {
      std::ostringstream out;
      for (auto [x, y] : {std::pair{120, 120}, {600, 150}, {200, 520}}) {
        const auto c = rgb_at(root, vx + x, vy + y).value_or(std::array<int, 3>{-1, -1, -1});
        out << "(" << x << "," << y << ")=" << c[0] << "," << c[1] << "," << c[2] << " ";
      }
      return out.str();
    }();
    return false;
  };
  auto blended = [&] {
    return near(rgb_at(root, vx + 120, vy + 120), red) && near(rgb_at(root, vx + 600, vy + 150), video_at(600, 150)) &&
           near(rgb_at(root, vx + 200, vy + 520), bar(200, 520)) && near(rgb_at(child, 120, 120), red);
  };
  // Painted once the overlays lie over the video (a resize would clear them).
  const auto placed_by = std::chrono::steady_clock::now() + 5s;
  int px = 0, py = 0;
  while (std::chrono::steady_clock::now() < placed_by && (px != vx || py != vy)) {
    std::this_thread::sleep_for(30ms);
    XTranslateCoordinates(dpy_, pointer, root, 0, 0, &px, &py, &ignored);
  }
  ASSERT_EQ(std::make_pair(px, py), std::make_pair(vx, vy)) << "the overlays never lay over the video";
  paint(dpy_, pointer, 100, 100, 40, 40, 0xFFFF0000);
  paint(dpy_, control, 0, 500, 800, 40, 0x80000080);
  ASSERT_TRUE(screen_shows("without a compositing manager", blended));

  // The pointer overlay draws a green square further down and wipes the red
  // one, each damaging only its own rows: both reach the screen.
  const std::array<int, 3> green{0, 255, 0};
  paint(dpy_, pointer, 580, 380, 40, 40, 0xFF00FF00, false);
  paint(dpy_, pointer, 100, 100, 40, 40, 0, false);
  EXPECT_TRUE(screen_shows("after drawing in parts", [&] {
    return near(rgb_at(root, vx + 600, vy + 400), green) &&
           near(rgb_at(root, vx + 120, vy + 120), video_at(120, 120)) &&
           near(rgb_at(root, vx + 200, vy + 520), bar(200, 520));
  }));
  paint(dpy_, pointer, 580, 380, 40, 40, 0, false);
  paint(dpy_, pointer, 100, 100, 40, 40, 0xFFFF0000, false);
  ASSERT_TRUE(screen_shows("with the red square again",
                           [&] { return blended() && near(rgb_at(root, vx + 600, vy + 400), video_at(600, 400)); }));

  // A click over the video reaches the control overlay (the pointer
  // overlay lets it through).
  XSelectInput(dpy_, control, ButtonPressMask);
  XSync(dpy_, False);
  while (XPending(dpy_) > 0) {
    XEvent e;
    XNextEvent(dpy_, &e);
  }
  XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), vx + 400, vy + 300, 0);
  XTestFakeButtonEvent(dpy_, 1, True, 0);
  XTestFakeButtonEvent(dpy_, 1, False, 0);
  XSync(dpy_, False);
  bool clicked = false;
  const auto click_by = std::chrono::steady_clock::now() + 2s;
  while (!clicked && std::chrono::steady_clock::now() < click_by) {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      clicked = clicked || (e.type == ButtonPress && e.xbutton.window == control);
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(clicked) << "the click over the video never reached the control overlay";

  // picom starts: it finds the overlays free and composes them itself.
  test::TempDir dir;
  const auto log = (dir.path() / "picom.log").string();
  struct Stop {
    test::Xvfb* x;
    ~Stop() { x->stop_compositor(); }
  } stop{xvfb_};
  if (!xvfb_->start_compositor(log)) TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  EXPECT_TRUE(screen_shows("with picom", [&] {
    return near(rgb_at(root, vx + 120, vy + 120), red) && near(rgb_at(root, vx + 600, vy + 150), video_at(600, 150)) &&
           near(rgb_at(root, vx + 200, vy + 520), bar(200, 520)) && near(rgb_at(child, 120, 120), video_at(120, 120));
  }));
  std::this_thread::sleep_for(300ms);
  std::ifstream in(log);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said.find("Another composite manager is already running"), std::string::npos) << said.substr(0, 2000);

  // picom stops: the thread blends them again.
  xvfb_->stop_compositor();
  EXPECT_TRUE(screen_shows("after picom", blended));

  send_command(command::Remove{key});
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (has_window(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  XDestroyWindow(dpy_, control);
  XDestroyWindow(dpy_, pointer);
  XSync(dpy_, False);
}

// A picture that rests stays on screen when a compositing manager starts.
// The overlays are let go for the manager, and X draws their transparent
// pixels black over the video until the manager composes them; its
// redirection fills the surface's new pixmap from the screen as it is then.
// No frame comes to put the picture again: the compositor thread must put
// it again by itself once the display has exposed the video child.
TEST_F(CompositorX11Test, APictureThatRestsShowsWhenACompositingManagerStarts) {
  XTestClient surface(800, 644, 40, 40, "surface");
  ASSERT_TRUE(surface.ok());
  const Window control = argb_window(dpy_, 40, 84, 800, 600, false, "control");
  const Window pointer = argb_window(dpy_, 40, 84, 800, 600, true, "pointer");
  ASSERT_TRUE(control != 0 && pointer != 0) << "no 32-bit visual";
  const WindowKey key{"dan", 8};
  comp_.reset();  // the thread, on the process's queue and inbox
  set_overlay_handle(Overlay::control, key, static_cast<NativeWindow>(control));
  set_overlay_handle(Overlay::pointer, key, static_cast<NativeWindow>(pointer));
  send_command(command::Create{key, "Pattern", std::nullopt, surface.window(), std::make_pair(800u, 600u),
                               publisher::ShareKind::window});
  const auto q = quadrants(800, 600);
  const auto video_bgra = *video_color::i420_to_bgra({q.y, q.stride_y, q.u, q.stride_u, q.v, q.stride_v, 800, 600}, {});
  const Window root = DefaultRootWindow(dpy_);
  Window child = 0;
  const auto made_by = std::chrono::steady_clock::now() + 5s;
  while (child == 0 && std::chrono::steady_clock::now() < made_by) {
    std::this_thread::sleep_for(30ms);
    child = has_window(key) ? video_child(surface.window()) : 0;
  }
  ASSERT_NE(child, 0u);
  int vx = 0, vy = 0;
  Window ignored = 0;
  XTranslateCoordinates(dpy_, child, root, 0, 0, &vx, &vy, &ignored);
  // The overlays lie over the video (transparent, so the screen shows it)
  // before the one frame is put.
  const auto placed_by = std::chrono::steady_clock::now() + 5s;
  int px = 0, py = 0;
  while (std::chrono::steady_clock::now() < placed_by && (px != vx || py != vy)) {
    std::this_thread::sleep_for(30ms);
    XTranslateCoordinates(dpy_, pointer, root, 0, 0, &px, &py, &ignored);
  }
  ASSERT_EQ(std::make_pair(px, py), std::make_pair(vx, vy)) << "the overlays never lay over the video";
  frame_inbox().put(key, quadrants(800, 600));

  // Each quadrant's middle on the root against the picture, for `within`.
  const std::pair<int, int> probes[] = {{200, 150}, {600, 150}, {200, 450}, {600, 450}};
  auto shown = [&] {
    for (auto [x, y] : probes) {
      XImage* img = XGetImage(dpy_, root, vx + x, vy + y, 1, 1, AllPlanes, ZPixmap);
      if (img == nullptr) return false;
      const unsigned long p = XGetPixel(img, 0, 0);
      XDestroyImage(img);
      const auto* want = &video_bgra[(std::size_t(y) * 800 + x) * 4];
      if (std::abs(int(p & 0xFF) - want[0]) > 3 || std::abs(int((p >> 8) & 0xFF) - want[1]) > 3 ||
          std::abs(int((p >> 16) & 0xFF) - want[2]) > 3)
        return false;
    }
    return true;
  };
  auto on_root = [&] {
    std::ostringstream out;
    out << "the root shows";
    for (auto [x, y] : probes) {
      XImage* img = XGetImage(dpy_, root, vx + x, vy + y, 1, 1, AllPlanes, ZPixmap);
      const unsigned long p = img != nullptr ? XGetPixel(img, 0, 0) : 0;
      if (img != nullptr) XDestroyImage(img);
      out << " (" << x << "," << y << ")=" << ((p >> 16) & 0xFF) << "," << ((p >> 8) & 0xFF) << "," << (p & 0xFF);
    }
    // Black in the child too: the surface's pixmap holds it, not an overlay.
    XImage* img = XGetImage(dpy_, child, 200, 150, 1, 1, AllPlanes, ZPixmap);
    const unsigned long p = img != nullptr ? XGetPixel(img, 0, 0) : 0;
    if (img != nullptr) XDestroyImage(img);
    out << "; the video child (200,150)=" << ((p >> 16) & 0xFF) << "," << ((p >> 8) & 0xFF) << "," << (p & 0xFF);
    return out.str();
  };
  auto shows_within = [&](std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!shown()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  ASSERT_TRUE(shows_within(5s)) << "the picture never reached the screen";

  test::TempDir dir;
  struct Stop {
    test::Xvfb* x;
    ~Stop() { x->stop_compositor(); }
  } stop{xvfb_};
  if (!xvfb_->start_compositor((dir.path() / "picom.log").string()))
    TAVIX_PRECONDITION_MISSING("picom is not installed or did not start");
  // Then it stays: nothing else puts it again.
  EXPECT_TRUE(shows_within(2s)) << "the screen lost the picture when picom started: " << on_root();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(shown()) << "the screen lost the picture after picom started: " << on_root();

  xvfb_->stop_compositor();
  send_command(command::Remove{key});
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (has_window(key) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  XDestroyWindow(dpy_, control);
  XDestroyWindow(dpy_, pointer);
  XSync(dpy_, False);
}

}  // namespace
}  // namespace tavix::compositor
