#include "remote_control/protocol/message.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "remote_control/protocol/record_reader.hpp"

namespace tavix::remote_control::protocol {

namespace {

constexpr std::array<std::string_view, RemoteControlMessage::kFieldCount> kKeys = {
    "v",
    "kind",
    "action",
    "targetUserId",
    "controllerId",
    "windowId",
    "seq",
    "targetKind",
    "shareInstanceId",
    "controllerCapabilities",
    "hostCapabilities",
    "reason",
    "controlSessionId",
    "inputId",
    "inputSeq",
    "operationFingerprintVersion",
    "operationFingerprint",
    "outcome",
    "deliveryRoute",
    "failureCode",
    "resultCapability",
    "x",
    "y",
    "button",
    "buttons",
    "clickCount",
    "deltaX",
    "deltaY",
    "deltaMode",
    "key",
    "code",
    "repeat",
    "location",
    "text",
    "status",
    "message",
    "grantToken",
    "supportsBinaryHotPath",
    "supportsRedundantInput",
    "sentAtMs",
    "hostHoldMs",
    "modifiers",
};

// Keys whose null is refused: the six required ones, the capability lists,
// the three flags and the modifiers. Every other key reads null as absent.
constexpr bool null_refused(int field) {
  switch (field) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 9:
    case 10:
    case 31:
    case 37:
    case 38:
    case 41: return true;
    default: return false;
  }
}

Result<std::vector<RemoteControlCapability>> read_capabilities(JsonReader& reader) {
  if (reader.peek() != JsonToken::array) return reader.type_error("a sequence of capability names");
  if (auto o = reader.open_array(); !o) return fail(o.error());
  std::vector<RemoteControlCapability> out;
  while (true) {
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) return out;
    auto capability = read_enum<RemoteControlCapability>(reader);
    if (!capability) return fail(capability.error());
    out.push_back(*capability);
  }
}

struct MessageLayout {
  using Record = RemoteControlMessage;
  static constexpr std::string_view kName = "struct RemoteControlMessage";
  static constexpr int kFieldCount = RemoteControlMessage::kFieldCount;
  static int field_id(std::string_view key) { return RemoteControlMessage::field_id(key); }
  static std::string_view key_of(int field) { return kKeys[static_cast<std::size_t>(field)]; }
  static bool required(int field) { return field <= 6 && field != 2; }

  static Result<void> read(JsonReader& r, RemoteControlMessage& m, int field) {
    using detail::read_double;
    using detail::read_signed;
    using detail::read_unsigned;
    using detail::store;
    if (!null_refused(field) && r.take_null()) return {};
    switch (field) {
      case 0: return store(m.v, read_unsigned<std::uint8_t>(r, "u8"));
      case 1: return store(m.kind, read_enum<RemoteControlType>(r));
      case 2: return store(m.action, read_enum<RemoteControlAction>(r));
      case 3: return store(m.target_user_id, r.read_string());
      case 4: return store(m.controller_id, r.read_string());
      case 5: return store(m.window_id, read_unsigned<std::uint32_t>(r, "u32"));
      case 6: return store(m.seq, read_unsigned<std::uint64_t>(r, "u64"));
      case 7: return store(m.target_kind, read_enum<RemoteControlTargetKind>(r));
      case 8: return store(m.share_instance_id, r.read_string());
      case 9: return store(m.controller_capabilities, read_capabilities(r));
      case 10: return store(m.host_capabilities, read_capabilities(r));
      case 11: return store(m.reason, read_enum<RemoteControlReason>(r));
      case 12: return store(m.control_session_id, r.read_string());
      case 13: return store(m.input_id, r.read_string());
      case 14: return store(m.input_seq, read_unsigned<std::uint64_t>(r, "u64"));
      case 15: return store(m.operation_fingerprint_version, read_unsigned<std::uint8_t>(r, "u8"));
      case 16: return store(m.operation_fingerprint, r.read_string());
      case 17: return store(m.outcome, r.read_string());
      case 18: return store(m.delivery_route, read_enum<RemoteControlDeliveryRoute>(r));
      case 19: return store(m.failure_code, read_enum<RemoteControlFailureCode>(r));
      case 20: return store(m.result_capability, deserialize_result_capability(r));
      case 21: return store(m.x, read_double(r));
      case 22: return store(m.y, read_double(r));
      case 23: return store(m.button, read_signed<std::int16_t>(r, "i16"));
      case 24: return store(m.buttons, read_unsigned<std::uint16_t>(r, "u16"));
      case 25: return store(m.click_count, read_unsigned<std::uint32_t>(r, "u32"));
      case 26: return store(m.delta_x, read_double(r));
      case 27: return store(m.delta_y, read_double(r));
      case 28: return store(m.delta_mode, read_unsigned<std::uint8_t>(r, "u8"));
      case 29: return store(m.key, r.read_string());
      case 30: return store(m.code, r.read_string());
      case 31: return store(m.repeat, r.read_bool());
      case 32: return store(m.location, read_unsigned<std::uint8_t>(r, "u8"));
      case 33: return store(m.text, r.read_string());
      case 34: return store(m.status, r.read_string());
      case 35: return store(m.message, r.read_string());
      case 36: return store(m.grant_token, r.read_string());
      case 37: return store(m.supports_binary_hot_path, r.read_bool());
      case 38: return store(m.supports_redundant_input, r.read_bool());
      case 39: return store(m.sent_at_ms, read_unsigned<std::uint64_t>(r, "u64"));
      case 40: return store(m.host_hold_ms, read_unsigned<std::uint64_t>(r, "u64"));
      case 41: return store(m.modifiers, deserialize_modifiers(r));
      default: return r.error("no such field");
    }
  }
};

