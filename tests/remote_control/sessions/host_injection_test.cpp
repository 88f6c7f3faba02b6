// The host's injection under Xvfb and openbox, against the recording test
// client in a process of its own registered as a capture target: a granted
// controller's input reaches the client at the mapped pixel and as the
// right key; the supersession check refuses what the grant, the job or the
// registry no longer stands behind, with the client receiving nothing; and
// releases of held input go out after the grant ended.

#include "remote_control/sessions/host_injection.hpp"
#include "remote_control/protocol/controller.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "input_client.hpp"
#include "overlays/registry/registry.hpp"
#include "share/capture/capture_target.hpp"
#include "tavix_test/accessibility_bus.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/state_steps.hpp"
#include "tavix_test/xvfb.hpp"
#include "world.hpp"

// Xlib's macros come after every other header.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tavix::remote_control::sessions {
namespace {

using namespace rc_test;
using namespace std::chrono_literals;
using platform::input::Event;
using platform::input::InputClient;
using remote_control::protocol::GrantKey;

// Arrival order is kept, and a press and its release count apart: with press set to false the same
// call returns the releases, which is how the tests tell a held key from one let go.
std::vector<Event> presses(const std::vector<Event>& events, const char* kind, bool press = true) {
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.kind == kind && e.press == press) out.push_back(e);
  return out;
}

class HostInjectionTest : public test::AccessibilityBusTest {
 protected:
  // This static function hides the base's, so the base's is called by name, and first: the window
  // manager needs the running display. The outcome is only stored here, because each test decides
  // for itself in SetUp whether it can run.
  static void SetUpTestSuite() {
    test::XvfbTest::SetUpTestSuite();
    if (xvfb_ != nullptr && xvfb_->ok()) wm_ok_ = xvfb_->start_window_manager();
  }

  void SetUp() override {
    test::AccessibilityBusTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // looked at again here before a display is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!wm_ok_) TAVIX_PRECONDITION_MISSING("openbox is not installed");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
    // The tests' coordinates rest on this geometry: left 200, top 150, 400 wide, 300 high.
    client_ = std::make_unique<InputClient>(200, 150, 400, 300);
    ASSERT_TRUE(client_->ok());
    // The registry's token is what messages carry as their window_id. The process id given here
    // must equal a job's target_pid, or the injection refuses the job as a changed capture
    // instance.
    auto token = capture::capture_targets().register_window(client_->window(),
                                                            static_cast<std::uint32_t>(client_->pid()));
    ASSERT_TRUE(token);
    token_ = *token;
    HostInjectionOptions options;
    // The hook answers "unlocked", so the outcome here does not hang on the state of a login
    // session.
    options.session_locked = [] { return false; };
    injection_ = host_injection(core, std::move(options));
    // Injected keys go to whichever window has the focus, so the client must be the active one
    // before a test starts. The events this causes are then read and discarded, so that a test
    // sees only its own input.
    client_->command("focus");
    ASSERT_TRUE(wait_active(client_->window()));
    (void)client_->events();
  }

  // gtest runs this even after SetUp stopped early, hence a guard on each resource. Held input is
  // let go first, while the client and the display still exist; otherwise a key or button left
  // down by a failed test would stay down for the next one.
  void TearDown() override {
    if (injection_.release) injection_.release(RevokeScope{});
    if (token_ != 0) capture::capture_targets().release(token_);
    client_.reset();
    if (d_ != nullptr) XCloseDisplay(d_);
    test::AccessibilityBusTest::TearDown();
  }

  // Records the token twice: under the share instance and target kind, and under a key that names
  // neither, which is the form the last test looks up.
  void grant(const std::string& token, std::string controller = "ctl") {
    core.record_grant(GrantKey{controller, "share-1", token_, RemoteControlTargetKind::window}, token);
    core.record_grant(GrantKey{controller, std::nullopt, token_, std::nullopt}, token);
  }

  // Works on its own copy of the message. The default token equals the one the tests grant, so a
  // caller passes another only to be refused or to use a token the host made itself.
  RemoteControlMessage for_window(RemoteControlMessage m, std::string token = "t0k3n") {
    m.window_id = token_;
    m.grant_token = std::move(token);
    return m;
  }

  // Builds a job that would be accepted under a grant; the tests then spoil a single field of the
  // message or the job.
  ReplayJob job(RemoteControlMessage m) {
    ReplayJob j;
    j.message = std::move(m);
    j.target_pid = static_cast<std::uint32_t>(client_->pid());
    return j;
  }

