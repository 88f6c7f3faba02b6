/*
 * Manages the window picker's window and answers the commands that list windows and fetch
 * thumbnails. Opening creates the window hidden if needed, places it, and ends in show_existing,
 * which shows it, starts the change watcher and announces it; hide and toggle announce its
 * closing. The capture handlers run their blocking work on the shell's runtime and turn both
 * exceptions and returned errors into error replies. Whether the window exists is asked of the
 * shell on each call, not remembered here.
 */
#include "commands/capture_commands.hpp"

#include <exception>

#include "base/base64.hpp"
#include "commands/main_window.hpp"
#include "commands/windows.hpp"
#include "share/capture/thumbnails.hpp"
#include "share/capture/window_change_watcher.hpp"
#include "share/capture/window_source.hpp"

namespace tavix::window_picker {
namespace {

json::OrderedJson open_payload(bool open) {
  json::OrderedJson j;
  j["open"] = open;
  return j;
}

bool picker_showing(shell::Shell& shell) {
  if (!shell.has_window(kLabel)) return false;
  auto visible = shell.is_visible(kLabel);
  auto minimized = shell.is_minimized(kLabel);
  // The two queries fail in different directions. If visibility cannot be read, the picker counts
  // as not showing; if the minimized state cannot be read, it counts as not minimized. Visible
  // with an unknown minimized state therefore gives true.
  return visible && *visible && !(minimized && *minimized);
}

void show_existing(shell::Shell& shell) {
  (void)shell.show(kLabel);
  (void)shell.unminimize(kLabel);
  capture::WatcherHost host;
  host.events = &shell;
  // The watcher calls this later to learn whether the picker is on screen, so the captured shell
  // must outlive the watcher. The window is shown before the watcher starts, so an early question
  // does not find it still hidden.
  host.picker_visible = [&shell] { return picker_showing(shell); };
  capture::start_window_change_watcher(std::move(host));
  shell.emit_all(kOpened, json::OrderedJson(nullptr));
  emit_visibility(shell, true);
}

}  // namespace

shell::WindowSpec window_spec() {
  shell::WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.page = "window-picker.html";
  spec.title = "Tavix - Share a Window";
  spec.width = 820;
  spec.height = 700;
  spec.min_width = 560;
  spec.min_height = 460;
  // Created hidden so that the corners and the position can be set before the user sees it;
  // show_existing makes it visible.
  spec.visible = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.browser_args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --ignore-gpu-blocklist --enable-gpu "
      "--enable-gpu-compositing --enable-zero-copy --enable-accelerated-video-decode";
  return spec;
}

void emit_visibility(shell::Shell& shell, bool open) { shell.emit_all(kVisibilityChanged, open_payload(open)); }

Result<void> open(shell::Shell& shell) {
  if (shell.has_window(kLabel)) {
    show_existing(shell);
    return {};
  }
  if (auto created = shell.create_window(window_spec()); !created) {
    // Creation can fail because another call made the same window between the check and here.
    // Looking again tells that case, which counts as success, from a real failure.
    if (!shell.has_window(kLabel)) return fail(created.error());
    show_existing(shell);  // another opening made it meanwhile
    return {};
  }
  windows_corner::apply_native_corner_radius(shell, kLabel);
  // The size must match the width and height in window_spec, or the position is worked out for a
  // window of another size. With no position available, the window stays where it was created.
  if (auto pos = main_window_frame(shell, 820, 700)) (void)shell.set_position(kLabel, pos->first, pos->second);
  show_existing(shell);
  return {};
}

void hide(shell::Shell& shell) {
  // No window means nothing changed, so no visibility event is sent.
  if (!shell.has_window(kLabel)) return;
  (void)shell.hide(kLabel);
  emit_visibility(shell, false);
}

// The value is the new state: true when the picker was opened, false when it was hidden.
Result<bool> toggle(shell::Shell& shell) {
  if (shell.has_window(kLabel)) {
    auto visible = shell.is_visible(kLabel);
    // If visibility cannot be read, control falls through to open, which shows the existing window
    // again.
    if (visible && *visible) {
      // Unlike hide(), a failure is reported and returns before the event, so listeners are not
      // told of a closing that did not happen.
      if (auto hidden = shell.hide(kLabel); !hidden) return fail("window-picker: hide failed: " + hidden.error());
      emit_visibility(shell, false);
      return false;
    }
  }
  if (auto opened = open(shell); !opened) return fail(opened.error());
  return true;
}

}  // namespace tavix::window_picker

namespace tavix::capture_commands {
namespace {

using commands::Call;
using commands::CommandReply;

// Listing errors are objects and not plain text, so the page can branch on `kind` and show
// `message`.
json::OrderedJson source_error(std::string kind, std::string message) {
  json::OrderedJson j;
  j["kind"] = std::move(kind);
  j["message"] = std::move(message);
  return j;
}

}  // namespace

void register_commands(commands::Dispatcher& d) {
  d.set_async("list_shareable_windows", [](Call call) -> Task<CommandReply> {
    using Listing = expected<std::vector<capture::ShareableWindow>, capture::WindowSourceError>;
    std::string failure;
    // Two layers of failure: an empty optional means the task threw, and a filled one may still
    // hold the listing's own error. They must be tested in this order, since the second test
    // dereferences the optional.
    std::optional<Listing> listing;
    try {
      // Enumeration may block, so it is handed to the runtime and the coroutine waits for it.
      listing = co_await run_blocking(call.shell->runtime(), [] { return capture::list_cached(); });
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!listing) co_return unexpected(source_error("other", "window enumeration task failed: " + failure));
    if (!*listing) co_return unexpected(source_error((*listing).error().kind, (*listing).error().message));
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& w : **listing) out.push_back(capture::to_json(w));
    co_return out;
  });

  d.set_async("capture_window_thumbnail", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    auto id = args.required<std::uint32_t>("windowId");
    if (!id) co_return commands::reply_error(id.error());
    auto force = args.optional<bool>("force");
    if (!force) co_return commands::reply_error(force.error());
    const std::uint32_t token = *id;
    // Absent means false: a call with windowId 7 alone asks for thumbnail(7, false).
    const bool forced = force->value_or(false);
    std::string failure;
    std::optional<Result<std::string>> png;
    try {
      // Both values are captured by copy, so the blocking task does not depend on the call's
      // arguments.
      png = co_await run_blocking(call.shell->runtime(), [token, forced] { return capture::thumbnail(token, forced); });
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!png) co_return commands::reply_error("thumbnail capture task failed: " + failure);
    if (!*png) co_return commands::reply_error((*png).error());
    // The first star opens the optional and the second the Result, leaving the PNG bytes. As a
    // data URL they travel inside JSON and can be used directly as an image source.
    co_return json::OrderedJson("data:image/png;base64," + base64_encode(**png));
  });

  d.set_async("open_window_picker_window", [](Call call) -> Task<CommandReply> {
    // The colour is checked like any argument; the picker does not use it.
    auto color = call.arguments().optional<std::string>("color");
    if (!color) co_return commands::reply_error(color.error());
    if (auto opened = window_picker::open(*call.shell); !opened) co_return commands::reply_error(opened.error());
    co_return commands::reply_null();
  });

  d.set_async("toggle_window_picker_window", [](Call call) -> Task<CommandReply> {
    auto shown = window_picker::toggle(*call.shell);
    if (!shown) co_return commands::reply_error(shown.error());
    co_return json::OrderedJson(*shown);
  });
}

}  // namespace tavix::capture_commands
