// Two real tavix processes, each under its own X server with openbox and
// picom, joined to one room through the backend stand-in and the test media
// server. Ann shares a test-client window. On Viv's desktop XTest moves the
// pointer over that window's video, and Viv's page draws a stroke on it with
// `draw_send`. On Ann's composited screen Viv's pointer and stroke show in
// Viv's palette colour over the shared window where they were made (within
// 2 px), while the window's video, which is Ann's capture of it, holds
// neither.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/backend/node_backend.hpp"
#include "tests/room/room_fixture.hpp"
#include "tests/shell/app_process.hpp"
#include "tests/shell/cdp_client.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/temp_dir.hpp"
#include "tavix_test/x_screen.hpp"
#include "tavix_test/x_test_client.hpp"
#include "tavix_test/xvfb.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using Window = XScreen::WindowId;

constexpr const char* kOrigin = "tavix-app://localhost/";
constexpr const char* kCode = "abc-defg-hjk";
constexpr int kVivPalette = 3;       // amber
const Rgb kAmber{0xe8, 0xb8, 0x4b};  // the palette's colour for it
constexpr int kWindowX = 100, kWindowY = 100, kWindowW = 800, kWindowH = 600;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

struct Member {
  TempDir dir;
  AppEnvironment env;
  std::filesystem::path log;
  std::unique_ptr<AppProcess> app;
  std::unique_ptr<CdpPage> page;

  std::string report() const { return read_log(log); }
  Result<json::Json> invoke(const std::string& command, const json::Json& args, int limit_ms = 60000) {
    return page->evaluate("window.__tavixInvoke(" + json::Json(command).dump() + ", " + args.dump() + ")", limit_ms);
  }
};

// A connection of the test's own to one display: the root, coordinates and
// the XTest pointer.
class Desk {
 public:
  explicit Desk(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Desk() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }
  Window root() const { return root_; }
  // The window's origin on the root.
  std::optional<std::pair<int, int>> origin(Window w) {
    auto* r = xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, static_cast<xcb_window_t>(w), root_, 0, 0), nullptr);
    if (!r) return std::nullopt;
    std::pair<int, int> out{r->dst_x, r->dst_y};
    std::free(r);
    return out;
  }
  void move_pointer(int x, int y) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// Whether a pixel of the `w` x `h` box at (x, y) of the root is near `want`.
bool box_holds(XScreen& screen, Window root, int x, int y, int w, int h, const Rgb& want, int tolerance) {
  auto px = screen.pixels(root, x, y, w, h);
  if (!px) return false;
  for (const auto& p : *px)
    if (rgb_near(p, want, tolerance)) return true;
  return false;
}

class PointersEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Xvfb* x : {&sharer_display_, &viewer_display_})
      if (!x->ok()) TAVIX_PRECONDITION_MISSING("no X server: " + x->error());
    if (!(sharer_display_.start_window_manager() && viewer_display_.start_window_manager() &&
          sharer_display_.start_compositor() && viewer_display_.start_compositor()))
      TAVIX_PRECONDITION_MISSING("openbox or picom is not installed or did not start");
    backend_ = std::make_unique<NodeBackend>(NodeBackend::Media{sfu_.url(), kApiKey, kApiSecret});
    ASSERT_TRUE(backend_->ok()) << backend_->error();
    start(viv_, viewer_display_, "viv-e2e", "Viv", kVivPalette);
    if (HasFatalFailure()) return;
    start(ann_, sharer_display_, "ann-e2e", "Ann", 0);
  }

  void start(Member& m, const Xvfb& display, const std::string& identity, const std::string& name, int palette) {
    m.env.root = m.dir.path();
    m.env.display = display.display();
    m.env.debug_port = free_loopback_port();
    m.env.extra = {"TAVIX_BACKEND_URL=" + backend_->url(), "TAVIX_DISABLE_AUDIO=1"};
    m.log = m.dir.path() / "tavix.log";
    m.app = std::make_unique<AppProcess>(m.env, std::vector<std::string>{}, m.log);
    ASSERT_TRUE(wait_for_main_window(m.log, 30s)) << m.report();
    m.page = connect_first_page(m.env.debug_port, kOrigin, 20s);
    ASSERT_NE(m.page, nullptr) << m.report();
    ASSERT_TRUE(m.page->evaluate("location.assign('/__tavix/bridge-check.html'); true", 5000));
    ASSERT_TRUE(eventually(
        [&] {
          auto v = m.page->evaluate("typeof window.__tavixInvoke === 'function'", 5000);
          return v && *v == true;
        },
        20s))
        << m.report();
    json::Json args = {{"roomName", kCode},
                       {"identity", identity},
                       {"displayName", name},
                       {"remoteControlAllowed", false},
                       {"identityPaletteIndex", palette}};
    auto joined = m.invoke("join_room_command", args);
    ASSERT_TRUE(joined) << joined.error() << m.report();
  }

  std::optional<std::uint32_t> token_of(const std::string& title) {
    std::optional<std::uint32_t> token;
    eventually(
        [&] {
          auto list = ann_.invoke("list_shareable_windows", json::Json::object(), 20000);
          if (!list || !list->is_array()) return false;
          for (const auto& w : *list)
            if (w.value("title", json::Json()) == title) token = w["windowId"].get<std::uint32_t>();
          return token.has_value();
        },
        20s);
    return token;
  }

  std::string report() const { return "\n--- viewer ---\n" + viv_.report() + "\n--- sharer ---\n" + ann_.report(); }

  Xvfb sharer_display_{1280, 800};
  Xvfb viewer_display_{1280, 800};
  SfuServer sfu_;
  std::unique_ptr<NodeBackend> backend_;
  Member viv_, ann_;
};

