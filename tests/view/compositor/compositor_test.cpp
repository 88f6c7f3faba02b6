// The compositor thread's work against a fake display: creating windows,
// the frame step's order and rules, crops, visibility, removal and the
// overlays' stacking. The clock is a manual one.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "tavix_test/log_capture.hpp"
#include "view/compositor/compositor.hpp"
#include "view/compositor/plane_pool.hpp"
#include "view/compositor/registry.hpp"
#include "view/compositor/video_color.hpp"

namespace tavix::compositor {
namespace {

using namespace std::chrono_literals;

class FakeBackend final : public VideoBackend {
 public:
  struct Child {
    NativeWindow surface = 0;
    ScreenRect rect;
    bool shown = false;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    int puts = 0;
  };
  std::map<NativeWindow, Child> children;
  std::map<NativeWindow, ScreenRect> surfaces;  // root rect of each surface's client area
  std::map<NativeWindow, bool> surface_shown;
  std::map<NativeWindow, ScreenRect> placed;
  std::vector<NativeWindow> order;  // bottom first
  std::vector<std::pair<NativeWindow, NativeWindow>> restacks;
  bool fail_create = false;
  std::optional<platform::x11_present::Put> next_put;
  int recovers = 0;
  NativeWindow next_id = 1000;
  std::vector<NativeWindow> put_order;  // the surface of each put's child
  std::function<void()> on_put;

  int fd() const override { return -1; }
  void dispatch() override {}
  std::optional<NativeWindow> create_child(NativeWindow surface, ScreenRect rect) override {
    if (fail_create) return std::nullopt;
    children[next_id] = Child{surface, rect, false};
    return next_id++;
  }
  void destroy_child(NativeWindow child) override { children.erase(child); }
  void show_child(NativeWindow child, bool shown) override { children[child].shown = shown; }
  void move_child(NativeWindow child, ScreenRect rect) override { children[child].rect = rect; }
  std::optional<ScreenRect> root_rect(NativeWindow w) override {
    if (auto p = placed.find(w); p != placed.end()) return p->second;
    auto it = children.find(w);
    if (it == children.end()) return std::nullopt;
    const auto s = surfaces[it->second.surface];
    return ScreenRect{s.x + it->second.rect.x, s.y + it->second.rect.y, it->second.rect.width, it->second.rect.height};
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> client_size(NativeWindow w) override {
    auto it = surfaces.find(w);
    if (it == surfaces.end()) return std::nullopt;
    return std::make_pair(static_cast<std::uint32_t>(it->second.width), static_cast<std::uint32_t>(it->second.height));
  }
  bool is_shown(NativeWindow surface) override {
    auto it = surface_shown.find(surface);
    return it == surface_shown.end() || it->second;
  }
  std::optional<PixelBuffer> buffer(NativeWindow child, std::uint32_t w, std::uint32_t h) override {
    auto& c = children.at(child);
    c.width = w;
    c.height = h;
    c.pixels.resize(std::size_t{w} * h * 4);
    return PixelBuffer{c.pixels.data(), std::size_t{w} * 4};
  }
  // Each partial put's rows (y, height), in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> row_puts;
  platform::x11_present::Put put_rows(NativeWindow child, std::uint32_t y, std::uint32_t height) override {
    row_puts.emplace_back(y, height);
    return put(child);
  }
  platform::x11_present::Put put(NativeWindow child) override {
    ++children.at(child).puts;
    put_order.push_back(children.at(child).surface);
    if (on_put) on_put();
    if (next_put) {
      auto r = *next_put;
      next_put.reset();
      return r;
    }
    return platform::x11_present::Put::shown;
  }
  void recover() override { ++recovers; }
  std::vector<NativeWindow> lost;  // handed out by the next take_lost
  std::vector<NativeWindow> take_lost() override { return std::exchange(lost, {}); }
  std::vector<NativeWindow> exposed;  // handed out by the next take_exposed
  std::vector<NativeWindow> take_exposed() override { return std::exchange(exposed, {}); }
  std::vector<NativeWindow> stacking_order() override { return order; }
  void place(NativeWindow w, ScreenRect rect) override { placed[w] = rect; }
  void restack_above(NativeWindow w, NativeWindow sibling) override {
    restacks.emplace_back(w, sibling);
    order.erase(std::remove(order.begin(), order.end(), w), order.end());
    order.insert(std::find(order.begin(), order.end(), sibling) + 1, w);
  }
  void flush() override {}

  // The display without a compositing manager: redirected overlays and
  // what each draws (premultiplied BGRA, its own size).
  bool cm = true;
  std::set<NativeWindow> redirected, refuse;
  struct Drawn {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> px;
    std::uint64_t version = 0;
    std::int32_t changed_first = 0, changed_end = 0;  // rows that differ from the drawing before
  };
  std::map<NativeWindow, Drawn> drawn;
  bool compositing_manager() override { return cm; }
  bool redirect_overlay(NativeWindow w) override {
    if (refuse.count(w) != 0) return false;
    redirected.insert(w);
    return true;
  }
  void release_overlay(NativeWindow w) override { redirected.erase(w); }
  std::optional<OverlayPixels> overlay_pixels(NativeWindow w) override {
    auto it = drawn.find(w);
    if (redirected.count(w) == 0 || it == drawn.end()) return std::nullopt;
    const auto& d = it->second;
    return OverlayPixels{d.px.data(), std::size_t(d.width) * 4, d.width,      d.height, d.version,
                         0,           d.changed_first,          d.changed_end};
  }
  // The overlay draws `bgra` in the rectangle and nothing elsewhere; as a
  // display's damage would, the reading tells the rows that changed (all
  // of them at a first drawing or a new size).
  void draw(NativeWindow w, ScreenRect r, std::array<std::uint8_t, 4> bgra, std::int32_t width = 800,
            std::int32_t height = 600) {
    auto& d = drawn[w];
    const bool resized = d.width != width || d.height != height;
    const auto before = d.px;
    d.width = width;
    d.height = height;
    d.px.assign(std::size_t(width) * height * 4, 0);
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) std::copy(bgra.begin(), bgra.end(), &d.px[(y * width + x) * 4]);
    d.changed_first = 0;
    d.changed_end = height;
    if (!resized) {
      const std::size_t row = std::size_t(width) * 4;
      auto differs = [&](int y) { return !std::equal(&d.px[y * row], &d.px[(y + 1) * row], &before[y * row]); };
      while (d.changed_first < height && !differs(d.changed_first)) ++d.changed_first;
      while (d.changed_end > d.changed_first && !differs(d.changed_end - 1)) --d.changed_end;
    }
    ++d.version;
  }

