#pragma once
// `RemoteControlMessage`: the one flat record every remote-control
// conversation travels as on the topic "tavix.remote-control", in both
// directions.
//
// Writing is compact JSON with the keys in declaration order, each written or
// skipped by its rule. Reading is strict and one-pass: one value (an object,
// or the array of the 42 field values by position), white space around it and
// nothing else; keys in any order, unknown keys skipped, a known key twice
// fails, the six required keys checked after the closing brace. The readers
// check shape only; the receiver judges the values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "remote_control/protocol/enums.hpp"
#include "remote_control/protocol/json_reader.hpp"

namespace tavix::remote_control::protocol {

struct RemoteControlModifiers {
  bool alt = false;
  bool ctrl = false;
  bool meta = false;
  bool shift = false;
  bool operator==(const RemoteControlModifiers&) const = default;
};

struct RemoteControlResultCapability {
  std::uint8_t version = 0;
  bool retry_enabled = false;
  std::uint64_t retry_deadline_ms = 0;
  std::uint64_t dedup_guarantee_window_ms = 0;
  bool operator==(const RemoteControlResultCapability&) const = default;
};

// The fields in declaration order, which is the writer's key order and the
// array form's positions.
struct RemoteControlMessage {
  std::uint8_t v = 1;
  RemoteControlType kind = RemoteControlType::unknown;
  std::optional<RemoteControlAction> action;
  std::string target_user_id;
  std::string controller_id;
  std::uint32_t window_id = 0;
  std::uint64_t seq = 0;
  std::optional<RemoteControlTargetKind> target_kind;
  std::optional<std::string> share_instance_id;
  std::vector<RemoteControlCapability> controller_capabilities;
  std::vector<RemoteControlCapability> host_capabilities;
  std::optional<RemoteControlReason> reason;
  std::optional<std::string> control_session_id;
  std::optional<std::string> input_id;
  std::optional<std::uint64_t> input_seq;
  std::optional<std::uint8_t> operation_fingerprint_version;
  std::optional<std::string> operation_fingerprint;
  std::optional<std::string> outcome;
  std::optional<RemoteControlDeliveryRoute> delivery_route;
  std::optional<RemoteControlFailureCode> failure_code;
  std::optional<RemoteControlResultCapability> result_capability;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::int16_t> button;
  std::optional<std::uint16_t> buttons;
  std::optional<std::uint32_t> click_count;
  std::optional<double> delta_x;
  std::optional<double> delta_y;
  std::optional<std::uint8_t> delta_mode;
  std::optional<std::string> key;
  std::optional<std::string> code;
  bool repeat = false;
  std::optional<std::uint8_t> location;
  std::optional<std::string> text;
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::optional<std::string> grant_token;
  bool supports_binary_hot_path = false;
  bool supports_redundant_input = false;
  std::optional<std::uint64_t> sent_at_ms;
  std::optional<std::uint64_t> host_hold_ms;
  RemoteControlModifiers modifiers;

  bool operator==(const RemoteControlMessage&) const = default;

  static constexpr int kFieldCount = 42;
  // The field number 0..41 of a key, exact and case-sensitive; -1 for a key
  // to skip.
  static int field_id(std::string_view key);
  static std::string_view key_of(int field);

  // Compact UTF-8 JSON. Cannot fail for a record of this type.
  std::string serialize() const;
  // Appends the JSON to `out` (bundles embed messages).
  void serialize_to(std::string& out) const;

  // One packet's bytes: a single value, white space around it, nothing else;
  // nesting budget 128.
  static Result<RemoteControlMessage> from_packet(std::string_view payload);
  // One value at the reader's position, object or array form.
  static Result<RemoteControlMessage> deserialize_json(JsonReader& reader);
  // The elements of an array whose opening bracket the reader has consumed,
  // through its closing bracket. The first failing element fails the list.
  static Result<std::vector<RemoteControlMessage>> deserialize_list(JsonReader& reader);
};

Result<RemoteControlModifiers> deserialize_modifiers(JsonReader& reader);
Result<RemoteControlResultCapability> deserialize_result_capability(JsonReader& reader);

// The nested records over an already parsed value (the controller's draft).
Result<RemoteControlModifiers> decode_modifiers(const json::Json& value);

// JSON writing helpers shared by the record writers of this library.
void write_json_string(std::string& out, std::string_view text);
void write_json_double(std::string& out, double value);

}  // namespace tavix::remote_control::protocol