TEST_F(PointersEndToEnd, AViewersPointerAndStrokeShowOnTheSharersScreenButNotInTheCapture) {
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("DISPLAY", sharer_display_.display().c_str(), 1);
  auto shared = std::make_unique<XTestClient>(kWindowW, kWindowH, kWindowX, kWindowY, "Pointer board");
  ASSERT_TRUE(shared->ok());
  auto token = token_of("Pointer board");
  ASSERT_TRUE(token) << ann_.report();
  auto toggled = ann_.invoke("share_window", {{"windowId", *token}});
  ASSERT_TRUE(toggled && *toggled == true) << (toggled ? toggled->dump() : toggled.error()) << report();
  ASSERT_TRUE(wait_for_log(ann_.log, "windows share overlay: readiness window=" + std::to_string(*token), 20s))
      << ann_.report();

  XScreen ann_screen(sharer_display_.display()), viv_screen(viewer_display_.display());
  Desk ann_desk(sharer_display_.display()), viv_desk(viewer_display_.display());
  ASSERT_TRUE(ann_screen.ok() && viv_screen.ok() && ann_desk.ok() && viv_desk.ok());

  // Where the shared client lies on Ann's screen (the window manager placed it).
  Window client = static_cast<Window>(shared->window());
  auto at = ann_desk.origin(client);
  ASSERT_TRUE(at);
  const auto [ax, ay] = *at;

  // The window's video on Viv's desktop.
  std::vector<Window> surfaces;
  ASSERT_TRUE(eventually([&] { return (surfaces = viv_screen.windows_titled("Pointer board")).size() == 1; }, 30s))
      << viv_screen.describe() << report();
  Window video = 0;
  ASSERT_TRUE(eventually([&] { return (video = viv_screen.video_child(surfaces[0])) != 0; }, 20s)) << report();
  ASSERT_TRUE(eventually(
      [&] {
        auto c = viv_screen.colour(video, 200, 450);
        return c && rgb_near(*c, {0, 0, 255}, 50);
      },
      30s))
      << "the video never showed the pattern" << report();
  const auto [vw, vh] = viv_screen.size(video);
  auto vat = viv_desk.origin(video);
  ASSERT_TRUE(vat);

  // Viv's pointer over the lower-left (blue) quadrant, at 0.3 x 0.7 of the
  // window; it keeps moving by a pixel so it never turns idle.
  const double px = 0.3, py = 0.7;
  auto viv_pointer = [&, tick = 0]() mutable {
    viv_desk.move_pointer(vat->first + int(px * vw) + (tick++ % 2), vat->second + int(py * vh));
  };
  // The glyph's tip lands on the mapped point; its body lies below and right.
  const int tip_x = ax + int(px * kWindowW), tip_y = ay + int(py * kWindowH);
  const bool pointer_shown = eventually(
      [&] {
        viv_pointer();
        return box_holds(ann_screen, ann_desk.root(), tip_x - 2 + 1, tip_y - 2 + 5, 6 + 4, 7 + 4, kAmber, 40);
      },
      30s);
  EXPECT_TRUE(pointer_shown) << "Viv's pointer is not on Ann's screen at " << tip_x << "," << tip_y << report();

  // Viv draws a line across the upper-left (red) quadrant at 0.25 of the height.
  const double sy = 0.25;
  json::Json points = json::Json::array();
  for (double x = 0.1; x <= 0.4001; x += 0.05) points.push_back({{"x", x}, {"y", sy}});
  auto draft = [&](const char* type, json::Json pts, int seq) {
    return json::Json{{"draft",
                       {{"type", type},
                        {"windowId", *token},
                        {"ownerIdentity", "ann-e2e"},
                        {"strokeId", "e2e-stroke"},
                        {"seq", seq},
                        {"points", std::move(pts)}}}};
  };
  ASSERT_TRUE(viv_.invoke("draw_send", draft("begin", json::Json::array({points.front()}), 1))) << report();
  ASSERT_TRUE(viv_.invoke("draw_send", draft("points", points, 2))) << report();
  ASSERT_TRUE(viv_.invoke("draw_send", draft("end", json::Json::array({points.back()}), 3))) << report();
  const int line_y = ay + int(sy * kWindowH);
  for (double fx : {0.15, 0.25, 0.35}) {
    const int lx = ax + int(fx * kWindowW);
    EXPECT_TRUE(
        eventually([&] { return box_holds(ann_screen, ann_desk.root(), lx, line_y - 2, 1, 5, kAmber, 45); }, 8s))
        << "no stroke on Ann's screen at " << lx << "," << line_y << report();
  }
  // Nowhere off the line: a stroke in the wrong place would show here.
  EXPECT_FALSE(box_holds(ann_screen, ann_desk.root(), ax + int(0.25 * kWindowW), line_y + 12, 1, 20, kAmber, 45));

  // Ann's capture, as Viv's video shows it, has the pattern at both places.
  viv_pointer();
  auto red = viv_screen.colour(video, int(0.25 * vw), int(sy * vh));
  ASSERT_TRUE(red);
  EXPECT_TRUE(rgb_near(*red, {255, 0, 0}, 50))
      << "the capture holds the stroke: " << (*red)[0] << "," << (*red)[1] << "," << (*red)[2];
  const int cx = int(px * vw) + 20, cy = int(py * vh) + 20;  // the 40 px square below the tip
  auto blue = viv_screen.colour(video, cx, cy);
  ASSERT_TRUE(blue);
  EXPECT_TRUE(rgb_near(*blue, {0, 0, 255}, 50))
      << "the capture holds the pointer: " << (*blue)[0] << "," << (*blue)[1] << "," << (*blue)[2];
}

}  // namespace
}  // namespace tavix::test