struct ModifiersLayout {
  using Record = RemoteControlModifiers;
  static constexpr std::string_view kName = "struct RemoteControlModifiers";
  static constexpr int kFieldCount = 4;
  static constexpr std::array<std::string_view, 4> kKeys = {"alt", "ctrl", "meta", "shift"};
  static int field_id(std::string_view key) { return detail::field_index(kKeys, key); }
  static std::string_view key_of(int field) { return kKeys[static_cast<std::size_t>(field)]; }
  static bool required(int) { return false; }
  static Result<void> read(JsonReader& r, RemoteControlModifiers& m, int field) {
    bool* slots[] = {&m.alt, &m.ctrl, &m.meta, &m.shift};
    return detail::store(*slots[field], r.read_bool());
  }
};

struct ResultCapabilityLayout {
  using Record = RemoteControlResultCapability;
  static constexpr std::string_view kName = "struct RemoteControlResultCapability";
  static constexpr int kFieldCount = 4;
  static constexpr std::array<std::string_view, 4> kKeys = {"version", "retryEnabled", "retryDeadlineMs",
                                                            "dedupGuaranteeWindowMs"};
  static int field_id(std::string_view key) { return detail::field_index(kKeys, key); }
  static std::string_view key_of(int field) { return kKeys[static_cast<std::size_t>(field)]; }
  static bool required(int) { return true; }
  static Result<void> read(JsonReader& r, RemoteControlResultCapability& c, int field) {
    switch (field) {
      case 0: return detail::store(c.version, detail::read_unsigned<std::uint8_t>(r, "u8"));
      case 1: return detail::store(c.retry_enabled, r.read_bool());
      case 2: return detail::store(c.retry_deadline_ms, detail::read_unsigned<std::uint64_t>(r, "u64"));
      default: return detail::store(c.dedup_guarantee_window_ms, detail::read_unsigned<std::uint64_t>(r, "u64"));
    }
  }
};

void write_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void write_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

template <class E>
void write_name(std::string& out, E value) {
  out.push_back('"');
  out.append(as_str(value));
  out.push_back('"');
}

