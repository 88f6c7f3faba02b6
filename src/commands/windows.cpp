/*
 * Registers the commands that quit or restart the process and open the settings window, and ties
 * every other command group to one dispatcher. Start-up goes through commands::register_commands,
 * which hands each group the dispatcher plus the services it needs. After that, work happens only
 * when a handler is called, and the handler reaches windows, monitors and saved state through the
 * shell of its call. The settings handler takes its window from window_spec and its position from
 * the window_picker helpers, which work in logical pixels.
 */
#include "commands/windows.hpp"

#include <algorithm>
#include <chrono>

#include "commands/ai_chat_commands.hpp"
#include "commands/app_info.hpp"
#include "commands/capture_commands.hpp"
#include "commands/compositor_commands.hpp"
#include "commands/consent_commands.hpp"
#include "commands/debug_settings.hpp"
#include "commands/diagnostics_commands.hpp"
#include "commands/hover_tab_commands.hpp"
#include "commands/logging_commands.hpp"
#include "commands/main_window.hpp"
#include "commands/meeting_commands.hpp"
#include "commands/plugin_commands.hpp"
#include "commands/pointer_commands.hpp"
#include "commands/region_commands.hpp"
#include "commands/remote_control_commands.hpp"
#include "commands/room_services_commands.hpp"
#include "commands/rooms_commands.hpp"
#include "commands/share_commands.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::quit {

using commands::Call;
using commands::CommandReply;

void register_commands(commands::Dispatcher& d, services::Services services) {
  // The handler keeps its own copy of the services, so it does not depend on the caller's object
  // after registration. The copy lives in the closure and is read again after the first
  // suspension, so the dispatcher must keep the closure alive until the task ends.
  d.set_async("quit_app", [services](Call call) -> Task<CommandReply> {
    auto& shell = *call.shell;
    // Leaving needs both a stored session and a meeting service; with either one absent the step
    // is skipped and quitting goes on. The steps are ordered: leave the room, drain the analytics,
    // and only then exit, because both waits need a running process.
    if (auto session = shell.state().get<session::SessionState>(); session && services.meeting)
      co_await services.meeting->leave_room(shell, *session);
    if (services.analytics) {
      // Named: this compiler destroys a temporary made inside a co_await
      // expression twice.
      auto drain = services.analytics->drain_for_quit();
      co_await std::move(drain);
    }
    TAVIX_INFO("desktop_lib::quit", "quit: quit_app command -- exiting(0)");
    shell.exit(0);
    co_return commands::reply_null();
  });

  d.set_sync("restart_app", [](const Call& call) -> CommandReply {
    TAVIX_ARG(reason, call.arguments().optional<std::string>("reason"));
    TAVIX_INFO("desktop_lib", "{}",
               "tavix: restart requested from permission flow (reason: " +
                   logging::neutralize(reason.value_or("unspecified")) + ")");
    call.shell->restart();
    return json::OrderedJson(true);
  });
}

}  // namespace tavix::quit

namespace tavix::window_picker {

// Monitor values are divided by the scale to get logical pixels, and a scale below 1 counts as 1,
// which also rules out a division by zero. A 1920x1080 monitor at scale 1.5 is 1280x720, so a
// 480x720 window lands 400 right of its origin and 0 below it. A window larger than the monitor
// would get a negative margin; the max pins it to the origin instead.
std::pair<int, int> centre_on(const shell::Monitor& m, int width, int height) {
  const double scale = std::max(1.0, m.scale);
  const double ox = m.x / scale, oy = m.y / scale;
  const double mw = m.width / scale, mh = m.height / scale;
  const double x = std::max(ox, ox + (mw - width) / 2.0);
  const double y = std::max(oy, oy + (mh - height) / 2.0);
  return {static_cast<int>(x), static_cast<int>(y)};
}

std::optional<std::pair<int, int>> main_window_frame(shell::Shell& shell, int width, int height) {
  auto monitor = shell.monitor_of(main_window::kLabel);
  if (!monitor) monitor = shell.monitor_of("");
  if (!monitor) return std::nullopt;
  return centre_on(*monitor, width, height);
}

}  // namespace tavix::window_picker

namespace tavix::settings_window {

shell::WindowSpec window_spec() {
  shell::WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.page = "settings.html";
  spec.title = "Tavix \xE2\x80\x94 Settings";
  spec.width = 480;
  spec.height = 720;
  spec.min_width = 400;
  spec.min_height = 520;
  spec.visible = true;
  spec.browser_args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
      "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";
  return spec;
}

void register_commands(commands::Dispatcher& d) {
  using commands::Call;
  using commands::CommandReply;
  // At most one window carries this label: a second request brings the existing one forward and
  // creates nothing. Only a failed creation is reported to the caller; showing, focusing and
  // positioning are best effort.
  d.set_async("open_settings_window", [](Call call) -> Task<CommandReply> {
    auto& shell = *call.shell;
    if (shell.has_window(kLabel)) {
      (void)shell.show(kLabel);
      (void)shell.unminimize(kLabel);
      (void)shell.focus(kLabel);
      co_return commands::reply_null();
    }
    if (auto created = shell.create_window(window_spec()); !created) co_return commands::reply_error(created.error());
    windows_corner::apply_native_corner_radius(shell, kLabel);
    // The size here has to match window_spec, or the window ends up off centre. Without a monitor
    // the window stays where it was created.
    if (auto pos = window_picker::main_window_frame(shell, 480, 720))
      (void)shell.set_position(kLabel, pos->first, pos->second);
    co_return commands::reply_null();
  });
}

}  // namespace tavix::settings_window

namespace tavix::commands {

// A group's commands exist only once its function has run here, so a new group needs its own line.
// Groups that take a service receive it now, so the services must be filled in before this call.
void register_commands(Dispatcher& dispatcher, const services::Services& services) {
  main_window::register_commands(dispatcher);
  quit::register_commands(dispatcher, services);
  settings_window::register_commands(dispatcher);
  debug_settings::register_commands(dispatcher);
  app_info::register_commands(dispatcher);
  logging_commands::register_commands(dispatcher);
  room_services_commands::register_commands(dispatcher);
  meeting_commands::register_commands(dispatcher, services.meeting_app);
  rooms_commands::register_commands(dispatcher);
  diagnostics_commands::register_commands(dispatcher);
  capture_commands::register_commands(dispatcher);
  compositor_commands::register_commands(dispatcher);
  region_commands::register_commands(dispatcher);
  share_commands::register_commands(dispatcher, services.meeting_app);
  consent_commands::register_commands(dispatcher);
  plugin_commands::register_commands(dispatcher);
  ai_chat_commands::register_commands(dispatcher);
  pointer_commands::register_commands(dispatcher);
  hover_tab_commands::register_commands(dispatcher);
  remote_control_commands::register_commands(dispatcher, services.meeting_app);
}

}  // namespace tavix::commands
