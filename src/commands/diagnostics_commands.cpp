#include "commands/diagnostics_commands.hpp"

#include <cmath>

#include "commands/main_window.hpp"
#include "commands/windows.hpp"
#include "diagnostics/commands.hpp"
#include "diagnostics/state.hpp"

namespace tavix::diagnostics_commands {
namespace {

using commands::Call;
using commands::CommandReply;

class ShellCockpitWindows final : public diagnostics::CockpitWindows {
 public:
  explicit ShellCockpitWindows(shell::Shell& shell) : shell_(shell) {}
  bool exists(std::string_view label) override { return shell_.has_window(label); }
  void show_restore_focus(std::string_view label) override {
    (void)shell_.show(label);
    (void)shell_.unminimize(label);
    (void)shell_.focus(label);
  }
  Result<void> build(const Spec& spec) override {
    shell::WindowSpec w;
    w.label = spec.label;
    w.page = spec.page;
    w.title = spec.title;
    w.width = static_cast<int>(std::lround(spec.width));
    w.height = static_cast<int>(std::lround(spec.height));
    w.min_width = static_cast<int>(std::lround(spec.min_width));
    w.min_height = static_cast<int>(std::lround(spec.min_height));
    w.visible = true;
    w.browser_args = spec.browser_arguments;
    return shell_.create_window(w);
  }
  void apply_native_corner_radius(std::string_view label) override {
    windows_corner::apply_native_corner_radius(shell_, label);
  }
  std::optional<diagnostics::WindowPosition> main_window_frame(double width, double height) override {
    auto placed = window_picker::main_window_frame(shell_, static_cast<int>(std::lround(width)),
                                                   static_cast<int>(std::lround(height)));
    if (!placed) return std::nullopt;
    return diagnostics::WindowPosition{static_cast<double>(placed->first), static_cast<double>(placed->second)};
  }
  void set_position(std::string_view label, diagnostics::WindowPosition p) override {
    (void)shell_.set_position(label, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
  }

 private:
  shell::Shell& shell_;
};

diagnostics::DiagnosticsApp app_for(shell::Shell& shell) {
  diagnostics::DiagnosticsApp app;
  app.state = shell.state().get<diagnostics::DiagnosticsState>();
  app.events = &shell;
  app.windows = std::make_shared<ShellCockpitWindows>(shell);
  app.sleeper = diagnostics::runtime_sleeper();
  app.executor = shell.runtime().executor();
  return app;
}

CommandReply reply(Result<json::OrderedJson> r) {
  if (!r) return commands::reply_error(r.error());
  return std::move(*r);
}

}  // namespace

diagnostics::DiagnosticsApp diagnostics_app(shell::Shell& shell) { return app_for(shell); }

void register_commands(commands::Dispatcher& d) {
  d.set_sync("set_cockpit_open", [](const Call& call) {
    return reply(diagnostics::set_cockpit_open_command(app_for(*call.shell), call.arguments()));
  });
  d.set_sync("get_event_journal",
             [](const Call& call) { return reply(diagnostics::get_event_journal_command(app_for(*call.shell))); });
  d.set_sync("get_network_snapshot",
             [](const Call& call) { return reply(diagnostics::get_network_snapshot_command(app_for(*call.shell))); });
  d.set_async("open_network_cockpit_window", [](Call call) -> Task<CommandReply> {
    co_return reply(diagnostics::open_network_cockpit_window_command(app_for(*call.shell)));
  });
  d.set_sync("record_video_stream_state", [](const Call& call) {
    return reply(diagnostics::record_video_stream_state_command(app_for(*call.shell), call.arguments()));
  });
  d.set_sync("record_camera_receiver_interval", [](const Call& call) {
    return reply(diagnostics::record_camera_receiver_interval_command(call.arguments()));
  });
  d.set_sync("record_camera_receiver_lifecycle", [](const Call& call) {
    return reply(diagnostics::record_camera_receiver_lifecycle_command(call.arguments()));
  });
}

}  // namespace tavix::diagnostics_commands
