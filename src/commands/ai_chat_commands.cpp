#include "commands/ai_chat_commands.hpp"

#include "ai_chat/session.hpp"
#include "ai_chat/settings.hpp"
#include "ai_chat/takeover.hpp"
#include "capture/thumbnails.hpp"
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
