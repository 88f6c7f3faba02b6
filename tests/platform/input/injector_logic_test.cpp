// The injector's decisions against an X server in memory (fake_display.hpp):
// what it sends, what it refuses and what it lets go of. What only a real
// server can show (its keymap, its window manager's grabs, X-Resource and
// XInput 2) stays in injector_test.cpp under Xvfb.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_display.hpp"
#include "platform/input/injector.hpp"
#include "test_inputs.hpp"

namespace tavix::platform::input {
namespace {

using namespace std::chrono_literals;
using test_inputs::key;
using test_inputs::pointer;
using test_inputs::wheel;
using Type = Record::Type;

// The helpers fill unused fields with the values the comparison expects: 0 for `b` on keys and
// buttons, and `press` false on motions.
Record key_rec(Keycode kc, bool press) { return {Type::key, kc, 0, press}; }
Record button_rec(int b, bool press) { return {Type::button, b, 0, press}; }
Record motion_rec(int x, int y) { return {Type::motion, x, y, false}; }

// Every test gets a new server, target window and injector from SetUp, while one child process
// lends its pid to the target's windows for the whole suite.
class InjectorLogic : public ::testing::Test {
 protected:
  // A process of our uid that is not us: the target's client.
  static void SetUpTestSuite() {
    other_pid_ = fork();
    if (other_pid_ == 0) {
      // The child only has to exist so that its pid is real. _exit leaves without running the exit
      // handlers it copied from the test process.
      pause();
      _exit(0);
    }
  }
  static void TearDownTestSuite() {
    kill(other_pid_, SIGKILL);
    // Waiting reaps the killed child, so no zombie is left behind.
    waitpid(other_pid_, nullptr, 0);
  }

  void SetUp() override {
    server_ = std::make_shared<FakeServer>();
    target_ = server_->top_level(Rect{200, 150, 400, 300}, other());
    // Creating a window puts it on top but does not make it active, so the target is activated
    // explicitly before the injector opens.
    server_->activate(target_);
    open_injector();
  }

  void open_injector() {
    Hooks hooks;
    // The hooks read the fixture's members at the time of each call, so a test can change the
    // target, the pid, the mode or the lock without opening the injector again.
    hooks.resolve = [this](std::uint32_t id) -> std::optional<ResolvedTarget> {
      if (id == kDisplayId) return ResolvedTarget{0, 0, true};
      if (id != kWindowId) return std::nullopt;
      // A test sets registry_pid_ to make the recorded pid differ from the one the server gives
      // for the window.
      return ResolvedTarget{target_, registry_pid_.value_or(other()), false};
    };
    hooks.control_mode = [this](std::uint32_t) { return mode_; };
    hooks.check_superseded = [](const Input&, TargetKind, bool, std::int32_t) { return std::optional<std::string>(); };
    hooks.session_locked = [this] { return locked_.load(); };
    hooks.focused_element_check = [](std::uint32_t) { return std::optional<std::string>(); };
    hooks.overlay_window = [](std::uint32_t) { return 0u; };
    // The injector owns the display but only shares the server, so the logs can still be read
    // after the injector is destroyed.
    injector_ = Injector::open(std::move(hooks), std::make_unique<FakeDisplay>(server_));
    ASSERT_NE(injector_, nullptr);
  }

  static std::uint32_t other() { return static_cast<std::uint32_t>(other_pid_); }
  static std::uint32_t self() { return static_cast<std::uint32_t>(getpid()); }

  // `display` is the rectangle of a display share; window shares leave it out and are measured by
  // their own geometry.
  Result<void> inject(const Input& in, std::optional<Rect> display = std::nullopt) {
    OutcomeNote note;
    return injector_->inject_validated(in, display, false, 0, note);
  }

  // The secure-desktop probe keeps its answer for 250 ms.
  void set_locked(bool locked) {
    locked_ = locked;
    // Waiting 300 ms outlasts the kept answer, so the next injection asks the hook again and sees
    // the new state.
    std::this_thread::sleep_for(300ms);
  }

