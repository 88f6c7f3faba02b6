// Capture sessions against a real X server (Xvfb) and the test X client.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/x11_capture/x11_capture.hpp"
#include "share/capture/capture_session.hpp"
#include "share/capture/exclusion.hpp"
#include "share/capture/one_shot.hpp"
#include "tavix_test/eventually.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::capture {
namespace {

using namespace std::chrono_literals;
using test::XTestClient;

// The real X server, except that a test may pin the monitors it reports
// (a screen whose RandR view lags its size) and add selector windows.
class TestDesktop : public Desktop {
 public:
  // A pinned list replaces the real one entirely; without a pin the X server is asked anew on each
  // call. The result is a copy, so a caller's list does not change when a test pins another.
  std::vector<Monitor> monitors() override {
    std::lock_guard lock(mutex);
    return monitors_ ? *monitors_ : x11_desktop().monitors();
  }
  std::optional<Rect> window_rect(NativeHandle w) override {
    {
      // The inner scope drops the lock before the X server is asked, so a slow query does not hold
      // up a test that is moving a selector.
      std::lock_guard lock(mutex);
      if (auto it = selectors.find(w); it != selectors.end()) return it->second;
    }
    return x11_desktop().window_rect(w);
  }
  // A planted selector has to exist as well as have a rectangle, since its handle is a made-up
  // number that the X server would not know.
  bool window_exists(NativeHandle w) override {
    {
      std::lock_guard lock(mutex);
      if (selectors.count(w) != 0) return true;
    }
    return x11_desktop().window_exists(w);
  }
  // Passing nullopt lifts the pin, and the next call to monitors() reads the X server again.
  void set_monitors(std::optional<std::vector<Monitor>> m) {
    std::lock_guard lock(mutex);
    monitors_ = std::move(m);
  }
  // Calling it again with the same handle overwrites the rectangle, which is how a test moves or
  // resizes a selector while a capture is running.
  void set_selector(NativeHandle w, Rect r) {
    std::lock_guard lock(mutex);
    selectors[w] = r;
  }

 private:
  // Guards both the pinned monitors and the selectors: tests change them in the middle of a
  // session that is still looking at them.
  std::mutex mutex;
  std::optional<std::vector<Monitor>> monitors_;
  std::map<NativeHandle, Rect> selectors;
};

class CaptureSessionTest : public test::XvfbTest {
 protected:
  // The environment points into the fixture and owns nothing, so a capture started with it must
  // end before the fixture does. The handles are locals of the test bodies, which guarantees that.
  // A test that needs exclusions sets them on its own copy.
  CaptureEnvironment env() {
    CaptureEnvironment e;
    e.registry = &registry;
    e.catalog = &catalog;
    e.desktop = &desktop;
    return e;
  }
  // A share of the test client's window, registered as a target first.
  Result<std::unique_ptr<CaptureHandle>> share_window(const XTestClient& client, std::unique_ptr<FrameSink> sink,
                                                      bool custom_indicator, CaptureEnvironment e) {
    const auto token = registry.register_window(client.window(), static_cast<std::uint32_t>(client.pid())).value();
    return start_capture(token, custom_indicator, std::move(sink), std::move(e));
  }
  CaptureTargetRegistry registry;
  TargetCatalog catalog;
  TestDesktop desktop;
};

// The test's end of a capture. It must outlive the capture, because the first-frame callback holds
// its address; the tests therefore declare it before the handle, so that it is destroyed after it.
struct Sink {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> first;
  std::shared_ptr<LatestFrameSlot> slot;
  // The frame sink is moved into the capture, so a shared pointer to its slot is kept here for the
  // test to read from. A further call points `slot` at the newest sink.
  std::unique_ptr<FrameSink> make() {
    auto s = std::make_unique<FrameSink>();
    slot = s->slot;
    s->first_frame = [this](std::uint32_t w, std::uint32_t h) {
      std::lock_guard lock(mutex);
      first.emplace_back(w, h);
    };
    return s;
  }
};

// The next frame from the slot that satisfies `want`, within 5 s.
std::optional<CapturedFrame> next_frame(LatestFrameSlot& slot,
                                        const std::function<bool(const CapturedFrame&)>& want = {}) {
  // Polls every 10 ms. Taking a frame removes it from the slot, so one that `want` turns down is
  // gone for good; an empty `want` accepts the first frame that comes.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto f = slot.take(); f && (!want || want(*f))) return f;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool quadrants(const CapturedFrame& f) {
  return test::check_quadrants(f.bytes.data(), f.width, f.height, XTestClient::kQuadrants, 8).matches;
}

using test::eventually;

TEST_F(CaptureSessionTest, WindowShareFollowsResizeIconifyRestoreAndClose) {
  XTestClient client(800, 600, 20, 20);
  ASSERT_TRUE(client.ok());
  Sink sink;
  auto handle = share_window(client, sink.make(), true, env());
  ASSERT_TRUE(handle) << handle.error();

  auto frame = next_frame(*sink.slot);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 800u);
  EXPECT_EQ(frame->height, 600u);
  // Rows are packed: 800 pixels of 4 bytes make 3200, and 600 such rows make the 1,920,000 bytes
  // expected next.
  EXPECT_EQ(frame->stride, 3200u);
  EXPECT_EQ(frame->bytes.size(), 800u * 600 * 4);
  // A plain window share carries no generation; region shares do.
  EXPECT_FALSE(frame->region_generation);
  EXPECT_TRUE(quadrants(*frame));
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The stamp is wall-clock time in microseconds. It may not lie ahead of a clock read after the
  // frame arrived, nor 10 s or more behind it.
  EXPECT_LE(frame->captured_at_us, now_us);
  EXPECT_GT(frame->captured_at_us + 10'000'000, now_us);

