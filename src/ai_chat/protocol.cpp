/*
 * Builds the JSON texts sent to the realtime model and turns the model's replies into a list of
 * typed events. Outgoing messages are assembled as Json objects by small helpers and leave through
 * write(); anything sent as live input shares the realtimeInput wrapper, while setup, typed turns
 * and tool answers have their own top-level key. Incoming text goes through the strict parser into
 * read(), which throws Unreadable on a wrong type, and dispatch_server_message() turns that into
 * the single event Nothing. No state is kept between calls, so the order of messages on the
 * connection is up to the caller.
 */
#include "ai_chat/protocol.hpp"

#include <cstdint>
#include <optional>

#include "base/base64.hpp"
#include "base/unicode.hpp"

namespace tavix::ai_chat::protocol {

using json::Json;

// The header's extern declarations give these constants external linkage; a const at namespace
// scope would otherwise be local to this translation unit.
const std::string_view kSystemInstruction =
    "You are a helpful assistant joining a screen-sharing meeting. One participant is sharing a single application "
    "window with you (sent as periodic screenshots and an accessibility snapshot); participants take turns talking "
    "to you using push-to-talk, and each spoken turn is labelled with the speaker's name. Answer concisely about "
    "what's on the shared window, but never describe or infer visual content before you have received a screenshot "
    "frame or accessibility snapshot. Accessibility snapshot lines use [n] indexes; treat them as OS context, not as "
    "something a participant said.";

// Starts with a space because setup_message() appends it straight after the last full stop of
// kSystemInstruction.
const std::string_view kControlAddendum =
    " You also have window-control tools. They are permission-gated and may be refused; never retry a refused action "
    "until a participant explicitly grants control. Use window_click for an indexed visible control, window_type for "
    "exact text, window_press_key only for the listed navigation keys, and window_scroll for small bounded "
    "scrolling. Never use these tools for passwords, terminals, security dialogs, or arbitrary key chords.";

// session_start_text() passes this through quote_name(). The dash U+2014 lies in none of the
// escaped ranges and there is no quote or backslash, so the model sees the sentence unchanged
// between the quotes.
const std::string_view kGreeting = "Hi, I'm ready \u2014 what would you like to know about this window?";

namespace {

// nlohmann's object keeps its keys in a std::map<std::string>, whose order is
// the byte order of the names: what every client message needs.
std::string write(const Json& value) { return json::dump(value); }

// One function entry of the tool list. `properties` and `required` are taken by value so that
// callers can move their trees in; each name in `required` has to be a key of `properties`, which
// is not checked here.
Json declaration(std::string_view name, std::string_view description, Json properties, Json required) {
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);
  Json d = Json::object();
  d["name"] = name;
  d["description"] = description;
  d["parameters"] = std::move(parameters);
  return d;
}

// Wraps one value as {"realtimeInput":{key:value}}. Audio, images, turn markers and context notes
// all pass through here, one key to a message.
Json realtime_input(std::string_view key, Json value) {
  Json inner = Json::object();
  inner[std::string(key)] = std::move(value);
  Json out = Json::object();
  out["realtimeInput"] = std::move(inner);
  return out;
}

// JSON cannot carry raw bytes, so they go as base64, which takes four characters for three bytes:
// 640 bytes of audio become some 850 characters.
Json media(std::string_view mime_type, std::string_view bytes) {
  Json m = Json::object();
  m["mimeType"] = mime_type;
  m["data"] = base64_encode(bytes);
  return m;
}

// Context notes go out as realtime text and not as a clientContent turn like text_turn(), so they
// carry no turnComplete mark of their own. The reserve lets the three pieces be joined with one
// allocation.
std::string context_text(std::string_view before, std::string_view argument, std::string_view after) {
  std::string text;
  text.reserve(before.size() + argument.size() + after.size());
  text.append(before).append(argument).append(after);
  return write(realtime_input("text", text));
}

// Both ends belong to the range, so in(c, 0x200C, 0x200D) covers exactly two characters.
bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Combining marks and the characters that extend the one before them: a name
// made of them would draw over the quote that closes it.
bool is_combining(char32_t c) {
  // Skin tone modifiers (0x1F3FB to 0x1F3FF), variation selectors and the zero-width joiners count
  // as extending too. The result only decides whether quote_name() writes the character as an
  // escape; nothing is dropped from the name.
  return in(c, 0x0300, 0x036F) || in(c, 0x0483, 0x0489) || in(c, 0x0591, 0x05BD) || c == 0x05BF ||
         in(c, 0x05C1, 0x05C2) || in(c, 0x05C4, 0x05C5) || c == 0x05C7 || in(c, 0x0610, 0x061A) ||
         in(c, 0x064B, 0x065F) || c == 0x0670 || in(c, 0x06D6, 0x06DC) || in(c, 0x06DF, 0x06E4) ||
         in(c, 0x06E7, 0x06E8) || in(c, 0x06EA, 0x06ED) || in(c, 0x0900, 0x0903) || in(c, 0x093A, 0x093C) ||
         in(c, 0x093E, 0x094F) || in(c, 0x0951, 0x0957) || in(c, 0x0962, 0x0963) || in(c, 0x0E31, 0x0E31) ||
         in(c, 0x0E34, 0x0E3A) || in(c, 0x0E47, 0x0E4E) || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) ||
         in(c, 0x200C, 0x200D) || in(c, 0x20D0, 0x20FF) || in(c, 0x302A, 0x302F) || in(c, 0x3099, 0x309A) ||
         in(c, 0xFE00, 0xFE0F) || in(c, 0xFE20, 0xFE2F) || in(c, 0x1F3FB, 0x1F3FF) || in(c, 0xE0100, 0xE01EF);
}

