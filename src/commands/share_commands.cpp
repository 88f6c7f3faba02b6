#include "commands/share_commands.hpp"

#include "commands/meeting_commands.hpp"
#include "commands/region_commands.hpp"
#include "logging/log.hpp"
#include "meeting/share_control_mode.hpp"
#include "meeting/share_stop.hpp"
#include "meeting/share_toggle.hpp"
#include "session/share_priority/share_priority.hpp"
#include "share/capture/region_view_options.hpp"

namespace tavix::share_commands {
namespace {

using commands::Call;
using commands::CommandReply;

constexpr std::string_view kHoverTarget = "desktop_lib::windows_hover";

std::string state_missing(std::string_view command) {
  return "state not managed for field `session` on command `" + std::string(command) +
         "`; it must be managed before the command is used";
}

// A {x, y, width, height} object of 32-bit integers, or an array of four.
Result<void> check_frame(const json::CommandArgs& args) {
  auto value = args.required<json::Json>("frame");
  if (!value) return unexpected(value.error());
  const json::Json* frame = &*value;
  if (frame->is_array()) {
    auto values = json::decode<std::vector<std::int32_t>>(*frame);
    if (!values) return unexpected(args.error_text("frame", values.error()));
    if (values->size() != 4)
      return unexpected(args.error_text(
          "frame", "invalid length " + std::to_string(values->size()) + ", expected a rectangle of 4 numbers"));
    return {};
  }
  if (!frame->is_object()) return unexpected(args.error_text("frame", json::invalid_type(*frame, "a rectangle")));
  for (const char* key : {"x", "y", "width", "height"}) {
    auto it = frame->find(key);
    if (it == frame->end()) return unexpected(args.error_text("frame", std::string("missing field `") + key + "`"));
    auto v = json::decode<std::int32_t>(*it);
    if (!v) return unexpected(args.error_text("frame", v.error()));
  }
  return {};
}

Result<share_priority::SharePriority> priority_arg(const json::CommandArgs& args) {
  auto text = args.required<std::string>("priority");
  if (!text) return unexpected(text.error());
  auto p = share_priority::parse_priority(*text);
  if (!p) return unexpected(args.error_text("priority", p.error()));
  return *p;
}

// The options commands' view of the session: a shared window's running
// size and rate.
share_priority::OptionSources option_sources(std::shared_ptr<session::SessionState> session) {
  share_priority::OptionSources sources;
  sources.running_share = [session](std::uint32_t window_id) -> std::optional<share_priority::RunningShare> {
    return session->read_joined([&](const session::JoinedRoom* joined) -> std::optional<share_priority::RunningShare> {
      if (!joined) return std::nullopt;
      for (const auto& share : joined->shares) {
        if (share.window_id != window_id) continue;
        share_priority::RunningShare running;
        if (share.published_track) {
          std::lock_guard slot(share.published_track->mutex);
          running = {share.published_track->width, share.published_track->height, share.published_track->frame_rate};
        }
        return running;
      }
      return std::nullopt;
    });
  };
  return sources;
}

CommandReply options_reply(const Result<share_priority::ShareCaptureOptions>& options) {
  if (!options) return commands::reply_error(options.error());
  return options->to_json();
}

// The option commands read and change the session's capture choices.
CommandReply cursor_in_video_reply(const Call& call, std::uint32_t window_id, bool enabled) {
  auto session = call.shell->state().get<session::SessionState>();
  if (!session) return commands::reply_error(state_missing(call.name));
  return options_reply(
      share_priority::set_share_cursor_in_video(session->capture_choices, window_id, enabled, option_sources(session)));
}

// `unsupported` follows the refusal of a rate that is not offered.
CommandReply fps_reply(const Call& call, std::uint32_t window_id, std::uint32_t fps,
                       std::string_view unsupported = {}) {
  auto session = call.shell->state().get<session::SessionState>();
  if (!session) return commands::reply_error(state_missing(call.name));
  auto options = share_priority::set_share_fps(session->capture_choices, window_id, fps, option_sources(session));
  if (!options && options.error().starts_with("unsupported screen-share frame rate "))
    return commands::reply_error(options.error() + std::string(unsupported));
  return options_reply(options);
}

CommandReply capture_options_reply(const Call& call, std::uint32_t window_id) {
  auto session = call.shell->state().get<session::SessionState>();
  if (!session) return commands::reply_error(state_missing(call.name));
  return options_reply(
      share_priority::share_capture_options(session->capture_choices, window_id, option_sources(session)));
}

json::OrderedJson share_error_value(const meeting::ShareError& error) { return error.to_json(); }

// A closing region window's share: stopped without the share's turn, then the
// region window hears that it is no longer shared, then `done` unregisters it.
Task<void> stop_closing_region(std::shared_ptr<const meeting::MeetingApp> app,
                               std::shared_ptr<session::SessionState> session, shell::Shell* shell, std::uint32_t token,
                               std::function<void()> done) {
  auto stopped = co_await meeting::stop_share_token(*app, *session, token);
  if (!stopped)
    TAVIX_WARN("desktop_lib::region_window", "region window: failed to stop share {} before close: {}", token,
               stopped.error().display());
  capture::emit_share_state(*shell, token, false);
  done();
}

}  // namespace

void register_commands(commands::Dispatcher& d, std::function<meeting::MeetingApp(shell::Shell&)> make_app) {
  if (!make_app) make_app = meeting_commands::basic_app;
  region_window::set_region_share_stopper(
      [make_app](shell::Shell& shell, std::uint32_t token, std::function<void()> done) {
        auto session = shell.state().get<session::SessionState>();
        if (!session || !session->is_window_shared(token)) {
          done();
          return;
        }
        auto app = std::make_shared<const meeting::MeetingApp>(make_app(shell));
        shell.runtime().spawn("region-share-stop",
                              stop_closing_region(std::move(app), std::move(session), &shell, token, std::move(done)));
      });
  capture::region_view_sources().update([](capture::RegionViewSources& s) {
    s.default_priority = []() -> std::optional<std::string> {
      if (!share_priority::preferences_loaded()) return std::nullopt;
      return std::string(share_priority::priority_json(share_priority::default_priority()));
    };
  });

  d.set_async("toggle_window_share", [make_app](Call call) -> Task<CommandReply> {
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) co_return commands::reply_error(state_missing(call.name));
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    if (auto frame = check_frame(args); !frame) co_return commands::reply_error(frame.error());
    TAVIX_CO_ARG(color, args.optional<std::string>("color"));
    const auto ids = session->shared_window_ids();
    const bool shared_now = std::find(ids.begin(), ids.end(), window_id) != ids.end();
    TAVIX_INFO(kHoverTarget, "windows_hover: direct {} action for token {}", shared_now ? "Stop" : "Share", window_id);
    auto app = std::make_shared<const meeting::MeetingApp>(make_app(*call.shell));
    auto toggled = co_await meeting::toggle_share(app, session, window_id, std::move(color), std::nullopt);
    if (!toggled) {
      TAVIX_WARN(kHoverTarget, "windows_hover: share token {} rejected: {}", window_id, toggled.error().display());
      co_return unexpected(json::OrderedJson(nullptr));
    }
    TAVIX_INFO(kHoverTarget, "windows_hover: direct {} completed for token {}; shared={}", *toggled ? "Share" : "Stop",
               window_id, *toggled);
    co_return json::OrderedJson(*toggled);
  });