  // Bytes given back, scribbled over first: a later frame is read into
  // them, and is the window's picture in full all the same.
  std::fill(frame->bytes.begin(), frame->bytes.end(), std::uint8_t{0x5A});
  // The address is noted before the move, because moving a vector hands over its buffer and leaves
  // `frame->bytes` without it. It is compared later and never read through.
  const auto* given = frame->bytes.data();
  sink.slot->give_back(std::move(frame->bytes));
  // Frames in other buffers may come first; they are dropped until one turns up at the noted
  // address. Any 0x5A left over from the scribble would then spoil the quadrants.
  auto reused = next_frame(*sink.slot, [&](const CapturedFrame& f) { return f.bytes.data() == given; });
  ASSERT_TRUE(reused) << "a later frame is read into the bytes given back";
  EXPECT_TRUE(quadrants(*reused));

  client.send("resize 1024 768");
  // Size and picture are both waited for, as frames of the old size may still be on their way
  // after the resize is sent.
  EXPECT_TRUE(next_frame(*sink.slot,
                         [](const CapturedFrame& f) { return f.width == 1024 && f.height == 768 && quadrants(f); }));

  // Iconified: the window is unmapped and no frames come.
  client.send("iconify");
  // Time for the iconify to take effect. The slot is then emptied before the counter is read, so a
  // frame from before the unmapping is not mistaken for a new one.
  std::this_thread::sleep_for(300ms);
  sink.slot->take();
  const auto delivered = (*handle)->status()->delivered.load();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(sink.slot->take());
  EXPECT_EQ((*handle)->status()->delivered.load(), delivered);
  client.send("restore");
  EXPECT_TRUE(next_frame(*sink.slot, [](const CapturedFrame& f) { return f.width == 1024 && quadrants(f); }));
  EXPECT_FALSE((*handle)->status()->terminal_error());

  client.send("destroy");
  // The close is noticed by the running session, not by this thread, so the error is polled for.
  EXPECT_TRUE(eventually([&] { return (*handle)->status()->terminal_error().has_value(); }));
  EXPECT_EQ((*handle)->status()->terminal_error(), "capture target closed");
  {
    std::lock_guard lock(sink.mutex);
    // The callback ran once, with the starting size; neither the resize nor the restore called it
    // again. The latest size is kept in the status instead.
    EXPECT_EQ(sink.first, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{800, 600}}));
  }
  EXPECT_EQ((*handle)->status()->last_size(), (std::pair<std::uint32_t, std::uint32_t>{1024, 768}));
  (*handle)->stop();
  (*handle)->stop();
}

