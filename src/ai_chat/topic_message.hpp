#pragma once
// The assistant's data-channel messages on `tavix.ai-chat`: one flat JSON
// object each, the version, the window key and the body side by side, the
// keys written in a fixed order. Participants ask a window's owner to start
// or stop its session, take and give back the push-to-talk floor and type
// turns; the owner announces its state and transcript.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"

namespace tavix::ai_chat::topic {

inline constexpr std::string_view kTopic = "tavix.ai-chat";
inline constexpr std::size_t kMaxSendText = 600;

struct WindowKey {
  std::uint32_t window_id = 0;
  std::string owner_identity;
  bool operator==(const WindowKey&) const = default;
};

namespace body {
struct StartRequest {
  bool operator==(const StartRequest&) const = default;
};
struct StopRequest {
  bool operator==(const StopRequest&) const = default;
};
struct State {
  bool active = false;
  std::optional<std::string> started_by;
  std::optional<std::uint64_t> seconds_left;
  std::optional<std::string> active_speaker;
  std::optional<std::string> error;
  bool operator==(const State&) const = default;
};
struct PttStart {
  bool operator==(const PttStart&) const = default;
};
struct PttEnd {
  bool operator==(const PttEnd&) const = default;
};
struct SendText {
  std::string text;
  bool operator==(const SendText&) const = default;
};
struct Transcript {
  std::string role;  // "user" or "assistant"
  std::string text;
  bool final = false;
  bool operator==(const Transcript&) const = default;
};
}  // namespace body
using Body = std::variant<body::StartRequest, body::StopRequest, body::State, body::PttStart, body::PttEnd,
                          body::SendText, body::Transcript>;

struct AiChatTopicMessage {
  std::uint8_t v = 1;
  WindowKey key;
  Body body;
  bool operator==(const AiChatTopicMessage&) const = default;
};

std::string encode(const AiChatTopicMessage& m);
// The reason text when the payload is malformed.
Result<AiChatTopicMessage> decode(std::string_view payload);

// The checks of a typed turn a participant sends: "text is empty",
// "text is too long".
Result<void> check_send_text(std::string_view text);

}  // namespace tavix::ai_chat::topic
