// The app's own wiring, as the set-up hook and a join make it: every call
// the meeting core makes at a join, a share and a close, every reader a
// region window's toolbar is built from, and remote control's injection.
// A member left empty is a part that passes its own tests while the user
// meets a dead end, so each is named when it is missing; and each list is
// checked against the record's own field count, so that a hook added later
// cannot stay off the list.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../commands/fake_shell.hpp"
#include "app/meeting_wiring.hpp"
#include "commands/windows.hpp"
#include "overlays/hover_tab/hover_core.hpp"
#include "platform/input/injector.hpp"
#include "remote_control/protocol/core.hpp"
#include "remote_control/sessions/host_injection.hpp"
#include "remote_control/sessions/service.hpp"
#include "session/share_priority/share_priority.hpp"
#include "share/capture/region_view_options.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::test {
namespace {

// Converts to any member's type, so that `T{AnyField{}, ...}` compiles for
// as many initialisers as the aggregate T has fields, and no more.
struct AnyField {
  template <class T>
  operator T() const;  // never called: only unevaluated braces use it
};

template <class T, class... Fields>
constexpr std::size_t field_count() {
  if constexpr (requires { T{Fields{}..., AnyField{}}; }) return field_count<T, Fields..., AnyField>();
  else return sizeof...(Fields);
}

struct Hook {
  std::string name;
  bool set = false;
};
#define TAVIX_HOOK(object, member) \
  Hook { #member, static_cast < bool>((object).member) }

// The empty ones by name, and the list's length against the record's.
template <class Record>
void expect_all_set(const char* record, const std::vector<Hook>& hooks, std::size_t not_hooks = 0) {
  EXPECT_EQ(hooks.size() + not_hooks, field_count<Record>())
      << record << " has a member this test does not name: add it to the list";
  std::string empty;
  for (const auto& h : hooks)
    if (!h.set) empty += " " + h.name;
  EXPECT_TRUE(empty.empty()) << record << " members left empty:" << empty;
}

class AppWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.state().manage(std::make_shared<session::SessionState>(shell.runtime().executor()));
    services.meeting_app = app::meeting_app;
    commands::register_commands(dispatcher, services);
    app::install_meeting_readers(shell);
  }

  LogCapture logs;
  FakeShell shell;
  commands::Dispatcher dispatcher;
  services::Services services;
};

TEST_F(AppWiring, EveryMeetingHookIsFilled) {
  const auto app = app::meeting_app(shell);
  const auto& h = app.hooks;
  expect_all_set<meeting::MeetingHooks>(
      "MeetingHooks",
      {TAVIX_HOOK(h, start_receivers), TAVIX_HOOK(h, start_presence), TAVIX_HOOK(h, start_compositor_feed),
       TAVIX_HOOK(h, start_diagnostics), TAVIX_HOOK(h, start_audio_device_watcher),
       TAVIX_HOOK(h, start_remote_audio_logger), TAVIX_HOOK(h, start_screen_audio_repair),
       TAVIX_HOOK(h, stop_screen_audio), TAVIX_HOOK(h, reset_hover_tab), TAVIX_HOOK(h, revoke_all_remote_control),
       TAVIX_HOOK(h, hide_window_picker), TAVIX_HOOK(h, stop_camera), TAVIX_HOOK(h, remove_all_windows),
       TAVIX_HOOK(h, window_labels), TAVIX_HOOK(h, close_region_window)},
      2);  // `audio` and `share`, below
  expect_all_set<meeting::AudioHooks>(
      "AudioHooks", {TAVIX_HOOK(h.audio, prepare_microphone), TAVIX_HOOK(h.audio, publish_microphone_track),
                     TAVIX_HOOK(h.audio, mute_track), TAVIX_HOOK(h.audio, unpublish_microphone_track),
                     TAVIX_HOOK(h.audio, microphone_record), TAVIX_HOOK(h.audio, enable_playout),
                     TAVIX_HOOK(h.audio, preferred_devices)});
  expect_all_set<meeting::ShareHooks>(
      "ShareHooks",
      {TAVIX_HOOK(h.share, spawn_source_metadata), TAVIX_HOOK(h.share, spawn_frame_pump),
       TAVIX_HOOK(h.share, spawn_watchdog), TAVIX_HOOK(h.share, make_wedged_encoder_callback),
       TAVIX_HOOK(h.share, start_share_audio), TAVIX_HOOK(h.share, release_screen_audio_claim),
       TAVIX_HOOK(h.share, apply_screen_audio_changes), TAVIX_HOOK(h.share, present_overlay),
       TAVIX_HOOK(h.share, remove_overlay), TAVIX_HOOK(h.share, revoke_window_remote_control),
       TAVIX_HOOK(h.share, retarget_hover_tab), TAVIX_HOOK(h.share, clear_window_escalations),
       TAVIX_HOOK(h.share, forget_key_targets), TAVIX_HOOK(h.share, region_window_x_id)},
      1);  // `environment`, whose capture start has its default
  EXPECT_TRUE(h.share.environment.start_capture);
}

