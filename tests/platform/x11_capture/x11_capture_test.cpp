// Window and screen capture against a real X server (Xvfb) and a real X
// client that paints known colours.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include "platform/x11_capture/x11_capture.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"
#include "x_churn.hpp"
#include "x_pointer.hpp"

namespace tavix::platform::x11_capture {
namespace {

using namespace std::chrono_literals;
using test::XTestClient;

class X11CaptureTest : public test::XvfbTest {};

// Waits on the capture until `done` holds or 5 s pass; true when it held.
bool wait_until(X11Capture& cap, const std::function<bool(const Events&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(cap.wait(100ms))) return true;
  }
  return false;
}

void warp_pointer(int x, int y) { ASSERT_TRUE(test::warp_pointer(x, y)); }

std::uint32_t pixel(const Image& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = img.bytes.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

TEST_F(X11CaptureTest, WindowFramesFollowResizeIconifyAndDestroy) {
  XTestClient client(800, 600, 50, 50);
  ASSERT_TRUE(client.ok());
  auto cap = X11Capture::open_window(client.window());
  ASSERT_TRUE(cap) << cap.error();
  auto& c = **cap;

  // The client redraws its counter every 33 ms: damage keeps coming.
  EXPECT_TRUE(wait_until(c, [](const Events& e) { return e.damage > 0; }));
  auto frame = c.read_window(false);
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->width, 800u);
  EXPECT_EQ(frame->height, 600u);
  auto q = test::check_quadrants(frame->bytes.data(), frame->width, frame->height, XTestClient::kQuadrants, 8);
  EXPECT_TRUE(q.matches) << std::hex << q.means[0] << " " << q.means[1] << " " << q.means[2] << " " << q.means[3];
  EXPECT_EQ(frame->bytes[3], 255) << "alpha is opaque";

  // A covering window does not change what the window's own pixmap holds.
  XTestClient cover(300, 300, 60, 60);
  ASSERT_TRUE(cover.ok());
  ASSERT_TRUE(wait_until(c, [](const Events& e) { return e.damage > 0; }));
  frame = c.read_window(false);
  ASSERT_TRUE(frame);
  EXPECT_EQ(pixel(*frame, 100, 100), 0xFF0000u);

  client.send("resize 1024 768");
  ASSERT_TRUE(wait_until(c, [](const Events& e) { return e.resized; }));
  ASSERT_TRUE(wait_until(c, [&](const Events&) {
    auto f = c.read_window(false);
    return f && f->width == 1024 && f->height == 768 &&
           test::check_quadrants(f->bytes.data(), f->width, f->height, XTestClient::kQuadrants, 8).matches;
  })) << "the pixmap is named again at the new size and repainted";

  client.send("iconify");
  ASSERT_TRUE(wait_until(c, [&](const Events&) { return !c.viewable(); }));
  auto hidden = c.read_window(false);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().kind, ReadFailure::Kind::not_viewable);

  client.send("restore");
  ASSERT_TRUE(wait_until(c, [&](const Events& e) { return c.viewable() && e.damage > 0; }));
  frame = c.read_window(false);
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->width, 1024u);

  client.send("destroy");
  ASSERT_TRUE(wait_until(c, [](const Events& e) { return e.closed; }));
  auto gone = c.read_window(false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ReadFailure::Kind::closed);
  EXPECT_EQ(gone.error().message, "capture target closed");
}

// A window this test paints itself, in bands of one colour, on a
// connection of its own; `reference()` reads its pixels straight from the
// server for comparison.
class BandedWindow {
 public:
  BandedWindow(int width, int height, int border) : width_(width), height_(height) {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x404040;
    attrs.border_pixel = 0xFF00FF;
    attrs.event_mask = ExposureMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 20, 20, unsigned(width), unsigned(height), unsigned(border),
                            CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask,
                            &attrs);
    gc_ = XCreateGC(dpy_, window_, 0, nullptr);
    XMapWindow(dpy_, window_);
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == Expose) break;
    }
  }
  ~BandedWindow() {
    if (dpy_ == nullptr) return;
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr && window_ != 0; }
  std::uint32_t window() const { return static_cast<std::uint32_t>(window_); }

  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, window_, gc_, x, y, unsigned(w), unsigned(h));
    XSync(dpy_, False);
  }

  // The window's pixels as 0xRRGGBB words, row by row.
  std::vector<std::uint32_t> reference() {
    std::vector<std::uint32_t> out;
    XImage* img = XGetImage(dpy_, window_, 0, 0, unsigned(width_), unsigned(height_), AllPlanes, ZPixmap);
    if (img == nullptr) return out;
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF);
    XDestroyImage(img);
    return out;
  }

 private:
  Display* dpy_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
  int width_ = 0, height_ = 0;
};

