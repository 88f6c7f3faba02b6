// The X11 injector against real X clients under Xvfb and openbox: a test
// client in a process of its own records what reaches it, and each refusal
// is proven by the client having received nothing. These are the cases
// only a real server shows (its keymap and layouts, the window manager's
// grabs and stacking, X-Resource pids, XInput 2 raw keys, logind); the
// injector's own decisions are in injector_logic_test.cpp.

#include "platform/input/injector.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input_client.hpp"
#include "logind_stub.hpp"
#include "tavix_test/child_process.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/xvfb.hpp"
#include "test_inputs.hpp"

// Xlib's macros (None, Bool, Status) come after every other header.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dbus/dbus.h>

namespace tavix::platform::input {
namespace {

using test_inputs::key;
using test_inputs::pointer;

using namespace std::chrono_literals;

std::vector<Event> presses_of(const std::vector<Event>& events, const char* kind) {
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.kind == kind && e.press) out.push_back(e);
  return out;
}

class InjectorTest : public test::XvfbTest {
 protected:
  static void SetUpTestSuite() {
    test::XvfbTest::SetUpTestSuite();
    if (xvfb_ != nullptr && xvfb_->ok()) wm_ok_ = xvfb_->start_window_manager();
  }

  void SetUp() override {
    test::XvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!wm_ok_) TAVIX_PRECONDITION_MISSING("openbox is not installed");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
    Hooks hooks;
    hooks.resolve = [this](std::uint32_t id) -> std::optional<ResolvedTarget> {
      if (id == kDisplayId) return ResolvedTarget{0, 0, true};
      if (id != kWindowId || target_window_ == 0) return std::nullopt;
      return ResolvedTarget{static_cast<std::uint32_t>(target_window_), registry_pid_, false};
    };
    hooks.control_mode = [this](std::uint32_t) { return mode_; };
    hooks.check_superseded = [](const Input&, TargetKind, bool, std::int32_t) { return std::optional<std::string>(); };
    hooks.session_locked = [this] { return locked_; };
    injector_ = Injector::open(std::move(hooks));
    ASSERT_NE(injector_, nullptr);
  }

  void TearDown() override {
    if (injector_) injector_->release_all_injected_keys();
    injector_.reset();
    for (Window w : own_windows_) XDestroyWindow(d_, w);
    if (d_ != nullptr) XCloseDisplay(d_);
  }

  void target(const InputClient& c) {
    target_window_ = c.window();
    registry_pid_ = static_cast<std::uint32_t>(c.pid());
  }

  Result<void> inject(const Input& in, std::optional<Rect> display = std::nullopt) {
    OutcomeNote note;
    return injector_->inject_validated(in, display, false, 0, note);
  }

  // A window of this process (so one of ours) above everything, at root
  // coordinates; override-redirect keeps the manager from moving it.
  Window own_window(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xFF00FF;
    Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d_, win);
    XSync(d_, False);
    own_windows_.push_back(win);
    return win;
  }

  Point root_of(unsigned long window, int x, int y) {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(d_, window, DefaultRootWindow(d_), x, y, &rx, &ry, &child);
    return {rx, ry};
  }

  Point pointer_now() {
    Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned m = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &m);
    return {rx, ry};
  }

  void warp(Point p) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, p.x, p.y);
    XSync(d_, False);
  }

  // Keycodes down in the server's core keymap.
  std::vector<int> keys_down() {
    char map[32];
    XQueryKeymap(d_, map);
    std::vector<int> out;
    for (int kc = 0; kc < 256; ++kc)
      if ((map[kc / 8] >> (kc % 8)) & 1) out.push_back(kc);
    return out;
  }

  KeyCode keycode(KeySym ks) { return XKeysymToKeycode(d_, ks); }

  static constexpr std::uint32_t kWindowId = test_inputs::kWindowId;
  static constexpr std::uint32_t kDisplayId = 9;
  static inline bool wm_ok_ = false;
  Display* d_ = nullptr;
  std::unique_ptr<Injector> injector_;
  unsigned long target_window_ = 0;
  std::uint32_t registry_pid_ = 0;
  ControlMode mode_ = ControlMode::full_control;
  bool locked_ = false;
  std::vector<Window> own_windows_;
};

