#pragma once
// The assistant's messages to and from the realtime model service: one JSON
// text each, over one WebSocket. Builders take plain values and return the
// message compactly written with every object's keys in ascending byte
// order; the reader turns one service message into its events in a fixed
// order, whatever the order of its keys. Pure: no input or output here.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace tavix::ai_chat::protocol {

// The instruction the model gets, and the addendum that follows it when the
// window tools are offered.
extern const std::string_view kSystemInstruction;
extern const std::string_view kControlAddendum;
// What the model is asked to say first, word for word.
extern const std::string_view kGreeting;

std::string setup_message(std::string_view model, bool control_armed);
json::Json tool_declarations();

std::string text_turn(std::string_view text);
// 16-bit little-endian mono PCM at 16 kHz, as the audio paths deliver it.
std::string audio_chunk(std::string_view pcm);
// One still image of the window, PNG-encoded.
std::string video_frame(std::string_view png);
inline constexpr std::string_view kStillImageMimeType = "image/png";
std::string activity_start();
std::string activity_end();

std::string speaker_context(std::string_view speaker);
std::string initial_snapshot_context(std::string_view digest);
std::string snapshot_update_context(std::string_view digest);
// The session-start text: the greeting to say, quoted.
std::string session_start_text();

std::string tool_response(std::string_view id, std::string_view name, bool ok, std::string_view code,
                          std::string_view message);

// A name written between double quotes with quotes, backslashes, control
// characters, other non-printable characters and combining marks escaped,
// so that a name cannot close the quote or pass for the text around it.
std::string quote_name(std::string_view name);

struct FunctionCall {
  std::string name;
  std::string id;
  json::Json args;  // null when absent

  bool operator==(const FunctionCall&) const = default;
};

namespace event {
struct SetupComplete {
  bool operator==(const SetupComplete&) const = default;
};
struct Audio {
  std::string bytes;  // as decoded; 16-bit little-endian mono PCM at 24 kHz
  bool operator==(const Audio&) const = default;
};
struct OutputTranscript {
  std::string text;
  bool operator==(const OutputTranscript&) const = default;
};
struct InputTranscript {
  std::string text;
  bool operator==(const InputTranscript&) const = default;
};
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};
struct TurnComplete {
  bool operator==(const TurnComplete&) const = default;
};
struct GoAway {
  bool operator==(const GoAway&) const = default;
};
struct ToolCalls {
  std::vector<FunctionCall> calls;
  bool operator==(const ToolCalls&) const = default;
};
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
}  // namespace event

using ModelEvent =
    std::variant<event::SetupComplete, event::Audio, event::OutputTranscript, event::InputTranscript,
                 event::Interrupted, event::TurnComplete, event::GoAway, event::ToolCalls, event::Nothing>;

// Never fails and never returns an empty list: a message that cannot be read
// or carries nothing of use is the single event Nothing.
std::vector<ModelEvent> dispatch_server_message(std::string_view text);
// A binary service message: its bytes read as UTF-8 with each invalid
// sequence replaced, then as a text message.
std::vector<ModelEvent> dispatch_binary_server_message(std::string_view bytes);

}  // namespace tavix::ai_chat::protocol