// Rows of `img` that differ from `want`, as "row: got / want" lines.
std::string differing_rows(const Image& img, const std::vector<std::uint32_t>& want) {
  std::string out;
  int shown = 0;
  for (std::uint32_t y = 0; y < img.height && shown < 6; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint32_t w = want[std::size_t(y) * img.width + x];
      if (pixel(img, x, y) == w) continue;
      char line[96];
      std::snprintf(line, sizeof line, "row %u col %u: %06x / %06x\n", y, x, pixel(img, x, y), w);
      out += line;
      ++shown;
      break;
    }
  return out;
}

// A window read again after drawing: only the damaged rows come from the
// server the second time, so every picture is compared, pixel for pixel,
// with the window as the server holds it. The drawing of each step happens
// before one read; steps with two bands far apart, a band in the last rows,
// a resize between reads and a window with a border are where reading
// too few rows shows.
TEST_F(X11CaptureTest, ReadsAfterDamageMatchTheWholeWindow) {
  struct Band {
    int x, y, w, h;
    std::uint32_t rgb;
  };
  struct Step {
    const char* name;
    std::vector<Band> bands;
  };
  struct Size {
    const char* name;
    int width, height;
    std::vector<Step> steps;
  };
  const std::vector<Step> short_steps = {
      {"one band in the middle", {{0, 100, 320, 20, 0xFF0000}}},
      {"a narrow patch", {{300, 30, 5, 3, 0x00FF00}}},
      {"two bands far apart, one read", {{0, 5, 320, 4, 0x0000FF}, {10, 220, 100, 15, 0xFFFF00}}},
      {"the last rows", {{0, 236, 320, 4, 0x00FFFF}}},
      {"the first row", {{0, 0, 320, 1, 0xFFFFFF}}},
      {"the whole window", {{0, 0, 320, 240, 0x123456}}},
      {"many small patches", {{1, 1, 2, 2, 0x010203}, {50, 60, 3, 3, 0x0A0B0C}, {200, 200, 9, 1, 0xABCDEF}}},
  };
  // A tall picture's copy out of the segment is split in two halves;
  // each half takes the rows read again and the rows the segment kept.
  const std::vector<Step> tall_steps = {
      {"the whole window", {{0, 0, 200, 900, 0x2468AC}}},
      {"a tall box inside", {{0, 150, 200, 600, 0xFF0000}}},
      {"one column down the window", {{97, 0, 3, 900, 0x00FF00}}},
      {"the top and the bottom rows, one box", {{0, 0, 200, 2, 0x0000FF}, {0, 898, 200, 2, 0xFFFF00}}},
      {"a short band", {{0, 400, 200, 30, 0x00FFFF}}},
      {"stripes in each half", {{0, 10, 200, 1, 0x111111}, {0, 449, 200, 2, 0x222222}, {0, 620, 200, 1, 0x333333}}},
  };
  const std::vector<Size> sizes = {{"320 x 240", 320, 240, short_steps}, {"200 x 900", 200, 900, tall_steps}};
  for (const auto& size : sizes)
    for (const int border : {0, 3}) {
      SCOPED_TRACE(std::string(size.name) + (border == 0 ? ", no border" : ", a 3-pixel border"));
      const auto& steps = size.steps;
      BandedWindow win(size.width, size.height, border);
      ASSERT_TRUE(win.ok());
      auto cap = X11Capture::open_window(win.window());
      ASSERT_TRUE(cap) << cap.error();
      auto& c = **cap;
      win.fill(0, 0, size.width, size.height, 0x808080);
      ASSERT_TRUE(wait_until(c, [](const Events& e) { return e.damage > 0; }));
      auto first = c.read_window(false);
      ASSERT_TRUE(first) << first.error().message;
      ASSERT_EQ(differing_rows(*first, win.reference()), "");
      Image last = std::move(*first);
      for (const auto& step : steps) {
        for (const auto& b : step.bands) win.fill(b.x, b.y, b.w, b.h, b.rgb);
        // The painter's sync put every band on the server before the
        // capture takes the damage, so one report covers them all.
        ASSERT_TRUE(wait_until(c, [](const Events& e) { return e.damage > 0; })) << step.name;
        // Each read goes into the last frame's bytes, scribbled over: a row
        // the read leaves unwritten shows.
        std::fill(last.bytes.begin(), last.bytes.end(), std::uint8_t{0xAB});
        const auto* given = last.bytes.data();
        c.reuse(std::move(last.bytes));
        auto frame = c.read_window(false);
        ASSERT_TRUE(frame) << step.name << ": " << frame.error().message;
        EXPECT_EQ(frame->bytes.data(), given) << step.name << ": read into the bytes given back";
        EXPECT_EQ(differing_rows(*frame, win.reference()), "") << step.name;
        last = std::move(*frame);
      }
      // A read with nothing drawn since gives the same picture again.
      auto again = c.read_window(false);
      ASSERT_TRUE(again);
      EXPECT_EQ(differing_rows(*again, win.reference()), "") << "nothing drawn";
    }
}

