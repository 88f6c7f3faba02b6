/*
 * Answers the model's tool calls for a window, each with a refusal; no path here carries out an
 * action. Calls are queued on the live session and one caller at a time drains them in order,
 * taking each out under the slot's lock and handling it after the lock is released. Handling
 * checks, in turn, whether control is armed, the arguments, the session, a click's target and the
 * settings, and the first check that fails decides the code sent back.
 */
#include "ai_chat/tool_calls.hpp"

#include <array>

#include "ai_chat/ax_digest.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::ai_chat {

namespace {

constexpr const char* kTarget = "desktop_lib::ai_chat::session";
constexpr std::string_view kNotPermitted = "That action is not permitted here.";
constexpr std::string_view kInvalid = "The arguments were not valid for this tool.";
constexpr std::size_t kMaxText = 2000;

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// General categories Cc and Cf.
bool control_or_format(char32_t c) {
  // The first range includes tab and newline, so text of more than one line is refused, while an
  // ordinary space (0x20) passes.
  return c < 0x20 || in(c, 0x7F, 0x9F) || c == 0x00AD || in(c, 0x0600, 0x0605) || c == 0x061C || c == 0x06DD ||
         c == 0x070F || in(c, 0x0890, 0x0891) || c == 0x08E2 || c == 0x180E || in(c, 0x200B, 0x200F) ||
         in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x2064) || in(c, 0x2066, 0x206F) || c == 0xFEFF ||
         in(c, 0xFFF9, 0xFFFB) || c == 0x110BD || c == 0x110CD || in(c, 0x13430, 0x1343F) || in(c, 0x1BCA0, 0x1BCA3) ||
         in(c, 0x1D173, 0x1D17A) || c == 0xE0001 || in(c, 0xE0020, 0xE007F);
}

