#include "commands/ai_chat_commands.hpp"

#include <cstdlib>

#include "ai_chat/ax_reader.hpp"
#include "ai_chat/live_session.hpp"
#include "ai_chat/session.hpp"
#include "ai_chat/settings.hpp"
#include "ai_chat/takeover.hpp"
#include "ai_chat/tool_calls.hpp"
#include "capture/thumbnails.hpp"
#include "commands/region_commands.hpp"
#include "session/session_state.hpp"
#include "transport/backend_http.hpp"
#include "capture/region_view_options.hpp"
#include "logging/log.hpp"

namespace tavix::ai_chat_commands {
namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::commands";

using commands::Call;
using commands::CommandReply;

CommandReply status_reply(const Result<ai_chat::AiChatSettingsStatus>& status) {
  if (!status) return commands::reply_error(status.error());
  return ai_chat::to_json(*status);
}

// What ending a session asks of the parts built so far.
ai_chat::SessionHooks process_hooks() {
  ai_chat::SessionHooks h;
  h.reset_control = [] { ai_chat::control_takeover().reset_control(); };
  h.capture_frame = [](std::uint32_t window_id) {
    return capture::capture_thumbnail(window_id, ai_chat::kStillImageEdge);
  };
  return h;
}

// What a start needs of this process: its session state, the backend,
// the settings' key, the accessibility bus and the control standing.
ai_chat::StartEnvironment start_environment(shell::Shell& shell) {
  ai_chat::StartEnvironment env;
  env.executor = shell.runtime().executor();
  auto session = shell.state().get<session::SessionState>();
  if (session) {
    env.is_window_shared = [session](std::uint32_t w) { return session->is_window_shared(w); };
    env.local_identity = [session]() -> std::optional<std::string> {
      std::lock_guard lock(session->mutex);
      if (!session->joined) return std::nullopt;
      return session->joined->identity;
    };
  }
  env.model_access =
      [session](const ai_chat::AiChatSettings& settings) -> Task<expected<ai_chat::ModelAccess, ai_chat::EndReason>> {
    ai_chat::ModelAccessInputs in;
    in.backend_origin = backend_http::resolve_backend_url().origin;
    if (session) {
      std::lock_guard lock(session->mutex);
      if (session->joined) {
        in.room_name = session->joined->record.name;
        in.identity = session->joined->identity;
      }
    }
    in.room_credential = backend_http::room_credential();
    in.user_key = settings.api_key;
    co_return co_await ai_chat::obtain_model_access(std::move(in));
  };
  env.tree_reader = ai_chat::accessibility_bus_reader();
  env.begin_control_session = [] { return ai_chat::control_takeover().begin_control_session(); };
  env.hooks.queue_tool_calls = [](std::uint32_t window_id, std::vector<ai_chat::protocol::FunctionCall> calls) {
    ai_chat::ToolCallEnvironment checks;
    checks.armed = [] {
      const char* v = std::getenv("TAVIX_AI_CONTROL");
      return ai_chat::control_armed(v ? std::optional<std::string>(v) : std::nullopt);
    };
    checks.assistant_enabled = [] { return ai_chat::settings::snapshot().enabled; };
    // The meeting's permission is not reachable from here yet: it counts as
    // not allowed.
    checks.remote_control_allowed = [] { return false; };
    ai_chat::queue_tool_calls(ai_chat::process_slot(), window_id, std::move(calls), checks);
  };
  return env;
}

class AiChatService final : public services::AiChat {
 public:
  void load_settings(const std::filesystem::path& dir) override { ai_chat::settings::load(dir); }
  void create_panel_window(shell::Shell& shell) override {
    // The shell outlives every session: the pages hear the assistant from
    // here on.
    ai_chat::process_slot().set_events(&shell);
    ai_chat::process_slot().set_hooks(process_hooks());
    TAVIX_DEBUG(kTarget, "ai_chat: session events go to every window");
  }
};

}  // namespace

