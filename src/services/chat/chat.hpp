#pragma once
// The meeting's text chat on the data-channel topic "tavix.chat". The core
// carries the pages' messages without parsing them: it guards sizes,
// destinations, rates and the sender's identity, and hands every accepted
// packet to the pages as "chat-data".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "rtc/room/room.hpp"
#include "shell/ui_events.hpp"

namespace tavix::chat {

inline constexpr std::string_view kTopic = "tavix.chat";
inline constexpr std::size_t kMaxPayloadBytes = 8192;
inline constexpr std::size_t kMaxDestinations = 1;
inline constexpr double kMessagesPerSecond = 10.0;

struct ChatMessage {
  std::string sender_identity;
  std::optional<std::string> sender_name;
  std::string payload_base64;
};

json::OrderedJson to_json(const ChatMessage& m);

// The payload bytes of a send, or the reply's error text.
Result<std::string> decode_payload(std::string_view payload_base64, const std::vector<std::string>& destinations);

ChatMessage build_message(std::string_view sender_identity, std::string_view sender_name, std::string_view payload);

// The body of `chat_publish`. `current_room` gives the joined room (null when
// none); an empty function stands for a missing session state.
Task<Result<void>> chat_publish(std::string payload_base64, std::optional<std::vector<std::string>> destinations,
                                std::function<std::shared_ptr<room::RoomView>()> current_room, Clocks& clocks);

struct ReceiveContext {
  shell::UiEvents* events = nullptr;  // not owned: the desktop shell, which lives until its event loop ends
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t join_generation = 0;
  Clocks* clocks = &system_clocks();
};

// Subscribes to the room's events and spawns the receiver.
void start_for_room(Runtime& runtime, room::RoomView& room, ReceiveContext context);
Task<void> receive_loop(ReceiveContext context, room::RoomEventReceiver receiver);

// The process-wide send limiter, for tests that need a fresh one.
void reset_send_limiter_for_testing();

}  // namespace tavix::chat
