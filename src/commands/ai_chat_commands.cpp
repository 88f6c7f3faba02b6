#include "commands/ai_chat_commands.hpp"

#include "ai_chat/session.hpp"
#include "ai_chat/settings.hpp"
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

class AiChatService final : public services::AiChat {
 public:
  void load_settings(const std::filesystem::path& dir) override { ai_chat::settings::load(dir); }
  void create_panel_window(shell::Shell& shell) override {
    // The shell outlives every session: the pages hear the assistant from
    // here on.
    ai_chat::process_slot().set_events(&shell);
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
