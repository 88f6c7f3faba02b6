#include "remote_control/protocol/enums.hpp"

namespace tavix::remote_control::protocol {

namespace {

// The object form's key, once the object is known to have one member whose
// value is null.
template <class J>
Result<std::string> single_member_key(const J& value) {
  if (value.size() != 1)
    return fail("invalid length " + std::to_string(value.size()) + ", expected an object with one member");
  auto it = value.begin();
  if (!it.value().is_null()) return fail(json::invalid_type(it.value(), "unit variant (null)"));
  return it.key();
}

}  // namespace

template <class E>
Result<E> read_enum(JsonReader& reader) {
  switch (reader.peek()) {
    case JsonToken::string: {
      auto text = reader.read_string();
      if (!text) return fail(text.error());
      return from_name<E>(*text);
    }
    case JsonToken::object: {
      if (auto o = reader.open_object(); !o) return fail(o.error());
      std::string key;
      auto more = reader.next_key(key);
      if (!more) return fail(more.error());
      if (!*more) return reader.error("expected an object with one member, found none");
      if (!reader.take_null()) return reader.type_error("unit variant (null)");
      std::string second;
      auto again = reader.next_key(second);
      if (!again) return fail(again.error());
      if (*again) return reader.error("expected an object with one member, found more");
      return from_name<E>(key);
    }
    default: return reader.type_error(std::string("a name of ") + std::string(EnumNames<E>::type_name));
  }
}

template <class E>
Result<E> decode_enum(const json::Json& value) {
  if (value.is_string()) return from_name<E>(value.get_ref<const std::string&>());
  if (value.is_object()) {
    auto key = single_member_key(value);
    if (!key) return fail(key.error());
    return from_name<E>(*key);
  }
  return fail(json::invalid_type(value, std::string("a name of ") + std::string(EnumNames<E>::type_name)));
}

#define TAVIX_RC_INSTANTIATE(E)                 \
  template Result<E> read_enum<E>(JsonReader&); \
  template Result<E> decode_enum<E>(const json::Json&)
TAVIX_RC_INSTANTIATE(RemoteControlType);
TAVIX_RC_INSTANTIATE(RemoteControlAction);
TAVIX_RC_INSTANTIATE(RemoteControlTargetKind);
TAVIX_RC_INSTANTIATE(RemoteControlCapability);
TAVIX_RC_INSTANTIATE(RemoteControlReason);
TAVIX_RC_INSTANTIATE(RemoteControlDeliveryRoute);
TAVIX_RC_INSTANTIATE(RemoteControlFailureCode);
TAVIX_RC_INSTANTIATE(ShareControlMode);
#undef TAVIX_RC_INSTANTIATE

Result<std::vector<RemoteControlCapability>> decode_capability_list(const json::Json& array) {
  if (!array.is_array()) return fail(json::invalid_type(array, "a sequence"));
  std::vector<RemoteControlCapability> out;
  out.reserve(array.size());
  for (const auto& element : array) {
    auto capability = decode_enum<RemoteControlCapability>(element);
    if (!capability) return fail(capability.error());
    out.push_back(*capability);
  }
  return out;
}

std::optional<RemoteControlPolicy> policy_from_name(std::string_view text) {
  const auto& names = EnumNames<RemoteControlPolicy>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<RemoteControlPolicy>(i);
  return std::nullopt;
}

Result<RemoteControlPolicy> policy_from_json(const json::Json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_object()) {
    auto key = single_member_key(value);
    if (!key) return fail(key.error());
    text = *key;
  } else {
    return fail(json::invalid_type(value, "a remote-control policy (\"off\", \"ask\" or \"auto\")"));
  }
  if (auto policy = policy_from_name(text)) return *policy;
  return fail("unknown variant `" + text + "`, expected one of `off`, `ask`, `auto`");
}

Result<RemoteControlPolicy> policy_from_command_arg(std::string_view command, const json::Json& args,
                                                    std::string_view key) {
  json::CommandArgs reader(command, &args);
  if (!args.is_object() || args.find(key) == args.end())
    return fail(
        reader.error_text(key, "command " + std::string(command) + " missing required key " + std::string(key)));
  auto policy = policy_from_json(*args.find(key));
  if (!policy) return fail(reader.error_text(key, policy.error()));
  return policy;
}

Result<std::optional<RemoteControlPolicy>> optional_policy_from_command_arg(std::string_view command,
                                                                            const json::Json& args,
                                                                            std::string_view key) {
  if (!args.is_object()) return std::optional<RemoteControlPolicy>{};
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<RemoteControlPolicy>{};
  auto policy = policy_from_json(*it);
  if (!policy) return fail(json::CommandArgs(command, &args).error_text(key, policy.error()));
  return std::optional<RemoteControlPolicy>(*policy);
}

std::string serialize_policy(RemoteControlPolicy policy) { return "\"" + std::string(as_str(policy)) + "\""; }

}  // namespace tavix::remote_control::protocol