TEST(NormalizedPoint, MapsOntoTheFirstAndLastPixelAndClamps) {
  struct Case {
    Rect rect;
    double x, y;
    Point expected;
  } cases[] = {
      {{100, 50, 1920, 1080}, 1.0, 1.0, {2019, 1129}}, {{100, 50, 2, 2}, 0.5, 0.5, {101, 51}},
      {{100, 50, 1920, 1080}, -0.3, 0.0, {100, 50}},   {{100, 50, 1920, 1080}, 1.7, 2.0, {2019, 1129}},
      {{100, 50, 1, 1}, 0.9, 0.9, {100, 50}},          {{2147483000, 0, 2000, 10}, 1.0, 0.0, {2147483647, 0}},
  };
  for (const auto& c : cases) {
    auto p = normalized_point(c.rect, c.x, c.y);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, c.expected) << c.x << "," << c.y;
  }
  EXPECT_EQ(normalized_point({0, 0, 10, 10}, std::nullopt, 0.5).error(), "pointer x is missing");
  EXPECT_EQ(normalized_point({0, 0, 10, 10}, 0.5, std::nullopt).error(), "pointer y is missing");
  EXPECT_EQ(normalized_point({0, 0, 10, 10}, std::nan(""), 0.5).error(), "pointer coordinates are invalid");
  EXPECT_EQ(normalized_point({0, 0, 0, 10}, 0.5, 0.5).error(), "pointer coordinates are invalid");
}

TEST(WheelUnits, ConvertsModesAndCarriesTheRemainder) {
  EXPECT_EQ(wheel_units(0, 1, 1.0, false)->whole, 120);
  EXPECT_EQ(wheel_units(0, 2, 1.0, false)->whole, 360);
  EXPECT_EQ(wheel_units(0, 0, 40.0, false)->whole, 120);
  EXPECT_EQ(wheel_units(0, std::nullopt, 40.0, true)->whole, -120);
  double carry = 0;
  std::vector<std::int32_t> wholes;
  for (int i = 0; i < 4; ++i) {
    auto u = wheel_units(carry, 0, 0.1, false);
    ASSERT_TRUE(u);
    wholes.push_back(u->whole);
    carry = u->carry;
  }
  EXPECT_EQ(wholes, (std::vector<std::int32_t>{0, 0, 0, 1}));
  EXPECT_NEAR(carry, 0.2, 1e-9);
  EXPECT_EQ(wheel_units(0, 3, 1.0, false).error(), "unsupported Windows wheel delta mode");
  EXPECT_EQ(wheel_units(0, 3, INFINITY, false).error(), "wheel delta is invalid");
  auto absent = wheel_units(0.5, 1, std::nullopt, false);
  EXPECT_EQ(absent->whole, 0);
  EXPECT_DOUBLE_EQ(absent->carry, 0.5);
}

TEST_F(InjectorTest, ClicksLandOnTheCornersOfTheClientAreaWithTheMappedButtons) {
  InputClient c(200, 150, 400, 300);
  ASSERT_TRUE(c.ok());
  target(c);
  struct Case {
    double x, y;
    std::optional<std::int64_t> button;
    unsigned x_button;
    int lx, ly;
  } cases[] = {
      {0.0, 0.0, std::nullopt, 1, 0, 0},
      {0.999, 0.0, 1, 2, 399, 0},
      {-0.5, 1.7, 2, 3, 0, 299},
      {0.25, 0.25, 7, 1, 100, 75},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(inject(pointer("click", k.x, k.y, k.button)));
    auto events = c.events(2);
    ASSERT_EQ(events.size(), 2u) << k.x << "," << k.y;
    EXPECT_TRUE(events[0].press);
    EXPECT_FALSE(events[1].press);
    EXPECT_EQ(events[0].detail, k.x_button);
    EXPECT_EQ(events[0].window, c.window());
    EXPECT_EQ(events[0].x, k.lx);
    EXPECT_EQ(events[0].y, k.ly);
  }
  // The lower right quarter is the child window: the click is its own.
  ASSERT_TRUE(inject(pointer("click", 1.0, 1.0)));
  auto events = c.events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].window, c.child());
  EXPECT_EQ(events[0].x, 199);
  EXPECT_EQ(events[0].y, 149);
}

