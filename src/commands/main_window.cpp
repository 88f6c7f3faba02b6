/*
 * Controls when the main window comes to the front and which page it shows. A process-wide flag
 * marks the first reveal: the page's paint report or a second launch claims it, and
 * show_main_window does nothing until then. Routes are checked by allowed_route and then built
 * into a script by route_script, which open_main_route runs in the window. The corner functions at
 * the end choose between the rounded and the pill shape.
 */
#include "commands/main_window.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::main_window {

namespace {

constexpr std::string_view kTarget = "desktop_lib";

std::atomic<bool>& revealed_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// The environment is read once and the answer kept, so later changes to the variable have no
// effect. Only the exact value "1" turns the mode on.
bool accessory_mode() {
  static std::once_flag once;
  static bool accessory = false;
  std::call_once(once, [] {
    const char* v = std::getenv("TAVIX_ACCESSORY_UI");
    accessory = v != nullptr && std::string_view(v) == "1";
  });
  return accessory;
}

// The result is a view into the caller's text, so it must not outlive it. Text of white space
// alone gives an empty view.
std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The exchange returns the old value, so among several callers, on whatever threads, just one gets
// true until the flag is reset.
bool claim_first_reveal() { return !revealed_flag().exchange(true); }
bool revealed() { return revealed_flag().load(); }
void reset_reveal_for_testing() { revealed_flag().store(false); }

// Does not touch the revealed flag; a caller doing the first reveal must have claimed it before.
void reveal(shell::Shell& shell, std::string_view reason) {
  const bool accessory = accessory_mode();
  if (!shell.has_window(kLabel)) {
    TAVIX_WARN(kTarget, "{}", "tavix: main window unavailable while activating (" + std::string(reason) + ")");
    return;
  }
  (void)shell.show(kLabel);
  (void)shell.unminimize(kLabel);
  if (!accessory) (void)shell.focus(kLabel);
  if (accessory) TAVIX_INFO(kTarget, "{}", "tavix: main window shown without activation (" + std::string(reason) + ")");
  else TAVIX_INFO(kTarget, "{}", "tavix: main window shown/focused (" + std::string(reason) + ")");
}

void reveal_once(shell::Shell& shell, std::string_view reason) {
  if (!claim_first_reveal()) return;
  TAVIX_INFO(kTarget, "{}", "tavix: revealing main window (" + std::string(reason) + ")");
  reveal(shell, reason);
}

void on_second_instance(shell::Shell& shell, const std::vector<std::string>& args, const std::string&) {
  // The launch arguments are handed over before the window is raised.
  shell.deep_link_arguments(args);
  reveal_once(shell, "single-instance");
  // reveal_once does nothing after the first reveal, so this call is what raises the window for
  // later launches.
  reveal(shell, "single-instance");
}

// Compares after trimming and returns the trimmed text: " /main " gives "/main" and "/meeting/abc"
// passes. "/meeting/" is refused because something must follow the prefix, and "/meeting/abc?x=1"
// because of the query.
std::optional<std::string> allowed_route(std::string_view route) {
  auto t = trim(route);
  if (t == "/main") return std::string(t);
  constexpr std::string_view prefix = "/meeting/";
  if (t.size() > prefix.size() && t.substr(0, prefix.size()) == prefix &&
      t.find_first_of("?#") == std::string_view::npos)
    return std::string(t);
  return std::nullopt;
}

std::string route_script(std::string_view route) {
  std::string literal;
  try {
    // Dumped as JSON, the route becomes a quoted literal with quotes and backslashes escaped, so
    // its text can't end the string inside the script.
    literal = json::dump(json::Json(std::string(route)));
  } catch (const std::exception&) {
    literal = "\"/main\"";  // the route was not valid UTF-8
  }
  // The page's own navigate function is tried first; if it is missing or throws, the script falls
  // through to a full page load of the route.
  std::string script =
      "(() => {\n  const route = __TAVIX_ROUTE__;\n  try {\n    const navigate = window.__tavixNavigate;\n"
      "    if (typeof navigate === 'function') {\n      navigate(route);\n      return;\n    }\n  } catch (_) {}\n"
      "  window.location.assign(route);\n})();";
  const std::string placeholder = "__TAVIX_ROUTE__";
  // Replaced once, at the first match, so the same marker inside a route would stay plain text.
  script.replace(script.find(placeholder), placeholder.size(), literal);
  return script;
}

void register_commands(commands::Dispatcher& d) {
  using commands::Call;
  using commands::CommandReply;

  // The claim stands last in the condition below: a report from another window fails the label
  // checks first and leaves the first reveal unclaimed.
  d.set_sync("frontend_ready", [](const Call& call) -> CommandReply {
    TAVIX_ARG(window_label, call.arguments().required<std::string>("windowLabel"));
    TAVIX_INFO(kTarget, "{}", "tavix: frontend first paint -- window='" + logging::neutralize(window_label) + "'");
    // Every page reports once its document has mounted, with its functions
    // installed: the scripts the core held for it can run now. The report
    // counts for the window it came from, whatever label it names.
    call.shell->page_ready(call.label);
    // Only the main window's own page can report the main window's paint.
    if (window_label == kLabel && call.label == kLabel && claim_first_reveal()) {
      TAVIX_INFO(kTarget, "tavix: revealing main window (frontend-ready)");
      reveal(*call.shell, "frontend-ready");
      TAVIX_INFO(kTarget, "tavix: main window revealed on first paint");
    }
    return commands::reply_null();
  });

  d.set_async("show_main_window", [](Call call) -> Task<CommandReply> {
    // Before the first reveal the request is answered with null and nothing is shown, leaving that
    // reveal to whoever claims the flag.
    if (revealed()) reveal(*call.shell, "menubar-open-tavix");
    co_return commands::reply_null();
  });

  d.set_async("open_main_route", [](Call call) -> Task<CommandReply> {
    TAVIX_CO_ARG(route, call.arguments().required<std::string>("route"));
    auto allowed = allowed_route(route);
    if (!allowed) co_return commands::reply_error("route not allowed: " + route);
    auto& shell = *call.shell;
    // Only a missing window is waited for: 25 tries with 120 ms after each make about 3 s. Once
    // the window exists, a script that fails ends the command at once.
    for (int attempt = 0; attempt < 25; ++attempt) {
      if (!shell.has_window(kLabel)) {
        co_await sleep_for(std::chrono::milliseconds(120));
        continue;
      }
      auto evaluated = shell.eval_script(kLabel, route_script(*allowed));
      if (!evaluated) co_return commands::reply_error("failed to navigate main webview: " + evaluated.error());
      if (revealed()) reveal(shell, "open-main-route");
      (void)shell.unminimize(kLabel);
      (void)shell.focus(kLabel);
      co_return commands::reply_null();
    }
    co_return commands::reply_error("main window never appeared for route " + route);
  });

  d.set_sync("set_main_pill_mode", [](const Call& call) -> CommandReply {
    TAVIX_ARG(active, call.arguments().required<bool>("active"));
    if (!call.shell->has_window(kLabel)) return commands::reply_error("set_main_pill_mode: main window not found");
    // The flag is inverted because set_window_region asks for rounded: active true means pill, so
    // rounded is false.
    auto applied = windows_corner::set_window_region(*call.shell, kLabel, !active);
    if (!applied) return commands::reply_error(applied.error());
    return commands::reply_null();
  });
}

}  // namespace tavix::main_window

namespace tavix::windows_corner {

Result<void> set_window_region(shell::Shell& shell, std::string_view label, bool rounded) {
  if (!shell.has_window(label)) return fail("no hwnd: window " + std::string(label) + " not found");
  return shell.set_rounded_corners(label, rounded);
}

// A failure is only logged; the caller isn't told.
void apply_native_corner_radius(shell::Shell& shell, std::string_view label) {
  auto applied = set_window_region(shell, label, true);
  if (applied)
    TAVIX_INFO("desktop_lib::windows_corner", "{}",
               "tavix: native corner radius applied to '" + std::string(label) + "'");
  else
    TAVIX_WARN("desktop_lib::windows_corner", "{}",
               "tavix: failed to apply native corner radius to '" + std::string(label) + "': " + applied.error());
}

}  // namespace tavix::windows_corner