// A window painted in a burst while the capture reads it, as a share's
// capture thread does: it waits, reads when the wait saw damage, and
// waits again. Paints land before, during and after each read; once the
// painter rests, the last picture read must be the window's last one, or
// the end of every burst would stay unseen until the window changed again.
TEST_F(X11CaptureTest, ABurstPaintedDuringTheReadsEndsOnItsLastPicture) {
  struct Case {
    const char* name;
    std::chrono::microseconds gap;
  };
  const Case cases[] = {{"a few hundred microseconds apart", 300us},
                        {"a millisecond apart", 1000us},
                        {"a few milliseconds apart", 4000us}};
  BandedWindow win(320, 240, 0);
  ASSERT_TRUE(win.ok());
  auto cap = X11Capture::open_window(win.window());
  ASSERT_TRUE(cap) << cap.error();
  auto& c = **cap;
  win.fill(0, 0, 320, 240, 0x808080);
  ASSERT_TRUE(wait_until(c, [](const Events& e) { return e.damage > 0; }));
  ASSERT_TRUE(c.read_window(false));
  std::uint32_t colour = 0x100000;
  for (const auto& k : cases)
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(std::string(k.name) + ", round " + std::to_string(round));
      // Four quadrants and a band across them, each its own request.
      std::atomic<bool> painted{false};
      std::thread painter([&] {
        const int rects[5][4] = {{0, 0, 160, 120},
                                 {160, 0, 160, 120},
                                 {0, 120, 160, 120},
                                 {160, 120, 160, 120},
                                 {0, 100 + round * 3, 320, 7}};
        for (const auto& r : rects) {
          win.fill(r[0], r[1], r[2], r[3], colour += 0x010203);
          std::this_thread::sleep_for(k.gap);
        }
        painted = true;
      });
      std::optional<Image> last;
      bool pending = false;
      auto quiet_since = std::chrono::steady_clock::now();
      for (;;) {
        const auto ev = c.wait(pending ? 0ms : 5ms);
        if (ev.damage > 0) {
          pending = true;
          quiet_since = std::chrono::steady_clock::now();
        }
        if (pending) {
          pending = false;
          auto frame = c.read_window(false);
          if (!frame) {
            ADD_FAILURE() << frame.error().message;
            break;
          }
          if (last) c.reuse(std::move(last->bytes));
          last = std::move(*frame);
        }
        if (painted && std::chrono::steady_clock::now() - quiet_since > 150ms) break;
      }
      painter.join();
      ASSERT_TRUE(last);
      EXPECT_EQ(differing_rows(*last, win.reference()), "");
    }
}

TEST_F(X11CaptureTest, WindowRectFollowsTheWindowAndTheFrameItLiesIn) {
  // A frame as a reparenting window manager makes one: the captured window
  // lies inside a top-level window of another client's.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window frame = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 400, 300, 0, 0, 0x202020);
  const Window inner = XCreateSimpleWindow(d, frame, 10, 20, 200, 150, 0, 0, 0xFF0000);
  XMapWindow(d, inner);
  XMapWindow(d, frame);
  XSync(d, False);
  auto cap = X11Capture::open_window(static_cast<std::uint32_t>(inner));
  ASSERT_TRUE(cap) << cap.error();
  auto& c = **cap;
  EXPECT_EQ(c.window_rect(), (Rect{110, 120, 200, 150}));
  struct Change {
    const char* name;
    std::function<void()> make;
    Rect expected;
  };
  const std::vector<Change> changes = {
      {"the frame moves", [&] { XMoveWindow(d, frame, 300, 50); }, Rect{310, 70, 200, 150}},
      {"the window moves in its frame", [&] { XMoveWindow(d, inner, 40, 5); }, Rect{340, 55, 200, 150}},
      {"the window is resized", [&] { XResizeWindow(d, inner, 120, 90); }, Rect{340, 55, 120, 90}},
      {"the frame moves again", [&] { XMoveWindow(d, frame, 0, 0); }, Rect{40, 5, 120, 90}},
  };
  for (const auto& change : changes) {
    change.make();
    XSync(d, False);
    std::optional<Rect> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((seen = c.window_rect()) != change.expected && std::chrono::steady_clock::now() < deadline) c.wait(50ms);
    EXPECT_EQ(seen, change.expected) << change.name;
  }
  XDestroyWindow(d, frame);
  XSync(d, False);
  ASSERT_TRUE(wait_until(c, [](const Events& e) { return e.closed; }));
  EXPECT_EQ(c.window_rect(), std::nullopt) << "gone with the window";
  XCloseDisplay(d);

  auto screen = X11Capture::open_root();
  ASSERT_TRUE(screen);
  EXPECT_EQ((*screen)->window_rect(), std::nullopt) << "a screen capture has no window";
}

