#pragma once
// One sharer under Xvfb and openbox: the recording test client in a process
// of its own, registered as a capture target and shared in full-control
// mode; a session joined to an in-memory room with the controller "ctl";
// the service with the host's real injection, as the product runs it (its
// 500 ms deadline, and the focused-control check over a private
// accessibility bus); and an XInput 2 listener on the root that records
// every raw event an XTEST device produced.
//
// `Host` is one sharer's process state, made fresh for each case; the X
// server, the client and the raw listener live for the fixture.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote_control/protocol/controller.hpp"
#include "remote_control/protocol/operation.hpp"
#include "remote_control/sessions/host_injection.hpp"
#include "share/capture/capture_target.hpp"
#include "tavix_test/accessibility_bus.hpp"
#include "tavix_test/fake_room.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/precondition.hpp"
#include "tavix_test/recording_events.hpp"
#include "tavix_test/xvfb.hpp"
#include "world.hpp"

// Xlib's macros come after every other header (the client's too).
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include "input_client.hpp"

#include "tavix_test/state_steps.hpp"
#include "tavix_test/xtest_raw.hpp"

namespace tavix::remote_control::sessions::host_test {

using namespace rc_test;
using namespace std::chrono_literals;
using platform::input::Event;
using platform::input::InputClient;
using remote_control::protocol::GrantKey;

inline std::vector<Event> of_kind(const std::vector<Event>& events, const char* kind, bool press = true) {
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.kind == kind && e.press == press) out.push_back(e);
  return out;
}

// Raw events whose source is an XTEST device: what injection produced,
// whichever window it reached.
class XTestRawListener {
 public:
  bool start() {
    d_ = XOpenDisplay(nullptr);
    xtest_ = test::select_xtest_raw(
        d_, {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease});
    if (!xtest_.ok()) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  ~XTestRawListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  // The event types seen since the last take, after a round trip so that
  // everything the server had queued is in.
  std::vector<int> take() {
    const auto mark = ++syncs_;
    for (int i = 0; i < 200 && synced_.load() < mark; ++i) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 10);
      const auto want = syncs_.load();
      if (synced_.load() < want) XSync(d_, False);
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        test::on_xtest_raw(d_, e, xtest_, [&](const XIRawEvent&, int type) {
          std::lock_guard lock(mutex_);
          events_.push_back(type);
        });
      }
      synced_.store(want);
    }
  }
  Display* d_ = nullptr;
  test::XTestRawSelection xtest_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> syncs_{0};
  std::atomic<std::uint64_t> synced_{0};
  std::mutex mutex_;
  std::vector<int> events_;
};

// One sharer's process state over the fixture's client.
struct Host {
  Host(std::uint32_t window, std::function<bool()> locked, session::ScreenRect rect = {200, 150, 400, 300})
      : window_id(window) {
    room->remotes.emplace("ctl", test::participant("ctl", "Cleo"));
    room->remotes.emplace("mallory", test::participant("mallory", "Mallory"));
    room->remotes.emplace("probe", test::participant("probe", "Probe"));
    session::JoinedRoom joined;
    joined.identity = "host";
    joined.view = room;
    session::ShareEntry share;
    share.window_id = window;
    share.title = "Client";
    share.share_instance = "share-1";
    share.full_control = 1;
    share.remote_control_allowed->store(1);
    share.screen_rect->set(rect);
    joined.shares.push_back(share);
    test::state_step(*session, session->set_joined(std::move(joined)));
    // The focused control of the target decides over the accessibility
    // bus, and each injection has the product's 500 ms.
    HostInjectionOptions options;
    options.session_locked = std::move(locked);
    service = std::make_unique<Service>(session, events, rt, core, clocks, host_injection(core, std::move(options)));
    service->start_receiver(RoomContext{room, "host", generation, 1});
  }
  ~Host() {
    room->close_events();
    service.reset();
  }

  void send_bytes(std::string payload, std::optional<std::string> sender = std::string("ctl")) {
    room::room_event::DataReceived d;
    d.payload = std::make_shared<const std::string>(std::move(payload));
    d.topic = "tavix.remote-control";
    if (sender) d.participant = test::participant(*sender, "");
    room->push(room::RoomEvent{d});
  }
  void send(const RemoteControlMessage& m, std::optional<std::string> sender = std::string("ctl")) {
    send_bytes(m.serialize(), std::move(sender));
  }