  static constexpr std::uint32_t kWindowId = test_inputs::kWindowId;
  static constexpr std::uint32_t kDisplayId = 9;
  static inline pid_t other_pid_ = 0;
  std::shared_ptr<FakeServer> server_;
  std::unique_ptr<Injector> injector_;
  WindowId target_ = 0;
  std::optional<std::uint32_t> registry_pid_;
  ControlMode mode_ = ControlMode::full_control;
  std::atomic<bool> locked_{false};
};

// The target is 400x300 at (200, 150), so 0.25 of each side is 200 + 100 = 300 and 150 + 75 = 225.
// Buttons 0, 1 and 2 become X buttons 1, 2 and 3, and a missing button counts as the first.
TEST_F(InjectorLogic, PointerButtonsMapAndLandOnTheNormalizedPoint) {
  struct Case {
    const char* action;
    std::optional<std::int64_t> button;
    std::vector<Record> sent;
  } cases[] = {
      {"click", std::nullopt, {motion_rec(300, 225), button_rec(1, true), button_rec(1, false)}},
      {"click", 1, {motion_rec(300, 225), button_rec(2, true), button_rec(2, false)}},
      {"down", 2, {motion_rec(300, 225), button_rec(3, true)}},
      {"up", 2, {motion_rec(300, 225), button_rec(3, false)}},
      {"move", 7, {motion_rec(300, 225)}},
  };
  // The cases share one server and run in order: the "up" lets go of the button that the "down"
  // before it pressed, which is why nothing is held at the end.
  for (const auto& c : cases) {
    ASSERT_TRUE(inject(pointer(c.action, 0.25, 0.25, c.button))) << c.action;
    EXPECT_EQ(server_->take_records(), c.sent) << c.action;
  }
  EXPECT_TRUE(server_->buttons_down.empty());
}

TEST_F(InjectorLogic, WheelClicksOnePerNotchCarriesTheRestAndAReleaseForgetsIt) {
  // Drains the log and keeps presses only, so each wheel click counts once even though it is a
  // press and a release. In X, buttons 4 to 7 are wheel up, down, left and right.
  auto buttons = [&] {
    std::vector<int> out;
    for (const auto& r : server_->take_records())
      if (r.type == Type::button && r.press) out.push_back(r.a);
    return out;
  };
  ASSERT_TRUE(inject(wheel(std::nullopt, 1.0, 1)));  // a line down
  EXPECT_EQ(buttons(), (std::vector<int>{5}));
  ASSERT_TRUE(inject(wheel(std::nullopt, -2.0, 1)));  // two up
  EXPECT_EQ(buttons(), (std::vector<int>{4, 4}));
  ASSERT_TRUE(inject(wheel(1.0, std::nullopt, 1)));  // one right
  EXPECT_EQ(buttons(), (std::vector<int>{7}));
  ASSERT_TRUE(inject(wheel(-1.0, std::nullopt, 1)));  // one left
  EXPECT_EQ(buttons(), (std::vector<int>{6}));
  // 15 pixels are 45 units: the third such wheel passes 120.
  std::vector<std::size_t> counts;
  // The sums run 45, 90, 135. The third passes 120, sends one click and leaves 15 to carry.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(inject(wheel(std::nullopt, 15.0, 0)));
    counts.push_back(buttons().size());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{0, 0, 1}));
  EXPECT_EQ(inject(wheel(std::nullopt, 1.0, 3)).error(), "unsupported Windows wheel delta mode");
  ASSERT_TRUE(inject(wheel(std::nullopt, 30.0, 0)));  // 15 carried + 90: 105
  EXPECT_EQ(injector_->wheel_remainder_count(), 2u);
  injector_->release_all_injected_keys();
  EXPECT_EQ(injector_->wheel_remainder_count(), 0u);
  // With the 105 still carried, 45 more would make 150 and click. No click shows that the release
  // set the sum back to zero.
  ASSERT_TRUE(inject(wheel(std::nullopt, 15.0, 0)));
  EXPECT_TRUE(buttons().empty());
  // A point past the edge is clamped onto the window's last pixel.
  Input off = wheel(std::nullopt, 1.0, 1);
  off.x = 1.5;
  ASSERT_TRUE(inject(off));
  EXPECT_EQ(buttons(), (std::vector<int>{5}));
}