  // Runs the injection directly on the test's thread, without the service's queue. The flag is a
  // local, which is enough because it is needed only until the call returns; true stands for a job
  // whose time has run out.
  InjectionResult inject(const ReplayJob& j, bool cancelled = false) {
    const std::atomic<bool> flag{cancelled};
    return injection_.inject(j, flag);
  }

  // Polls the root window's property for up to 250 rounds of 20 ms, about 5 s, and returns false
  // if the window never becomes active.
  bool wait_active(unsigned long window) {
    const Atom active = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    for (int i = 0; i < 250; ++i) {
      Atom actual = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      // Xlib hands 32-bit property items back as unsigned long, whatever that type's size, hence
      // the cast below. The item count is checked too, since the data pointer can be set for a
      // property without items.
      XGetWindowProperty(d_, DefaultRootWindow(d_), active, 0, 1, False, AnyPropertyType, &actual, &format, &n, &after,
                         &data);
      const unsigned long now = data != nullptr && n == 1 ? reinterpret_cast<unsigned long*>(data)[0] : 0;
      if (data != nullptr) XFree(data);
      if (now == window) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Asks the server for its keymap, one bit per keycode: keycode 38 is bit 6 of byte 4. This finds
  // a stuck key even when the client was sent no event for it.
  std::vector<int> keys_down() {
    char map[32];
    XQueryKeymap(d_, map);
    std::vector<int> out;
    for (int kc = 0; kc < 256; ++kc)
      if ((map[kc / 8] >> (kc % 8)) & 1) out.push_back(kc);
    return out;
  }

  // The pointer's state word also holds modifiers such as Shift, so it is masked down to the five
  // buttons. Zero means that none is held.
  unsigned button_mask() {
    Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned m = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &m);
    return m & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

  static inline bool wm_ok_ = false;
  test::LogCapture logs;
  ManualClocks clocks;
  // Declared after the clocks it is built from and before the injection built from it, since
  // members are constructed in this order and destroyed in reverse.
  RemoteControlCore core{clocks};
  Display* d_ = nullptr;
  std::unique_ptr<InputClient> client_;
  std::uint32_t token_ = 0;
  Injection injection_;
};

// Each row spoils one condition of an otherwise valid input and expects the exact refusal, so a
// check that fires for the wrong reason fails the row.
TEST_F(HostInjectionTest, TheSupersessionCheckRefusesWhatNoLongerStandsBehindTheInput) {
  grant("t0k3n");
  const auto pid = static_cast<std::uint32_t>(client_->pid());
  struct Case {
    const char* name;
    std::function<ReplayJob()> make;
    bool cancelled;
    std::string error;
  };
  const Case cases[] = {
      {"a stale token", [&] { return job(for_window(pointer(RemoteControlAction::click), "old")); }, false,
       "remote input superseded"},
      {"no token",
       [&] {
         auto m = for_window(pointer(RemoteControlAction::click));
         m.grant_token.reset();
         return job(m);
       },
       false, "remote input superseded"},
      {"another controller",
       [&] {
         auto m = for_window(pointer(RemoteControlAction::click));
         // The token is the right one, but the grant was recorded for "ctl": holding the token is
         // not enough.
         m.controller_id = "mallory";
         return job(m);
       },
       false, "remote input superseded"},
      {"a job past its deadline", [&] { return job(for_window(key_down())); }, true, "remote input superseded"},
      {"another owner process",
       [&] {
         auto j = job(for_window(pointer(RemoteControlAction::click)));
         // The window is still registered, only its owner differs, as when a window id has passed
         // to another process.
         j.target_pid = pid + 1;
         return j;
       },
       false, "target capture instance changed"},
      {"a token the registry does not know",
       [&] {
         auto m = for_window(pointer(RemoteControlAction::click));
         // No grant exists for this id either, yet the registry's error is expected, so the
         // registry has to be asked before the grant.
         m.window_id = token_ + 1000;
         return job(m);
       },
       false, "target capture instance is stale"},
  };
  for (const auto& c : cases) {
    const auto r = inject(c.make(), c.cancelled);
    // An input that wrongly went through has no error, and shows up as "injected" in the failure
    // text.
    EXPECT_EQ(r.error.value_or("injected"), c.error) << c.name;
    EXPECT_TRUE(client_->events().empty()) << c.name;
  }
  // A refusal that came halfway, after a press but before its release, would show here.
  EXPECT_TRUE(keys_down().empty());
  EXPECT_EQ(button_mask(), 0u);

  // The same input under the grant goes through.
  const auto r = inject(job(for_window(pointer(RemoteControlAction::click))));
  // Proves that the rows above were refused for their own faults and not because the client was
  // out of reach. The streamed error is evaluated only when the expectation fails, which is when
  // it holds a value.
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(presses(client_->events(2), "button").size(), 1u);
}

// While the sharer draws, the share's overlay (a window of this process,
// as the sharer overlay is) lies over the window and takes the pointer: a
// controller's click there is the share's, not another window's. Any other
// window of ours over the share still refuses it.
TEST_F(HostInjectionTest, AClickOnTheSharesDrawingOverlayIsTheSharesAndOnAnyOtherOwnWindowIsRefused) {
  grant("t0k3n");
  XSetWindowAttributes a{};
  // Override-redirect keeps the window manager from placing or framing the window, so it lies
  // exactly over the client.
  a.override_redirect = True;
  // Over the client (200, 150, 400 x 300), where a click at (0.25, 0.75) lands.
  const Window overlay = XCreateWindow(d_, DefaultRootWindow(d_), 200, 150, 400, 300, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect, &a);
  XMapRaised(d_, overlay);
  XSync(d_, False);
  // Takes the overlay out of the registry however the test ends, so that no later test finds a
  // handle to a destroyed window.
  struct Forget {
    std::uint32_t id;
    ~Forget() { overlays::registry::forget(id); }
  } forget{token_};

  // Lands near (300, 374) on the screen: 200 + 399 × 0.25 and 150 + 299 × 0.75, well inside the
  // overlay.
  const auto click = for_window(pointer(RemoteControlAction::click, 0.25, 0.75));
  auto r = inject(job(click));
  EXPECT_EQ(r.error.value_or("injected"), "pointer point belongs to another window");
  // Only this registration differs between the two attempts; the click and the window stack stay
  // the same.
  overlays::registry::set_handle(token_, static_cast<overlays::registry::NativeWindow>(overlay));
  r = inject(job(click));
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(presses(client_->events(), "button").empty()) << "the overlay above took the click";
  EXPECT_EQ(button_mask(), 0u);
  XDestroyWindow(d_, overlay);
  XSync(d_, False);
}

TEST_F(HostInjectionTest, HeldInputIsReleasedAfterTheGrantEnded) {
  grant("t0k3n");
  auto down = for_window(key_down());
  auto r = inject(job(down));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_TRUE(r.key_press);
  auto press = for_window(pointer(RemoteControlAction::down));
  r = inject(job(press));
  ASSERT_FALSE(r.error) << *r.error;
  // Reading the presses out here means that the later read holds only what the releases caused.
  const auto pressed = client_->events(2);
  ASSERT_EQ(presses(pressed, "key").size(), 1u);
  EXPECT_EQ(presses(pressed, "key")[0].keysym, static_cast<unsigned long>(XK_a));
  EXPECT_EQ(presses(pressed, "button").size(), 1u);
  EXPECT_NE(button_mask(), 0u);

  // The grants go while the key and the button are still down, and nothing else is told to release
  // them.
  core.clear_grants();
  // The key's release job is exempt from the grant; a press is not.
  auto up = down;
  up.action = RemoteControlAction::up;
  auto release = job(up);
  release.release = true;
  r = inject(release);
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(inject(job(for_window(key_down("KeyB")))).error.value_or("injected"), "remote input superseded");
  // The button goes with the controller's scope, straight under the lock.
  injection_.release(RevokeScope{token_, std::string("ctl")});
  const auto released = client_->events(2);
  EXPECT_EQ(presses(released, "key", true).size(), 0u);
  // Exactly one key release, although the scope's release followed the key's own job: what is
  // already up is not lifted again.
  EXPECT_EQ(presses(released, "key", false).size(), 1u);
  EXPECT_EQ(presses(released, "button", false).size(), 1u);
  EXPECT_TRUE(keys_down().empty());
  EXPECT_EQ(button_mask(), 0u);
}

// The whole host path: the controller's request is approved, its input is
// admitted, resolved, replayed and injected into the client; the revoke
// releases the key it held, and its later input reaches nothing.
TEST_F(HostInjectionTest, AGrantedControllerDrivesTheSharedWindowUntilRevoked) {
  // Declared first so that it outlives the session, room and service that use its executor.
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-host-rt"}};
  test::RecordingEvents events;
  auto session = std::make_shared<session::SessionState>(rt.executor());
  auto room = std::make_shared<test::FakeRoom>(rt.executor());
  room->remotes.emplace("ctl", test::participant("ctl", "Cleo"));
  session::JoinedRoom joined;
  joined.identity = "host";
  joined.view = room;
  session::ShareEntry share;
  share.window_id = token_;
  share.title = "Client";
  share.share_instance = "share-1";
  share.full_control = 1;
  share.remote_control_allowed->store(1);
  share.screen_rect->set({200, 150, 400, 300});
  joined.shares.push_back(share);
  test::state_step(*session, session->set_joined(std::move(joined)));
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  HostInjectionOptions options;
  options.session_locked = [] { return false; };
  Service service(session, events, rt, core, clocks, host_injection(core, std::move(options)));
  service.start_receiver(RoomContext{room, "host", generation, 1});
  // The sender is taken from the packet's participant, apart from the controller id that the
  // message itself claims.
  auto send = [&](const RemoteControlMessage& m) {
    room::room_event::DataReceived d;
    d.payload = std::make_shared<const std::string>(m.serialize());
    d.topic = "tavix.remote-control";
    d.participant = test::participant("ctl", "");
    room->push(room::RoomEvent{d});
  };
  // Gives up silently after about 5 s; the expectations that follow then report the failure.
  auto idle = [&] {
    for (int i = 0; i < 5000 && !service.idle(); ++i) std::this_thread::sleep_for(1ms);
  };

  auto request = message(RemoteControlType::request, "ctl", token_);
  request.target_kind = RemoteControlTargetKind::window;
  request.share_instance_id = "share-1";
  request.controller_capabilities = remote_control::protocol::controller_capabilities(RemoteControlTargetKind::window);
  send(request);
  // The prompt is raised on the service's own threads, so the answer has to wait until it exists.
  for (int i = 0; i < 5000 && events.named("control-consent-requested").empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(events.named("control-consent-requested").size(), 1u);
  ASSERT_TRUE(service.answer_consent(token_, "ctl", true));
  const auto granted = core.lookup_grant_token(GrantKey{"ctl", std::nullopt, token_, std::nullopt});
  ASSERT_TRUE(granted);

  auto key = for_window(key_down(), *granted);
  auto click = for_window(pointer(RemoteControlAction::click, 0.25, 0.75), *granted);
  // Each click carries a higher seq than the one before, 2 and then 3, so that the missing grant
  // and not the order decides the last one's fate.
  click.seq = 2;
  send(key);
  send(click);
  // Three events are due: the key's press, and the click's press and release. The key is never
  // sent up, so it is still held when the revoke comes.
  auto got = client_->events(3);
  idle();
  const auto keys = presses(got, "key");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].keysym, static_cast<unsigned long>(XK_a));
  const auto buttons = presses(got, "button");
  ASSERT_EQ(buttons.size(), 1u);
  // Fractions scale to the last pixel's index, not to the size, so 1.0 stays inside the window.
  // The tolerance of 1 allows 99.75 and 224.25 to be rounded either way.
  EXPECT_NEAR(buttons[0].x, 100, 1);  // 399 × 0.25
  EXPECT_NEAR(buttons[0].y, 224, 1);  // 299 × 0.75

  service.revoke_command(token_, "ctl");
  idle();
  got = client_->events(1);
  EXPECT_EQ(presses(got, "key", false).size(), 1u) << "the held key's release";
  EXPECT_TRUE(presses(got, "key", true).empty());
  EXPECT_TRUE(keys_down().empty());

  click.seq = 3;
  key.code = "KeyB";
  send(click);
  send(key);
  // The room delivers in order: once a later request is answered, both
  // inputs were dispatched.
  const auto shown = events.named("remote-control-status").size();
  auto again = request;
  // No share has this id, so the request is answered with a status event instead of a prompt,
  // which makes it usable as a marker.
  again.window_id = token_ + 1000;
  send(again);
  for (int i = 0; i < 5000 && events.named("remote-control-status").size() == shown; ++i)
    std::this_thread::sleep_for(1ms);
  idle();
  EXPECT_TRUE(client_->events().empty());
  // Ends the room's event stream while the service and the runtime still exist.
  room->close_events();
}

}  // namespace
}  // namespace tavix::remote_control::sessions