TEST(LatestFrameSlot, KeepsTwoSparesAtMostAndTheBytesOfAReplacedFrame) {
  LatestFrameSlot slot;
  // Four buffers go in, but two stay: the first two calls to spare() return 16 bytes each and the
  // third returns an empty vector.
  for (int i = 0; i < 4; ++i) slot.give_back(std::vector<std::uint8_t>(16, std::uint8_t(i)));
  EXPECT_EQ(slot.spare().size(), 16u);
  EXPECT_EQ(slot.spare().size(), 16u);
  EXPECT_TRUE(slot.spare().empty()) << "the two given back beyond them were let go";
  CapturedFrame untaken;
  untaken.bytes.assign(32, 1);
  slot.put(std::move(untaken));
  slot.put(CapturedFrame{});
  // The three calls above drained the spares, so a 32-byte buffer can only come from the frame
  // that the second put() replaced before anyone took it.
  EXPECT_EQ(slot.spare().size(), 32u) << "the untaken frame's bytes";
}

TEST_F(CaptureSessionTest, TheSystemBorderRingFollowsTheSharedWindow) {
  XTestClient client(400, 300, 100, 100);
  ASSERT_TRUE(client.ok());
  CaptureExclusions exclusions;
  auto e = env();
  e.exclusions = &exclusions;
  Sink sink;
  auto handle = share_window(client, sink.make(), /*custom_indicator=*/false, e);
  ASSERT_TRUE(handle) << handle.error();
  auto input = platform::x11_capture::DesktopInput::open();
  ASSERT_TRUE(input);
  // Finds the ring through the exclusions, where the session enters its window, and asks the X
  // server for its place. Any count other than one gives no rectangle, so the polls below simply
  // go on until the ring is there.
  auto ring = [&]() -> std::optional<Rect> {
    const auto w = exclusions.windows();
    if (w.size() != 1) return std::nullopt;
    return (*input)->window_rect(w[0]);
  };
  // The 400x300 window at (100, 100) grows by 4 on each side: the origin becomes 100 - 4 = 96 and
  // the size 400 + 8 by 300 + 8.
  EXPECT_TRUE(eventually([&] { return ring() == Rect{96, 96, 408, 308}; })) << "four pixels round the window";
  client.send("move 500 400");
  EXPECT_TRUE(eventually([&] { return ring() == Rect{496, 396, 408, 308}; })) << "moved with it";
  client.send("resize 200 100");
  EXPECT_TRUE(eventually([&] { return ring() == Rect{496, 396, 208, 108}; })) << "resized with it";
}

TEST_F(CaptureSessionTest, StartFailsBeforeAnyThreadForBadTargets) {
  Sink sink;
  auto stale = start_capture(12345, true, sink.make(), env());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "capture target is unknown or stale");

  // Registering does not look for the window, so a handle with nothing behind it still gets a
  // token; it is the start that finds it missing.
  const auto gone = registry.register_window(0x7FFFF0, 1).value();
  auto missing = start_capture(gone, true, sink.make(), env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window no longer exists");

  // A region selector entirely off every display cannot start.
  desktop.set_selector(0x7FFFF1, Rect{-3000, 0, 400, 300});
  const auto region = registry.register_window(0x7FFFF1, 1).value();
  // The selector spans x from -3000 to -2600, left of the screen. The token is registered like a
  // plain window's; the catalog record adds the title, and the start answers with the region's own
  // error.
  TargetRecord rec;
  rec.token = region;
  rec.title = "Tavix View: test #1";
  catalog.upsert(rec);
  auto off = start_capture(region, true, sink.make(), env());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Tavix View has no overlap with its owning display");
  EXPECT_FALSE(request_system_border(region)) << "no session entry is left behind";
}

TEST_F(CaptureSessionTest, SystemBorderIsRequestedOncePerSession) {
  const auto mons = x11_desktop().monitors();
  ASSERT_FALSE(mons.empty());
  const auto display = registry.register_display(mons[0].handle).value();
  Sink a;
  auto custom = start_capture(display, true, a.make(), env());
  ASSERT_TRUE(custom) << custom.error();
  auto frame = next_frame(*a.slot);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, mons[0].rect.width);
  // The session began with a custom indicator, so the first request switches the system border on
  // and returns true. The second finds it requested already and returns false.
  EXPECT_TRUE(request_system_border(display));
  EXPECT_FALSE(request_system_border(display));
  (*custom)->stop();
  EXPECT_FALSE(request_system_border(display)) << "stopped sessions leave the registry";

  Sink b;
  auto system = start_capture(display, false, b.make(), env());
  ASSERT_TRUE(system);
  EXPECT_FALSE(request_system_border(display)) << "its system indicator is already in force";
}