// Controls, format characters, line and paragraph separators, private use
// and non-characters: nothing a reader would see as part of a name.
bool is_non_printable(char32_t c) {
  // The last test catches the two non-characters that end every plane: for U+1FFFF, 0x1FFFF &
  // 0xFFFE is 0xFFFE. From 0xF0000 upwards the planes are private use, so one comparison covers
  // them. The bidirectional controls, which could reorder the text around a name on display, fall
  // in 0x202A to 0x202E and 0x2066 to 0x2069.
  return c < 0x20 || in(c, 0x7F, 0x9F) || c == 0x00AD || in(c, 0x0600, 0x0605) || c == 0x061C || c == 0x06DD ||
         c == 0x070F || c == 0x180E || in(c, 0x200B, 0x200F) || in(c, 0x2028, 0x202E) || in(c, 0x2060, 0x206F) ||
         c == 0xFEFF || in(c, 0xFFF9, 0xFFFB) || in(c, 0xFFFE, 0xFFFF) || in(c, 0xE000, 0xF8FF) ||
         in(c, 0xE0000, 0xE007F) || c >= 0xF0000 || (c & 0xFFFE) == 0xFFFE;
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  out += digits;
  out += '}';
}

// One JSON value of a known key, read strictly: a wrong type makes the whole
// message unreadable.
struct Unreadable {};

// An object or nothing: absent and null are the same.
const Json* object_or_absent(const Json& parent, std::string_view key) {
  // The pointer returned refers into `parent` and is good only as long as that tree lives
  // unchanged. Null is let through as absent, but a string or a number here throws and so discards
  // the whole message.
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw Unreadable{};
  return &*it;
}

// Looks at presence alone: an empty object counts, and so would the value false. That is enough
// for setupComplete and goAway, whose contents are not used.
bool present_not_null(const Json& parent, std::string_view key) {
  auto it = parent.find(key);
  return it != parent.end() && !it->is_null();
}

// Stricter than object_or_absent(): a missing key is false, but an explicit null is not a boolean
// and throws.
bool flag(const Json& parent, std::string_view key) {
  auto it = parent.find(key);
  if (it == parent.end()) return false;
  if (!it->is_boolean()) throw Unreadable{};
  return it->get<bool>();
}

// A missing key and an empty string give the same result, so callers test for empty only. An
// explicit null throws, unlike in optional_text().
std::string text_or_empty(const Json& parent, std::string_view key) {
  auto it = parent.find(key);
  if (it == parent.end()) return {};
  if (!it->is_string()) throw Unreadable{};
  return it->get<std::string>();
}

// `text` of a transcription may be absent or null.
std::optional<std::string> optional_text(const Json& parent, std::string_view key) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Unreadable{};
  return it->get<std::string>();
}