// The press goes through the window manager's click-to-focus grab, which
// holds the pointer until the manager lets the press on: a drag sent right
// behind its press still moves, releases at its last point and puts the
// cursor back.
TEST_F(InjectorTest, ADragSentRightBehindItsPressReleasesAtItsLastPoint) {
  InputClient c(200, 150, 400, 300);
  ASSERT_TRUE(c.ok());
  target(c);
  mode_ = ControlMode::cursor_preserving;
  const Point home{20, 20};
  warp(home);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(inject(pointer("down", 0.1, 0.1)));
    ASSERT_TRUE(inject(pointer("move", 0.5, 0.5)));
    ASSERT_TRUE(inject(pointer("up", 0.5, 0.5)));
    auto events = c.events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].press);
    EXPECT_EQ(events[0].x, 40);
    EXPECT_FALSE(events[1].press);
    EXPECT_EQ(events[1].x, 200);
    EXPECT_EQ(events[1].y, 150);
    EXPECT_EQ(pointer_now(), home);
  }
}

TEST_F(InjectorTest, KeysWithShiftAndAltGrFollowTheServersLayout) {
  InputClient c(200, 150, 400, 300);
  ASSERT_TRUE(c.ok());
  target(c);
  ASSERT_TRUE(inject(key("down", "KeyA", {.shift = true})));
  ASSERT_TRUE(inject(key("up", "KeyA", {.shift = true})));
  auto events = c.events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].keysym, XK_Shift_L);
  EXPECT_EQ(events[1].keysym, static_cast<unsigned long>(XK_A));
  EXPECT_TRUE(events[1].state & ShiftMask);
  EXPECT_FALSE(events[2].press);
  EXPECT_EQ(events[2].keysym, static_cast<unsigned long>(XK_A));
  EXPECT_EQ(events[3].keysym, XK_Shift_L);
  EXPECT_FALSE(events[3].press);
  EXPECT_EQ(injector_->injected_key_count(), 0u);

  // A German layout: AltGr with Q is '@', and Y and Z trade places.
  const auto set_layout = [&](const std::string& layout) {
    return test::run_program({"setxkbmap", "-display", xvfb_->display(), layout}).ok();
  };
  ASSERT_TRUE(set_layout("de"));
  std::this_thread::sleep_for(200ms);
  const Modifiers altgr{.alt = true, .ctrl = true};
  ASSERT_TRUE(inject(key("down", "AltRight", altgr)));
  ASSERT_TRUE(inject(key("down", "KeyQ", altgr)));
  ASSERT_TRUE(inject(key("up", "KeyQ", altgr)));
  ASSERT_TRUE(inject(key("up", "AltRight", altgr)));
  ASSERT_TRUE(inject(key("down", "KeyZ")));
  ASSERT_TRUE(inject(key("up", "KeyZ")));
  events = c.events(6);
  ASSERT_TRUE(set_layout("us"));
  auto pressed = presses_of(events, "key");
  ASSERT_EQ(pressed.size(), 3u);
  EXPECT_EQ(pressed[0].keysym, XK_ISO_Level3_Shift);
  EXPECT_EQ(pressed[1].keysym, static_cast<unsigned long>(XK_at));
  EXPECT_EQ(pressed[2].keysym, static_cast<unsigned long>(XK_y));
}

