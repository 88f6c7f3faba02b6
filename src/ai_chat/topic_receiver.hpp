#pragma once
// The assistant's topic in one joined room: the receiver that turns other
// participants' requests into session actions on the owner's machine and
// owners' announcements into page events everywhere else, the safety timer
// that frees a floor held too long or gone silent and forgets owners that
// fell silent, the owner's state and transcript announcements, and the
// local push-to-talk and typed-turn operations of this machine's pages.
//
// Both tasks end at their first event or tick after the room generation
// moved on, or when the room's event channel closes (the timer at its next
// tick after the receiver ended).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai_chat/live_session.hpp"
#include "ai_chat/session.hpp"
#include "ai_chat/topic_state.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "rtc/room/room.hpp"
#include "shell/ui_events.hpp"

namespace tavix::ai_chat::topic {

// What the topic needs of this process. Every member but `runtime` may be
// left empty (or null) and is then skipped.
struct TopicContext {
  Runtime* runtime = nullptr;
  shell::UiEvents* events = nullptr;
  Clocks* clocks = &system_clocks();
  TopicState* state = &topic_state();
  SessionSlot* slot = &process_slot();
  // The joined room and the local identity; none outside a room.
  std::function<std::optional<std::pair<std::shared_ptr<room::RoomView>, std::string>>()> current_room;
  // A session a participant asked for (the start's checks included).
  std::function<Task<AiChatStartResult>(std::uint32_t window_id, std::string starter)> start_session;
  // The remote speaker's audio to the session: none, or the error text
  // ("not-in-room", "participant-unknown", "no-subscribed-audio-track").
  std::function<std::optional<std::string>(const std::string& identity)> attach_remote_audio;
  std::function<void()> stop_forwarding;
};

// The owner's state on the topic and the pages' view of the floor.
void announce_state(const TopicContext& c, std::uint32_t window_id, bool active,
                    std::optional<std::uint64_t> seconds_left, std::optional<EndReason> reason);
void announce_transcript(const TopicContext& c, std::uint32_t window_id, std::string_view role, std::string_view text,
                         bool final);

// Resets the topic state and starts the safety timer and the receiver.
void spawn_receiver(TopicContext c, std::shared_ptr<room::RoomView> room,
                    std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t start_generation);

// The bodies of ai_chat_ptt_start, ai_chat_ptt_end, ai_chat_send_text and
// ai_chat_remote_session.
bool ptt_start(const TopicContext& c);
void ptt_end(const TopicContext& c);
bool send_text(const TopicContext& c, const std::string& text);
std::optional<json::OrderedJson> remote_session(const TopicContext& c, const WindowKey& key);

}  // namespace tavix::ai_chat::topic