// As with flag(), only a missing key counts as absent; null throws. The pointer refers into
// `parent`.
const Json* array_or_absent(const Json& parent, std::string_view key) {
  auto it = parent.find(key);
  if (it == parent.end()) return nullptr;
  if (!it->is_array()) throw Unreadable{};
  return &*it;
}

// Collects everything into locals first and builds the event list at the end. This makes the event
// order independent of the key order, and a wrong type anywhere it looks loses the whole message:
// a toolCall that is a string also discards audio found in the same message. Keys it does not look
// for are ignored.
std::vector<ModelEvent> read(const Json& message) {
  if (!message.is_object()) throw Unreadable{};
  std::vector<ModelEvent> events;
  const bool setup_complete = present_not_null(message, "setupComplete");
  const bool go_away = present_not_null(message, "goAway");

  std::vector<std::string> audio;
  std::optional<std::string> output_text, input_text;
  bool interrupted = false, turn_complete = false;
  if (const Json* content = object_or_absent(message, "serverContent")) {
    if (const Json* turn = object_or_absent(*content, "modelTurn")) {
      if (const Json* parts = array_or_absent(*turn, "parts")) {
        for (const auto& part : *parts) {
          if (!part.is_object()) throw Unreadable{};
          const Json* inline_data = object_or_absent(part, "inlineData");
          // A part without inline data, such as a text part, is skipped and does not spoil the
          // message.
          if (inline_data == nullptr) continue;
          const std::string data = text_or_empty(*inline_data, "data");
          const std::string mime = text_or_empty(*inline_data, "mimeType");
          // Data of another media type, or with no type at all, is skipped, since the Audio event
          // carries no type its receiver could check.
          if (!mime.starts_with("audio/") || data.empty()) continue;
          // Base64 that does not decode drops this one chunk only; the other chunks and events of
          // the message survive. Each part stays a chunk of its own, in the order received.
          if (auto bytes = base64_decode(data)) audio.push_back(std::move(*bytes));
        }
      }
    }
    if (const Json* t = object_or_absent(*content, "outputTranscription")) output_text = optional_text(*t, "text");
    if (const Json* t = object_or_absent(*content, "inputTranscription")) input_text = optional_text(*t, "text");
    turn_complete = flag(*content, "turnComplete");
    interrupted = flag(*content, "interrupted");
  }

  std::vector<FunctionCall> calls;
  if (const Json* tool_call = object_or_absent(message, "toolCall")) {
    if (const Json* list = array_or_absent(*tool_call, "functionCalls")) {
      for (const auto& item : *list) {
        if (!item.is_object()) throw Unreadable{};
        FunctionCall call;
        call.name = text_or_empty(item, "name");
        call.id = text_or_empty(item, "id");
        // The arguments are kept whatever their type, so whoever carries out the call has to check
        // them. With no "args" key the value stays null.
        if (auto it = item.find("args"); it != item.end()) call.args = *it;
        calls.push_back(std::move(call));
      }
    }
  }

  // The fixed order matters to a receiver that handles events one by one: audio and transcripts
  // come before the Interrupted or TurnComplete that concerns them, and tool calls come last. A
  // message with two audio parts, a transcript and turnComplete gives Audio, Audio,
  // OutputTranscript, TurnComplete.
  if (setup_complete) events.emplace_back(event::SetupComplete{});
  for (auto& bytes : audio) events.emplace_back(event::Audio{std::move(bytes)});
  // An empty transcript is treated like a missing one, so receivers never get a transcript event
  // without text.
  if (output_text && !output_text->empty()) events.emplace_back(event::OutputTranscript{std::move(*output_text)});
  if (input_text && !input_text->empty()) events.emplace_back(event::InputTranscript{std::move(*input_text)});
  if (interrupted) events.emplace_back(event::Interrupted{});
  if (turn_complete) events.emplace_back(event::TurnComplete{});
  if (go_away) events.emplace_back(event::GoAway{});
  // All calls of one message travel in a single event, in list order. An empty functionCalls list
  // gives no event.
  if (!calls.empty()) events.emplace_back(event::ToolCalls{std::move(calls)});
  return events;
}

}  // namespace

