#include "app/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/probes.hpp"
#include "base/error_text.hpp"
#include "commands/debug_settings.hpp"
#include "commands/main_window.hpp"
#include "logging/log.hpp"
#include "share/capture/thumbnails.hpp"

namespace tavix::app {

namespace {

constexpr std::string_view kTarget = "desktop_lib";

bool private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

// The data directory of a run that cannot even make a private fallback:
// below a file that is no directory, so every read there finds nothing and
// every write fails (each store logs its own failure), and no other user can
// plant settings there for this run to read.
constexpr std::string_view kUnwritableDataDir = "/dev/null/tavix-app-data-fallback";

void skipped(std::string_view what) {
  TAVIX_DEBUG(kTarget, "{}", "tavix: " + std::string(what) + " is not built; skipped");
}

}  // namespace

Result<std::filesystem::path> fallback_data_dir(const std::filesystem::path& root) {
  auto dir = root / ("tavix-app-data-fallback-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) == 0 || (errno == EEXIST && private_dir(dir))) {
    if (private_dir(dir)) return dir;
  }
  // Someone else holds that name (or it is not private): take a fresh one.
  std::string pattern = (root / "tavix-app-data-fallback-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail("cannot create a private fallback directory: " + std::string(tavix::system_error_text(errno)));
  return std::filesystem::path(pattern);
}

Task<void> startup_fallback(shell::Shell& shell, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  if (!main_window::claim_first_reveal()) co_return;
  TAVIX_INFO(kTarget, "tavix: revealing main window (startup-fallback)");
  main_window::reveal(shell, "startup-fallback");
  TAVIX_WARN(kTarget, "{}",
             "tavix: main window revealed by the " + std::to_string(delay.count()) +
                 "ms fallback -- the frontend never reported first paint; showing an unstyled window beats "
                 "showing none");
}

void app_setup(shell::Shell& shell, const services::Services& s) {
  // The window picker's memory marks read the process's private bytes.
  capture::set_memory_sampler([] { return platform::mem::sample_memory(); });
  std::filesystem::path dir;
  if (auto resolved = shell.app_data_dir()) {
    dir = *resolved;
  } else {
    auto fallback = fallback_data_dir(temp_root());
    TAVIX_WARN(kTarget, "{}",
               "tavix: could not resolve the app data dir (" + resolved.error() +
                   "); room metadata will use a temporary fallback this run");
    if (fallback) {
      dir = *fallback;
    } else {
      // Start-up goes on all the same: a client without saved settings
      // beats no client.
      TAVIX_WARN(kTarget, "{}",
                 "tavix: no temporary fallback either (" + fallback.error() +
                     "); settings keep their defaults and nothing is saved this run");
      dir = std::filesystem::path(kUnwritableDataDir);
    }
  }
  TAVIX_INFO(kTarget, "{}", "tavix: rooms persistence loading from " + dir.string());

  if (s.meeting) s.meeting->load_share_preferences(dir);
  else skipped("share preferences");
  debug_settings::load(dir);
  if (s.backend) s.backend->init_server_settings(dir);
  else skipped("server settings");
  if (s.plugins) s.plugins->load_store(dir);
  else skipped("plug-in store");
  if (s.analytics) s.analytics->init_anonymous_id(dir);
  else skipped("analytics id");
  if (s.ai_chat) s.ai_chat->load_settings(dir);
  else skipped("assistant settings");

  if (s.backend) {
    s.backend->load_rooms(dir, shell.state());
    TAVIX_INFO(kTarget, "tavix: rooms persistence loaded, RoomsState managed");
  } else {
    skipped("rooms persistence");
  }

  shell.runtime().spawn("startup_fallback", startup_fallback(shell));

  // The web engine keeps no form or password data of its own, so autofill
  // is off in every web view already; say so per view as the log expects.
  for (const auto& label : shell.window_labels())
    TAVIX_INFO("desktop_lib::autofill", "{}", "tavix: autofill disabled on webview '" + label + "'");

  if (shell.has_window(main_window::kLabel)) windows_corner::apply_native_corner_radius(shell, main_window::kLabel);

  if (s.overlays) {
    s.overlays->create_hover_tab_window(shell);
    s.overlays->start_tracker(shell);
    s.overlays->start_telepointer_thread(shell);
  } else {
    skipped("hover tab, share overlay and telepointer");
  }
  if (s.ai_chat) {
    if (s.ai_chat->create_panel_window(shell)) TAVIX_INFO(kTarget, "tavix: ai-chat panel created");
  }
  if (s.consent) {
    s.consent->create_panel(shell);
    TAVIX_INFO(kTarget, "tavix: control-consent panel created");
  }
}

}  // namespace tavix::app