TEST_F(InjectorLogic, CursorPreservingModePutsTheCursorBackUnlessTheHostMovedIt) {
  mode_ = ControlMode::cursor_preserving;
  const Point home{20, 20};
  server_->pointer = home;
  // A move with no press in progress sends nothing.
  ASSERT_TRUE(inject(pointer("move", 0.5, 0.5)));
  EXPECT_TRUE(server_->take_records().empty());
  // This press lands on (240, 180) and the drag goes on to (280, 210). The cursor returns home
  // only with the release, since moving it back earlier would break the drag.
  ASSERT_TRUE(inject(pointer("down", 0.1, 0.1)));
  ASSERT_TRUE(inject(pointer("move", 0.2, 0.2)));
  EXPECT_EQ(server_->pointer, (Point{280, 210}));
  ASSERT_TRUE(inject(pointer("up", 0.2, 0.2)));
  EXPECT_EQ(server_->pointer, home);
  server_->take_records();

  // Within 6 px of the injected point the host did not move it.
  ASSERT_TRUE(inject(pointer("down", 0.2, 0.2)));
  // The press was at (280, 210), so this is 6 away on each axis. The straight distance is about
  // 8.5, so the limit applies to each axis separately.
  server_->pointer = {286, 204};
  ASSERT_TRUE(inject(pointer("up", 0.2, 0.2)));
  EXPECT_EQ(server_->pointer, home);
  // Seven away, it did: the button goes up where the host put the cursor,
  // with no motion of ours, and the cursor stays.
  server_->take_records();
  ASSERT_TRUE(inject(pointer("down", 0.2, 0.2)));
  server_->take_records();
  // One axis at 7 is enough to count as the host's own move, even though the other has not
  // changed.
  server_->pointer = {287, 210};
  ASSERT_TRUE(inject(pointer("up", 0.2, 0.2)));
  EXPECT_EQ(server_->take_records(), (std::vector<Record>{button_rec(1, false)}));
  EXPECT_EQ(server_->pointer, (Point{287, 210}));
}

TEST_F(InjectorLogic, ReleasesLetGoOfWhatTheirScopeHoldsAndNothingElse) {
  // Controller a holds Ctrl+Shift+X and a button, controller b holds J.
  ASSERT_TRUE(inject(key("down", "KeyX", {.ctrl = true, .shift = true})));
  ASSERT_TRUE(inject(pointer("down", 0.2, 0.2, 1)));
  ASSERT_TRUE(inject(key("down", "KeyJ", {}, "controller-b")));
  // Ctrl, Shift, X and J: modifiers pressed for a key are counted like the key itself.
  EXPECT_EQ(injector_->injected_key_count(), 4u);
  EXPECT_EQ(injector_->pressed_button_count(), 1u);
  server_->take_records();

  // The steps run in order on the same held input. The first three match nothing and must leave it
  // alone, and the last two each empty one controller's share.
  struct Step {
    const char* what;
    std::function<void()> release;
    std::set<Keycode> keys_left;
    std::size_t buttons_left;
  };
  const Keycode x = 53, j = 44;
  const std::vector<Step> steps = {
      {"another window's",
       [&] { injector_->release_window_keys(kWindowId + 1); },
       {FakeServer::kCtrlL, FakeServer::kShiftL, x, j},
       1},
      {"another controller's",
       [&] { injector_->release_controller_input("controller-c"); },
       {FakeServer::kCtrlL, FakeServer::kShiftL, x, j},
       1},
      {"controller a on another window",
       [&] { injector_->release_controller_keys(kWindowId + 1, "controller-a"); },
       {FakeServer::kCtrlL, FakeServer::kShiftL, x, j},
       1},
      {"controller a", [&] { injector_->release_controller_keys(kWindowId, "controller-a"); }, {j}, 0},
      {"controller b anywhere", [&] { injector_->release_controller_input("controller-b"); }, {}, 0},
  };
  for (const auto& s : steps) {
    s.release();
    // Compares what the server still has down, not the injector's own count, so a release that was
    // only noted and never sent would show.
    EXPECT_EQ(server_->keys_down, s.keys_left) << s.what;
    // Releasing controller a's keys lets go of its mouse button as well, so the count falls from 1
    // to 0 at the fourth step.
    EXPECT_EQ(injector_->pressed_button_count(), s.buttons_left) << s.what;
    EXPECT_EQ(server_->buttons_down.size(), s.buttons_left) << s.what;
    for (const auto& r : server_->take_records()) EXPECT_FALSE(r.press) << s.what;
  }
  EXPECT_EQ(injector_->injected_key_count(), 0u);
  // What the controller released itself is not released again.
  ASSERT_TRUE(inject(pointer("down", 0.2, 0.2)));
  ASSERT_TRUE(inject(pointer("up", 0.2, 0.2)));
  ASSERT_TRUE(inject(key("down", "KeyK")));
  ASSERT_TRUE(inject(key("up", "KeyK")));
  server_->take_records();
  injector_->release_all_injected_keys();
  EXPECT_TRUE(server_->take_records().empty());
}