void register_commands(commands::Dispatcher& d) {
  d.set_sync("ai_chat_stop", [](const Call&) -> CommandReply {
    ai_chat::session::stop(ai_chat::EndReason::stopped);
    return commands::reply_null();
  });
  d.set_sync("ai_chat_is_active", [](const Call& call) -> CommandReply {
    TAVIX_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    return json::OrderedJson(ai_chat::session::active_window() == window_id);
  });
  d.set_sync("ai_chat_settings", [](const Call&) -> CommandReply {
    return ai_chat::to_json(ai_chat::status_of(ai_chat::settings::snapshot()));
  });
  d.set_sync("ai_chat_set_enabled", [](const Call& call) -> CommandReply {
    TAVIX_ARG(enabled, call.arguments().required<bool>("enabled"));
    auto status = ai_chat::settings_store().store_enabled(enabled);
    // Switching the assistant off ends the session it runs; a failed store
    // stops nothing.
    if (status && !enabled) ai_chat::session::stop(ai_chat::EndReason::disabled);
    return status_reply(status);
  });
  d.set_sync("ai_chat_set_api_key", [](const Call& call) -> CommandReply {
    TAVIX_ARG(key, call.arguments().optional<std::string>("key"));
    return status_reply(ai_chat::settings_store().store_api_key(std::move(key)));
  });

  d.set_async("ai_chat_start", [](Call call) -> Task<CommandReply> {
    TAVIX_CO_ARG(window_id, call.arguments().required<std::uint32_t>("windowId"));
    auto result = co_await ai_chat::start_session(start_environment(*call.shell), window_id, std::nullopt);
    co_return ai_chat::to_json(result);
  });
  d.set_async("region_ai_chat_start", [](Call call) -> Task<CommandReply> {
    TAVIX_CO_ARG(label, call.arguments().required<std::string>("windowLabel"));
    auto token = region_window::register_selector(*call.shell, label);
    if (!token) co_return commands::reply_error(token.error());
    auto session = call.shell->state().get<session::SessionState>();
    if (!session || !session->is_window_shared(*token))
      co_return commands::reply_error("Tavix View must be actively shared before AI Chat can start");
    auto result = co_await ai_chat::start_session(start_environment(*call.shell), *token, std::nullopt);
    // The region page shows the assistant's new state whatever the answer.
    capture::emit_view_options(*call.shell, *token);
    co_return ai_chat::to_json(result);
  });
  d.set_sync("ai_chat_control_status", [](const Call&) -> CommandReply { return ai_chat::control_status_reply(); });
  d.set_sync("ai_chat_control_approve", [](const Call& call) -> CommandReply {
    auto args = call.arguments();
    TAVIX_ARG(session_id, args.required<std::uint64_t>("sessionId"));
    TAVIX_ARG(request_id, args.required<std::string>("requestId"));
    TAVIX_ARG(session_scope, args.required<bool>("sessionScope"));
    (void)session_id;
    (void)session_scope;
    return json::OrderedJson(ai_chat::approve_control(request_id));
  });
  d.set_sync("ai_chat_control_reject", [](const Call& call) -> CommandReply {
    TAVIX_ARG(session_id, call.arguments().required<std::uint64_t>("sessionId"));
    return json::OrderedJson(ai_chat::control_takeover().mark_refused(session_id));
  });
  d.set_sync("ai_chat_control_resume", [](const Call& call) -> CommandReply {
    TAVIX_ARG(session_id, call.arguments().required<std::uint64_t>("sessionId"));
    return json::OrderedJson(ai_chat::control_takeover().resume_control(session_id));
  });

  capture::region_view_sources().update([](capture::RegionViewSources& s) {
    s.ai_chat_enabled = []() -> std::optional<bool> {
      if (!ai_chat::settings_store().loaded()) return std::nullopt;
      return ai_chat::settings::snapshot().enabled;
    };
    s.ai_chat_active_window = [] { return ai_chat::session::active_window(); };
    s.ai_chat_stop = [] { ai_chat::session::stop(ai_chat::EndReason::stopped); };
  });
}

std::shared_ptr<services::AiChat> make_ai_chat_service() { return std::make_shared<AiChatService>(); }

}  // namespace tavix::ai_chat_commands