void write_capabilities(std::string& out, const std::vector<RemoteControlCapability>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_name(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_json_double(std::string& out, double value) {
  // JSON has no infinities or NaN; such a value is written as null, which a
  // reader takes as absent.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  // A float keeps a fraction, so 1.0 is not mistaken for an integer.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

int RemoteControlMessage::field_id(std::string_view key) { return detail::field_index(kKeys, key); }

std::string_view RemoteControlMessage::key_of(int field) { return kKeys[static_cast<std::size_t>(field)]; }

std::string RemoteControlMessage::serialize() const {
  std::string out;
  out.reserve(128);
  serialize_to(out);
  return out;
}

void RemoteControlMessage::serialize_to(std::string& out) const {
  const RemoteControlMessage& m = *this;
  bool first = true;
  auto key = [&](int field) {
    if (!first) out.push_back(',');
    first = false;
    write_key(out, kKeys[static_cast<std::size_t>(field)]);
  };
  auto opt_string = [&](int field, const std::optional<std::string>& v) {
    if (v) {
      key(field);
      write_json_string(out, *v);
    }
  };
  auto opt_u64 = [&](int field, const auto& v) {
    if (v) {
      key(field);
      write_u64(out, static_cast<std::uint64_t>(*v));
    }
  };
  auto opt_double = [&](int field, const std::optional<double>& v) {
    if (v) {
      key(field);
      write_json_double(out, *v);
    }
  };
  auto opt_name = [&](int field, const auto& v) {
    if (v) {
      key(field);
      write_name(out, *v);
    }
  };
  auto flag = [&](int field, bool v) {
    if (v) {
      key(field);
      write_bool(out, true);
    }
  };

  out.push_back('{');
  key(0);
  write_u64(out, m.v);
  key(1);
  write_name(out, m.kind);
  opt_name(2, m.action);
  key(3);
  write_json_string(out, m.target_user_id);
  key(4);
  write_json_string(out, m.controller_id);
  key(5);
  write_u64(out, m.window_id);
  key(6);
  write_u64(out, m.seq);
  opt_name(7, m.target_kind);
  opt_string(8, m.share_instance_id);
  if (!m.controller_capabilities.empty()) {
    key(9);
    write_capabilities(out, m.controller_capabilities);
  }
  if (!m.host_capabilities.empty()) {
    key(10);
    write_capabilities(out, m.host_capabilities);
  }
  opt_name(11, m.reason);
  opt_string(12, m.control_session_id);
  opt_string(13, m.input_id);
  opt_u64(14, m.input_seq);
  opt_u64(15, m.operation_fingerprint_version);
  opt_string(16, m.operation_fingerprint);
  opt_string(17, m.outcome);
  opt_name(18, m.delivery_route);
  opt_name(19, m.failure_code);
  if (m.result_capability) {
    const auto& c = *m.result_capability;
    key(20);
    out.append("{\"version\":");
    write_u64(out, c.version);
    out.append(",\"retryEnabled\":");
    write_bool(out, c.retry_enabled);
    out.append(",\"retryDeadlineMs\":");
    write_u64(out, c.retry_deadline_ms);
    out.append(",\"dedupGuaranteeWindowMs\":");
    write_u64(out, c.dedup_guarantee_window_ms);
    out.push_back('}');
  }
  opt_double(21, m.x);
  opt_double(22, m.y);
  if (m.button) {
    key(23);
    write_i64(out, *m.button);
  }
  opt_u64(24, m.buttons);
  opt_u64(25, m.click_count);
  opt_double(26, m.delta_x);
  opt_double(27, m.delta_y);
  opt_u64(28, m.delta_mode);
  opt_string(29, m.key);
  opt_string(30, m.code);
  flag(31, m.repeat);
  opt_u64(32, m.location);
  opt_string(33, m.text);
  opt_string(34, m.status);
  opt_string(35, m.message);
  opt_string(36, m.grant_token);
  flag(37, m.supports_binary_hot_path);
  flag(38, m.supports_redundant_input);
  opt_u64(39, m.sent_at_ms);
  opt_u64(40, m.host_hold_ms);
  key(41);
  out.append("{\"alt\":");
  write_bool(out, m.modifiers.alt);
  out.append(",\"ctrl\":");
  write_bool(out, m.modifiers.ctrl);
  out.append(",\"meta\":");
  write_bool(out, m.modifiers.meta);
  out.append(",\"shift\":");
  write_bool(out, m.modifiers.shift);
  out.append("}}");
}

Result<RemoteControlMessage> RemoteControlMessage::deserialize_json(JsonReader& reader) {
  return detail::read_record<MessageLayout>(reader);
}

Result<RemoteControlMessage> RemoteControlMessage::from_packet(std::string_view payload) {
  JsonReader reader(payload);
  auto message = deserialize_json(reader);
  if (!message) return message;
  if (auto end = reader.expect_end(); !end) return fail(end.error());
  return message;
}

Result<std::vector<RemoteControlMessage>> RemoteControlMessage::deserialize_list(JsonReader& reader) {
  std::vector<RemoteControlMessage> out;
  while (true) {
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) return out;
    auto message = deserialize_json(reader);
    if (!message) return fail(message.error());
    out.push_back(std::move(*message));
  }
}

Result<RemoteControlModifiers> deserialize_modifiers(JsonReader& reader) {
  return detail::read_record<ModifiersLayout>(reader);
}

Result<RemoteControlResultCapability> deserialize_result_capability(JsonReader& reader) {
  return detail::read_record<ResultCapabilityLayout>(reader);
}

Result<RemoteControlModifiers> decode_modifiers(const json::Json& value) {
  RemoteControlModifiers m;
  bool* slots[] = {&m.alt, &m.ctrl, &m.meta, &m.shift};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      int field = ModifiersLayout::field_id(it.key());
      if (field < 0) continue;
      auto v = json::decode<bool>(it.value());
      if (!v) return fail(v.error());
      *slots[field] = *v;
    }
    return m;
  }
  if (value.is_array()) {
    if (value.size() > 4)
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct RemoteControlModifiers with 4 elements");
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto v = json::decode<bool>(value[i]);
      if (!v) return fail(v.error());
      *slots[i] = *v;
    }
    return m;
  }
  return fail(json::invalid_type(value, "struct RemoteControlModifiers"));
}

}  // namespace tavix::remote_control::protocol