TEST_F(InjectorTest, TextOutsideTheKeymapIsTypedOnARemappedKeyThatIsPutBack) {
  InputClient c(200, 150, 400, 300);
  ASSERT_TRUE(c.ok());
  target(c);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d_, &min, &max);
  auto keymap = [&] {
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
    XFree(syms);
    return out;
  };
  const auto before = keymap();
  Input in = key("down", "KeyA");
  in.kind = "text";
  in.text = "aB\xc3\xa9\xe2\x82\xac\xd0\xb6";  // a B é € ж
  ASSERT_TRUE(inject(in));
  auto pressed = presses_of(c.events(12), "key");
  std::vector<unsigned long> syms;
  for (const auto& e : pressed)
    if (e.keysym != XK_Shift_L) syms.push_back(e.keysym);
  // € and ж have no key in a US layout: they arrive as Unicode keysyms.
  EXPECT_EQ(syms, (std::vector<unsigned long>{XK_a, XK_B, XK_eacute, 0x10020AC, 0x1000436}));
  injector_->release_all_injected_keys();
  int per_after = 0;
  KeySym* after = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per_after);
  std::vector<KeySym> after_v(after, after + (max - min + 1) * per_after);
  XFree(after);
  ASSERT_EQ(per_after, per);
  EXPECT_EQ(after_v, before);
  EXPECT_TRUE(keys_down().empty());
}

TEST_F(InjectorTest, RefusedInputsReachNothing) {
  InputClient c(200, 150, 400, 300);
  ASSERT_TRUE(c.ok());
  target(c);
  const Point mid = root_of(c.window(), 200, 150);

  // One of our own windows (the consent panel, say) over the shared window.
  Window panel = own_window(mid.x - 20, mid.y - 20, 40, 40);
  EXPECT_EQ(inject(pointer("click", 0.5, 0.5)).error(), "pointer point belongs to another window");
  // ... and over the display on a display share.
  Input on_display = pointer("click", 0.0, 0.0);
  on_display.window_id = kDisplayId;
  const Rect display{mid.x - 10, mid.y - 10, 20, 20};
  EXPECT_EQ(inject(on_display, display).error(), "pointer point belongs to another window");
  XDestroyWindow(d_, panel);
  own_windows_.clear();
  XSync(d_, False);

  // A key the X server's own keymap acts on (a VT switch).
  EXPECT_EQ(inject(key("down", "F1", {.alt = true, .ctrl = true})).error(),
            "key acted on by the X server refuses remote input");

  // Another client's window over the point.
  {
    InputClient over(mid.x - 50, mid.y - 50, 120, 120);
    ASSERT_TRUE(over.ok());
    // Kept on top, so activating the target does not lift it over this one.
    over.command("above");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inject(pointer("click", 0.5, 0.5)).error(), "pointer point belongs to another window");
    EXPECT_TRUE(over.events().empty());
  }

  // Another client holds a keyboard grab.
  {
    InputClient grabber(50, 600, 100, 100);
    ASSERT_TRUE(grabber.ok());
    ASSERT_EQ(grabber.command("grab"), "ok grab 0");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(inject(key("down", "KeyA")).error(), "secure desktop active");
    EXPECT_TRUE(grabber.events().empty());
    grabber.command("ungrab");
  }
  std::this_thread::sleep_for(300ms);

  // Minimised.
  c.command("iconify");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inject(pointer("click", 0.5, 0.5)).error(), "target window is unavailable");
  EXPECT_TRUE(c.events().empty());
  EXPECT_TRUE(keys_down().empty());
}