TEST_F(InjectorLogic, ReleasesGoOutOnALockedSessionAndForACancelledJobWhilePressesDoNot) {
  ASSERT_TRUE(inject(key("down", "KeyK")));
  // Shift and L stay down through the lock and the cancelled job, so the release at the end has
  // something to let go of.
  ASSERT_TRUE(inject(key("down", "KeyL", {.shift = true})));
  server_->take_records();
  set_locked(true);
  EXPECT_EQ(inject(key("down", "KeyA")).error(), "secure desktop active");
  EXPECT_EQ(inject(pointer("click", 0.5, 0.5)).error(), "secure desktop active");
  EXPECT_TRUE(server_->take_records().empty());
  ASSERT_TRUE(inject(key("up", "KeyK")));
  EXPECT_EQ(server_->take_records(), (std::vector<Record>{key_rec(45, false)}));
  // A job the waiting party gave up on sends nothing more; a revocation
  // still lets go of what it left down.
  set_locked(false);
  std::atomic<bool> cancelled{true};
  // The job is set for this thread and points to a local variable, so it has to be taken away
  // again before the test returns.
  set_thread_job(&cancelled);
  EXPECT_EQ(inject(key("down", "KeyA")).error(), "remote input superseded");
  EXPECT_TRUE(server_->take_records().empty());
  // Runs while the job is still marked cancelled: Shift and L must go up all the same.
  injector_->release_all_injected_keys();
  set_thread_job(nullptr);
  EXPECT_TRUE(server_->keys_down.empty());
  EXPECT_EQ(injector_->injected_key_count(), 0u);
}

// A release the server took only part of keeps what it did not take, for
// the next release to try again.
TEST_F(InjectorLogic, AShortReleaseKeepsItsKeysForTheNextTry) {
  ASSERT_TRUE(inject(key("down", "KeyA", {.shift = true})));
  server_->accept_limit = 1;
  injector_->release_all_injected_keys();
  // One of the two releases was taken, yet both keys stay on the books. The next try sends both
  // again, and releasing a key that is already up changes nothing on this server.
  EXPECT_EQ(injector_->injected_key_count(), 2u);
  server_->accept_limit = SIZE_MAX;
  injector_->release_all_injected_keys();
  EXPECT_EQ(injector_->injected_key_count(), 0u);
  EXPECT_TRUE(server_->keys_down.empty());
}

TEST_F(InjectorLogic, ModifiersArePressedForAKeyAndLetGoWithIt) {
  ASSERT_TRUE(inject(key("down", "KeyA", {.ctrl = true, .shift = true})));
  ASSERT_TRUE(inject(key("up", "KeyA", {.ctrl = true, .shift = true})));
  // Modifiers go down before the key and up after it, Shift ahead of Ctrl both times, so the key
  // is never seen without them.
  EXPECT_EQ(server_->take_records(),
            (std::vector<Record>{key_rec(FakeServer::kShiftL, true), key_rec(FakeServer::kCtrlL, true),
                                 key_rec(38, true), key_rec(38, false), key_rec(FakeServer::kShiftL, false),
                                 key_rec(FakeServer::kCtrlL, false)}));
  // A modifier the controller holds itself is not pressed again, nor let go
  // with the key.
  ASSERT_TRUE(inject(key("down", "ShiftLeft")));
  ASSERT_TRUE(inject(key("down", "KeyA", {.shift = true})));
  ASSERT_TRUE(inject(key("up", "KeyA", {.shift = true})));
  // One Shift press, from the controller's own ShiftLeft, and no Shift release: the A only borrows
  // a modifier that is already down.
  EXPECT_EQ(server_->take_records(),
            (std::vector<Record>{key_rec(FakeServer::kShiftL, true), key_rec(38, true), key_rec(38, false)}));
  ASSERT_TRUE(inject(key("up", "ShiftLeft")));
  EXPECT_TRUE(server_->keys_down.empty());
}

