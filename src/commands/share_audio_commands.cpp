#include "commands/share_audio_commands.hpp"

#include "commands/region_commands.hpp"
#include "session/state/session_state.hpp"
#include "share/capture/region_view_options.hpp"

namespace tavix::share_audio_commands {

namespace {

using commands::Call;
using commands::CommandReply;

// The reply without a session: the same as without a room.
audio::ShareAudioState no_session_state(std::uint32_t window_id) {
  audio::ShareAudioState state;
  state.window_id = window_id;
  state.error = audio::kShareFirstText;
  return state;
}

Task<audio::ShareAudioState> switch_audio(shell::Shell& shell, std::uint32_t window_id, bool enabled) {
  auto context = screen_audio_context(shell);
  if (!context.session) co_return no_session_state(window_id);
  co_return co_await audio::set_share_audio(std::move(context), window_id, enabled);
}

}  // namespace

audio::ScreenAudioContext screen_audio_context(shell::Shell& shell) {
  audio::ScreenAudioContext context;
  // The session is managed state: it lives as long as the shell.
  context.session = shell.state().get<session::SessionState>().get();
  shell::Shell* sh = &shell;
  context.emit = [sh](std::string_view event, const json::OrderedJson& payload) { sh->emit_all(event, payload); };
  context.runtime = &shell.runtime();
  return context;
}

void install_region_audio_reader(shell::Shell& shell) {
  auto session = shell.state().get<session::SessionState>();
  if (!session) return;
  std::weak_ptr<session::SessionState> weak = session;
  capture::region_view_sources().update([weak](capture::RegionViewSources& sources) {
    sources.share_audio_state = [weak](std::uint32_t token) {
      capture::ShareAudioState out;
      auto live = weak.lock();
      if (!live) return out;
      const auto state = audio::share_audio_state(*live, token);
      out.enabled = state.enabled;
      out.available = state.available;
      out.error = state.error;
      return out;
    };
  });
}

void register_commands(commands::Dispatcher& d) {
  d.set_async("set_share_audio_enabled", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(window_id, args.required<std::uint32_t>("windowId"));
    TAVIX_CO_ARG(enabled, args.required<bool>("enabled"));
    const auto state = co_await switch_audio(*call.shell, window_id, enabled);
    co_return state.to_json();
  });

  d.set_sync("share_audio_state", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(window_id, args.required<std::uint32_t>("windowId"));
    auto session = call.shell->state().get<session::SessionState>();
    if (!session) return no_session_state(window_id).to_json();
    return audio::share_audio_state(*session, window_id).to_json();
  });

  d.set_async("set_region_share_audio", [](Call call) -> Task<CommandReply> {
    auto args = call.arguments();
    TAVIX_CO_ARG(label, args.required<std::string>("windowLabel"));
    TAVIX_CO_ARG(enabled, args.required<bool>("enabled"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) co_return commands::reply_error(token.error());
    (void)co_await switch_audio(*call.shell, *token, enabled);
    const auto sources = capture::region_view_sources().snapshot();
    capture::emit_view_options(*call.shell, sources, *token);
    co_return capture::view_options_to_json(capture::view_options(sources, *token));
  });
}

}  // namespace tavix::share_audio_commands