TEST_F(X11CaptureTest, WakeEndsAWaitFromAnotherThread) {
  auto cap = X11Capture::open_root();
  ASSERT_TRUE(cap) << cap.error();
  (*cap)->wait(0ms);
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*cap)->wake();
  });
  const auto start = std::chrono::steady_clock::now();
  Events e;
  while (!e.woken && std::chrono::steady_clock::now() - start < 3s) e = (*cap)->wait(5000ms);
  waker.join();
  EXPECT_TRUE(e.woken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(X11CaptureTest, OpeningAMissingWindowFails) {
  auto cap = X11Capture::open_window(0x7FFFFF);
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error(), "window no longer exists");
}

TEST_F(X11CaptureTest, CursorIsBlendedOnlyWhenAsked) {
  XTestClient client(400, 300, 0, 0);
  ASSERT_TRUE(client.ok());
  auto cap = X11Capture::open_window(client.window());
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(wait_until(**cap, [](const Events& e) { return e.damage > 0; }));
  // Inside the yellow quadrant, away from the counter.
  warp_pointer(300, 220);
  auto plain = (*cap)->read_window(false);
  auto with = (*cap)->read_window(true);
  ASSERT_TRUE(plain && with);
  int differing = 0;
  for (std::uint32_t y = 200; y < 260; ++y)
    for (std::uint32_t x = 280; x < 340; ++x) {
      EXPECT_EQ(pixel(*plain, x, y), 0xFFFF00u);
      if (pixel(*with, x, y) != 0xFFFF00u) ++differing;
    }
  EXPECT_GT(differing, 10) << "the pointer's image is in the frame";
}

TEST_F(X11CaptureTest, RootCropLandsOnABlackCanvas) {
  XTestClient client(400, 300, 100, 100);
  ASSERT_TRUE(client.ok());
  // The tall crop below is compared with a second read of the root: the
  // client's frame counter, redrawn every 33 ms, must not tick between them
  // (in a slower build the two reads lie more than a frame apart).
  client.send("still");
  auto cap = X11Capture::open_root();
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(wait_until(**cap, [](const Events& e) { return e.damage > 0; }));
  // A redraw begun before the client read "still" lands within a frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  warp_pointer(1500, 900);  // far from the window, out of every crop below

  // The window's rectangle, shifted 100 columns right on a wider canvas: the
  // left 100 columns stay black.
  auto img = (*cap)->read_root(Rect{100, 100, 400, 300}, 500, 300, 100, 0, true);
  ASSERT_TRUE(img) << img.error().message;
  ASSERT_EQ(img->width, 500u);
  EXPECT_EQ(pixel(*img, 50, 150), 0x000000u);
  EXPECT_EQ(img->bytes[(150 * 500 + 50) * 4 + 3], 255);
  EXPECT_EQ(pixel(*img, 150, 100), 0xFF0000u);
  EXPECT_EQ(pixel(*img, 450, 100), 0x00FF00u);
  EXPECT_EQ(pixel(*img, 150, 250), 0x0000FFu);
  EXPECT_EQ(pixel(*img, 450, 250), 0xFFFF00u);

  // A tall crop, its copy split in two: each of its rows lands where one
  // read of the root puts it, and the canvas around it stays black.
  {
    const Rect tall{100, 50, 400, 900};
    auto big = (*cap)->read_root(tall, 520, 980, 100, 60, false);
    ASSERT_TRUE(big) << big.error().message;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XImage* ref = XGetImage(d, DefaultRootWindow(d), tall.x, tall.y, tall.width, tall.height, AllPlanes, ZPixmap);
    ASSERT_NE(ref, nullptr);
    std::string wrong;
    for (std::uint32_t y = 0; y < big->height && wrong.size() < 200; ++y)
      for (std::uint32_t x = 0; x < big->width; ++x) {
        const bool inside = x >= 100 && x < 500 && y >= 60 && y < 960;
        const std::uint32_t want = inside ? static_cast<std::uint32_t>(XGetPixel(ref, int(x - 100), int(y - 60))) &
                                                0xFFFFFF
                                          : 0;
        if (pixel(*big, x, y) == want && big->bytes[(std::size_t(y) * big->width + x) * 4 + 3] == 255) continue;
        wrong += "row " + std::to_string(y) + " col " + std::to_string(x) + "\n";
        break;
      }
    XDestroyImage(ref);
    XCloseDisplay(d);
    EXPECT_EQ(wrong, "");
  }

  struct Case {
    const char* name;
    Rect source;
    std::uint32_t canvas_w, canvas_h, dst_x, dst_y;
  } cases[] = {
      {"past the right edge", {1500, 0, 200, 100}, 200, 100, 0, 0},
      {"negative origin", {-1, 0, 100, 100}, 100, 100, 0, 0},
      {"past the bottom edge", {0, 900, 100, 101}, 100, 101, 0, 0},
      {"wider than the canvas", {0, 0, 100, 100}, 100, 100, 1, 0},
      {"empty", {0, 0, 0, 100}, 100, 100, 0, 0},
  };
  for (const auto& k : cases) {
    auto bad = (*cap)->read_root(k.source, k.canvas_w, k.canvas_h, k.dst_x, k.dst_y, false);
    ASSERT_FALSE(bad) << k.name;
    EXPECT_EQ(bad.error().kind, ReadFailure::Kind::out_of_bounds) << k.name;
  }
}