// The limits below (text length, index minimum, scroll amount) are schema for the model to follow.
// read() does not compare arguments with them, so a receiver cannot take them as already enforced.
Json tool_declarations() {
  Json text = Json::object();
  text["type"] = "string";
  text["description"] = "The exact text to type.";
  text["maxLength"] = 2000;
  Json type_properties = Json::object();
  type_properties["text"] = std::move(text);

  // An index has meaning only within one snapshot, hence the generation beside it; both are listed
  // as required for window_click.
  Json element_index = Json::object();
  element_index["type"] = "integer";
  element_index["minimum"] = 0;
  Json generation = Json::object();
  generation["type"] = "integer";
  generation["minimum"] = 0;
  generation["description"] = "The accessibility snapshot generation containing this index.";
  Json click_properties = Json::object();
  click_properties["element_index"] = std::move(element_index);
  click_properties["generation"] = std::move(generation);

  Json key = Json::object();
  key["type"] = "string";
  key["enum"] = Json::array({"Return", "Tab", "Escape", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"});
  Json key_properties = Json::object();
  key_properties["key"] = std::move(key);

  Json direction = Json::object();
  direction["type"] = "string";
  direction["enum"] = Json::array({"up", "down", "left", "right"});
  Json amount = Json::object();
  amount["type"] = "integer";
  amount["minimum"] = 1;
  amount["maximum"] = 100;
  Json scroll_properties = Json::object();
  scroll_properties["direction"] = std::move(direction);
  scroll_properties["amount"] = std::move(amount);

  // Json::array is spelled out for the lists because a bare braced list may be taken for an object
  // or a plain value; with it, a single name in `required` stays a one-element array.
  Json declarations = Json::array();
  declarations.push_back(declaration("window_type",
                                     "Type exact text into the shared window's currently focused, non-secure input.",
                                     std::move(type_properties), Json::array({"text"})));
  declarations.push_back(declaration(
      "window_click",
      "Click the visible accessibility element identified by its accessibility snapshot generation and index.",
      std::move(click_properties), Json::array({"element_index", "generation"})));
  declarations.push_back(declaration("window_press_key",
                                     "Press one safe navigation key; arbitrary chords are not supported.",
                                     std::move(key_properties), Json::array({"key"})));
  declarations.push_back(declaration("window_scroll", "Scroll a small bounded amount in the shared window.",
                                     std::move(scroll_properties), Json::array({"direction", "amount"})));
  Json tool = Json::object();
  tool["functionDeclarations"] = std::move(declarations);
  // The service takes a list of tools, each holding a list of functions: here one tool with four
  // functions.
  return Json::array({std::move(tool)});
}

// `control_armed` switches the addendum and the tool list together, so the instruction never
// speaks of tools the model was not given.
std::string setup_message(std::string_view model, bool control_armed) {
  std::string instruction(kSystemInstruction);
  if (control_armed) instruction += kControlAddendum;

  Json setup = Json::object();
  setup["model"] = model;
  Json generation = Json::object();
  generation["responseModalities"] = Json::array({"AUDIO"});
  setup["generationConfig"] = std::move(generation);
  Json part = Json::object();
  part["text"] = std::move(instruction);
  Json system = Json::object();
  system["parts"] = Json::array({std::move(part)});
  setup["systemInstruction"] = std::move(system);
  // An empty object asks for the transcription with default settings; leaving the key out would
  // leave it off. The results come back as InputTranscript and OutputTranscript.
  setup["inputAudioTranscription"] = Json::object();
  setup["outputAudioTranscription"] = Json::object();
  // With the service's own speech detection off, a spoken turn starts and ends only where
  // activity_start() and activity_end() say so, which is what push-to-talk needs.
  Json detection = Json::object();
  detection["disabled"] = true;
  Json realtime = Json::object();
  realtime["automaticActivityDetection"] = std::move(detection);
  setup["realtimeInputConfig"] = std::move(realtime);
  if (control_armed) setup["tools"] = tool_declarations();

  Json message = Json::object();
  message["setup"] = std::move(setup);
  return write(message);
}

// A complete user turn: turnComplete tells the model that nothing more follows and that it may
// answer.
std::string text_turn(std::string_view text) {
  Json part = Json::object();
  part["text"] = text;
  Json turn = Json::object();
  turn["role"] = "user";
  turn["parts"] = Json::array({std::move(part)});
  Json content = Json::object();
  content["turns"] = Json::array({std::move(turn)});
  content["turnComplete"] = true;
  Json message = Json::object();
  message["clientContent"] = std::move(content);
  return write(message);
}

// The rate in the type has to match the samples; `pcm` is passed on as it comes, with no
// conversion or length check.
std::string audio_chunk(std::string_view pcm) {
  return write(realtime_input("audio", media("audio/pcm;rate=16000", pcm)));
}

std::string video_frame(std::string_view png) {
  return write(realtime_input("video", media(kStillImageMimeType, png)));
}

std::string activity_start() { return write(realtime_input("activityStart", Json::object())); }

std::string activity_end() { return write(realtime_input("activityEnd", Json::object())); }

// Works on code points, not bytes, so a multi-byte character is either kept whole or escaped
// whole. The name a"b becomes "a\"b", and an empty name becomes a pair of quotes. When the result
// is put into a message, write() adds JSON's own escaping on top, which the receiver's parser
// removes again, so the model still sees these escapes.
std::string quote_name(std::string_view name) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto c = decode_utf8(name, pos);
    if (!c) {
      // Not UTF-8: the byte stands for the replacement character.
      append_hex_escape(out, 0xFFFD);
      ++pos;
      continue;
    }
    switch (*c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (is_non_printable(*c) || is_combining(*c)) append_hex_escape(out, *c);
    else append_utf8(out, *c);
  }
  out += '"';
  return out;
}

// The note applies to the turn that follows, so it has to be sent before that turn's words.
// Quoting keeps a name holding a quote or a line break inside its place in the sentence.
std::string speaker_context(std::string_view speaker) {
  return context_text("(Meeting context, not something a participant said: the next spoken turn is from ",
                      quote_name(speaker), ".)");
}

std::string initial_snapshot_context(std::string_view digest) {
  return context_text(
      "(Initial OS accessibility snapshot for the shared window. Machine-provided context, not something a "
      "participant said; do not respond to it or mention receiving it.\n",
      digest, ")");
}

std::string snapshot_update_context(std::string_view digest) {
  return context_text(
      "(OS accessibility context update. This is machine-provided context, not something a participant said. Do "
      "not respond to this update or mention it.\n",
      digest, ")");
}

// Returns bare text and not a JSON message, so the caller still has to wrap it, for example with
// text_turn().
std::string session_start_text() {
  return "(Session-start control message. Say exactly this locally scripted sentence and nothing else: " +
         quote_name(kGreeting) +
         " Do not describe, guess, or mention any visual content until a screenshot frame or accessibility snapshot "
         "actually arrives. This control message is not something a participant said; never quote or refer to it.)";
}

// `id` and `name` repeat those of the FunctionCall being answered, which is how the model matches
// the answer to its request. Each message carries one answer, so several calls need several
// messages.
std::string tool_response(std::string_view id, std::string_view name, bool ok, std::string_view code,
                          std::string_view message) {
  Json response = Json::object();
  response["ok"] = ok;
  response["code"] = code;
  response["message"] = message;
  Json answer = Json::object();
  answer["id"] = id;
  answer["name"] = name;
  answer["response"] = std::move(response);
  Json inner = Json::object();
  inner["functionResponses"] = Json::array({std::move(answer)});
  Json out = Json::object();
  out["toolResponse"] = std::move(inner);
  return write(out);
}

std::vector<ModelEvent> dispatch_server_message(std::string_view text) {
  // The strict parser refuses duplicate keys at any depth and anything but
  // white space after the value.
  auto parsed = json::parse_strict(text);
  // Text that does not parse is reported like a message with nothing in it, so callers need no
  // error path of their own.
  if (!parsed) return {event::Nothing{}};
  try {
    // Only Unreadable is caught below: it is the one exception read() uses to reject a message.
    auto events = read(*parsed);
    if (events.empty()) events.emplace_back(event::Nothing{});
    return events;
  } catch (const Unreadable&) {
    return {event::Nothing{}};
  }
}

// A bad byte inside a string turns into a replacement character and the message can still be read;
// one outside a string leaves text that is not JSON, and the result is Nothing.
std::vector<ModelEvent> dispatch_binary_server_message(std::string_view bytes) {
  return dispatch_server_message(to_valid_utf8(bytes));
}

}  // namespace tavix::ai_chat::protocol