  // Asks for control as `who` and approves it: the grant's token.
  std::string grant(const std::string& who = "ctl") {
    auto request = message(RemoteControlType::request, who, window_id);
    request.target_kind = RemoteControlTargetKind::window;
    request.share_instance_id = "share-1";
    request.controller_capabilities = remote_control::protocol::controller_capabilities(
        RemoteControlTargetKind::window);
    const auto prompts = events.named("control-consent-requested").size();
    send(request, who);
    for (int i = 0; i < 5000 && events.named("control-consent-requested").size() == prompts; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(service->answer_consent(window_id, who, true));
    const auto token = core.lookup_grant_token(GrantKey{who, std::nullopt, window_id, std::nullopt});
    EXPECT_TRUE(token);
    return token.value_or("");
  }

  // Waits until every event pushed into the room so far was dispatched and
  // nothing is queued or injecting.
  void settle() {
    const auto pushed = room->pushes();
    for (int i = 0; i < 10000 && service->events_handled() < pushed; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(service->events_handled(), pushed) << "what was pushed was not all dispatched";
    for (int i = 0; i < 5000 && !service->idle(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(service->idle());
  }

  RemoteControlMessage input(RemoteControlMessage m, const std::string& token, std::uint64_t seq = 1) {
    m.window_id = window_id;
    m.grant_token = token;
    m.seq = seq;
    return m;
  }

  std::uint32_t window_id;
  test::LogCapture logs;
  Runtime rt{{.workers = 2, .blocking_threads = 1, .name = "rc-host-rt"}};
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  test::RecordingEvents events;
  std::shared_ptr<session::SessionState> session = std::make_shared<session::SessionState>(rt.executor());
  std::shared_ptr<test::FakeRoom> room = std::make_shared<test::FakeRoom>(rt.executor());
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::unique_ptr<Service> service;
};

class HostFixture : public test::AccessibilityBusTest {
 protected:
  static void SetUpTestSuite() {
    test::XvfbTest::SetUpTestSuite();
    if (xvfb_ != nullptr && xvfb_->ok()) wm_ok_ = xvfb_->start_window_manager();
  }

  void SetUp() override {
    test::AccessibilityBusTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!wm_ok_) TAVIX_PRECONDITION_MISSING("openbox is not installed");
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
    client_ = std::make_unique<InputClient>(200, 150, 400, 300);
    ASSERT_TRUE(client_->ok());
    auto token = capture::capture_targets().register_window(client_->window(),
                                                            static_cast<std::uint32_t>(client_->pid()));
    ASSERT_TRUE(token);
    token_ = *token;
    client_->command("focus");
    ASSERT_TRUE(wait_active(client_->window()));
    ASSERT_TRUE(raw_.start()) << "no XInput 2 or no XTEST device";
    (void)client_->events();
    (void)raw_.take();
  }

  void TearDown() override {
    if (token_ != 0) capture::capture_targets().release(token_);
    client_.reset();
    if (d_ != nullptr) XCloseDisplay(d_);
    test::AccessibilityBusTest::TearDown();
  }

  std::unique_ptr<Host> host() {
    return std::make_unique<Host>(token_, [this] { return locked_.load(); });
  }

  // Nothing reached the client and no XTEST device produced an event.
  void expect_nothing_injected(const std::string& what) {
    const auto raw = raw_.take();
    EXPECT_TRUE(raw.empty()) << what << ": " << raw.size() << " raw XTEST events, the first of type " << raw.front();
    const auto events = client_->events();
    EXPECT_TRUE(events.empty()) << what << ": the client got " << events.size() << " events";
    EXPECT_TRUE(keys_down().empty()) << what;
    EXPECT_EQ(button_mask(), 0u) << what;
  }

  bool wait_active(unsigned long window) {
    const Atom active = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    for (int i = 0; i < 250; ++i) {
      Atom actual = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d_, DefaultRootWindow(d_), active, 0, 1, False, AnyPropertyType, &actual, &format, &n, &after,
                         &data);
      const unsigned long now = data != nullptr && n == 1 ? reinterpret_cast<unsigned long*>(data)[0] : 0;
      if (data != nullptr) XFree(data);
      if (now == window) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<int> keys_down() {
    char map[32];
    XQueryKeymap(d_, map);
    std::vector<int> out;
    for (int kc = 0; kc < 256; ++kc)
      if ((map[kc / 8] >> (kc % 8)) & 1) out.push_back(kc);
    return out;
  }

  unsigned button_mask() {
    Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned m = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &m);
    return m & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

  static inline bool wm_ok_ = false;
  Display* d_ = nullptr;
  std::unique_ptr<InputClient> client_;
  std::uint32_t token_ = 0;
  XTestRawListener raw_;
  std::atomic<bool> locked_{false};
};

}  // namespace tavix::remote_control::sessions::host_test