TEST_F(InjectorLogic, KeysToABackgroundWindowInCursorPreservingModeArePosted) {
  const WindowId front = server_->top_level(Rect{700, 150, 200, 200}, other());
  // Keys are posted only when the target is not the active window, so another window is brought
  // forward first.
  server_->activate(front);
  mode_ = ControlMode::cursor_preserving;
  ASSERT_TRUE(inject(key("down", "KeyX", {.shift = true})));
  ASSERT_TRUE(inject(key("up", "KeyX", {.shift = true})));
  // Shift is not posted as a key of its own; it shows only in the state of X's press and release.
  EXPECT_EQ(server_->take_posted(),
            (std::vector<PostedKey>{{target_, 53, true, kShiftMask}, {target_, 53, false, kShiftMask}}));
  EXPECT_TRUE(server_->take_records().empty());
  // Posted keys never go down on the server, so there is nothing to hold or release later.
  EXPECT_EQ(injector_->injected_key_count(), 0u);
  // Ctrl+C on a share named by its instance goes as Control, then C.
  Input copy = key("down", "KeyC", {.ctrl = true});
  copy.key = "c";
  copy.target_kind = TargetKind::window;
  copy.share_instance_id_present = true;
  ASSERT_TRUE(inject(copy));
  copy.action = "up";
  ASSERT_TRUE(inject(copy));
  // The state is the one from before the event, as in X: Control's own press carries 0, and its
  // release still carries the Control mask.
  EXPECT_EQ(server_->take_posted(), (std::vector<PostedKey>{{target_, FakeServer::kCtrlL, true, 0},
                                                            {target_, 54, true, kControlMask},
                                                            {target_, 54, false, kControlMask},
                                                            {target_, FakeServer::kCtrlL, false, kControlMask}}));
}

// A click in cursor-preserving mode makes the window under it the target
// of the controller's keys; once the share stops that target goes, and
// keys go to the window the id names next.
TEST_F(InjectorLogic, AClickPicksTheKeyTargetAndAStoppedShareForgetsIt) {
  // In root coordinates this child covers 400 to 599 by 300 to 449. The click at 0.75 lands on
  // (500, 375), inside it.
  const WindowId inner = server_->child(target_, Rect{200, 150, 200, 150});
  const WindowId front = server_->top_level(Rect{700, 150, 200, 200}, other());
  mode_ = ControlMode::cursor_preserving;
  ASSERT_TRUE(inject(pointer("click", 0.75, 0.75)));
  // Makes the target a background window, so that the keys are posted and their log tells which
  // window got them.
  server_->activate(front);
  ASSERT_TRUE(inject(key("down", "KeyX")));
  ASSERT_TRUE(inject(key("up", "KeyX")));
  auto posted = server_->take_posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].target, inner);

  injector_->forget_window(kWindowId);
  // The same window id now resolves to a new window. `front` is still the active one, so the keys
  // are posted again.
  target_ = server_->top_level(Rect{600, 500, 300, 200}, other());
  ASSERT_TRUE(inject(key("down", "KeyX")));
  posted = server_->take_posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].target, target_);
  ASSERT_TRUE(inject(key("up", "KeyX")));
}