TEST_F(X11CaptureTest, MonitorsCoverTheScreen) {
  auto q = X11Query::open();
  ASSERT_TRUE(q) << q.error();
  auto mons = (*q)->monitors();
  ASSERT_FALSE(mons.empty());
  EXPECT_NE(mons[0].handle, 0u);
  EXPECT_EQ(mons[0].rect, (Rect{0, 0, 1600, 1000}));
  XTestClient client(200, 100, 30, 40);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE((*q)->window_exists(client.window()));
  EXPECT_EQ((*q)->window_rect(client.window()), (Rect{30, 40, 200, 100}));
  EXPECT_FALSE((*q)->window_exists(0x7FFFFF));
}

// A read that leaves `excluded` out, once the windows it redirected have
// repainted.
expected<Image, ReadFailure> read_settled(X11Capture& cap, Rect r, const std::vector<std::uint32_t>& excluded) {
  auto img = cap.read_root(r, r.width, r.height, 0, 0, false, excluded);
  if (img || img.error().kind != ReadFailure::Kind::settling) return img;
  std::this_thread::sleep_for(200ms);
  return cap.read_root(r, r.width, r.height, 0, 0, false, excluded);
}

TEST_F(X11CaptureTest, ExcludedWindowsAreComposedAway) {
  XTestClient below(800, 600, 0, 0, "below");
  ASSERT_TRUE(below.ok());
  XTestClient above(200, 200, 100, 100, "above");
  ASSERT_TRUE(above.ok());
  auto cap = X11Capture::open_root();
  ASSERT_TRUE(cap) << cap.error();
  warp_pointer(1500, 900);
  const Rect area{100, 100, 200, 200};
  // The first composed read redirects the windows beneath and gives
  // nothing; they repaint on the expose that follows.
  auto first = (*cap)->read_root(area, 200, 200, 0, 0, false, {above.window()});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ReadFailure::Kind::settling);
  std::this_thread::sleep_for(200ms);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> excluded;
    bool composed;
    std::uint32_t top_left, bottom_right;  // at (20, 20) and (180, 180) of the area
  } cases[] = {
      {"nothing excluded", {}, false, 0xFF0000, 0xFFFF00},
      {"the upper window", {above.window()}, true, 0xFF0000, 0xFF0000},
      {"a window elsewhere", {0x7FFFFF}, false, 0xFF0000, 0xFFFF00},
      {"both", {above.window(), below.window()}, true, 0x000000, 0x000000},
  };
  for (const auto& k : cases) {
    auto img = (*cap)->read_root(area, 200, 200, 0, 0, false, k.excluded);
    ASSERT_TRUE(img) << k.name << ": " << img.error().message;
    EXPECT_EQ((*cap)->last_read_composed(), k.composed) << k.name;
    EXPECT_EQ(pixel(*img, 20, 20), k.top_left) << k.name;
    EXPECT_EQ(pixel(*img, 180, 180), k.bottom_right) << k.name;
    EXPECT_EQ(img->bytes[(180 * 200 + 180) * 4 + 3], 255) << k.name;
  }
  // Excluding the lower window leaves the upper one where it is.
  auto img = read_settled(**cap, Rect{0, 0, 800, 600}, {below.window()});
  ASSERT_TRUE(img);
  EXPECT_EQ(pixel(*img, 120, 120), 0xFF0000u);
  EXPECT_EQ(pixel(*img, 280, 280), 0xFFFF00u);
  EXPECT_EQ(pixel(*img, 500, 100), 0x000000u);
}