TEST_F(CaptureSessionTest, RegionFramesAreCanvasSizedAndAnUnfitCropFailsOnlyThatFrame) {
  XTestClient client(400, 300, 0, 100);
  ASSERT_TRUE(client.ok());
  // No X window has this handle; TestDesktop alone answers for it.
  const NativeHandle selector = 0x7FFFE0;
  // Half off the left edge of the display: the left 100 columns are black.
  desktop.set_selector(selector, Rect{-100, 100, 500, 300});
  const auto token = registry.register_window(selector, 1).value();
  TargetRecord rec;
  rec.token = token;
  rec.title = "Tavix View: test #2";
  catalog.upsert(rec);
  Sink sink;
  auto handle = start_capture(token, true, sink.make(), env());
  ASSERT_TRUE(handle) << handle.error();
  auto frame = next_frame(*sink.slot);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 500u);
  EXPECT_EQ(frame->height, 300u);
  ASSERT_TRUE(frame->region_generation);
  // Each region frame names the generation of the record it was cropped under. The selector has
  // not moved since the start, so the two agree.
  EXPECT_EQ(*frame->region_generation, catalog.get(token)->generation);
  // Reads a pixel at canvas coordinates as 0xRRGGBB. The bytes lie in the order blue, green, red,
  // and the fourth is ignored.
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = frame->bytes.data() + (static_cast<std::size_t>(y) * frame->width + x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  };
  // Canvas x 50 is screen x -100 + 50 = -50, which is off the display and so black.
  EXPECT_EQ(px(50, 150), 0x000000u);
  // Canvas (200, 50) is screen (100, 150), which is (100, 50) inside the client: its upper left
  // quadrant.
  EXPECT_EQ(px(200, 50), 0xFF0000u);
  // Canvas (450, 250) is screen (350, 350), which is (350, 250) inside the client: its lower right
  // quadrant.
  EXPECT_EQ(px(450, 250), 0xFFFF00u);

  // The desktop reports a wider screen than the X server now has (as right
  // after a RandR size change): the crop reaches past the display image.
  const auto real = x11_desktop().monitors();
  auto wide = real;
  wide[0].rect.width += 400;
  desktop.set_monitors(wide);
  desktop.set_selector(selector, Rect{1400, 100, 400, 300});
  // Frames cropped under the old rectangle may still arrive, so they get 300 ms to do so and are
  // thrown away; the 200 ms after that must stay empty.
  std::this_thread::sleep_for(300ms);
  sink.slot->take();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sink.slot->take()) << "unfit frames are skipped";
  EXPECT_FALSE((*handle)->status()->terminal_error()) << "and are not terminal";

  // The next look at the real screen corrects the crop: frames resume, the
  // part past the screen's edge black.
  desktop.set_monitors(real);
  // The width tells the frames apart: 400 belongs to the moved selector, while the earlier canvas
  // was 500 wide.
  auto resumed = next_frame(*sink.slot, [](const CapturedFrame& f) { return f.width == 400; });
  ASSERT_TRUE(resumed);
  EXPECT_FALSE((*handle)->status()->terminal_error());

  // Off its display: deliveries stop and the record says so; back on, they resume.
  desktop.set_selector(selector, Rect{5000, 100, 400, 300});
  // The session writes the flag into the catalog record as it follows the selector, so it shows up
  // a little after the move.
  EXPECT_TRUE(eventually([&] { return catalog.get(token)->off_display; }));
  std::this_thread::sleep_for(100ms);
  sink.slot->take();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sink.slot->take());
  desktop.set_selector(selector, Rect{0, 100, 200, 100});
  // Width 200 rules out a late frame from the 400-wide canvas. The flag must be cleared by the
  // time such a frame is out.
  auto back = next_frame(*sink.slot, [](const CapturedFrame& f) { return f.width == 200; });
  ASSERT_TRUE(back);
  EXPECT_FALSE(catalog.get(token)->off_display);

  // The selector's record goes: the session ends with its error.
  catalog.remove(token);
  EXPECT_TRUE(eventually([&] { return (*handle)->status()->terminal_error().has_value(); }));
  EXPECT_EQ((*handle)->status()->terminal_error(), "Tavix View region registration disappeared");
}