TEST_F(InjectorLogic, RefusedInputsSendNothing) {
  // Each case sets up one obstacle, expects one refusal and takes the obstacle away again, so a
  // later case never fails for an earlier one's reason.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Input input;
    std::optional<Rect> display;
    const char* error;
    std::function<void()> undo;
  };
  // Filled by `arrange` and read again by the same case's `undo`, which is why they live outside
  // the table.
  WindowId panel = 0, over = 0;
  const std::vector<Case> cases = {
      {"our own window over the point",
       [&] {
         // The middle of the target is (400, 300), and this panel covers 380 to 419 by 280 to 319,
         // so the click would land on it.
         panel = server_->override_redirect(Rect{380, 280, 40, 40}, self());
       },
       pointer("click", 0.5, 0.5), std::nullopt, "pointer point belongs to another window",
       [&] { server_->window(panel).viewable = false; }},
      {"our own window on a display share",
       [&] {
         // The display rectangle of this case is 20x20 at (390, 290), so its middle is the same
         // point (400, 300) under the panel.
         panel = server_->override_redirect(Rect{380, 280, 40, 40}, self());
       },
       [] {
         Input in = pointer("click", 0.5, 0.5);
         in.window_id = kDisplayId;
         return in;
       }(),
       Rect{390, 290, 20, 20}, "pointer point belongs to another window",
       [&] { server_->window(panel).viewable = false; }},
      {"another client's window over the point",
       [&] {
         // Covers the point like the panel does, but as a managed window of pid 1. The undo hides
         // its parent, the frame, because the frame is what the lookup below the root finds first.
         over = server_->top_level(Rect{350, 250, 120, 120}, 1);
       },
       pointer("click", 0.5, 0.5), std::nullopt, "pointer point belongs to another window",
       [&] { server_->window(server_->window(over).parent).viewable = false; }},
      {"the wheel under another client's window",
       [&] {
         over = server_->top_level(Rect{250, 180, 120, 120}, 1);
       },
       wheel(std::nullopt, 1.0, 1), std::nullopt, "pointer point belongs to another window",
       [&] { server_->window(server_->window(over).parent).viewable = false; }},
      {"Super on a window share", [] {}, key("down", "MetaLeft"), std::nullopt,
       "unsupported Windows shell key for a window share", [] {}},
      {"a key the server acts on", [] {}, key("down", "F1", {.alt = true, .ctrl = true}), std::nullopt,
       "key acted on by the X server refuses remote input", [] {}},
      {"a code outside the table", [] {}, key("down", "a"), std::nullopt, "unsupported Windows key code 'a'", [] {}},
      {"a pid the registry did not record", [&] { registry_pid_ = 1; }, pointer("click", 0.5, 0.5), std::nullopt,
       "target HWND/PID identity changed", [&] { registry_pid_.reset(); }},
      // (A grab while the target's own window is on top is its open menu.)
      {"another client's keyboard grab",
       [&] {
         // Far from the target, but on top of the stack, so the grab cannot pass for the target's
         // own menu.
         over = server_->top_level(Rect{1500, 800, 50, 50}, 1);
         server_->grabbed = true;
         // Lets the kept answer of the secure-desktop probe run out, so the grab is noticed. The
         // undo waits for the same reason, or the next case would still be refused as locked.
         std::this_thread::sleep_for(300ms);
       },
       key("down", "KeyA"), std::nullopt, "secure desktop active",
       [&] {
         server_->grabbed = false;
         server_->window(server_->window(over).parent).viewable = false;
         std::this_thread::sleep_for(300ms);
       }},
      {"a minimised target", [&] { server_->window(target_).hidden = true; }, pointer("click", 0.5, 0.5), std::nullopt,
       "target window is unavailable", [&] { server_->window(target_).hidden = false; }},
      {"an unmapped target", [&] { server_->window(target_).viewable = false; }, key("down", "KeyA"), std::nullopt,
       "target window is unavailable", [&] { server_->window(target_).viewable = true; }},
      {"a window that will not come to the front",
       [&] {
         // The target is active by default and would need no activation. Another window goes in
         // front first, so that the request is made and refused.
         server_->activate(server_->top_level(Rect{900, 600, 100, 100}, other()));
         server_->refuse_activation = true;
       },
       key("down", "KeyA"), std::nullopt, "Windows refused target foreground activation",
       [&] {
         server_->refuse_activation = false;
         server_->activate(target_);
       }},
      {"a held host key", [&] { server_->host_held.insert(38); }, key("down", "KeyA", {.shift = true}), std::nullopt,
       "physical host key is held", [&] { server_->host_held.clear(); }},
      {"a wheel mode of no meaning", [] {}, wheel(std::nullopt, 1.0, 3), std::nullopt,
       "unsupported Windows wheel delta mode", [] {}},
      {"a display share without its rectangle", [] {},
       [] {
         Input in = pointer("click", 0.5, 0.5);
         in.window_id = kDisplayId;
         return in;
       }(),
       std::nullopt, "target window geometry is unavailable", [] {}},
      {"a kind the share is not", [] {},
       [] {
         Input in = pointer("click", 0.5, 0.5);
         in.target_kind = TargetKind::display;
         return in;
       }(),
       std::nullopt, "target kind does not match active share", [] {}},
      {"a token no share has", [] {},
       [] {
         Input in = pointer("click", 0.5, 0.5);
         in.window_id = 99;
         return in;
       }(),
       std::nullopt, "target capture instance is stale", [] {}},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = inject(c.input, c.display);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // A refusal must send nothing on either way out, neither as XTest records nor as posted keys.
    EXPECT_TRUE(server_->take_records().empty()) << c.what;
    EXPECT_TRUE(server_->take_posted().empty()) << c.what;
    c.undo();
  }
  EXPECT_EQ(injector_->injected_key_count(), 0u);
  // The target itself still takes input afterwards.
  ASSERT_TRUE(inject(pointer("click", 0.5, 0.5)));
}