// A window that goes between the listing of the screen's windows and their
// reads (a menu closing, a tooltip) is no failure of the screen's capture:
// a share of the display would end on it. Reads over windows that come and
// go give frames, or wait for the new windows' repaint, and never fail.
TEST_F(X11CaptureTest, WindowsComingAndGoingDuringAComposedReadDoNotFailIt) {
  XTestClient below(800, 600, 0, 0, "below");
  ASSERT_TRUE(below.ok());
  XTestClient above(200, 200, 100, 100, "above");
  ASSERT_TRUE(above.ok());
  auto cap = X11Capture::open_root();
  ASSERT_TRUE(cap) << cap.error();
  const Rect area{0, 0, 800, 600};
  ASSERT_TRUE(read_settled(**cap, area, {above.window()}));
  WindowChurn churn(300, 300, 120, 90);
  int frames = 0, settling = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline && (frames + settling < 300 || churn.windows() < 300)) {
    auto img = (*cap)->read_root(area, area.width, area.height, 0, 0, false, {above.window()});
    if (img) ++frames;
    else if (img.error().kind == ReadFailure::Kind::settling) ++settling;
    else
      FAIL() << "read " << frames + settling << " failed: " << img.error().message << " (" << churn.windows()
             << " windows came and went)";
  }
  EXPECT_GT(churn.windows(), 0);
  EXPECT_GT(frames, 0) << settling << " reads waited for a repaint";
}

TEST_F(X11CaptureTest, BorderRingSurroundsTheTargetAndStaysOutOfCaptures) {
  XTestClient client(400, 300, 200, 200);
  ASSERT_TRUE(client.ok());
  auto ring = BorderRing::open(4, 0xFFD000);
  ASSERT_TRUE(ring) << ring.error();
  (*ring)->place(Rect{200, 200, 400, 300}, false, client.window());
  EXPECT_EQ(test::input_shape_rectangles((*ring)->window()), 0) << "clicks pass through";
  auto cap = X11Capture::open_root();
  ASSERT_TRUE(cap);
  warp_pointer(1500, 900);
  auto seen = (*cap)->read_root(Rect{190, 190, 420, 320}, 420, 320, 0, 0, false);
  ASSERT_TRUE(seen);
  EXPECT_EQ(pixel(*seen, 8, 100), 0xFFD000u) << "the band left of the window";
  EXPECT_EQ(pixel(*seen, 200, 8), 0xFFD000u) << "the band above it";
  EXPECT_EQ(pixel(*seen, 3, 100), 0x000000u) << "outside the ring";
  EXPECT_EQ(pixel(*seen, 20, 20), 0xFF0000u) << "the window inside the ring is uncovered";
  auto clean = read_settled(**cap, Rect{190, 190, 420, 320}, {(*ring)->window()});
  ASSERT_TRUE(clean);
  EXPECT_EQ(pixel(*clean, 8, 100), 0x000000u);
  EXPECT_EQ(pixel(*clean, 200, 8), 0x000000u);
  EXPECT_EQ(pixel(*clean, 20, 20), 0xFF0000u);
  (*ring)->hide();
  auto hidden = (*cap)->read_root(Rect{190, 190, 420, 320}, 420, 320, 0, 0, false);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(pixel(*hidden, 8, 100), 0x000000u);
}

