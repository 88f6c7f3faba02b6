#pragma once
// The desktop shell over Qt WebEngine, as start-up builds and runs it. This
// header stays Qt-free: the app layer configures the shell here and the
// shell runs the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/managed_state.hpp"
#include "shell/shell.hpp"

namespace tavix::shell {

// Our pages' origin: a secure custom scheme served from the embedded assets.
// (`tavix` itself is the deep-link scheme and never loads pages.)
inline constexpr std::string_view kAssetScheme = "tavix-app";
inline constexpr std::string_view kAssetOrigin = "tavix-app://localhost";
inline constexpr std::string_view kDeepLinkScheme = "tavix";
// The shell's own pages and scripts, served beside the front end's assets:
// the channel client, and a bare page that exercises the bridge (the
// end-to-end tests and a developer checking a build drive it). That page can
// call every command the main window may, so it is served only while the
// engine takes a remote debugger (see `remote_debugging_on`).
inline constexpr std::string_view kShellPathPrefix = "/__tavix/";
inline constexpr std::string_view kWebChannelScriptPath = "/__tavix/qwebchannel.js";
inline constexpr std::string_view kBridgeCheckPage = "/__tavix/bridge-check.html";
inline constexpr std::string_view kBridgeCheckScript = "/__tavix/bridge-check.js";
// The notice a window shows in place of a page whose render process kept
// ending (one for the meeting page, one for any other), and the address its
// Reload button goes to, which loads the page it stands in for again.
inline constexpr std::string_view kStoppedPage = "/__tavix/stopped.html";
inline constexpr std::string_view kMeetingStoppedPage = "/__tavix/meeting-stopped.html";
inline constexpr std::string_view kReloadStoppedPath = "/__tavix/reload-stopped";
// Raw-reply calls: GET <kRawCallPrefix><window token>/<command>. The token is
// the `rawPath` the shell gives each window's bridge object (and no other
// page), so the label the access tables judge is still the shell's own.
inline constexpr std::string_view kRawCallPrefix = "/__tavix/raw/";

struct Asset {
  std::string mime;
  std::string bytes;  // decompressed
};

// What the shell runs with: built once at start-up by the application
// context and never changed.
struct AppContext {
  std::string identifier = "com.tavix.app";
  std::string version;
  // The application's window icon (PNG bytes), or none.
  std::optional<std::string> icon_png;
  // Windows created (hidden unless marked visible) before the set-up hook.
  std::vector<WindowSpec> windows;
  // The embedded front end: a request's URL path ("/main") to the asset
  // that answers it (fallbacks included), or none.
  std::function<std::optional<Asset>(std::string_view url_path)> assets;
  // The access tables: may the window with this label make this call? The
  // refusal text is the page's answer. `own_origin`: the calling page was
  // served by our asset scheme. Empty: only own-origin pages may call.
  std::function<Result<void>(std::string_view label, std::string_view command, bool own_origin)> judge;
  // The URL opener's scope; empty: mail, telephone and web links.
  std::function<Result<void>(std::string_view url)> check_open_url;
  // The events a page may emit; empty: any.
  std::function<bool(std::string_view event)> page_may_emit;
};

using SecondInstanceCallback =
    std::function<void(Shell& shell, const std::vector<std::string>& args, const std::string& cwd)>;
using SetupHook = std::function<void(Shell& shell)>;
// Runs on the main thread once the event loop has ended, while the shell and
// its windows still exist: threads that reach the shell stop here.
using TeardownHook = std::function<void(Shell& shell)>;

class DesktopShellBuilder {
 public:
  DesktopShellBuilder();
  ~DesktopShellBuilder();
  DesktopShellBuilder(const DesktopShellBuilder&) = delete;
  DesktopShellBuilder& operator=(const DesktopShellBuilder&) = delete;

  ManagedState& state();

  // Built-in services, in the order start-up adds them.
  DesktopShellBuilder& single_instance(SecondInstanceCallback on_second_instance);
  DesktopShellBuilder& deep_link();
  DesktopShellBuilder& clipboard();
  DesktopShellBuilder& opener();
  DesktopShellBuilder& updater();
  DesktopShellBuilder& process();

  DesktopShellBuilder& setup(SetupHook hook);
  DesktopShellBuilder& teardown(TeardownHook hook);
  DesktopShellBuilder& command_handler(CommandHandler handler);
  DesktopShellBuilder& raw_command_handler(RawCommandHandler handler);

  // Runs the shell on this (the main) thread until the event loop ends;
  // returns the process exit code. A second launch hands its arguments to
  // the running instance and returns 0 without opening a window.
  int run(int argc, char** argv, AppContext context);

  struct Config;  // the shell's own record of what was configured

 private:
  std::unique_ptr<Config> config_;
};

// The deep links among a launch's arguments ("tavix://..."), in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args);

// Whether the URL opener may open this URL: mail, telephone and web links.
bool opener_allows(std::string_view url);

// The words of a switch string of the page engine (QTWEBENGINE_CHROMIUM_FLAGS,
// the windows' browser arguments): the runs between ASCII white space, any
// number of spaces, tabs or line ends apart. A quote is an ordinary
// character. Neither caller needs more: our own switches hold no quotes and
// no value with a space, and the user's switches go back to the engine
// through the same variable, joined by one space, so a quoted value's words
// reach it in their order (a run of spaces inside it becomes one) and what
// the quotes mean stays the engine's reading. Honouring quotes here would
// only make the merge re-quote what it joins; and the debugging-port switch
// we look for has a number for its value, never a space.
std::vector<std::string_view> engine_switch_words(std::string_view switches);

// The page engine's switches from the user's (QTWEBENGINE_CHROMIUM_FLAGS)
// and ours, the user's first. The engine keeps only the last of several
// switches of one name, so the feature lists (--enable-features,
// --disable-features and their Blink counterparts) become one switch each,
// at the place of the first, holding every feature named in any of them
// once, in the order they came.
std::string merge_engine_switches(std::string_view given, std::string_view ours);

// Whether the page engine takes a remote debugger: Qt's switch
// QTWEBENGINE_REMOTE_DEBUGGING (`qt_switch`, null when unset; empty counts as
// unset, as Qt reads it) or the engine's own --remote-debugging-port=PORT
// among its switches (QTWEBENGINE_CHROMIUM_FLAGS) or the launch's arguments,
// where, as the engine reads them, the last such switch decides and a lone
// "--" ends the switches.
// A debugger attached that way drives every page anyway; without one, no page
// of our origin may load the bridge-check page.
bool remote_debugging_on(const char* qt_switch, std::string_view engine_switches, const std::vector<std::string>& args);

// The per-user application data directory: $XDG_DATA_HOME/<identifier>, or
// ~/.local/share/<identifier>.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

}  // namespace tavix::shell