TEST_F(InjectorLogic, KeysAndTextAreRefusedWhileOurWindowHasTheFocus) {
  // This window carries the test's own pid, which is what makes it count as ours.
  server_->activate(server_->top_level(Rect{700, 100, 200, 200}, self()));
  const Rect screen{0, 0, 1920, 1080};
  // A display share names no window to bring forward, so the keys would go to whatever is active,
  // here our own window.
  Input k = key("down", "KeyA", {}, "controller-a", kDisplayId);
  EXPECT_EQ(inject(k, screen).error(), "keyboard focus is on a Tavix window");
  Input t = k;
  t.kind = "text";
  t.text = "hello";
  EXPECT_EQ(inject(t, screen).error(), "keyboard focus is on a Tavix window");
  // A window share's keys bring the target forward, then find the focus
  // is not ours.
  ASSERT_TRUE(inject(key("down", "KeyA")));
  ASSERT_TRUE(inject(key("up", "KeyA")));
  // The injection itself moved the activation from our window to the target before the key was
  // sent.
  EXPECT_EQ(server_->active, target_);
  EXPECT_EQ(server_->take_records(), (std::vector<Record>{key_rec(38, true), key_rec(38, false)}));
}

TEST_F(InjectorLogic, TextIsTypedWithShiftOrOnASpareKeyThatIsPutBack) {
  Input t = key("down", "KeyA");
  t.kind = "text";
  t.text = "aB\xe2\x82\xac";  // a B €
  ASSERT_TRUE(inject(t));
  const auto records = server_->take_records();
  // Two records for a, four for B with its Shift around it, and two for the euro sign.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(std::vector<Record>(records.begin(), records.begin() + 6),
            (std::vector<Record>{key_rec(38, true), key_rec(38, false), key_rec(FakeServer::kShiftL, true),
                                 key_rec(56, true), key_rec(56, false), key_rec(FakeServer::kShiftL, false)}));
  // € is on no key: it goes on the highest spare keycode for the while.
  EXPECT_EQ(records[6], key_rec(255, true));
  // X writes a Unicode character without a keysym of its own as 0x1000000 plus its code point:
  // U+20AC gives 0x10020AC.
  EXPECT_EQ(server_->keycode_of(0x10020AC), std::optional<Keycode>(255));
  injector_->release_all_injected_keys();
  // The borrowed keycode is not given back when the key goes up but with this release, after which
  // it carries no keysym again.
  EXPECT_EQ(server_->keycode_of(0x10020AC), std::nullopt);
  EXPECT_TRUE(server_->keys_down.empty());
}

// An injector that goes while a controller holds keys and buttons lets
// go of them all and gives its spare keycodes back: the X server would
// keep them down after our connection closes.
TEST_F(InjectorLogic, DestroyingTheInjectorLetsGoOfEverythingItHolds) {
  ASSERT_TRUE(inject(key("down", "KeyX", {.ctrl = true, .shift = true})));
  ASSERT_TRUE(inject(key("down", "KeyJ", {}, "controller-b")));
  ASSERT_TRUE(inject(pointer("down", 0.2, 0.2)));
  ASSERT_TRUE(inject(pointer("down", 0.2, 0.2, 2)));
  Input t = key("down", "KeyA");
  t.kind = "text";
  t.text = "\xe2\x82\xac";  // €, on a spare keycode
  ASSERT_TRUE(inject(t));
  // Ctrl, Shift, X and J. The key for the euro sign has already gone up and only keeps its
  // keycode.
  ASSERT_EQ(server_->keys_down.size(), 4u);
  ASSERT_EQ(server_->buttons_down.size(), 2u);
  server_->take_records();
  // Destroys the injector and its display, while the fixture's own pointer keeps the server for
  // the checks below.
  injector_.reset();
  EXPECT_TRUE(server_->keys_down.empty());
  EXPECT_TRUE(server_->buttons_down.empty());
  EXPECT_EQ(server_->keycode_of(0x10020AC), std::nullopt);
  for (const auto& r : server_->take_records()) EXPECT_FALSE(r.press);
}

