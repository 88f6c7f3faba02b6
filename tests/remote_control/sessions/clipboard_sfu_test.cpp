// The remote clipboard between two rooms of the test media server on
// 127.0.0.1: the sharer "host" shares the recording client on one X server,
// the controller "ctl" keeps its clipboard on a second X server, and each
// runs the real service over its own room. The controller is granted
// through the consent desk; its paste reaches the client as Ctrl+V with its
// text, and its copy brings back what the client copied on Ctrl+C.

#include "platform/clipboard/x11_clipboard.hpp"
#include "remote_control/sessions/controller_send.hpp"
#include "remote_control/sessions/host_clipboard.hpp"
#include "remote_control/sessions/publish.hpp"
#include "tests/support/e2e/room_fixture.hpp"
// Last: it includes Xlib.
#include "host_fixture.hpp"
#include "tavix_test/state_steps.hpp"

namespace tavix::remote_control::sessions::host_test {
namespace {

using platform::clipboard::X11Clipboard;
using room::test::SfuServer;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// One participant's process state over a room of the server.
struct Side {
  Side(Runtime& rt, room::test::Joined joined, std::string identity)
      : room(std::make_shared<room::Room>(joined.room)), listener(std::move(joined.events)) {
    session = std::make_shared<session::SessionState>(rt.executor());
    session::JoinedRoom j;
    j.identity = std::move(identity);
    j.view = room;
    test::state_step(*session, session->set_joined(std::move(j)));
  }
  std::shared_ptr<room::Room> room;
  room::test::Listener listener;
  std::shared_ptr<session::SessionState> session;
  ManualClocks clocks;
  RemoteControlCore core{clocks};
  test::RecordingEvents events;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::unique_ptr<Service> service;
};

class ClipboardThroughTheServer : public HostFixture {
 protected:
  void TearDown() override {
    install_remote_windows({});
    install_clipboard_access({});
    HostFixture::TearDown();
  }
  // The controller's X server outlives the clipboard access installed on
  // it (TearDown takes that away): closing a connection to a server that
  // is gone can hang.
  test::Xvfb controller_x_;
  test::LogCapture logs_;
  Runtime rt_{{.workers = 2, .blocking_threads = 2, .name = "rc-sfu-rt"}};
};

TEST_F(ClipboardThroughTheServer, APasteAndACopyCrossBetweenTwoRooms) {
  auto& controller_x = controller_x_;
  ASSERT_TRUE(controller_x.ok()) << controller_x.error();
  SfuServer sfu;
  Side host(rt_, room::test::join(sfu, "host", "clip"), "host");
  Side ctl(rt_, room::test::join(sfu, "ctl", "clip"), "ctl");
  ASSERT_TRUE(eventually([&] { return host.room->remote_participants().contains("ctl"); }));
  ASSERT_TRUE(eventually([&] { return ctl.room->remote_participants().contains("host"); }));

  // The sharer: the client shared in full-control mode, injection and
  // clipboard on this fixture's X server.
  {
    session::ShareEntry share;
    share.window_id = token_;
    share.title = "Client";
    share.share_instance = "share-1";
    share.full_control = 1;
    share.remote_control_allowed->store(1);
    share.screen_rect->set({200, 150, 400, 300});
    test::change_joined(*host.session, [&](auto* joined) { joined->shares.push_back(share); });
  }
  HostInjectionOptions options;
  options.session_locked = [] { return false; };
  host.service = std::make_unique<Service>(host.session, host.events, rt_, host.core, host.clocks,
                                           host_injection(host.core, std::move(options)));
  host.service->set_clipboard_access(host_clipboard_access());
  host.service->start_receiver(RoomContext{host.room, "host", host.generation, 1});
  client_->command("paste-on-ctrl-v");
  client_->command("copy-on-ctrl-c");
  client_->command("copy-text from the shared window");

  // The controller: the window shown, its clipboard on the other server.
  const std::uint32_t window = token_;
  RemoteWindows windows;
  windows.share_target = [window](std::uint32_t w, const std::optional<std::string>& owner) {
    if (w != window || (owner && *owner != "host")) return std::optional<RemoteShare>();
    return std::optional<RemoteShare>(RemoteShare{"host", std::string("share-1"), false});
  };
  install_remote_windows(windows);
  install_clipboard_access(host_clipboard_access(controller_x.display().c_str()));
  ctl.service = std::make_unique<Service>(ctl.session, ctl.events, rt_, ctl.core, ctl.clocks);
  ctl.service->start_receiver(RoomContext{ctl.room, "ctl", ctl.generation, 1});
  auto controller_clipboard = X11Clipboard::open(controller_x.display().c_str());
  ASSERT_TRUE(controller_clipboard);

  // Control is asked for through the room and approved on the sharer.
  auto request = control_message(window, "host", "ctl", true, false, std::chrono::system_clock::now());
  request.target_kind = RemoteControlTargetKind::window;
  request.share_instance_id = "share-1";
  request.controller_capabilities = remote_control::protocol::controller_capabilities(RemoteControlTargetKind::window);
  ASSERT_TRUE(rt_.block_on(encode_and_publish(ctl.core, ctl.room, request)));
  ASSERT_TRUE(eventually([&] { return !host.events.named("control-consent-requested").empty(); }));
  ASSERT_TRUE(host.service->answer_consent(window, "ctl", true));
  const auto token = host.core.lookup_grant_token(GrantKey{"ctl", std::nullopt, window, std::nullopt});
  ASSERT_TRUE(token);
  (void)client_->events();

  // Paste: the controller's clipboard text reaches the client as Ctrl+V.
  const std::string text = "grüß 🎉 " + std::string(3000, 'p');
  const auto before = clipboard_access().sequence();
  ASSERT_TRUE(controller_clipboard->write(text));
  // The copy below compares against the change count, which follows the
  // X server's events on a thread of its own.
  ASSERT_TRUE(eventually([&] { return clipboard_access().sequence() != before; }));
  ASSERT_TRUE(rt_.block_on(send_clipboard_text(rt_, ctl.session, windows, window, std::string("host"), *token)));
  std::optional<Event> pasted;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : client_->events(1))
      if (e.kind == "pasted") pasted = e;
    return pasted.has_value();
  }));
  EXPECT_EQ(pasted->length, text.size());
  EXPECT_EQ(pasted->text, text);

  // Copy: what the client copied on Ctrl+C lands on the controller's
  // clipboard.
  ASSERT_TRUE(rt_.block_on(
      request_clipboard_copy(ctl.session, windows, window, std::string("host"), *token, ctl.clocks.mono_now())));
  ASSERT_TRUE(eventually([&] {
    auto r = controller_clipboard->read();
    return r && r->text == "from the shared window";
  })) << "the copy did not arrive";
  EXPECT_FALSE(remote_clipboard_state().grant_cache_get(ctl.clocks.mono_now()));
  EXPECT_TRUE(keys_down().empty());

  // The rooms end their receivers before the services go.
  (void)rt_.block_on(ctl.room->close());
  (void)rt_.block_on(host.room->close());
  ctl.service.reset();
  host.service.reset();
}

}  // namespace
}  // namespace tavix::remote_control::sessions::host_test