TEST_F(AppWiring, EveryRegionViewReaderIsFilled) {
  const auto s = capture::region_view_sources().snapshot();
  expect_all_set<capture::RegionViewSources>(
      "RegionViewSources",
      {TAVIX_HOOK(s, is_shared), TAVIX_HOOK(s, default_priority), TAVIX_HOOK(s, draw_active),
       TAVIX_HOOK(s, apply_draw_active), TAVIX_HOOK(s, ai_chat_enabled), TAVIX_HOOK(s, ai_chat_active_window),
       TAVIX_HOOK(s, ai_chat_stop), TAVIX_HOOK(s, controllers), TAVIX_HOOK(s, participant_display_name),
       TAVIX_HOOK(s, share_audio_state)});
  // Outside a room nothing is shared, drawn or controlled, and nobody has a
  // name.
  EXPECT_FALSE(s.is_shared(7));
  EXPECT_FALSE(s.draw_active(7));
  EXPECT_TRUE(s.controllers(7).empty());
  EXPECT_EQ(s.participant_display_name("ctl"), std::nullopt);
}

TEST_F(AppWiring, TheHostInjectionFillsEveryCallTheServiceAndTheInjectorMake) {
  auto& core = remote_control::protocol::RemoteControlCore::instance();
  auto injection = remote_control::sessions::host_injection(core, app::host_injection_options());
  expect_all_set<remote_control::sessions::Injection>(
      "Injection", {TAVIX_HOOK(injection, inject), TAVIX_HOOK(injection, release),
                    TAVIX_HOOK(injection, input_desktop_is_default), TAVIX_HOOK(injection, forget_window)});
  const auto hooks = remote_control::sessions::host_injector_hooks(core, app::host_injection_options());
  expect_all_set<platform::input::Hooks>(
      "platform::input::Hooks",
      {TAVIX_HOOK(hooks, resolve), TAVIX_HOOK(hooks, check_superseded), TAVIX_HOOK(hooks, control_mode),
       TAVIX_HOOK(hooks, overlay_window)},
      2);  // `focused_element_check` and `session_locked`: the injector asks AT-SPI and logind itself
  // No share: nothing resolves and no overlay lies over it.
  EXPECT_EQ(hooks.resolve(7), std::nullopt);
  EXPECT_EQ(hooks.overlay_window(7), 0u);
}

// What the hooks do where no end-to-end test goes: one window's share
// stopped while another's is controlled, a control mode changed while an
// escalation waits, a room ended while control is granted, the key targets
// a stopped share leaves, and a room changed in the middle of a drag of the
// hover tab.