TEST_F(X11CaptureTest, ScreenSizeChangeIsReportedAndBoundsTheReads) {
  auto cap = X11Capture::open_root();
  ASSERT_TRUE(cap);
  auto q = X11Query::open();
  ASSERT_TRUE(q);
  ASSERT_EQ((*cap)->root_rect(), (Rect{0, 0, 1600, 1000}));
  const struct {
    int w, h;
  } sizes[] = {{1280, 800}, {1024, 768}, {1600, 1000}};  // Xvfb cannot grow past its start size
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    ASSERT_EQ(test::set_screen_size(size.w, size.h), "");
    const Rect want{0, 0, static_cast<std::uint32_t>(size.w), static_cast<std::uint32_t>(size.h)};
    EXPECT_TRUE(wait_until(**cap, [&](const Events& e) { return e.resized && (*cap)->root_rect() == want; }));
    auto mons = (*q)->monitors();
    ASSERT_FALSE(mons.empty());
    EXPECT_EQ(mons[0].rect, want);
    auto whole = (*cap)->read_root(want, want.width, want.height, 0, 0, false);
    ASSERT_TRUE(whole) << whole.error().message;
    auto past = (*cap)->read_root(Rect{0, 0, want.width + 1, want.height}, want.width + 1, want.height, 0, 0, false);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, ReadFailure::Kind::out_of_bounds);
  }
}

// A desktop with openbox and picom, where a display share's picture is
// composed from the windows' own pixmaps whenever an excluded window (the
// sharer's overlay) lies over the display: the picture must be what the
// sharer's screen shows there, less the excluded windows. picom leaves some
// windows out that are mapped: one at opacity 0 (as our overlays are while
// their pages draw nothing), one that never drew since it was mapped, and
// the part of a shaped window outside its shape.
class ComposedReadUnderACompositingManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new test::Xvfb(1600, 1000);
    desktop_ = xvfb_->ok() && xvfb_->start_window_manager() && xvfb_->start_compositor();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!desktop_) TAVIX_PRECONDITION_MISSING("Xvfb, openbox or picom is not installed or did not start");
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
  }
  static inline test::Xvfb* xvfb_ = nullptr;
  static inline bool desktop_ = false;
};