TEST_F(CaptureSessionTest, OneShotGivesOneFrameOrSaysWhyNot) {
  XTestClient client(640, 360, 700, 500);
  ASSERT_TRUE(client.ok());
  const auto token = registry.register_window(client.window(), static_cast<std::uint32_t>(client.pid())).value();
  auto frame = capture_one_shot(token, 3000ms, env());
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->width, 640u);
  EXPECT_TRUE(quadrants(*frame));

  // A region selector over the client: the region's canvas, cropped from its display.
  desktop.set_selector(0x7FFFD0, Rect{700, 500, 640, 360});
  const auto region = registry.register_window(0x7FFFD0, 1).value();
  TargetRecord rec;
  rec.token = region;
  rec.title = "Tavix View: test #3";
  catalog.upsert(rec);
  // The selector covers the client exactly, so the crop must show all four quadrants just as the
  // window capture did.
  auto crop = capture_one_shot(region, 3000ms, env());
  ASSERT_TRUE(crop) << crop.error();
  EXPECT_EQ(crop->width, 640u);
  EXPECT_EQ(crop->height, 360u);
  EXPECT_TRUE(quadrants(*crop));
  desktop.set_selector(0x7FFFD0, Rect{-5000, 500, 320, 180});
  EXPECT_EQ(capture_one_shot(region, 3000ms, env()).error(), "Tavix View has no overlap with its owning display");

  EXPECT_EQ(capture_one_shot(424242, 3000ms, env()).error(), "capture target is unknown or stale");
  client.send("iconify");
  ASSERT_TRUE(eventually([&] { return !capture_one_shot(token, 0ms, env()); }));
  // The clock shows that the call waits its full 300 ms for a hidden window before giving up; the
  // error text names the same limit.
  const auto start = std::chrono::steady_clock::now();
  auto hidden = capture_one_shot(token, 300ms, env());
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "no capture frame arrived within 300ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(CaptureSessionTest, OneShotDisplaysShareOneConnectionThatFollowsTheServer) {
  const auto mons = x11_desktop().monitors();
  ASSERT_FALSE(mons.empty());
  const auto display = registry.register_display(mons[0].handle).value();
  for (int i = 0; i < 3; ++i) {
    auto frame = capture_one_shot(display, 3000ms, env());
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, mons[0].rect.width);
  }
  // Servers that come and go (the second one usually takes the first one's
  // display number): the kept connection is found dead, or naming another
  // server, and a new one is opened within the same call.
  const std::string before = ::getenv("DISPLAY");
  for (int round = 0; round < 2; ++round) {
    // The height differs by round, 600 and then 601, so a frame from the wrong server would show.
    // The server ends with the round, which leaves the kept connection dead for the next one.
    test::Xvfb other(800, 600 + round);
    ASSERT_TRUE(other.ok());
    ::setenv("DISPLAY", other.display().c_str(), 1);
    // A separate connection, used to learn the new server's monitor handle. It is declared after
    // the server and so closes before the server goes.
    auto q = platform::x11_capture::X11Query::open(other.display().c_str());
    ASSERT_TRUE(q);
    const auto token = registry.register_display((*q)->monitors().at(0).handle).value();
    auto frame = capture_one_shot(token, 3000ms, env());
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->height, 600u + round);
  }
  ::setenv("DISPLAY", before.c_str(), 1);
  // The token from the start of the test still works once DISPLAY names the first server again.
  auto back = capture_one_shot(display, 3000ms, env());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, mons[0].rect.width);
}

TEST(CaptureErrors, Texts) {
  // Without a terminal error each function gives its own general text; with one, that error is
  // passed on, as it says more about why no frame came.
  EXPECT_EQ(first_frame_timeout_error(std::nullopt), "no capture frames arrived within 5s");
  EXPECT_EQ(first_frame_stopped_error(std::nullopt), "share capture callback stopped before first frame");
  EXPECT_EQ(first_frame_timeout_error(std::string("capture target closed")), "capture target closed");
  EXPECT_EQ((CaptureError{CaptureError::Kind::WindowNotFound, 9}.text()), "window 9 not found (closed, or invalid id)");
}

}  // namespace
}  // namespace tavix::capture
