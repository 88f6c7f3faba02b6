#pragma once
// The assistant's topic, floor and sound in this process: the local
// push-to-talk and typed-turn commands, the topic receiver of each join, and
// what a session asks of the microphone, the playout and the room.
//   ai_chat_ptt_start {} -> boolean (a turn was opened)
//   ai_chat_ptt_end {} -> null
//   ai_chat_send_text {text} -> boolean (the turn was accepted)
//   ai_chat_remote_session {windowId, ownerIdentity} -> remote state | null

#include <atomic>
#include <cstdint>
#include <memory>

#include "ai_chat/live_session.hpp"
#include "ai_chat/session.hpp"
#include "ai_chat/topic_receiver.hpp"
#include "commands/dispatcher.hpp"

namespace tavix::ai_chat_topic_commands {

void register_commands(commands::Dispatcher& d);
ai_chat::topic::TopicContext topic_context(shell::Shell& shell);
// The topic's announcements, the floor's heartbeat, the push-to-talk
// capture, the local playout and the ducking, into a session's hooks.
void add_session_hooks(ai_chat::SessionHooks& hooks, shell::Shell& shell);
void add_live_hooks(ai_chat::LiveHooks& hooks, shell::Shell& shell);
// The join's per-room receiver and safety timer.
void spawn_receiver(shell::Shell& shell, std::shared_ptr<room::RoomView> room,
                    std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t start_generation);

}  // namespace tavix::ai_chat_topic_commands
