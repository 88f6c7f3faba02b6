/*
 * Turns topic messages into their flat JSON text and back, and holds the rules for a typed turn.
 * Encoding writes the shared header keys and then the keys of the body at hand. Decoding goes the
 * other way: it reads the header first, lets `type` choose which body keys to read, and stops at
 * the first failure with its reason text. The text check stands apart from decoding, so a decoded
 * `sendText` may still be empty or too long.
 */
#include "ai_chat/topic_message.hpp"

#include <array>

#include "base/json.hpp"
#include "base/unicode.hpp"

namespace tavix::ai_chat::topic {

namespace {

using json::Json;
using json::OrderedJson;

// Must keep the order of the alternatives in `Body`, because `encode` indexes it with
// `m.body.index()`: `State` is alternative 2 and gives "state". `decode` compares against literals
// of its own, so a new type has to be added there as well.
constexpr std::array<std::string_view, 7> kTypes{"startRequest", "stopRequest", "state",     "pttStart",
                                                 "pttEnd",       "sendText",    "transcript"};
constexpr std::size_t kMaxDepth = 128;

// Counts nested containers: a scalar is 0, an empty object 1, and `{"a":[1]}` is 2.
std::size_t depth(const Json& v) {
  std::size_t deepest = 0;
  if (v.is_structured())
    for (const auto& item : v) deepest = std::max(deepest, depth(item));
  return v.is_structured() ? deepest + 1 : 0;
}

template <class T>
Result<T> required(const Json& o, std::string_view key) {
  return json::field<T>(o, key);
}

// Optional state keys: absent or null count as absent.
template <class T>
Result<std::optional<T>> optional(const Json& o, std::string_view key) {
  return json::field<std::optional<T>>(o, key);
}

}  // namespace

std::string encode(const AiChatTopicMessage& m) {
  OrderedJson j = OrderedJson::object();
  j["v"] = m.v;
  j["windowId"] = m.key.window_id;
  j["ownerIdentity"] = m.key.owner_identity;
  j["type"] = kTypes[m.body.index()];
  // The other four bodies carry no keys beyond `type`. Empty optionals are left out, not written
  // as null, and `decode` reads them back as empty.
  if (const auto* s = std::get_if<body::State>(&m.body)) {
    j["active"] = s->active;
    if (s->started_by) j["startedBy"] = *s->started_by;
    if (s->seconds_left) j["secondsLeft"] = *s->seconds_left;
    if (s->active_speaker) j["activeSpeaker"] = *s->active_speaker;
    if (s->error) j["error"] = *s->error;
  } else if (const auto* t = std::get_if<body::Transcript>(&m.body)) {
    j["role"] = t->role;
    j["text"] = t->text;
    j["final"] = t->final;
  } else if (const auto* st = std::get_if<body::SendText>(&m.body)) {
    j["text"] = st->text;
  }
  return json::dump(j);
}

Result<AiChatTopicMessage> decode(std::string_view payload) {
  auto parsed = json::parse_strict(payload);
  if (!parsed) return fail(parsed.error());
  const Json& o = *parsed;
  if (!o.is_object()) return fail(json::invalid_type(o, "a map"));
  // Measures the whole payload, with the outer object as one level and unused keys included: 128
  // levels pass, 129 fail.
  if (depth(o) > kMaxDepth) return fail("recursion limit exceeded");
  AiChatTopicMessage m;
  auto v = required<std::uint8_t>(o, "v");
  if (!v) return fail(v.error());
  auto window_id = required<std::uint32_t>(o, "windowId");
  if (!window_id) return fail(window_id.error());
  auto owner = required<std::string>(o, "ownerIdentity");
  if (!owner) return fail(owner.error());
  auto type = required<std::string>(o, "type");
  if (!type) return fail(type.error());
  m.v = *v;
  m.key = {*window_id, std::move(*owner)};
  if (*type == "startRequest") m.body = body::StartRequest{};
  else if (*type == "stopRequest") m.body = body::StopRequest{};
  else if (*type == "pttStart") m.body = body::PttStart{};
  else if (*type == "pttEnd") m.body = body::PttEnd{};
  else if (*type == "sendText") {
    auto text = required<std::string>(o, "text");
    if (!text) return fail(text.error());
    m.body = body::SendText{std::move(*text)};
  } else if (*type == "transcript") {
    auto role = required<std::string>(o, "role");
    if (!role) return fail(role.error());
    // `Transcript::role` is a plain string, so its two allowed values are enforced here; `encode`
    // writes whatever it holds.
    if (*role != "user" && *role != "assistant") return fail("unknown variant `" + *role + "`");
    auto text = required<std::string>(o, "text");
    if (!text) return fail(text.error());
    auto final = required<bool>(o, "final");
    if (!final) return fail(final.error());
    m.body = body::Transcript{std::move(*role), std::move(*text), *final};
  } else if (*type == "state") {
    body::State s;
    auto active = required<bool>(o, "active");
    if (!active) return fail(active.error());
    s.active = *active;
    auto started_by = optional<std::string>(o, "startedBy");
    if (!started_by) return fail(started_by.error());
    auto seconds = optional<std::uint64_t>(o, "secondsLeft");
    if (!seconds) return fail(seconds.error());
    auto speaker = optional<std::string>(o, "activeSpeaker");
    if (!speaker) return fail(speaker.error());
    auto error = optional<std::string>(o, "error");
    if (!error) return fail(error.error());
    s.started_by = std::move(*started_by);
    s.seconds_left = *seconds;
    s.active_speaker = std::move(*speaker);
    s.error = std::move(*error);
    m.body = std::move(s);
  } else {
    return fail("unknown variant `" + *type + "`");
  }
  return m;
}

// Trimming serves only the emptiness test. The length is that of the untrimmed text, counted in
// scalars and not bytes: 600 pass, while 598 letters followed by three spaces make 601 and fail.
Result<void> check_send_text(std::string_view text) {
  if (trim_white_space(text).empty()) return fail("text is empty");
  if (count_scalars(text) > kMaxSendText) return fail("text is too long");
  return {};
}

}  // namespace tavix::ai_chat::topic