TEST_F(InjectorTest, ATargetUnderAnotherUidIsRefused) {
  InputClient c(200, 150, 400, 300, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (!c.ok()) TAVIX_PRECONDITION_MISSING("setpriv could not start the client as uid 65534");
  target(c);
  EXPECT_EQ(inject(pointer("click", 0.5, 0.5)).error(), "target integrity level exceeds Tavix");
  EXPECT_TRUE(c.events().empty());
}

// The physical key state comes from a device other than XTest's: Xvfb's own
// keyboard stands in for the host's.
TEST_F(InjectorTest, AKeyTheHostHoldsIsNotPressedAgain) {
  InputClient c(200, 150, 400, 300);
  ASSERT_TRUE(c.ok());
  target(c);
  int n = 0;
  XDeviceInfo* devices = XListInputDevices(d_, &n);
  XID keyboard = 0;
  for (int i = 0; i < n; ++i)
    if (std::string(devices[i].name) == "Xvfb keyboard") keyboard = devices[i].id;
  XFreeDeviceList(devices);
  if (keyboard == 0) TAVIX_PRECONDITION_MISSING("Xvfb has no \"Xvfb keyboard\" device");
  XDevice* dev = XOpenDevice(d_, keyboard);
  ASSERT_NE(dev, nullptr);
  for (int i = 0; i < 100 && !injector_->raw_listener_ready(); ++i) std::this_thread::sleep_for(10ms);
  const KeyCode s = keycode(XK_s);
  XTestFakeDeviceKeyEvent(d_, dev, s, True, nullptr, 0, CurrentTime);
  XSync(d_, False);
  for (int i = 0; i < 100 && !injector_->physically_held(s); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(injector_->physically_held(s));
  c.events(1);  // the host's own press
  EXPECT_EQ(inject(key("down", "KeyS", {.shift = true})).error(), "physical host key is held");
  EXPECT_EQ(injector_->injected_key_count(), 0u);
  XTestFakeDeviceKeyEvent(d_, dev, s, False, nullptr, 0, CurrentTime);
  XSync(d_, False);
  for (int i = 0; i < 100 && injector_->physically_held(s); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(injector_->physically_held(s));
  XCloseDevice(d_, dev);
  auto events = c.events(1);
  // Only the host's release: no Shift, no S from us.
  ASSERT_EQ(events.size(), 1u) << events[0].keysym;
  EXPECT_FALSE(events[0].press);
  // Our own XTest presses never count as the host's.
  ASSERT_TRUE(inject(key("down", "KeyS")));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(injector_->physically_held(s));
  ASSERT_TRUE(inject(key("up", "KeyS")));
}

}  // namespace
}  // namespace tavix::platform::input

namespace tavix::platform::input {
namespace {

TEST_F(InjectorTest, ALockedSessionAsLogindTellsItRefusesPresses) {
  InputClient c(200, 150, 400, 300);
  ASSERT_TRUE(c.ok());
  target(c);
  char dir_template[] = "/tmp/tavix-logind-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  LogindStub logind(dir_template);
  if (!logind.ok()) TAVIX_PRECONDITION_MISSING("dbus-daemon could not run a private system bus");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  Hooks hooks;
  hooks.resolve = [this](std::uint32_t) -> std::optional<ResolvedTarget> {
    return ResolvedTarget{static_cast<std::uint32_t>(target_window_), registry_pid_, false};
  };
  hooks.control_mode = [](std::uint32_t) { return ControlMode::full_control; };
  auto injector = Injector::open(std::move(hooks));  // asks logind itself
  ASSERT_NE(injector, nullptr);
  OutcomeNote note;
  ASSERT_TRUE(injector->inject_validated(key("down", "KeyD"), std::nullopt, false, 0, note));
  ASSERT_EQ(c.events(1).size(), 1u);
  logind.locked = true;
  std::this_thread::sleep_for(300ms);  // past the probe's cache
  EXPECT_FALSE(injector->input_desktop_is_default());
  EXPECT_EQ(injector->inject_validated(key("down", "KeyF"), std::nullopt, false, 0, note).error(),
            "secure desktop active");
  // D is still held, and under load it is held past the server's autorepeat
  // delay: its repeated presses are the server's, not ours. F must not come.
  auto held_only = [](const std::vector<Event>& events) {
    return std::all_of(events.begin(), events.end(), [](const Event& e) { return e.keysym == XK_d && e.press; });
  };
  EXPECT_TRUE(held_only(c.events()));
  // The key pressed before the lock still goes up.
  ASSERT_TRUE(injector->inject_validated(key("up", "KeyD"), std::nullopt, false, 0, note));
  std::vector<Event> events;
  for (int i = 0; i < 5 && (events.empty() || events.back().press); ++i) {
    auto more = c.events(1);
    events.insert(events.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events.back().press);
  EXPECT_EQ(events.back().keysym, static_cast<unsigned long>(XK_d));
  events.pop_back();
  EXPECT_TRUE(held_only(events));
  logind.locked = false;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(injector->input_desktop_is_default());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace tavix::platform::input
