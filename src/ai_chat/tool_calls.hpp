#pragma once
// The model's window tool calls, checked one by one and always refused:
// no input ever reaches the window. Each refusal answers the model with a
// code, tells the pages through "ai-chat-control-resolved", and for a call
// that reached the final decision adds a transcript line.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai_chat/protocol.hpp"
#include "ai_chat/session.hpp"

namespace tavix::ai_chat {

enum class ControlKey { Return, Tab, Escape, ArrowUp, ArrowDown, ArrowLeft, ArrowRight };
enum class ScrollDirection { up, down, left, right };

namespace action {
struct Type {
  std::string text;
};
struct Click {
  std::uint64_t generation = 0;
  std::uint64_t element_index = 0;
};
struct PressKey {
  ControlKey key = ControlKey::Return;
};
struct Scroll {
  ScrollDirection direction = ScrollDirection::up;
  std::int64_t amount = 1;
};
}  // namespace action
using WindowAction = std::variant<action::Type, action::Click, action::PressKey, action::Scroll>;

enum class ToolArgumentError {
  UnknownTool,
  MissingArgument,
  TextTooLong,
  ControlCharacter,
  KeyNotAllowed,
  DirectionNotAllowed,
  ScrollOutOfRange,
};
std::string_view error_name(ToolArgumentError e);

std::variant<WindowAction, ToolArgumentError> validate_action(std::string_view name, const json::Json& args);

struct ActionDescription {
  std::optional<std::string> quoted_text;
  std::optional<std::string> detail;
};
// "Control: refused <label>[ — “text”| — detail] (<code>)".
std::string describe_outcome(std::string_view label, const ActionDescription& d, std::string_view code);

// What the checks read, each time a call is handled.
struct ToolCallEnvironment {
  std::function<bool()> armed;                   // TAVIX_AI_CONTROL
  std::function<bool()> assistant_enabled;       // the settings
  std::function<bool()> remote_control_allowed;  // the meeting's permission; false when unknown
};

// Appends the calls to the live session's queue and, unless another caller
// is draining it, answers them in order on this thread.
void queue_tool_calls(SessionSlot& slot, std::uint32_t window_id, std::vector<protocol::FunctionCall> calls,
                      const ToolCallEnvironment& env);

}  // namespace tavix::ai_chat