  d.set_async("share_window", [make_app](Call call) -> Task<CommandReply> {
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) co_return commands::reply_error(state_missing(call.name));
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(color, args.optional<std::string>("color"));
    TAVIX_CO_ARG(mode, args.optional<std::string>("controlMode"));
    auto app = std::make_shared<const meeting::MeetingApp>(make_app(*call.shell));
    auto toggled = co_await meeting::toggle_share(app, session, window_id, std::move(color), std::move(mode));
    if (!toggled) co_return unexpected(share_error_value(toggled.error()));
    co_return json::OrderedJson(*toggled);
  });

  d.set_async("set_share_control_mode", [make_app](Call call) -> Task<CommandReply> {
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) co_return commands::reply_error(state_missing(call.name));
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(text, args.optional<std::string>("controlMode"));
    auto app = std::make_shared<const meeting::MeetingApp>(make_app(*call.shell));
    const auto mode = meeting::control_mode_from_text(text);
    auto changed = co_await meeting::change_share_control_mode(app, session, window_id, mode);
    if (!changed) co_return unexpected(share_error_value(changed.error()));
    co_return commands::reply_null();
  });

  d.set_async("set_share_priority", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(priority, priority_arg(args));
    TAVIX_CO_ARG(window_id, args.optional<std::uint32_t>("windowId"));
    (void)window_id;  // accepted; the priority is the default for every share
    auto saved = share_priority::set_priority(priority);
    if (!saved) co_return commands::reply_error(saved.error());
    co_return json::OrderedJson(*saved);
  });

  d.set_sync("get_share_priority", [](const Call&) -> CommandReply {
    return json::OrderedJson(std::string(share_priority::priority_json(share_priority::default_priority())));
  });

  d.set_sync("shared_window_ids", [](const Call& call) -> CommandReply {
    json::OrderedJson ids = json::OrderedJson::array();
    if (auto session = call.shell->state().get<session::SessionState>())
      for (auto id : session->shared_window_ids()) ids.push_back(id);
    return ids;
  });

  d.set_sync("set_share_cursor_in_video", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(enabled, args.required<bool>("enabled"));
    return cursor_in_video_reply(call, window_id, enabled);
  });

  d.set_sync("set_share_fps", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_ARG(fps, args.required<std::uint32_t>("fps"));
    return fps_reply(call, window_id, fps);
  });

  d.set_sync("share_capture_options", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    return capture_options_reply(call, window_id);
  });

  // The region window's variants name the window by its label.
  d.set_async("toggle_region_share", [make_app](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(label, args.required<std::string>("windowLabel"));
    TAVIX_CO_ARG(color, args.optional<std::string>("color"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) co_return commands::reply_error(token.error());
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) co_return commands::reply_error(state_missing(call.name));
    auto app = std::make_shared<const meeting::MeetingApp>(make_app(*call.shell));
    auto toggled = co_await meeting::toggle_share(app, session, *token, std::move(color), std::nullopt);
    // The region window shows its state whether or not the toggle worked.
    capture::emit_view_options(*call.shell, *token);
    if (!toggled) co_return commands::reply_error(toggled.error().display());
    co_return json::OrderedJson(*toggled);
  });

  d.set_async("set_region_share_priority", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(label, args.required<std::string>("windowLabel"));
    TAVIX_CO_ARG(priority, priority_arg(args));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) co_return commands::reply_error(token.error());
    auto saved = share_priority::set_priority(priority);
    if (!saved) co_return commands::reply_error(saved.error());
    capture::emit_view_options(*call.shell, *token);
    co_return json::OrderedJson(*saved);
  });

  d.set_async("region_share_state", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(label, args.required<std::string>("windowLabel"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) co_return commands::reply_error(token.error());
    auto session = call.shell->state().get<session::SessionState>();
    json::OrderedJson out = json::OrderedJson::object();
    out["active"] = session && session->is_window_shared(*token);
    co_return out;
  });

  d.set_sync("set_region_share_cursor_in_video", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(label, args.required<std::string>("windowLabel"));
    TAVIX_ARG(enabled, args.required<bool>("enabled"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) return commands::reply_error(token.error());
    return cursor_in_video_reply(call, *token, enabled);
  });

  d.set_sync("set_region_share_fps", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(label, args.required<std::string>("windowLabel"));
    TAVIX_ARG(fps, args.required<std::uint32_t>("fps"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) return commands::reply_error(token.error());
    return fps_reply(call, *token, fps, "; expected one of 15, 30, 60");
  });

  d.set_sync("region_share_capture_options", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(label, args.required<std::string>("windowLabel"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) return commands::reply_error(token.error());
    return capture_options_reply(call, *token);
  });
}

}  // namespace tavix::share_commands
