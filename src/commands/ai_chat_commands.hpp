#pragma once
// The assistant's commands built so far and its set-up service.
//   ai_chat_start {windowId} -> {started, reason?}
//   region_ai_chat_start {windowLabel} -> {started, reason?} | error text
//   ai_chat_stop {} -> null
//   ai_chat_is_active {windowId} -> boolean
//   ai_chat_settings {} -> {enabled, hasApiKey}
//   ai_chat_set_enabled {enabled} -> {enabled, hasApiKey} | error text
//   ai_chat_set_api_key {key?} -> {enabled, hasApiKey} | error text
//   ai_chat_panel_present {windowId} -> {ownerAppName} | "AI chat panel not created"
//   ai_chat_panel_dismiss {} -> null
//   ai_chat_request_start / _stop / _ptt_start / _ptt_end {windowId, ownerIdentity} -> null | error text
//   ai_chat_request_send_text {windowId, ownerIdentity, text} -> null | error text
//   ai_chat_control_status {} -> {sessionId, standing} | null
//   ai_chat_control_approve {sessionId, requestId, sessionScope} -> false
//   ai_chat_control_reject {sessionId} -> boolean
//   ai_chat_control_resume {sessionId} -> boolean

#include <memory>

#include "ai_chat/live_session.hpp"
#include "ai_chat/panel.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"

namespace tavix::ai_chat_commands {

void register_commands(commands::Dispatcher& d);
// Loads the settings at start-up and gives the session its window events.
std::shared_ptr<services::AiChat> make_ai_chat_service();
// What a session's start needs of this process, for a start a participant
// asked for through the room.
ai_chat::StartEnvironment session_start_environment(shell::Shell& shell);
// What the panel learns of a shared window (none: the X server's view).
void set_panel_owner_lookup_for_testing(ai_chat::panel::OwnerLookup lookup);

}  // namespace tavix::ai_chat_commands
