// The app's own wiring, as the set-up hook and a join make it: every call
// the meeting core makes at a join, a share and a close, every reader a
// region window's toolbar is built from, and remote control's injection.
// A member left empty is a part that passes its own tests while the user
// meets a dead end, so each is named when it is missing; and each list is
// checked against the record's own field count, so that a hook added later
// cannot stay off the list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/meeting_wiring.hpp"
#include "share/capture/region_view_options.hpp"
#include "commands/windows.hpp"
#include "platform/input/injector.hpp"
#include "remote_control/sessions/host_injection.hpp"
#include "remote_control/protocol/core.hpp"
#include "tavix_test/log_capture.hpp"
#include "../commands/fake_shell.hpp"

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
  auto& core = remote_control_core::RemoteControlCore::instance();
  auto injection = remote_control::host_injection(core, app::host_injection_options());
  expect_all_set<remote_control::Injection>(
      "Injection", {TAVIX_HOOK(injection, inject), TAVIX_HOOK(injection, release),
                    TAVIX_HOOK(injection, input_desktop_is_default), TAVIX_HOOK(injection, forget_window)});
  const auto hooks = remote_control::host_injector_hooks(core, app::host_injection_options());
  expect_all_set<platform::input::Hooks>(
      "platform::input::Hooks",
      {TAVIX_HOOK(hooks, resolve), TAVIX_HOOK(hooks, check_superseded), TAVIX_HOOK(hooks, control_mode),
       TAVIX_HOOK(hooks, overlay_window)},
      2);  // `focused_element_check` and `session_locked`: the injector asks AT-SPI and logind itself
  // No share: nothing resolves and no overlay lies over it.
  EXPECT_EQ(hooks.resolve(7), std::nullopt);
  EXPECT_EQ(hooks.overlay_window(7), 0u);
}

}  // namespace
}  // namespace tavix::test