// The remote-control hooks act on the service the app installed, on their
// own window only: grants of windows 7 and 8 to ctl, an escalation pending
// on each (a revoked grant takes its escalation with it), and the
// injector's key targets.
TEST_F(AppWiring, TheRemoteControlHooksActOnTheInstalledServiceForTheirWindowOnly) {
  const auto hooks = app::meeting_app(shell).hooks;
  struct Case {
    const char* what;
    std::function<void()> act;
    std::set<std::uint32_t> granted, escalating, forgotten;  // afterwards
  };
  const std::vector<Case> cases = {
      {"window 7's share stops", [&] { hooks.share.revoke_window_remote_control(7, "share stopped"); }, {8}, {8}, {}},
      {"window 7's key targets go with its share", [&] { hooks.share.forget_key_targets(7); }, {7, 8}, {7, 8}, {7}},
      {"window 7's control mode changes", [&] { hooks.share.clear_window_escalations(7); }, {7, 8}, {8}, {}},
      {"the room ends", [&] { hooks.revoke_all_remote_control(); }, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remote_control::protocol::RemoteControlCore core(system_clocks());
    std::mutex mutex;
    std::set<std::uint32_t> forgotten;
    remote_control::sessions::Injection injection;
    injection.forget_window = [&](std::uint32_t window_id) {
      std::lock_guard lock(mutex);
      forgotten.insert(window_id);
    };
    auto service = std::make_shared<remote_control::sessions::Service>(shell.state().get<session::SessionState>(),
                                                                       shell, shell.runtime(), core, system_clocks(),
                                                                       std::move(injection));
    remote_control::sessions::Service::install(service);
    for (std::uint32_t w : {7u, 8u}) {
      core.record_grant({"ctl", std::nullopt, w, std::nullopt}, "tok-" + std::to_string(w));
      ASSERT_TRUE(service->desk().escalations().register_request(w, "ctl", system_clocks().mono_now()));
    }
    c.act();
    for (std::uint32_t w : {7u, 8u}) {
      EXPECT_EQ(core.has_grant(w, "ctl"), c.granted.contains(w)) << "window " << w << "'s grant";
      EXPECT_EQ(service->desk().escalations().contains(w, "ctl"), c.escalating.contains(w))
          << "window " << w << "'s escalation";
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(forgotten, c.forgotten);
    }
    remote_control::sessions::Service::install(nullptr);
  }
  // With no service installed they do nothing, and do not fail.
  hooks.share.revoke_window_remote_control(7, "share stopped");
  hooks.share.forget_key_targets(7);
  hooks.share.clear_window_escalations(7);
  hooks.revoke_all_remote_control();
}

// A room change in the middle of a drag of the hover tab ends the drag and
// puts the tab back where the drag began.
TEST_F(AppWiring, ARoomChangeEndsAHoverTabDragWhereItBegan) {
  TempDir preferences;
  share_priority::load_preferences(preferences.path());
  hover_tab::reset_for_testing();
  hover_tab::HoverTabUpdate shown;
  shown.window_id = 7;
  shown.shared = true;
  hover_tab::set_presentation(shown);
  ASSERT_TRUE(share_priority::set_hover_tab_perimeter(0.25));
  auto drag = hover_tab::begin_drag(7, 1, 0, static_cast<std::uint32_t>(::getpid()),
                                    [] { return share_priority::hover_tab_perimeter(); });
  ASSERT_TRUE(drag) << drag.error();
  hover_tab::set_drag_in_progress(true);
  ASSERT_TRUE(share_priority::set_hover_tab_perimeter(0.75));  // dragged along
  app::meeting_app(shell).hooks.reset_hover_tab();
  EXPECT_EQ(hover_tab::active_drag(), std::nullopt);
  EXPECT_FALSE(hover_tab::drag_in_progress());
  EXPECT_DOUBLE_EQ(share_priority::hover_tab_perimeter(), 0.25);
  hover_tab::reset_for_testing();
}

}  // namespace
}  // namespace tavix::test