// The pointer refers into `args` and is valid only as long as that is. A key holding JSON null
// gives a non-null pointer, which the callers' type checks then turn down.
const json::Json* arg(const json::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A JSON integer 0..2^64-1 (no fraction or exponent: those parse as floats).
std::optional<std::uint64_t> unsigned_arg(const json::Json& args, std::string_view key) {
  const auto* v = arg(args, key);
  if (v == nullptr) return std::nullopt;
  // Both -1 (a signed integer) and 3.0 (a float) fall through to the empty result, which
  // validate_action reports as a missing argument.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

std::string_view error_name(ToolArgumentError e) {
  // Indexed by the enumerator's value, so the names must stay in the order of ToolArgumentError,
  // and a new error needs its name here.
  static constexpr std::array<std::string_view, 7> kNames{"UnknownTool",      "MissingArgument", "TextTooLong",
                                                          "ControlCharacter", "KeyNotAllowed",   "DirectionNotAllowed",
                                                          "ScrollOutOfRange"};
  return kNames[static_cast<std::size_t>(e)];
}

// An argument of the wrong type is reported as missing, just like an absent one. Arguments that a
// tool does not use are ignored.
std::variant<WindowAction, ToolArgumentError> validate_action(std::string_view name, const json::Json& args) {
  if (name == "window_type" || name == "send_to_window") {
    const auto* text = arg(args, "text");
    if (text == nullptr || !text->is_string()) return ToolArgumentError::MissingArgument;
    const auto& t = text->get_ref<const std::string&>();
    // The limit counts characters, not bytes: 2000 letters of two bytes each take 4000 bytes and
    // still pass.
    if (count_scalars(t) > kMaxText) return ToolArgumentError::TextTooLong;
    for (std::size_t pos = 0; pos < t.size();) {
      // decode_utf8 moves `pos` forward, as the loop has no step of its own. Bytes that do not
      // decode are reported as a control character too.
      auto c = decode_utf8(t, pos);
      if (!c || control_or_format(*c)) return ToolArgumentError::ControlCharacter;
    }
    return WindowAction{action::Type{t}};
  }
  if (name == "window_click") {
    auto generation = unsigned_arg(args, "generation");
    if (!generation) return ToolArgumentError::MissingArgument;
    auto index = unsigned_arg(args, "element_index");
    if (!index) return ToolArgumentError::MissingArgument;
    return WindowAction{action::Click{*generation, *index}};
  }
  if (name == "window_press_key") {
    const auto* key = arg(args, "key");
    if (key == nullptr || !key->is_string()) return ToolArgumentError::MissingArgument;
    static constexpr std::array<std::string_view, 7> kKeys{"Return",    "Tab",       "Escape",    "ArrowUp",
                                                           "ArrowDown", "ArrowLeft", "ArrowRight"};
    // The position becomes the ControlKey value, so the list must follow that enum's order. The
    // match is exact: "return" is not "Return".
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (key->get_ref<const std::string&>() == kKeys[i])
        return WindowAction{action::PressKey{static_cast<ControlKey>(i)}};
    return ToolArgumentError::KeyNotAllowed;
  }
  if (name == "window_scroll") {
    const auto* direction = arg(args, "direction");
    if (direction == nullptr || !direction->is_string()) return ToolArgumentError::MissingArgument;
    // As with the keys, the position is cast to the enum, so the order here must match
    // ScrollDirection.
    static constexpr std::array<std::string_view, 4> kDirections{"up", "down", "left", "right"};
    std::optional<ScrollDirection> d;
    for (std::size_t i = 0; i < kDirections.size(); ++i)
      if (direction->get_ref<const std::string&>() == kDirections[i]) d = static_cast<ScrollDirection>(i);
    if (!d) return ToolArgumentError::DirectionNotAllowed;
    const auto* amount = arg(args, "amount");
    if (amount == nullptr || !amount->is_number() || amount->is_number_float())
      return ToolArgumentError::MissingArgument;
    std::int64_t value = 0;
    if (amount->is_number_unsigned()) {
      const auto u = amount->get<std::uint64_t>();
      // Checked before the cast, since 2^63 and above do not fit a signed 64-bit value. Such an
      // amount counts as missing, whereas 101 or -5 reaches the range check below and is out of
      // range.
      if (u >= (std::uint64_t{1} << 63)) return ToolArgumentError::MissingArgument;
      value = static_cast<std::int64_t>(u);
    } else {
      value = amount->get<std::int64_t>();
    }
    if (value < 1 || value > 100) return ToolArgumentError::ScrollOutOfRange;
    return WindowAction{action::Scroll{*d, value}};
  }
  return ToolArgumentError::UnknownTool;
}

std::string describe_outcome(std::string_view label, const ActionDescription& d, std::string_view code) {
  std::string line = "Control: refused " + std::string(label);
  // Quoted text takes precedence over detail. Typing hello with the assistant off gives: Control:
  // refused window_type — “hello” (ai_chat_disabled).
  if (d.quoted_text) line += " \u2014 \u201c" + *d.quoted_text + "\u201d";
  else if (d.detail) line += " \u2014 " + *d.detail;
  line += " (" + std::string(code) + ")";
  return line;
}

namespace {

// Replies to the model under the call's own id, then tells the pages. Without a description the
// transcript gets no line, but the resolved event is still sent.
void refuse(SessionSlot& slot, std::uint32_t window_id, const OutgoingSender& outgoing, const protocol::FunctionCall& c,
            std::string_view code, const std::optional<ActionDescription>& description) {
  TAVIX_INFO(kTarget, "ai_chat: control refused for window {}: {}", window_id, code);
  outgoing.offer(protocol::tool_response(c.id, c.name, false, code, kNotPermitted));
  if (description) slot.append_transcript(window_id, "assistant", describe_outcome(c.name, *description, code), true);
  slot.emit_control_resolved(window_id, c.id, code);
}

void handle(SessionSlot& slot, std::uint32_t window_id, const protocol::FunctionCall& c, const OutgoingSender& outgoing,
            const ToolCallEnvironment& env) {
  // An absent callback counts as not armed. Coming first, this check refuses even malformed calls
  // as control_disabled.
  if (!(env.armed && env.armed())) return refuse(slot, window_id, outgoing, c, "control_disabled", std::nullopt);
  auto checked = validate_action(c.name, c.args);
  if (const auto* error = std::get_if<ToolArgumentError>(&checked)) {
    TAVIX_INFO(kTarget, "ai_chat: refused malformed tool call '{}': {}", logging::neutralize(c.name),
               error_name(*error));
    // A malformed call gets only this reply: no transcript line and no resolved event.
    outgoing.offer(protocol::tool_response(c.id, c.name, false, "invalid_arguments", kInvalid));
    return;
  }
  const auto& action = std::get<WindowAction>(checked);
  // The session may have ended or moved to another window since the call was taken from the queue,
  // so the slot is asked again.
  auto live = slot.control_status();
  if (!live || live->window_id != window_id) return refuse(slot, window_id, outgoing, c, "session_ended", std::nullopt);

  // Stays empty for key presses and scrolls; it is still passed on, so their transcript line shows
  // just the tool name and the code.
  ActionDescription description;
  if (const auto* click = std::get_if<action::Click>(&action)) {
    DigestElementLookup found;
    std::optional<std::string> latest;
    if (live->digests) {
      // Held only for the lookup and the copy of the latest text, so nothing is sent while the
      // digests are locked.
      std::lock_guard lock(live->digests->mutex);
      found = lookup_digest_element(*live->digests, click->generation, click->element_index);
      latest = live->digests->latest_text;
    }
    if (found.kind != DigestElementLookup::Kind::positioned) {
      refuse(slot, window_id, outgoing, c,
             found.kind == DigestElementLookup::Kind::not_found ? "stale_digest_generation" : "element_unpositioned",
             std::nullopt);
      // Follows the refusal, so the model has the current digest to choose from when it tries
      // again.
      if (latest) outgoing.offer(protocol::snapshot_update_context(*latest));
      return;
    }
    // Role button with name Save reads: button “Save”. A missing or blank name leaves the role
    // alone.
    const auto& e = found.element;
    description.detail = e.name && !trim_white_space(*e.name).empty() ? e.role + " \u201c" + *e.name + "\u201d"
                                                                      : e.role;
  } else if (const auto* type = std::get_if<action::Type>(&action)) {
    description.quoted_text = type->text;
  }

  // A well-formed call is refused as well; the settings only choose the code. Assistant off keeps
  // this one, remote control off gives remote_control_disabled, and both on give
  // window_unavailable. An absent callback counts as off.
  std::string_view code = "ai_chat_disabled";
  if (env.assistant_enabled && env.assistant_enabled())
    code = env.remote_control_allowed && env.remote_control_allowed() ? "window_unavailable"
                                                                      : "remote_control_disabled";
  refuse(slot, window_id, outgoing, c, code, description);
}

}  // namespace

// `draining` marks that some caller is already working through the queue. A second caller just
// appends its calls and returns, and the first one answers them, so calls are handled one at a
// time in arrival order.
void queue_tool_calls(SessionSlot& slot, std::uint32_t window_id, std::vector<protocol::FunctionCall> calls,
                      const ToolCallEnvironment& env) {
  bool drain = false;
  slot.with_live([&](LiveSession& s) {
    // Calls for a window other than the live one are not queued, and `drain` stays false.
    if (s.window_id != window_id) return;
    for (auto& c : calls) s.tool_calls.push_back(std::move(c));
    if (!s.draining) drain = s.draining = true;
  });
  if (!drain) return;
  for (;;) {
    std::optional<protocol::FunctionCall> next;
    OutgoingSender outgoing;
    const bool live = slot.with_live([&](LiveSession& s) {
      if (s.window_id != window_id) return;
      if (s.tool_calls.empty()) {
        // Cleared under the same lock that found the queue empty. Otherwise calls appended in
        // between would see a drain in progress and be left waiting.
        s.draining = false;
        return;
      }
      next = std::move(s.tool_calls.front());
      s.tool_calls.pop_front();
      // Copied so that the call can be handled outside with_live: handle asks the slot for its
      // status, which needs the same non-recursive mutex.
      outgoing = s.outgoing;
    });
    // Ends the drain when the session is gone, belongs to another window, or has no calls left.
    if (!live || !next) return;
    handle(slot, window_id, *next, outgoing, env);
  }
}

}  // namespace tavix::ai_chat
