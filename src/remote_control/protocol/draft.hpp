#pragma once
// `RemoteControlDraft`: the controller page's description of one input, the
// `draft` argument of the command `remote_control_send`. It is read from the
// argument value the shell has already parsed, by the message's value rules:
// object form (other keys ignored) or the array of its 24 values by position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "remote_control/protocol/message.hpp"

namespace tavix::remote_control::protocol {

struct RemoteControlDraft {
  RemoteControlType kind = RemoteControlType::unknown;
  std::optional<RemoteControlAction> action;
  std::uint32_t window_id = 0;
  std::optional<std::string> target_owner_id;
  std::uint64_t seq = 0;
  std::optional<RemoteControlTargetKind> target_kind;
  std::optional<std::string> share_instance_id;
  std::vector<RemoteControlCapability> controller_capabilities;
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
  std::optional<std::string> grant_token;
  std::optional<std::uint64_t> sent_at_ms;
  RemoteControlModifiers modifiers;

  bool operator==(const RemoteControlDraft&) const = default;

  static constexpr int kFieldCount = 24;

  // The `draft` key of a command's arguments; on failure the command layer's
  // invalid-arguments text naming `draft` and the command.
  static Result<RemoteControlDraft> parse(std::string_view command, const json::Json& args);
  static Result<RemoteControlDraft> deserialize(const json::Json& object);
  static Result<RemoteControlDraft> from_array(const json::Json& array);
  // A string by name, or the one-member object form; unknown names give
  // `unknown`.
  static Result<RemoteControlType> read_kind(const json::Json& value);
};

}  // namespace tavix::remote_control::protocol