// An override-redirect window of our own on a connection of its own.
class PlainWindow {
 public:
  PlainWindow(int x, int y, int w, int h) : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = None;  // what X leaves in a window that never drew
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
    width_ = w;
    height_ = h;
  }
  ~PlainWindow() {
    if (d_ == nullptr) return;
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  PlainWindow(const PlainWindow&) = delete;
  PlainWindow& operator=(const PlainWindow&) = delete;

  void opacity(double value) {
    const unsigned long v = static_cast<unsigned long>(value * 0xFFFFFFFFu);
    XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
  }
  // Only the right half of the window is in its shape.
  void right_half_only() {
    XRectangle r{static_cast<short>(width_ / 2), 0, static_cast<unsigned short>(width_ - width_ / 2),
                 static_cast<unsigned short>(height_)};
    XShapeCombineRectangles(d_, w_, ShapeBounding, 0, 0, &r, 1, ShapeSet, Unsorted);
  }
  void map() { XMapRaised(d_, w_); }
  void fill(std::uint32_t rgb) {
    GC gc = XCreateGC(d_, w_, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, w_, gc, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    XFreeGC(d_, gc);
  }
  void sync() { XSync(d_, False); }
  bool ok() const { return d_ != nullptr && w_ != 0; }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
  int width_ = 0, height_ = 0;
};

TEST_F(ComposedReadUnderACompositingManager, ItShowsWhatTheScreenShowsLessTheExcludedWindows) {
  if (IsSkipped() || HasFatalFailure()) return;
  XTestClient painter(800, 600, 100, 100, "painter");
  ASSERT_TRUE(painter.ok());
  painter.send("still");
  XTestClient excluded(200, 150, 1200, 700, "excluded");
  ASSERT_TRUE(excluded.ok());
  warp_pointer(1500, 50);
  // The painter's client area on the root, wherever the manager framed it.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int px = 0, py = 0;
  Window child = 0;
  XTranslateCoordinates(d, painter.window(), DefaultRootWindow(d), 0, 0, &px, &py, &child);

  // Over the painter's four quadrants: a white window at opacity 0, a
  // window that never drew, and a white window shaped to its right half.
  PlainWindow clear(px + 100, py + 100, 100, 100), never(px + 500, py + 100, 100, 100),
      shaped(px + 100, py + 400, 100, 100);
  ASSERT_TRUE(clear.ok() && never.ok() && shaped.ok());
  clear.opacity(0);
  clear.map();
  clear.fill(0xFFFFFF);
  shaped.right_half_only();
  shaped.map();
  shaped.fill(0xFFFFFF);
  never.map();
  for (auto* w : {&clear, &never, &shaped}) w->sync();
  std::this_thread::sleep_for(300ms);
  // The painter's next colours, under all three: the one that never drew
  // would otherwise still hold what lay there as it was mapped.
  painter.send("burst 0");

  auto cap = X11Capture::open_root();
  ASSERT_TRUE(cap) << cap.error();
  const Rect screen{0, 0, 1600, 1000};
  struct Probe {
    const char* what;
    int x, y;
  } probes[] = {
      {"the painter", px + 300, py + 300},
      {"the window at opacity 0", px + 150, py + 150},
      {"the window that never drew", px + 550, py + 150},
      {"the shaped window, outside its shape", px + 120, py + 450},
      {"the shaped window, inside its shape", px + 180, py + 450},
      {"the excluded window (what lies beneath it)", 1300, 775},
  };
  // The screen as shown, read from the root, and the composed picture,
  // once both have settled on the burst.
  std::string differs;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    (void)(*cap)->wait(100ms);
    auto shown = (*cap)->read_root(screen, screen.width, screen.height, 0, 0, false);
    auto composed = (*cap)->read_root(screen, screen.width, screen.height, 0, 0, false, {excluded.window()});
    if (!shown || !composed) continue;
    ASSERT_TRUE((*cap)->last_read_composed());
    differs.clear();
    for (const auto& p : probes) {
      const auto want = std::string(p.what) == std::string(probes[5].what) ? 0x000000u : pixel(*shown, p.x, p.y);
      const auto got = pixel(*composed, p.x, p.y);
      if (got != want) {
        char line[160];
        std::snprintf(line, sizeof line, "%s: composed %06x where the screen shows %06x; ", p.what, got, want);
        differs += line;
      }
    }
    if (differs.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  XCloseDisplay(d);
  EXPECT_EQ(differs, "");
}

TEST(CursorBlend, PremultipliedOverClippedAtTheEdges) {
  Image img;
  img.width = 4;
  img.height = 2;
  img.bytes.assign(4 * 2 * 4, 0);
  for (std::size_t i = 0; i < 8; ++i) {
    img.bytes[i * 4 + 0] = 200;  // blue
    img.bytes[i * 4 + 3] = 255;
  }
  // 2 × 2 cursor, hotspot (1, 1): opaque red, half-transparent premultiplied
  // green, transparent, and opaque white.
  CursorImage cur{{0xFFFF0000u, 0x80008000u, 0x00000000u, 0xFFFFFFFFu}, 2, 2, 1, 1};
  blend_cursor(img, cur, 0, 0);  // only the cursor's bottom-right pixel lands, at (0, 0)
  EXPECT_EQ(pixel(img, 0, 0), 0xFFFFFFu);
  EXPECT_EQ(pixel(img, 1, 0), 0x0000C8u);
  blend_cursor(img, cur, 3, 1);  // top-left at (2, 0)
  EXPECT_EQ(pixel(img, 2, 0), 0xFF0000u);
  // 0x80 green over blue 200: green 0x80, blue 200 × 127 / 255.
  EXPECT_EQ(pixel(img, 3, 0), 0x008064u);
  EXPECT_EQ(pixel(img, 2, 1), 0x0000C8u);
  EXPECT_EQ(pixel(img, 3, 1), 0xFFFFFFu);
}

// The row copy takes whole aligned blocks in the middle and single pixels at
// either end: every split of a row between the three must copy each pixel
// once, set alpha only when asked, and write nothing past the row.
TEST(PixelRowCopy, EveryAlignmentAndLengthCopiesExactlyTheRow) {
  constexpr std::uint32_t kGuard = 0x5A5A5A5Au;
  for (const bool opaque : {true, false}) {
    for (std::size_t dst_shift = 0; dst_shift < 4; ++dst_shift) {
      for (std::size_t src_shift = 0; src_shift < 4; ++src_shift) {
        for (const std::size_t count : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 31u, 64u, 67u, 1925u}) {
          std::vector<std::uint32_t> src(count + 8), dst(count + 8, kGuard);
          for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint32_t>(i * 0x01030507u + 0x10u);
          copy_pixel_row(dst.data() + dst_shift, src.data() + src_shift, count, opaque);
          for (std::size_t i = 0; i < dst.size(); ++i) {
            const bool inside = i >= dst_shift && i < dst_shift + count;
            const std::uint32_t s = inside ? src[i - dst_shift + src_shift] : 0;
            const std::uint32_t want = inside ? (opaque ? s | 0xFF000000u : s) : kGuard;
            ASSERT_EQ(dst[i], want) << "opaque " << opaque << " dst+" << dst_shift << " src+" << src_shift << " count "
                                    << count << " at " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavix::platform::x11_capture