  NativeWindow child_of(NativeWindow surface) const {
    for (const auto& [id, c] : children)
      if (c.surface == surface) return id;
    return 0;
  }
};

class FakeHost final : public WebViewHost {
 public:
  std::vector<std::string> calls;
  void resize_surface(const WindowKey& k, std::uint32_t w, std::uint32_t h) override {
    calls.push_back(fmt::format("resize {} {}x{}", k.window_id, w, h));
  }
  void reveal_surface(const WindowKey& k) override { calls.push_back(fmt::format("reveal {}", k.window_id)); }
  void fit_surface_height(const WindowKey& k, std::uint32_t w, std::uint32_t h) override {
    calls.push_back(fmt::format("fit {} {}x{}", k.window_id, w, h));
  }
  void set_overlay_shown(const WindowKey& k, Overlay which, bool shown) override {
    calls.push_back(fmt::format("{} {} {}", which == Overlay::pointer ? "pointer" : "control", k.window_id,
                                shown ? "shown" : "hidden"));
  }
  void close_overlays(const WindowKey& k) override { calls.push_back(fmt::format("close overlays {}", k.window_id)); }
};

DecodedFrame frame(std::uint32_t w, std::uint32_t h, std::uint8_t luma = 120, std::uint8_t u = 90,
                   std::uint8_t v = 200) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.stride_y = w;
  f.stride_u = f.stride_v = w - w / 2;
  f.y.assign(std::size_t{w} * h, luma);
  f.u.assign(f.stride_u * (h - h / 2), u);
  f.v.assign(f.stride_v * (h - h / 2), v);
  return f;
}

class CompositorTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_tables_for_test(); }
  void TearDown() override { reset_tables_for_test(); }

  void create(const WindowKey& key, NativeWindow surface,
              std::optional<std::pair<std::uint32_t, std::uint32_t>> size = std::nullopt,
              publisher::ShareKind kind = publisher::ShareKind::window) {
    backend.surfaces[surface] = ScreenRect{100, 50, 800, 644};
    comp.apply(command::Create{key, "Title", std::nullopt, surface, size, kind});
  }
  // The commands the compositor sent itself, by name.
  std::vector<std::string> self_sent() {
    std::vector<std::string> out;
    for (auto& c : queue.drain()) {
      if (auto* r = std::get_if<command::ResizeWebview>(&c))
        out.push_back(fmt::format("ResizeWebview {}x{}", r->width, r->height));
      else out.push_back(command_name(c));
    }
    return out;
  }
  std::vector<std::string> fits() const {
    std::vector<std::string> out;
    for (const auto& c : host.calls)
      if (c.rfind("fit ", 0) == 0) out.push_back(c);
    return out;
  }
  int puts(NativeWindow surface) { return backend.children[backend.child_of(surface)].puts; }

  ManualClocks clocks;
  FakeBackend backend;
  FakeHost host;
  CommandQueue queue;
  FrameInbox inbox;
  Compositor comp{backend, host, queue, inbox, clocks};
  const WindowKey a{"ann", 1};
  const WindowKey b{"bob", 2};
};

TEST_F(CompositorTest, CreateMakesOneVideoChildAndAlwaysSizesAndReveals) {
  create(a, 10, std::make_pair(1600u, 1200u));
  ASSERT_EQ(backend.children.size(), 1u);
  const auto& child = backend.children.begin()->second;
  EXPECT_EQ(child.rect, (ScreenRect{0, 44, 800, 600}));
  EXPECT_TRUE(child.shown);
  EXPECT_EQ(child.puts, 1) << "the placeholder";
  EXPECT_EQ(std::vector<std::uint8_t>(child.pixels.begin(), child.pixels.begin() + 4),
            std::vector<std::uint8_t>(kPlaceholderBgra, kPlaceholderBgra + 4));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"resize 1 1600x1200", "reveal 1"}));
  ASSERT_EQ(list_windows().size(), 1u);
  EXPECT_EQ(list_windows()[0].owner_display_name, "ann");

  host.calls.clear();
  comp.apply(command::Create{a, "Again", std::nullopt, 10, std::make_pair(640u, 480u), publisher::ShareKind::window});
  EXPECT_EQ(backend.children.size(), 1u);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"resize 1 640x480", "reveal 1"}));
  EXPECT_EQ(comp.window(a)->title, "Title");
}

TEST_F(CompositorTest, FailedCreateStillRevealsAndLaterCommandsDoNothing) {
  test::LogCapture log;
  backend.fail_create = true;
  create(a, 10);
  EXPECT_EQ(host.calls, std::vector<std::string>{"reveal 1"});
  EXPECT_EQ(log.messages(logging::Level::error),
            std::vector<std::string>{"windows compositor: failed to create video child for (\"ann\", 1)"});
  replace_registry({RemoteWindowEntry{99}});
  comp.apply(command::SetHidden{a, true});
  EXPECT_EQ(list_windows().size(), 1u) << "no republish";
  EXPECT_EQ(list_windows()[0].window_id, 99u);
}

TEST_F(CompositorTest, CommandsApplyInArrivalOrderBeforeTheFrameStep) {
  create(a, 10);
  inbox.put(a, frame(800, 600));
  for (int i = 0; i < 8; ++i) {
    CompositorCommand hide = command::SetHidden{a, true};
    CompositorCommand show = command::Activate{a};
    ASSERT_EQ(queue.try_send(hide), SendOutcome::enqueued);
    ASSERT_EQ(queue.try_send(show), SendOutcome::enqueued);
  }
  comp.tick();
  EXPECT_FALSE(comp.window(a)->hidden) << "the last of 16 commands won";
  EXPECT_EQ(puts(10), 2) << "placeholder, then the frame after all commands";
}

TEST_F(CompositorTest, ATickPresentsEveryWaitingWindowOnceInOrderOfItsFirstFrame) {
  const WindowKey c{"cid", 3};
  create(a, 10);
  create(b, 20);
  create(c, 30);
  inbox.put(b, frame(800, 600, 60));
  inbox.put(a, frame(800, 600, 50));
  inbox.put(c, frame(800, 600, 80));
  inbox.put(a, frame(800, 600, 70));
  EXPECT_EQ(inbox.waiting(), 3u);
  backend.put_order.clear();
  // A window stream that hands over a frame while the tick presents: it
  // waits for the next tick, so a busy stream cannot keep the tick from
  // ending.
  backend.on_put = [&] { inbox.put(b, frame(800, 600, 90)); };
  comp.tick();
  backend.on_put = nullptr;
  EXPECT_EQ(backend.put_order, (std::vector<NativeWindow>{20, 10, 30}));
  EXPECT_EQ(comp.window(a)->retained_frame->y[0], 70) << "A's newest frame, once";
  EXPECT_EQ(inbox.waiting(), 1u);
  comp.tick();
  EXPECT_EQ(backend.put_order, (std::vector<NativeWindow>{20, 10, 30, 20}));
  EXPECT_EQ(comp.window(b)->retained_frame->y[0], 90);
  comp.tick();
  EXPECT_EQ(backend.put_order.size(), 4u) << "nothing left";
}

TEST_F(CompositorTest, PresentedPixelsAreTheConvertedFrame) {
  create(a, 10);
  auto f = frame(800, 600, 81, 90, 240);
  for (std::size_t i = 0; i < f.y.size(); ++i) f.y[i] = static_cast<std::uint8_t>(i * 7);
  auto expected = video_color::i420_to_bgra({f.y, f.stride_y, f.u, f.stride_u, f.v, f.stride_v, 800, 600}, {});
  inbox.put(a, f);
  comp.tick();
  const auto& got = backend.children[backend.child_of(10)].pixels;
  ASSERT_EQ(got.size(), expected->size());
  int worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int((*expected)[i])));
  EXPECT_LE(worst, 1) << "the presented pixels are the frame's BT.709 full-range colours";
}