// The hooks read the injection job of their thread: they are answered on
// the thread that made the call, whichever thread that is, and calls from
// many threads at once each keep their own.
TEST_F(InjectorLogic, HooksAnswerOnTheCallersThreadAndCallsFromManyThreadsKeepTheirOwn) {
  std::mutex seen_mutex;
  std::vector<std::pair<std::thread::id, std::thread::id>> seen;  // (caller, hook)
  // Every thread has its own copy. A hook run on some other thread would read that thread's value
  // and not the caller's, so the pairs compared at the end would differ.
  thread_local std::thread::id t_caller;
  Hooks hooks;
  hooks.resolve = [&](std::uint32_t) -> std::optional<ResolvedTarget> {
    return ResolvedTarget{target_, other(), false};
  };
  hooks.control_mode = [](std::uint32_t) { return ControlMode::full_control; };
  hooks.check_superseded = [&](const Input&, TargetKind, bool, std::int32_t) {
    // Hooks can run on several threads at once, so the shared list needs its own lock.
    std::lock_guard lk(seen_mutex);
    seen.emplace_back(t_caller, std::this_thread::get_id());
    return std::optional<std::string>();
  };
  hooks.session_locked = [] { return false; };
  hooks.focused_element_check = [](std::uint32_t) { return std::optional<std::string>(); };
  injector_ = Injector::open(std::move(hooks), std::make_unique<FakeDisplay>(server_));
  // Each thread has its own key, and uses the code as its controller name too, so no thread's
  // release can lift a key that another one holds.
  const char* codes[] = {"KeyA", "KeyB", "KeyD", "KeyF"};
  std::vector<std::thread> threads;
  for (const char* code : codes)
    threads.emplace_back([&, code] {
      t_caller = std::this_thread::get_id();
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(inject(key("down", code, {}, code)));
        EXPECT_TRUE(inject(key("up", code, {}, code)));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(server_->keys_down.empty());
  EXPECT_EQ(injector_->injected_key_count(), 0u);
  // 4 threads, 25 rounds, a press and a release each: 4 * 25 * 2 = 200, so no call was lost or
  // sent twice.
  EXPECT_EQ(server_->take_records().size(), 200u);
  // Without this check the loop below would pass even if the hook had never been called.
  ASSERT_FALSE(seen.empty());
  for (const auto& [caller, hook] : seen) EXPECT_EQ(caller, hook);
}

// Text typed through XTest meets the modifiers already down: with a
// controller's Ctrl and Alt held, a BackSpace in the text would be the
// server's Terminate_Server, and the whole text is refused.
TEST_F(InjectorLogic, TextIsRefusedWhereHeldModifiersMakeItTheServersOwnKey) {
  Input t = key("down", "KeyA");
  t.kind = "text";
  t.text = "a\b";
  ASSERT_TRUE(inject(key("down", "ControlLeft")));
  ASSERT_TRUE(inject(key("down", "AltLeft")));
  server_->take_records();
  EXPECT_EQ(inject(t).error(), "key acted on by the X server refuses remote input");
  // The text starts with a plain a, which could have been typed. Nothing at all was sent, so the
  // whole text is checked before its first key goes out.
  EXPECT_TRUE(server_->take_records().empty());
  // The server acts on BackSpace only with both Ctrl and Alt down, so letting go of Alt is enough
  // for the same text to pass.
  ASSERT_TRUE(inject(key("up", "AltLeft")));
  server_->take_records();
  ASSERT_TRUE(inject(t));
  EXPECT_EQ(server_->take_records(),
            (std::vector<Record>{key_rec(38, true), key_rec(38, false), key_rec(FakeServer::kBackSpace, true),
                                 key_rec(FakeServer::kBackSpace, false)}));
  ASSERT_TRUE(inject(key("up", "ControlLeft")));
}

}  // namespace
}  // namespace tavix::platform::input
