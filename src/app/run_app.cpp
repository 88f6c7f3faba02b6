#include "app/run_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/context.hpp"
#include "app/dotenv.hpp"
#include "app/meeting_wiring.hpp"
#include "app/probes.hpp"
#include "app/setup.hpp"
#include "base/thread.hpp"
#include "commands/ai_chat_commands.hpp"
#include "commands/consent_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/hover_tab_commands.hpp"
#include "commands/main_window.hpp"
#include "commands/plugin_commands.hpp"
#include "commands/pointer_commands.hpp"
#include "commands/rooms_commands.hpp"
#include "commands/windows.hpp"
#include "overlays/sharer_overlay/tracker.hpp"
#include "overlays/telepointer/sender.hpp"
#include "telemetry/analytics/analytics.hpp"
#include "telemetry/crash_reports/consent.hpp"
#include "telemetry/crash_reports/crash_report.hpp"
#include "view/compositor/registry.hpp"
#ifdef TAVIX_HAVE_AUDIO
#include "commands/audio_commands.hpp"
#include "commands/share_audio_commands.hpp"
#endif
#ifdef TAVIX_HAVE_CAMERA
#include "commands/camera_commands.hpp"
#endif
#include "diagnostics/cockpit/state.hpp"
#include "logging/init.hpp"
#include "logging/log.hpp"
#include "session/state/session_state.hpp"
#include "share/publisher/diagnostic_events.hpp"
#include "shell/desktop_shell.hpp"

namespace tavix::app {
namespace {

// The analytics client as quit and the set-up hook see it.
class ProcessAnalytics final : public services::Analytics {
 public:
  void init_anonymous_id(const std::filesystem::path& dir) override { analytics::init_anonymous_id(dir); }
  Task<void> drain_for_quit() override { return analytics::process_analytics().drain_for_quit(); }
};

}  // namespace
}  // namespace tavix::app

#ifndef TAVIX_APP_SOURCE_DIR
#define TAVIX_APP_SOURCE_DIR "/nonexistent/src/app"
#endif

namespace tavix::app {

namespace {
constexpr std::string_view kTarget = "desktop_lib";
}

std::filesystem::path first_dotenv_path() { return std::filesystem::path(TAVIX_APP_SOURCE_DIR).parent_path() / ".env"; }
std::filesystem::path second_dotenv_path() { return std::filesystem::path(TAVIX_APP_SOURCE_DIR) / ".env"; }

// Crash reporting and the saved privacy choices come before the log: a
// user's opt-out must hold from the first line of start-up, and start-up's
// own records already become breadcrumbs.
std::string start_logging() {
  std::optional<telemetry::LoadedChoices> saved;
  if (auto dir = shell::resolve_app_data_dir("com.tavix.app")) {
    saved = telemetry::load_saved_choices(*dir / telemetry::kChoicesFileName);
  }
  crash_reports::init();
  // The media pipeline's known conditions leave the process as typed
  // diagnostic events.
  publisher::set_diagnostic_sink(publisher::crash_report_sink());
  auto file = logging::init().string();
  if (saved && saved->warning) TAVIX_WARN("desktop_lib::logging", "{}", *saved->warning);
  if (saved) analytics::process_analytics().apply_saved_choice(saved->choices);
  return file;
}

void register_app_commands(commands::Dispatcher& dispatcher, const services::Services& services) {
  commands::register_commands(dispatcher, services);
#ifdef TAVIX_HAVE_AUDIO
  audio_commands::register_commands(dispatcher);
  share_audio_commands::register_commands(dispatcher);
#endif
#ifdef TAVIX_HAVE_CAMERA
  camera_commands::register_commands(dispatcher);
#endif
}

int run_app(int argc, char** argv, services::Services services) {
  if (!services.analytics) services.analytics = std::make_shared<ProcessAnalytics>();
  if (!services.backend) services.backend = rooms_commands::make_backend_service();
  if (!services.meeting) services.meeting = make_meeting_service();
  if (!services.meeting_app) services.meeting_app = meeting_app;
  if (!services.consent) services.consent = consent_commands::make_consent_service();
  if (!services.plugins) services.plugins = plugin_commands::make_plugins_service();
  if (!services.ai_chat) services.ai_chat = ai_chat_commands::make_ai_chat_service();
  if (!services.overlays) services.overlays = pointer_commands::make_overlay_service();
  auto log_file = start_logging();
  TAVIX_INFO(kTarget, "{}",
             "tavix: app startup begin on unsupported native-media platform (log file: " + log_file + ")");
  platform::fd::log_soft_limit();
  // Linux has no process DPI awareness switch: Qt follows each screen's scale.
  TAVIX_INFO(kTarget, "tavix: process DPI awareness is per-monitor already (Qt follows each screen's scale)");

  dotenv::load_dotenv_file(first_dotenv_path());
  dotenv::load_dotenv_file(second_dotenv_path());

  shell::DesktopShellBuilder builder;
  builder.state().manage(std::make_shared<session::SessionState>());
#ifdef TAVIX_HAVE_AUDIO
  builder.state().manage(std::make_shared<audio::AudioDevicePreferences>());
#endif
  builder.state().manage(std::make_shared<session::CameraDevicePreferences>());
  builder.state().manage(std::make_shared<diagnostics::DiagnosticsState>());

  builder.single_instance(main_window::on_second_instance).deep_link().clipboard().opener().updater().process();

  auto dispatcher = std::make_shared<commands::Dispatcher>();
  register_app_commands(*dispatcher, services);
  builder.setup([services](shell::Shell& shell) {
    app_setup(shell, services);
    install_meeting_readers(shell);
  });
  // The trackers' threads reach the shell: they stop while it still exists.
  builder.teardown([](shell::Shell&) {
    hover_tab_commands::stop_tracker();
    telepointer::stop_worker_thread();
    sharer_overlay::stop_tracker();
    // The compositor thread outlives the shell as well.
    compositor::set_application_handle(nullptr);
  });
  builder.command_handler(
      [dispatcher](shell::Shell& shell, shell::Invoke&& call) { return dispatcher->dispatch(shell, std::move(call)); });
#ifdef TAVIX_HAVE_CAMERA
  builder.raw_command_handler(
      [](shell::Shell&, std::string_view command, std::string_view) { return camera_commands::raw_command(command); });
#endif

  std::optional<shell::AppContext> context;
  bool panicked = false;
  {
    NamedThread builder_thread({"tavix-gen-context", std::size_t{8} * 1024 * 1024}, [&] {
      try {
        context = generate_context();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the generated application context panicked during creation: %s\n", e.what());
        panicked = true;
      }
    });
    builder_thread.join();
  }
  if (panicked || !context) std::exit(101);  // NOLINT(concurrency-mt-unsafe): the builder thread has ended

  const int code = builder.run(argc, argv, std::move(*context));
  // The normal end of a run: the next start's previous-session analysis
  // reads it as a shutdown, not as a vanished process.
  TAVIX_INFO("desktop_lib::quit", "quit: app exit (code {})", code);
  // The engine's, the runtime's and the libraries' threads still run here.
  // Tearing the process's static objects down under them crashes at random
  // (an engine thread's log line meeting a destroyed logger), and the next
  // start would then report this quit as a crash. What must reach the disk
  // or the network is flushed, and the process ends without static
  // destructors, as a restart's exec does.
  crash_reports::flush(std::chrono::seconds(2));
  logging::flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips LeakSanitizer's own check at exit; a sanitized build makes
  // it here, where a quit ends the app. A leak ends the process with the
  // sanitizer's exit code and its report on stderr.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace tavix::app