// A frame that differs from the one the child shows in a few rows redraws
// those rows alone (whole chroma rows), nothing at all when it does not
// differ, and the whole picture when the buffer does not hold that frame:
// after frames that were never shown, and every half second. Whatever is
// put, the child's pixels are the newest frame's.
TEST_F(CompositorTest, OnlyTheRowsThatChangedAreDrawnAgain) {
  create(a, 10);
  auto base = frame(800, 600, 81, 90, 240);
  for (std::size_t i = 0; i < base.y.size(); ++i) base.y[i] = static_cast<std::uint8_t>(i * 7 + i / 800);
  auto shows = [&](const DecodedFrame& f) {
    const auto expected = video_color::i420_to_bgra({f.y, f.stride_y, f.u, f.stride_u, f.v, f.stride_v, 800, 600}, {});
    const auto& got = backend.children[backend.child_of(10)].pixels;
    if (got.size() != expected->size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (std::abs(int(got[i]) - int((*expected)[i])) > 1) return false;
    return true;
  };
  inbox.put(a, base);
  comp.tick();
  ASSERT_TRUE(shows(base));
  EXPECT_TRUE(backend.row_puts.empty()) << "the first frame is drawn whole";

  struct Case {
    const char* what;
    std::function<void(DecodedFrame&)> change;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> rows;  // none: the whole picture
    bool put = true;
  };
  const Case cases[] = {
      {"luma rows 101 to 110", [](DecodedFrame& f) { std::fill_n(f.y.begin() + 101 * 800, 10 * 800, 3); },
       std::pair{100u, 12u}},
      {"one chroma row (luma rows 300 and 301)", [](DecodedFrame& f) { f.v[150 * f.stride_v + 7] ^= 0x40; },
       std::pair{300u, 2u}},
      {"the last row", [](DecodedFrame& f) { f.y[599 * 800 + 5] ^= 1; }, std::pair{598u, 2u}},
      {"the first and the last row", [](DecodedFrame& f) { f.y[3] ^= 1, f.y[599 * 800] ^= 1; }, std::pair{0u, 600u}},
      {"nothing", [](DecodedFrame&) {}, std::nullopt, false},
  };
  DecodedFrame shown = base;
  for (const auto& c : cases) {
    DecodedFrame next = shown;
    c.change(next);
    backend.row_puts.clear();
    const int before = puts(10);
    const auto presented = comp.window(a)->presented;
    inbox.put(a, next);
    comp.tick();
    EXPECT_EQ(comp.window(a)->presented, presented + 1) << c.what;
    EXPECT_EQ(puts(10), before + (c.put ? 1 : 0)) << c.what;
    if (c.rows) EXPECT_EQ(backend.row_puts, (std::vector{*c.rows})) << c.what;
    else EXPECT_TRUE(backend.row_puts.empty()) << c.what;
    EXPECT_TRUE(shows(next)) << c.what;
    shown = next;
  }

  // A frame that was never shown (the surface hidden) leaves the child
  // with an older picture than the retained one: the next is drawn whole.
  backend.surface_shown[10] = false;
  DecodedFrame unseen = shown;
  std::fill_n(unseen.y.begin() + 200 * 800, 50 * 800, 250);
  inbox.put(a, unseen);
  comp.tick();
  backend.surface_shown[10] = true;
  DecodedFrame after = unseen;
  after.y[400 * 800] ^= 1;
  backend.row_puts.clear();
  inbox.put(a, after);
  comp.tick();
  EXPECT_TRUE(backend.row_puts.empty()) << "drawn whole after an unseen frame";
  EXPECT_TRUE(shows(after));

  // Half a second after the last whole picture, the next is whole again.
  clocks.advance(std::chrono::milliseconds(600));
  DecodedFrame later = after;
  later.y[10] ^= 1;
  backend.row_puts.clear();
  inbox.put(a, later);
  comp.tick();
  EXPECT_TRUE(backend.row_puts.empty()) << "the periodic whole picture";
  EXPECT_TRUE(shows(later));
}

// A page of thin rules, shrunk into the child: each one-pixel line leaves
// its trace in the picture, at 1080p (less than half-way down) and at 4K
// (below half, where sampling two rows of every three would drop lines).
TEST_F(CompositorTest, ShrunkPicturesKeepTheirOnePixelLines) {
  create(a, 10);
  comp.apply(command::RepositionVideo{a, 1401, 832});
  for (const auto& [w, h] : {std::pair{1920u, 1080u}, {3840u, 2160u}}) {
    auto f = frame(w, h, 235, 128, 128);
    std::vector<std::uint32_t> lines;
    // (libyuv's box filter may leave out the very last source row.)
    for (std::uint32_t row = 3; row + 2 < h; row += 7) {
      std::fill_n(f.y.begin() + std::ptrdiff_t{row} * w, w, std::uint8_t(16));
      lines.push_back(row);
    }
    inbox.put(a, f);
    comp.tick();
    const auto& px = backend.children[backend.child_of(10)].pixels;
    ASSERT_EQ(px.size(), std::size_t{1401} * 788 * 4);
    int faint = 0;
    for (const std::uint32_t row : lines) {
      // The darkest of the child's rows this line falls on, at column 700.
      const std::uint32_t top = row * 788 / h, bottom = std::min<std::uint32_t>((row + 1) * 788 / h, 787);
      int darkest = 255;
      for (std::uint32_t r = top; r <= bottom; ++r)
        darkest = std::min<int>(darkest, px[(std::size_t{r} * 1401 + 700) * 4 + 1]);
      if (darkest > 200) ++faint;
    }
    EXPECT_EQ(faint, 0) << w << "x" << h << ": lines the shrunk picture lost, of " << lines.size();
  }
}

// A frame dropped unseen in the inbox, one replaced as the retained frame
// and the last one of a removed window give their planes back, and the
// window stream's next frame is copied into one of them.
TEST_F(CompositorTest, DroppedFramesGiveTheirPlanesBackForTheNextFrame) {
  auto& pool = plane_pool();
  while (pool.idle_bytes() > 0) (void)pool.take(0);
  create(a, 10);
  std::vector<const std::uint8_t*> lumas;
  auto sent = [&](std::uint8_t luma) {
    auto f = frame(800, 600, luma);
    lumas.push_back(f.y.data());
    return f;
  };
  inbox.put(a, sent(10));
  inbox.put(a, sent(20));  // the first waits no more
  comp.tick();
  inbox.put(a, sent(30));
  comp.tick();  // the second is retained no more
  comp.apply(command::Remove{a});
  constexpr std::size_t kFrame = 800 * 600 + 2 * 400 * 300;
  EXPECT_EQ(pool.idle_bytes(), 3 * kFrame);
  const auto y = pool.take(800 * 600);
  EXPECT_NE(std::find(lumas.begin(), lumas.end(), y.data()), lumas.end()) << "a luma plane used again";
  EXPECT_TRUE(y.empty());
  EXPECT_GE(y.capacity(), 800u * 600u);
  EXPECT_EQ(pool.idle_bytes(), 3 * kFrame - y.capacity());
}

// The pool hands out the smallest idle buffer that holds what is asked for,
// and keeps no more than its limit idle.
// The compositor thread polls the bell beside its timer: it rings for a
// window's frame that begins to wait, stays rung until cleared, and a frame
// replacing one that still waits needs no second ring.
TEST(FrameInboxBell, RingsWhenAWindowsFrameBeginsToWait) {
  FrameInbox inbox;
  ASSERT_GE(inbox.arrival_fd(), 0);
  auto rung = [&] {
    pollfd p{inbox.arrival_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  };
  const WindowKey a{"ann", 1}, b{"bob", 2};
  EXPECT_FALSE(rung());
  inbox.put(a, DecodedFrame{});
  EXPECT_TRUE(rung());
  EXPECT_TRUE(rung()) << "polling does not clear it";
  inbox.clear_arrivals();
  EXPECT_FALSE(rung());
  inbox.put(a, DecodedFrame{});  // replaces the waiting frame
  EXPECT_FALSE(rung());
  inbox.put(b, DecodedFrame{});
  EXPECT_TRUE(rung());
  inbox.clear_arrivals();
  EXPECT_EQ(inbox.take_all().size(), 2u);
  inbox.put(a, DecodedFrame{});
  EXPECT_TRUE(rung()) << "a frame after the inbox was drained rings again";
}

TEST(PlanePool, TakesTheSmallestFitAndKeepsItsLimit) {
  PlanePool pool;
  auto plane = [](std::size_t n) {
    std::vector<std::uint8_t> v;
    v.reserve(n);
    return v;
  };
  pool.give(plane(1000));
  pool.give(plane(4000));
  pool.give(plane(2000));
  EXPECT_EQ(pool.take(1500).capacity(), 2000u);
  EXPECT_EQ(pool.take(5000).capacity(), 5000u) << "none fits: a new one";
  EXPECT_EQ(pool.idle_bytes(), 5000u);
  for (int i = 0; i < 20; ++i) pool.give(plane(PlanePool::kIdleLimit / 8));
  EXPECT_LE(pool.idle_bytes(), PlanePool::kIdleLimit);
  EXPECT_GE(pool.idle_bytes(), PlanePool::kIdleLimit - PlanePool::kIdleLimit / 8);
}

TEST_F(CompositorTest, FramesOfUnknownWindowsOnlyRecordTheirSize) {
  inbox.put(a, frame(640, 360));
  comp.tick();
  EXPECT_EQ(canonical_source_size(a), std::make_pair(640u, 360u));
  EXPECT_EQ(inbox.waiting(), 0u);
}

TEST_F(CompositorTest, FirstFrameSizesAndRevealsUnlessHidden) {
  create(a, 10, std::make_pair(1300u, 720u));
  create(b, 20);
  comp.apply(command::SetHidden{b, true});
  host.calls.clear();
  inbox.put(b, frame(800, 600));
  comp.tick();
  EXPECT_TRUE(comp.window(b)->retained_frame);
  EXPECT_EQ(puts(20), 1) << "a hidden window's first frame is kept, not drawn";
  EXPECT_TRUE(self_sent().empty());

  inbox.put(a, frame(1280, 720));
  comp.tick();
  EXPECT_EQ(self_sent(), (std::vector<std::string>{"ResizeWebview 1300x720", "RevealWebview"}));
  EXPECT_EQ(comp.window(a)->canonical_size, std::make_pair(1300u, 720u)) << "1.5 % off keeps the canonical size";
  inbox.put(a, frame(1280, 960));
  comp.tick();
  EXPECT_EQ(comp.window(a)->canonical_size, std::make_pair(1280u, 960u));
  EXPECT_EQ(self_sent(), std::vector<std::string>{"ResizeWebview 1280x960"});
  EXPECT_EQ(canonical_source_size(a), std::make_pair(1280u, 960u));
}

TEST_F(CompositorTest, DisplayRegionsFollowEveryFrameSize) {
  create(a, 10, std::make_pair(800u, 600u), publisher::ShareKind::display_region);
  inbox.put(a, frame(800, 600));
  comp.tick();
  self_sent();
  inbox.put(a, frame(802, 600));
  comp.tick();
  EXPECT_EQ(comp.window(a)->canonical_size, std::make_pair(802u, 600u));
  EXPECT_EQ(self_sent(), std::vector<std::string>{"ResizeWebview 802x600"});
}

TEST_F(CompositorTest, CanonicalSizeCommandIgnoresZeroAndRepeats) {
  create(a, 10);
  comp.apply(command::UpdateCanonicalSourceSize{a, 0, 600});
  EXPECT_FALSE(comp.window(a)->canonical_size);
  comp.apply(command::UpdateCanonicalSourceSize{a, 1024, 768});
  comp.apply(command::UpdateCanonicalSourceSize{a, 1024, 768});
  EXPECT_EQ(self_sent(), std::vector<std::string>{"ResizeWebview 1024x768"});
}

TEST_F(CompositorTest, HiddenOrMinimisedSurfacesStopPresenting) {
  create(a, 10);
  inbox.put(a, frame(800, 600));
  comp.tick();
  EXPECT_EQ(puts(10), 2);
  backend.surface_shown[10] = false;
  inbox.put(a, frame(800, 600, 30));
  comp.tick();
  EXPECT_EQ(puts(10), 2);
  EXPECT_EQ(comp.window(a)->retained_frame->y[0], 30) << "kept for later";
  comp.after_tick();
  EXPECT_FALSE(is_window_visible(a));
  EXPECT_EQ(paused_window_count(), 1u);
  backend.surface_shown[10] = true;
  comp.apply(command::SetHidden{a, true});
  inbox.put(a, frame(800, 600));
  comp.tick();
  EXPECT_EQ(puts(10), 2);
  EXPECT_TRUE(list_windows()[0].hidden);
  comp.apply(command::Activate{a});
  inbox.put(a, frame(800, 600));
  comp.tick();
  EXPECT_EQ(puts(10), 3);
}

// The shell reports a resize it asked for at once, and the window manager
// applies it to the display later: the video child follows the size the
// surface's resize events reported, whatever the display still says when
// the tick refits the surfaces that changed, and the display's size only
// for a surface that never reported one.
TEST_F(CompositorTest, TheVideoChildFollowsTheReportedSizeWhileTheDisplayLags) {
  const auto child_rect = [&] { return backend.children[backend.child_of(10)].rect; };
  const auto fill_queue = [&] {
    for (std::uint32_t i = 0; i < CommandQueue::kCapacity; ++i) {
      CompositorCommand c = command::Shutdown{};
      queue.try_send(c);
    }
  };
  const auto resized = [&](std::uint32_t w, std::uint32_t h) {
    send_geometry_command_on(queue, command::RepositionVideo{a, w, h});
  };
  const auto moved = [&] { send_geometry_command_on(queue, command::SyncPointerOverlay{Reply<bool>{}, a}); };
  struct Case {
    const char* name;
    std::function<void()> events;
    ScreenRect child;
  };
  const Case cases[] = {
      {"a resize, its command and the refit in one tick", [&] { resized(1920, 1124); }, {0, 44, 1920, 1080}},
      {"a resize whose command the full queue dropped",
       [&] {
         fill_queue();
         resized(1920, 1124);
       },
       {0, 44, 1920, 1080}},
      {"a resize, then a move in a later tick",
       [&] {
         resized(1920, 1124);
         comp.tick();
         comp.after_tick();
         moved();
       },
       {0, 44, 1920, 1080}},
      {"two resizes, the second dropped",
       [&] {
         resized(1920, 1124);
         fill_queue();
         resized(1440, 1124);
       },
       {0, 44, 1440, 1080}},
      {"a move alone: the display's size", [&] { moved(); }, {0, 44, 800, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_tables_for_test();
    comp.apply(command::Remove{a});
    queue.drain();
    create(a, 10);  // the display keeps the surface's first size, 800 x 644
    c.events();
    comp.tick();
    comp.after_tick();
    EXPECT_EQ(child_rect(), c.child);
    // Later ticks leave it there.
    comp.tick();
    comp.after_tick();
    EXPECT_EQ(child_rect(), c.child);
  }
}

TEST_F(CompositorTest, AWindowWithoutFramesCountsAsVisibleEvenWhenHidden) {
  create(a, 10);
  comp.apply(command::SetHidden{a, true});
  comp.after_tick();
  EXPECT_TRUE(is_window_visible(a));
  EXPECT_EQ(paused_window_count(), 0u);
}

TEST_F(CompositorTest, LetterboxedFramesAreCroppedAfter400ms) {
  create(a, 10);
  auto letterbox = [] {
    auto f = frame(1920, 1080, 120);
    std::fill_n(f.y.begin(), 140 * 1920, 16);
    std::fill_n(f.y.end() - 140 * 1920, 140 * 1920, 16);
    return f;
  };
  comp.apply(command::RepositionVideo{a, 1920, 1124});
  inbox.put(a, letterbox());
  comp.tick();
  const auto& px = backend.children[backend.child_of(10)].pixels;
  EXPECT_EQ(px[(10 * 1920 + 5) * 4 + 3], 0) << "the bar is blanked at once";
  EXPECT_EQ(px[(500 * 1920 + 5) * 4 + 3], 255);
  EXPECT_EQ(comp.window(a)->back_buffer, std::make_pair(1920u, 1080u));
  clocks.advance(400ms);
  inbox.put(a, letterbox());
  host.calls.clear();
  comp.tick();
  EXPECT_EQ(comp.window(a)->back_buffer, std::make_pair(1920u, 800u));
  EXPECT_EQ(fits(), std::vector<std::string>{"fit 1 1920x800"}) << "the surface takes the crop's aspect";
  EXPECT_FALSE(list_windows()[0].content_crop) << "published only at the next publication";
  comp.apply(command::Activate{a});
  ASSERT_TRUE(list_windows()[0].content_crop);
  EXPECT_EQ(*list_windows()[0].content_crop, (ContentCrop{0, 140.0 / 1080, 1, 800.0 / 1080}));
  // The bars go: the whole frame at once, and the canonical aspect again.
  host.calls.clear();
  inbox.put(a, frame(1920, 1080));
  comp.tick();
  EXPECT_EQ(comp.window(a)->back_buffer, std::make_pair(1920u, 1080u));
  EXPECT_EQ(fits(), std::vector<std::string>{"fit 1 1920x1080"});
}

// Side bars alone (a 4:3 picture in a 16:9 frame) cropped and then drawn at
// 1:1: the crop's planes start inside the picture's first row, so they end
// short of a whole last stride, and every frame must still be drawn.
TEST_F(CompositorTest, PillarboxedFramesAreCroppedAndDrawnUnscaled) {
  test::LogCapture log;
  create(a, 10);
  auto pillarbox = [](std::uint8_t luma) {
    auto f = frame(1920, 1080, luma);
    for (std::uint32_t row = 0; row < 1080; ++row) {
      std::fill_n(f.y.begin() + row * 1920, 240, 16);
      std::fill_n(f.y.begin() + row * 1920 + 1680, 240, 16);
    }
    return f;
  };
  comp.apply(command::RepositionVideo{a, 1920, 1124});
  inbox.put(a, pillarbox(120));
  comp.tick();
  clocks.advance(400ms);
  inbox.put(a, pillarbox(120));
  comp.tick();
  ASSERT_EQ(comp.window(a)->back_buffer, std::make_pair(1440u, 1080u));
  // The surface took the crop's aspect: its video child is the crop's size.
  comp.apply(command::RepositionVideo{a, 1440, 1124});
  const auto before = comp.window(a)->presented;
  for (std::uint8_t luma : {140, 180}) {
    inbox.put(a, pillarbox(luma));
    comp.tick();
  }
  const auto& child = backend.children[backend.child_of(10)];
  ASSERT_EQ(child.width, 1440u);
  EXPECT_EQ(comp.window(a)->presented, before + 2) << "each cropped frame is drawn";
  // What the picture's inside is on its own, converted the compositor's way.
  const std::vector<std::uint8_t> y(4, 180), u(1, 90), v(1, 200);
  std::uint8_t expect[16];
  ASSERT_TRUE(video_color::bt709_full_i420_to_bgra_into(video_color::I420View{y, 2, u, 1, v, 1, 2, 2}, expect, 8));
  for (std::size_t px : {std::size_t{0}, std::size_t{540} * 1440 + 720, std::size_t{1079} * 1440 + 1439})
    for (int c = 0; c < 3; ++c) EXPECT_EQ(child.pixels[px * 4 + c], expect[c]) << "pixel " << px;
  for (auto& m : log.messages(logging::Level::warn)) EXPECT_EQ(m.find("conversion failed"), std::string::npos) << m;
}

TEST_F(CompositorTest, ASizeSwitchIsLoggedOnceAndClearsTheCrop) {
  test::LogCapture log;
  create(a, 10);
  inbox.put(a, frame(1280, 720));
  comp.tick();
  inbox.put(a, frame(1280, 720));
  comp.tick();
  int switched = 0;
  for (auto& m : log.messages(logging::Level::info))
    switched += m.find("decoded frame switched 800x600 -> 1280x720") != std::string::npos;
  EXPECT_EQ(switched, 1);
}

TEST_F(CompositorTest, DeviceLossRecoversAndPresentsAgain) {
  test::LogCapture log;
  create(a, 10);
  create(b, 20);
  backend.next_put = platform::x11_present::Put::lost;
  inbox.put(a, frame(800, 600));
  inbox.put(b, frame(800, 600));
  comp.tick();
  EXPECT_EQ(backend.recovers, 1);
  EXPECT_EQ(puts(10), 3) << "placeholder, lost present, present again";
  EXPECT_EQ(puts(20), 2) << "the next window is still served in the same tick";
  EXPECT_EQ(comp.window(b)->presented, 1u);
  EXPECT_EQ(log.messages(logging::Level::warn),
            std::vector<std::string>{"windows compositor: recreating device after DXGI device loss"});
}

// A put that went out without waiting and is found lost only later: the
// next tick recovers, puts that window's picture again whole, and every
// other window's next frame is put whole too, its buffer made anew.
TEST_F(CompositorTest, APutFoundLostLaterIsPutAgainWhole) {
  test::LogCapture log;
  create(a, 10);
  create(b, 20);
  for (std::uint8_t luma : {100, 110}) {
    inbox.put(a, frame(800, 600, luma));
    inbox.put(b, frame(800, 600, luma));
    comp.tick();
  }
  ASSERT_EQ(backend.row_puts.size(), 2u) << "the second frames changed rows only";
  const int a_puts = puts(10), b_puts = puts(20);
  backend.lost = {backend.child_of(10)};
  comp.tick();
  EXPECT_EQ(backend.recovers, 1);
  EXPECT_EQ(puts(10), a_puts + 1) << "its picture put again";
  EXPECT_EQ(puts(20), b_puts) << "nothing new for the other window";
  EXPECT_EQ(backend.row_puts.size(), 2u) << "put whole";
  inbox.put(b, frame(800, 600, 120));
  comp.tick();
  EXPECT_EQ(puts(20), b_puts + 1);
  EXPECT_EQ(backend.row_puts.size(), 2u) << "the other window's next frame put whole";
  EXPECT_EQ(log.messages(logging::Level::warn),
            std::vector<std::string>{"windows compositor: recreating device after DXGI device loss"});
}

// What the display exposes of a video child it leaves as it finds it: the
// window's picture is put again, whole and once, with no frame coming or
// with one (whose own put is that one); a window without a frame yet gets
// its placeholder again.
TEST_F(CompositorTest, AnExposedChildIsPutAgainWholeOnce) {
  create(a, 10);
  create(b, 20);
  create(WindowKey{"cat", 3}, 30);
  for (std::uint8_t luma : {100, 110}) {
    inbox.put(a, frame(800, 600, luma));
    inbox.put(b, frame(800, 600, luma));
    comp.tick();
  }
  ASSERT_EQ(backend.row_puts.size(), 2u) << "the second frames changed rows only";
  const int a_puts = puts(10), b_puts = puts(20), c_puts = puts(30);
  backend.exposed = {backend.child_of(10), backend.child_of(30)};
  comp.tick();
  EXPECT_EQ(puts(10), a_puts + 1) << "its picture put again";
  EXPECT_EQ(puts(30), c_puts + 1) << "its placeholder put again";
  EXPECT_EQ(puts(20), b_puts) << "nothing new for the window not exposed";
  EXPECT_EQ(backend.row_puts.size(), 2u) << "put whole";
  const std::uint8_t* shown = &backend.children[backend.child_of(30)].pixels[0];
  EXPECT_TRUE(std::equal(shown, shown + 4, kPlaceholderBgra));
  comp.tick();
  EXPECT_EQ(puts(10), a_puts + 1) << "once";

  backend.exposed = {backend.child_of(10)};
  inbox.put(a, frame(800, 600, 120));
  comp.tick();
  EXPECT_EQ(puts(10), a_puts + 2) << "the new frame's put alone";
  EXPECT_EQ(backend.row_puts.size(), 2u) << "put whole";
}

TEST_F(CompositorTest, RepositionFitsTheVideoBelowTheHeaderAndSettles) {
  create(a, 10, std::make_pair(1600u, 1200u));
  comp.apply(command::RepositionVideo{a, 300, 40});
  EXPECT_EQ(backend.children[backend.child_of(10)].rect, (ScreenRect{0, 44, 300, 0}));
  EXPECT_FALSE(comp.window(a)->video_settled) << "no frame yet";

  create(b, 20, std::make_pair(1600u, 1200u));
  inbox.put(b, frame(1600, 1200));
  comp.tick();
  EXPECT_FALSE(comp.window(b)->video_settled) << "the child is still 800x600 and the source is not";
  comp.apply(command::RepositionVideo{b, 800, 644});
  EXPECT_FALSE(comp.window(b)->video_settled);
  comp.apply(command::RepositionVideo{b, 1000, 794});
  EXPECT_TRUE(comp.window(b)->video_settled);

  const WindowKey c{"cy", 3};
  create(c, 30, std::make_pair(800u, 600u));
  inbox.put(c, frame(800, 600));
  comp.tick();
  EXPECT_TRUE(comp.window(c)->video_settled) << "an 800x600 source in an 800x600 child";
}

TEST_F(CompositorTest, SyncPointerOverlayRepliesWhetherTheWindowIsHeld) {
  create(a, 10);
  auto held = std::make_shared<OneSlot<bool>>();
  auto absent = std::make_shared<OneSlot<bool>>();
  comp.apply(command::SyncPointerOverlay{Reply<bool>(held), a});
  comp.apply(command::SyncPointerOverlay{Reply<bool>(absent), b});
  EXPECT_EQ(held->try_take(), true);
  EXPECT_EQ(absent->try_take(), false);
}

TEST_F(CompositorTest, RemovalPurgesFramesSideTablesAndOverlays) {
  test::LogCapture log;
  inbox.put(b, frame(800, 600));
  comp.apply(command::Remove{b});
  EXPECT_EQ(inbox.waiting(), 0u);
  EXPECT_TRUE(log.lines().empty()) << "no line for a window the compositor never held";

  create(a, 10);
  create({"ann", 5}, 11);
  create(b, 20);
  set_overlay_handle(Overlay::pointer, a, 501);
  record_canonical_source_size(a, 1, 1);
  inbox.put(a, frame(800, 600));
  comp.apply(command::RemoveAllFor{"ann"});
  EXPECT_EQ(comp.window_count(), 1u);
  EXPECT_FALSE(overlay_handle(Overlay::pointer, a));
  EXPECT_FALSE(canonical_source_size(a));
  EXPECT_EQ(inbox.waiting(), 0u);
  EXPECT_EQ(list_windows().size(), 1u);
  EXPECT_NE(std::find(host.calls.begin(), host.calls.end(), "close overlays 1"), host.calls.end());
  comp.apply(command::RemoveAll{});
  EXPECT_EQ(comp.window_count(), 0u);
  EXPECT_TRUE(list_windows().empty());
  EXPECT_TRUE(backend.children.empty());
}

// A closed window's memory is freed across the process (decoder, web views,
// picture) a moment after it goes; the heap is trimmed once a burst of
// closes is over, and at the latest 30 s after the first of a steady stream.
TEST_F(CompositorTest, ClosedWindowsGiveTheirMemoryBackOnceTheClosingIsOver) {
  int trims = 0;
  Compositor c{backend, host, queue, inbox, clocks, [&] { ++trims; }};
  const auto open = [&](std::uint32_t id) {
    backend.surfaces[100 + id] = ScreenRect{100, 50, 800, 644};
    c.apply(command::Create{{"ann", id}, "Title", std::nullopt, 100 + id, std::nullopt, publisher::ShareKind::window});
  };
  for (std::uint32_t id = 1; id <= 3; ++id) open(id);
  c.after_tick();
  EXPECT_EQ(trims, 0) << "nothing closed yet";

  c.apply(command::Remove{{"ann", 1}});
  clocks.advance(4s);
  c.after_tick();
  c.apply(command::Remove{{"ann", 2}});
  clocks.advance(4s);
  c.after_tick();
  EXPECT_EQ(trims, 0) << "still closing";
  clocks.advance(1s);
  c.after_tick();
  EXPECT_EQ(trims, 1);
  clocks.advance(60s);
  c.after_tick();
  EXPECT_EQ(trims, 1) << "once for the burst";

  // A close every 4 s: given back 30 s after the first of them.
  for (std::uint32_t id = 10; id < 20; ++id) open(id);
  for (std::uint32_t id = 10; id < 20 && trims == 1; ++id) {
    c.apply(command::Remove{{"ann", id}});
    clocks.advance(4s);
    c.after_tick();
  }
  EXPECT_EQ(trims, 2);
  EXPECT_EQ(c.window_count(), 1u + 2u) << "window 3 and the two that had not closed yet";
}

TEST_F(CompositorTest, ContentFramesLeaveOutHiddenWindows) {
  create(a, 10);
  create(b, 20);
  set_overlay_handle(Overlay::control, a, 601);
  set_overlay_handle(Overlay::pointer, a, 602);
  comp.apply(command::SetHidden{b, true});
  auto slot = std::make_shared<OneSlot<std::vector<ContentFrame>>>();
  comp.apply(command::SnapshotContentFrames{Reply<std::vector<ContentFrame>>(slot)});
  auto frames = slot->try_take();
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 1u);
  const auto& f = (*frames)[0];
  EXPECT_EQ(f.handles, (std::vector<NativeWindow>{10, 602, 601}));
  EXPECT_EQ((ScreenRect{f.x, f.y, f.width, f.height}), (ScreenRect{100, 94, 800, 600}));
}

class StackingTest : public CompositorTest {
 protected:
  // Window a at surface 10 with control 11 and pointer 12, settled and shown.
  void SetUp() override {
    CompositorTest::SetUp();
    backend.order = {5, 10, 11, 12, 7};
    set_overlay_handle(Overlay::control, a, 11);
    set_overlay_handle(Overlay::pointer, a, 12);
    create(a, 10, std::make_pair(800u, 600u));
    inbox.put(a, frame(800, 600));
    comp.tick();
    ASSERT_TRUE(comp.window(a)->video_settled);
  }
};

bool called(const FakeHost& host, const std::string& call) {
  return std::find(host.calls.begin(), host.calls.end(), call) != host.calls.end();
}

TEST_F(StackingTest, OverlaysCoverTheVideoAndAreShownOnceSettled) {
  EXPECT_EQ(backend.placed[11], (ScreenRect{100, 94, 800, 600}));
  EXPECT_EQ(backend.placed[12], (ScreenRect{100, 94, 800, 600}));
  EXPECT_TRUE(called(host, "control 1 shown"));
  EXPECT_TRUE(called(host, "pointer 1 shown"));
  host.calls.clear();
  comp.apply(command::SetHidden{a, true});
  EXPECT_EQ(host.calls, (std::vector<std::string>{"pointer 1 hidden", "control 1 hidden"}));
}

// Each overlay waits for its own page: the settled video shows neither until
// its page has loaded, then the next placement shows it, and an overlay
// still loading takes no part in the stacking (nothing restacks for it at
// every tick).
TEST_F(CompositorTest, AnOverlayIsShownOnlyOnceItsPageHasLoaded) {
  auto control_loaded = std::make_shared<std::atomic<bool>>(false);
  auto pointer_loaded = std::make_shared<std::atomic<bool>>(false);
  backend.order = {5, 10, 11, 12, 7};
  set_overlay_handle(Overlay::control, a, 11, control_loaded);
  set_overlay_handle(Overlay::pointer, a, 12, pointer_loaded);
  create(a, 10, std::make_pair(800u, 600u));
  inbox.put(a, frame(800, 600));
  comp.tick();
  ASSERT_TRUE(comp.window(a)->video_settled);
  EXPECT_FALSE(called(host, "control 1 shown"));
  EXPECT_FALSE(called(host, "pointer 1 shown"));
  EXPECT_EQ(backend.placed[11], (ScreenRect{100, 94, 800, 600})) << "placed while hidden";

  control_loaded->store(true);
  comp.apply(command::SyncPointerOverlay{Reply<bool>{}, a});
  EXPECT_TRUE(called(host, "control 1 shown"));
  EXPECT_FALSE(called(host, "pointer 1 shown"));
  // The unmapped pointer overlay is not in the stacking order.
  backend.order = {5, 10, 11, 7};
  comp.after_tick();
  const auto settled = comp.restack_count();
  for (int i = 0; i < 3; ++i) comp.after_tick();
  EXPECT_EQ(comp.restack_count(), settled);

  pointer_loaded->store(true);
  comp.apply(command::SyncPointerOverlay{Reply<bool>{}, a});
  EXPECT_TRUE(called(host, "pointer 1 shown"));
  backend.order = {5, 10, 11, 7, 12};
  comp.after_tick();
  EXPECT_EQ(backend.order, (std::vector<NativeWindow>{5, 10, 11, 12, 7}));
}

TEST_F(StackingTest, NothingRestacksWhileNothingChanges) {
  const auto before = comp.restack_count();
  for (int i = 0; i < 5; ++i) comp.after_tick();
  EXPECT_EQ(comp.restack_count(), before);
  EXPECT_EQ(backend.order, (std::vector<NativeWindow>{5, 10, 11, 12, 7}));
}

TEST_F(StackingTest, OverlaysFollowWhenAWindowComesBetween) {
  struct Case {
    const char* what;
    std::vector<NativeWindow> order;
  };
  const Case cases[] = {
      {"a window directly above the surface", {5, 10, 7, 11, 12}},
      {"a window between the overlays", {5, 10, 11, 7, 12}},
      {"the surface raised above its overlays", {5, 11, 12, 7, 10}},
      {"the control overlay raised alone", {5, 10, 12, 7, 11}},
  };
  for (const auto& c : cases) {
    backend.order = c.order;
    comp.after_tick();
    const auto& o = backend.order;
    const auto at = std::find(o.begin(), o.end(), 10) - o.begin();
    ASSERT_LT(at + 2, static_cast<std::ptrdiff_t>(o.size())) << c.what;
    EXPECT_EQ(o[at + 1], 11u) << c.what;
    EXPECT_EQ(o[at + 2], 12u) << c.what;
    const auto settled = comp.restack_count();
    comp.after_tick();
    comp.after_tick();
    EXPECT_EQ(comp.restack_count(), settled) << c.what << ": no restacking once in place";
  }
}

TEST(WindowAboveGroup, PassesOverTheWindowsOwnOverlays) {
  EXPECT_EQ(window_above_group({1, 10, 11, 12, 7}, 10, 11, 12), 7u);
  EXPECT_EQ(window_above_group({1, 10, 11, 12}, 10, 11, 12), 0u) << "topmost";
  EXPECT_EQ(window_above_group({1, 10, 12, 8, 11}, 10, 11, 12), 8u);
  EXPECT_EQ(window_above_group({1, 10, 9}, 10, std::nullopt, std::nullopt), 9u);
  EXPECT_EQ(window_above_group({1, 9}, 10, 11, 12), 0u) << "no surface";
  EXPECT_TRUE(group_in_order({1, 10, 11, 12, 7}, 10, 11, 12));
  EXPECT_FALSE(group_in_order({1, 10, 12, 11, 7}, 10, 11, 12));
  EXPECT_TRUE(group_in_order({1, 10, 12}, 10, std::nullopt, 12));
}

// Without a compositing manager the overlays are redirected and what they
// draw is blended into the video child's own picture: window a at surface
// 10, control overlay 11 and pointer overlay 12, settled and shown.
class NoCompositorTest : public CompositorTest {
 protected:
  void SetUp() override {
    CompositorTest::SetUp();
    backend.cm = false;
    backend.order = {5, 10, 11, 12, 7};
    set_overlay_handle(Overlay::control, a, 11);
    set_overlay_handle(Overlay::pointer, a, 12);
    create(a, 10, std::make_pair(800u, 600u));
    inbox.put(a, frame(800, 600));
    comp.tick();
    ASSERT_TRUE(comp.window(a)->video_settled);
    video_ = pixel(400, 300);
  }
  std::array<std::uint8_t, 4> pixel(int x, int y) {
    const auto& c = backend.children[backend.child_of(10)];
    const auto* p = &c.pixels[(std::size_t(y) * c.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  std::array<std::uint8_t, 3> rgb_of(std::array<std::uint8_t, 4> p) { return {p[0], p[1], p[2]}; }
  std::array<std::uint8_t, 4> video_{};
};

TEST_F(NoCompositorTest, WhatTheOverlaysDrawIsBlendedIntoTheVideoAndGoesWithIt) {
  EXPECT_TRUE(comp.blends_overlays());
  EXPECT_EQ(backend.redirected, (std::set<NativeWindow>{11, 12}));
  const int before = puts(10);

  // The pointer overlay draws a red square: the video shows it at once,
  // without waiting for a new frame, and is the video everywhere else.
  backend.draw(12, {100, 50, 20, 20}, {0, 0, 255, 255});
  comp.tick();
  EXPECT_EQ(puts(10), before + 1);
  EXPECT_EQ(pixel(105, 55), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(400, 300), video_);
  comp.tick();
  EXPECT_EQ(puts(10), before + 1) << "nothing drawn anew, nothing put";

  // The control overlay's banner beneath the pointer overlay's square: the
  // pointer overlay stands above it.
  backend.draw(11, {90, 40, 200, 100}, {10, 20, 30, 255});
  comp.tick();
  EXPECT_EQ(pixel(105, 55), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(200, 100), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));

  // New frames keep what the overlays draw, also where only some rows
  // changed and only those are put again.
  auto next = frame(800, 600);
  for (std::size_t i = 0; i < 800 * 4; ++i) next.y[i] = 30;  // rows 0 to 3 change
  inbox.put(a, next);
  comp.tick();
  auto last = frame(800, 600);
  for (std::size_t i = 0; i < 800 * 60; ++i) last.y[i] = 60;  // rows 0 to 59 change
  backend.row_puts.clear();
  inbox.put(a, last);
  comp.tick();
  ASSERT_EQ(backend.row_puts.size(), 1u) << "the changed rows alone";
  EXPECT_EQ(backend.row_puts[0].first, 0u);
  EXPECT_EQ(backend.row_puts[0].second, 60u);
  EXPECT_EQ(pixel(105, 55), (std::array<std::uint8_t, 4>{0, 0, 255, 255})) << "in a changed row";
  EXPECT_EQ(pixel(200, 100), (std::array<std::uint8_t, 4>{10, 20, 30, 255})) << "in a row left as it was";

  // Both overlays stop drawing: the video alone again.
  backend.draw(12, {0, 0, 0, 0}, {0, 0, 0, 0});
  backend.draw(11, {0, 0, 0, 0}, {0, 0, 0, 0});
  comp.tick();
  EXPECT_EQ(pixel(200, 100), video_);
  EXPECT_NE(rgb_of(pixel(105, 55)), (std::array<std::uint8_t, 3>{0, 0, 255}));

  // A hidden window's overlays are hidden too: nothing of them is kept for
  // when it comes back.
  backend.draw(12, {100, 50, 20, 20}, {0, 0, 255, 255});
  comp.tick();
  comp.apply(command::SetHidden{a, true});
  comp.tick();
  comp.apply(command::Activate{a});
  EXPECT_FALSE(comp.window(a)->layers[0].painted());
  comp.tick();
  EXPECT_EQ(pixel(105, 55), (std::array<std::uint8_t, 4>{0, 0, 255, 255})) << "read again once shown";

  // Removal gives the overlays back to X.
  comp.apply(command::Remove{a});
  EXPECT_TRUE(backend.redirected.empty());
}

// A pointer that moves over a resting video puts the rows it left and the
// rows it reached, not the whole picture; the overlay moving over the video
// (its window placed elsewhere) puts the whole picture, drawn where it lies.
TEST_F(NoCompositorTest, AnOverlayDrawingAnewPutsTheRowsItTouched) {
  backend.draw(12, {100, 50, 20, 20}, {0, 0, 255, 255});
  comp.tick();
  backend.row_puts.clear();
  const int before = puts(10);
  backend.draw(12, {100, 90, 20, 20}, {0, 0, 255, 255});
  comp.tick();
  EXPECT_EQ(puts(10), before + 1);
  ASSERT_EQ(backend.row_puts.size(), 1u) << "rows, not the whole picture";
  EXPECT_EQ(backend.row_puts[0], (std::pair<std::uint32_t, std::uint32_t>{50, 60}));
  EXPECT_EQ(pixel(105, 55), video_) << "where the pointer was";
  EXPECT_EQ(pixel(105, 95), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));

  // A new frame with a few changed rows far from the pointer: its rows
  // alone, and the pointer where it is.
  auto next = frame(800, 600);
  for (std::size_t i = 0; i < 800 * 4; ++i) next.y[500 * 800 + i] = 30;  // rows 500 to 503 change
  backend.row_puts.clear();
  inbox.put(a, next);
  comp.tick();
  ASSERT_EQ(backend.row_puts.size(), 1u);
  EXPECT_EQ(backend.row_puts[0], (std::pair<std::uint32_t, std::uint32_t>{500, 4}));
  EXPECT_EQ(pixel(105, 95), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));

  // The overlay's window lies 40 pixels further right over the video now.
  const auto video = *backend.root_rect(backend.child_of(10));
  backend.placed[12] = ScreenRect{video.x + 40, video.y, 800, 600};
  backend.row_puts.clear();
  comp.tick();
  EXPECT_TRUE(backend.row_puts.empty()) << "the whole picture";
  EXPECT_EQ(pixel(105, 95), video_);
  EXPECT_EQ(pixel(145, 95), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

// A compositing manager that starts takes the overlays back (it composes
// them itself, and could not while they are held); one that goes leaves
// them to the compositor again. The video child's picture follows at once.
TEST_F(NoCompositorTest, TheOverlaysFollowTheCompositingManagerComingAndGoing) {
  test::LogCapture log;
  backend.draw(12, {100, 50, 20, 20}, {0, 0, 255, 255});
  comp.tick();
  ASSERT_EQ(pixel(105, 55), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));

  backend.cm = true;
  comp.follow_compositing();
  EXPECT_FALSE(comp.blends_overlays());
  EXPECT_TRUE(backend.redirected.empty()) << "released before anything else";
  EXPECT_NE(rgb_of(pixel(105, 55)), (std::array<std::uint8_t, 3>{0, 0, 255})) << "the video without the pointer";
  EXPECT_TRUE(log.contains("windows compositor: a compositing manager runs now: it composes the overlays again"));
  backend.draw(12, {300, 300, 20, 20}, {0, 255, 0, 255});
  comp.tick();
  EXPECT_EQ(pixel(305, 305), video_) << "the manager draws the overlays now";

  backend.cm = false;
  comp.tick();
  EXPECT_TRUE(comp.blends_overlays());
  EXPECT_EQ(backend.redirected, (std::set<NativeWindow>{11, 12}));
  EXPECT_EQ(pixel(305, 305), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_TRUE(log.contains("windows compositor: no compositing manager runs"));
}

// An overlay the display will not hand over (another client redirects it)
// is told once and asked for again at every tick until it is had.
TEST_F(CompositorTest, AnOverlayThatCannotBeRedirectedIsToldOnceAndAskedAgain) {
  test::LogCapture log;
  backend.cm = false;
  backend.refuse = {12};
  backend.order = {5, 10, 11, 12, 7};
  set_overlay_handle(Overlay::control, a, 11);
  set_overlay_handle(Overlay::pointer, a, 12);
  create(a, 10, std::make_pair(800u, 600u));
  inbox.put(a, frame(800, 600));
  for (int i = 0; i < 3; ++i) comp.tick();
  EXPECT_EQ(backend.redirected, (std::set<NativeWindow>{11}));
  EXPECT_EQ(log.count("the pointer overlay of (\"ann\", 1) cannot be redirected"), 1u);
  backend.refuse.clear();
  comp.tick();
  EXPECT_EQ(backend.redirected, (std::set<NativeWindow>{11, 12}));
}

}  // namespace
}  // namespace tavix::compositor
