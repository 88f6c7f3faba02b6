/*
 * Adapts the shell and the analytics client to the interfaces that the diagnostics code works
 * against, and registers its commands. For a command that needs the application's services,
 * app_for assembles a DiagnosticsApp from the call's shell, the command function runs with it, and
 * reply turns the result into a command reply. The bundle is cheap to rebuild because the lasting
 * parts live elsewhere: the diagnostics state in the shell, the analytics adapter and memory probe
 * in statics.
 */
#include "commands/diagnostics_commands.hpp"

#include <cmath>

#include "commands/main_window.hpp"
#include "commands/windows.hpp"
#include "diagnostics/cockpit/commands.hpp"
#include "diagnostics/cockpit/memory.hpp"
#include "diagnostics/cockpit/state.hpp"
#include "logging/log.hpp"
#include "telemetry/analytics/analytics.hpp"

namespace tavix::diagnostics_commands {
namespace {

using commands::Call;
using commands::CommandReply;

// Lets diagnostics handle windows without knowing the shell. It holds a plain reference, so the
// shell must outlive it and any DiagnosticsApp that shares it.
class ShellCockpitWindows final : public diagnostics::CockpitWindows {
 public:
  explicit ShellCockpitWindows(shell::Shell& shell) : shell_(shell) {}
  bool exists(std::string_view label) override { return shell_.has_window(label); }
  // The results are dropped on purpose of the void interface, so a step that fails does not keep
  // the next from being tried. Focus comes last, once the window has been shown and restored.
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
    // The spec has fractional sizes and the shell takes whole ones. lround goes to the nearest
    // integer, halves away from zero, so 419.5 becomes 420 where a plain cast would give 419.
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
    // Having no placement is passed on as an empty result, which leaves the choice of a position
    // to the caller.
    if (!placed) return std::nullopt;
    return diagnostics::WindowPosition{static_cast<double>(placed->first), static_cast<double>(placed->second)};
  }
  void set_position(std::string_view label, diagnostics::WindowPosition p) override {
    (void)shell_.set_position(label, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
  }

 private:
  shell::Shell& shell_;
};

// The usage events diagnostics records ("reconnect" and
// "remote_video_stalled"), handed to the process's analytics client with
// their closed value lists; anything else is not a diagnostics event.
class ProductAnalytics final : public diagnostics::Analytics {
 public:
  void capture(std::string_view event, json::OrderedJson properties) override {
    // A missing property and one that is not a string both read as empty. The type is tested first
    // because get<std::string> throws on other JSON types.
    auto text = [&](const char* key) {
      auto it = properties.find(key);
      return it != properties.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (event == "reconnect") {
      const auto outcome = text("outcome");
      // Any other outcome is not recorded and drops through to the debug line at the end.
      if (outcome == "recovered" || outcome == "failed") {
        analytics::capture(analytics::product_event::reconnect(outcome == "recovered" ? analytics::Outcome::recovered
                                                                                      : analytics::Outcome::failed));
        return;
      }
    } else if (event == "remote_video_stalled") {
      const auto source = text("source");
      const auto sharer = text("sharer_kind");
      // Unlike a reconnect, a stall is recorded even with unfamiliar values, which fall to the
      // last choice: source "gallery" without a sharer_kind is sent as gallery and unknown, and an
      // unfamiliar source as native.
      analytics::capture(
          analytics::product_event::remote_video_stalled(source == "stats"     ? analytics::StallSource::stats
                                                         : source == "gallery" ? analytics::StallSource::gallery
                                                                               : analytics::StallSource::native,
                                                         sharer == "native" ? analytics::SharerKind::native
                                                         : sharer == "web"  ? analytics::SharerKind::web
                                                                            : analytics::SharerKind::unknown));
      return;
    }
    TAVIX_DEBUG("desktop_lib::diagnostics", "{}", "diagnostics: no usage event for " + std::string(event));
  }
  void capture_reconnect() override { analytics::capture_reconnect(); }
};

// Builds a new bundle on each call, sharing the two static objects. Initialising those is
// thread-safe in C++, so simultaneous first calls still create one of each.
diagnostics::DiagnosticsApp app_for(shell::Shell& shell) {
  // One of each for the process: the memory figure is cached across calls.
  static const auto product_analytics = std::make_shared<ProductAnalytics>();
  static const auto memory = std::make_shared<diagnostics::ProcMemoryProbe>();
  diagnostics::DiagnosticsApp app;
  app.state = shell.state().get<diagnostics::DiagnosticsState>();
  // A borrowed pointer, like the reference inside the windows adapter: a copy of the bundle kept
  // by a longer task must not outlive the shell.
  app.events = &shell;
  app.analytics = product_analytics;
  app.memory = memory;
  app.windows = std::make_shared<ShellCockpitWindows>(shell);
  app.sleeper = diagnostics::runtime_sleeper();
  app.executor = shell.runtime().executor();
  return app;
}

// Takes the result by value so that the JSON can be moved into the reply instead of copied.
CommandReply reply(Result<json::OrderedJson> r) {
  if (!r) return commands::reply_error(r.error());
  return std::move(*r);
}

}  // namespace

// Gives code outside this file the same bundle the commands use, including the shared analytics
// adapter and memory probe.
diagnostics::DiagnosticsApp diagnostics_app(shell::Shell& shell) { return app_for(shell); }

void register_commands(commands::Dispatcher& d) {
  d.set_sync("set_cockpit_open", [](const Call& call) {
    return reply(diagnostics::set_cockpit_open_command(app_for(*call.shell), call.arguments()));
  });
  d.set_sync("get_event_journal",
             [](const Call& call) { return reply(diagnostics::get_event_journal_command(app_for(*call.shell))); });
  d.set_sync("get_network_snapshot",
             [](const Call& call) { return reply(diagnostics::get_network_snapshot_command(app_for(*call.shell))); });
  // The return type is spelled out because a coroutine's cannot be deduced, unlike those of the
  // plain lambdas around it.
  d.set_async("open_network_cockpit_window", [](Call call) -> Task<CommandReply> {
    co_return reply(diagnostics::open_network_cockpit_window_command(app_for(*call.shell)));
  });
  d.set_sync("record_video_stream_state", [](const Call& call) {
    return reply(diagnostics::record_video_stream_state_command(app_for(*call.shell), call.arguments()));
  });
  // The two camera receiver commands work from their arguments alone, so no bundle is built for
  // them.
  d.set_sync("record_camera_receiver_interval", [](const Call& call) {
    return reply(diagnostics::record_camera_receiver_interval_command(call.arguments()));
  });
  d.set_sync("record_camera_receiver_lifecycle", [](const Call& call) {
    return reply(diagnostics::record_camera_receiver_lifecycle_command(call.arguments()));
  });
}

}  // namespace tavix::diagnostics_commands
