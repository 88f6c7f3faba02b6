#include "remote_control/protocol/draft.hpp"

#include <array>

namespace tavix::remote_control::protocol {

namespace {

constexpr std::array<std::string_view, RemoteControlDraft::kFieldCount> kKeys = {
    "kind",       "action",     "windowId",        "targetOwnerId",
    "seq",        "targetKind", "shareInstanceId", "controllerCapabilities",
    "x",          "y",          "button",          "buttons",
    "clickCount", "deltaX",     "deltaY",          "deltaMode",
    "key",        "code",       "repeat",          "location",
    "text",       "grantToken", "sentAtMs",        "modifiers"};

bool required(int field) { return field == 0 || field == 2 || field == 4; }
// As in the message: null is refused for the required keys, the capability
// list, `repeat` and the modifiers; elsewhere it means absent.
bool null_refused(int field) { return required(field) || field == 7 || field == 18 || field == 23; }

template <class Field, class Value>
Result<void> store(Field& field, Result<Value> value) {
  if (!value) return fail(value.error());
  field = std::move(*value);
  return {};
}

Result<void> read_field(const json::Json& v, RemoteControlDraft& d, int field) {
  if (!null_refused(field) && v.is_null()) return {};
  switch (field) {
    case 0: return store(d.kind, RemoteControlDraft::read_kind(v));
    case 1: return store(d.action, decode_enum<RemoteControlAction>(v));
    case 2: return store(d.window_id, json::decode<std::uint32_t>(v));
    case 3: return store(d.target_owner_id, json::decode<std::string>(v));
    case 4: return store(d.seq, json::decode<std::uint64_t>(v));
    case 5: return store(d.target_kind, decode_enum<RemoteControlTargetKind>(v));
    case 6: return store(d.share_instance_id, json::decode<std::string>(v));
    case 7: return store(d.controller_capabilities, decode_capability_list(v));
    case 8: return store(d.x, json::decode<double>(v));
    case 9: return store(d.y, json::decode<double>(v));
    case 10: return store(d.button, json::decode<std::int16_t>(v));
    case 11: return store(d.buttons, json::decode<std::uint16_t>(v));
    case 12: return store(d.click_count, json::decode<std::uint32_t>(v));
    case 13: return store(d.delta_x, json::decode<double>(v));
    case 14: return store(d.delta_y, json::decode<double>(v));
    case 15: return store(d.delta_mode, json::decode<std::uint8_t>(v));
    case 16: return store(d.key, json::decode<std::string>(v));
    case 17: return store(d.code, json::decode<std::string>(v));
    case 18: return store(d.repeat, json::decode<bool>(v));
    case 19: return store(d.location, json::decode<std::uint8_t>(v));
    case 20: return store(d.text, json::decode<std::string>(v));
    case 21: return store(d.grant_token, json::decode<std::string>(v));
    case 22: return store(d.sent_at_ms, json::decode<std::uint64_t>(v));
    default: return store(d.modifiers, decode_modifiers(v));
  }
}

}  // namespace

Result<RemoteControlType> RemoteControlDraft::read_kind(const json::Json& value) {
  if (!value.is_string() && !value.is_object()) return fail(json::invalid_type(value, "a name of RemoteControlType"));
  return decode_enum<RemoteControlType>(value);
}

Result<RemoteControlDraft> RemoteControlDraft::deserialize(const json::Json& object) {
  if (!object.is_object()) return fail(json::invalid_type(object, "struct RemoteControlDraft"));
  RemoteControlDraft draft;
  for (int field = 0; field < kFieldCount; ++field) {
    auto it = object.find(kKeys[static_cast<std::size_t>(field)]);
    if (it == object.end()) {
      if (required(field)) return fail("missing field `" + std::string(kKeys[static_cast<std::size_t>(field)]) + "`");
      continue;
    }
    if (auto r = read_field(*it, draft, field); !r) return fail(r.error());
  }
  return draft;
}

Result<RemoteControlDraft> RemoteControlDraft::from_array(const json::Json& array) {
  if (!array.is_array()) return fail(json::invalid_type(array, "struct RemoteControlDraft"));
  if (array.size() > static_cast<std::size_t>(kFieldCount))
    return fail("invalid length " + std::to_string(array.size()) +
                ", expected struct RemoteControlDraft with 24 elements");
  RemoteControlDraft draft;
  int count = static_cast<int>(array.size());
  for (int field = 0; field < count; ++field)
    if (auto r = read_field(array[static_cast<std::size_t>(field)], draft, field); !r) return fail(r.error());
  for (int field = count; field < kFieldCount; ++field)
    if (required(field))
      return fail("invalid length " + std::to_string(count) + ", missing required field at position " +
                  std::to_string(field) + " of struct RemoteControlDraft with 24 elements");
  return draft;
}

Result<RemoteControlDraft> RemoteControlDraft::parse(std::string_view command, const json::Json& args) {
  json::CommandArgs reader(command, &args);
  if (!args.is_object() || args.find("draft") == args.end())
    return fail(reader.error_text("draft", "command " + std::string(command) + " missing required key draft"));
  const auto& value = *args.find("draft");
  Result<RemoteControlDraft> draft = value.is_object()  ? deserialize(value)
                                     : value.is_array() ? from_array(value)
                                                        : fail(json::invalid_type(value, "struct RemoteControlDraft"));
  if (!draft) return fail(reader.error_text("draft", draft.error()));
  return draft;
}

}  // namespace tavix::remote_control::protocol
