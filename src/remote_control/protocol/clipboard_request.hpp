#pragma once
// `RemoteClipboardCopyRequest`: a controller asks the sharer to copy in the
// shared window and send the clipboard text back on the clipboard stream.
// Read by shape only; the receiver keeps it when `v` is 1 and `kind` is
// "copy", and otherwise tries the payload as a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "remote_control/protocol/enums.hpp"
#include "remote_control/protocol/json_reader.hpp"

namespace tavix::remote_control::protocol {

struct RemoteClipboardCopyRequest {
  std::uint8_t v = 1;
  std::string target_user_id;
  std::string controller_id;
  std::uint32_t window_id = 0;
  std::uint64_t seq = 0;
  std::string grant_token;
  std::string kind;
  std::string operation_id;
  std::optional<RemoteControlTargetKind> target_kind;
  std::optional<std::string> share_instance_id;

  bool operator==(const RemoteClipboardCopyRequest&) const = default;

  static constexpr int kFieldCount = 10;
  // The field number 0..9 of a key; -1 for a key to skip.
  static int field_id(std::string_view key);
  // One value at the reader's position, object or array form.
  static Result<RemoteClipboardCopyRequest> deserialize(JsonReader& reader);
  // One packet's bytes, white space around the value and nothing else.
  static Result<RemoteClipboardCopyRequest> parse(std::string_view payload);
  // Compact JSON in key order; the two optional keys left out when absent.
  std::string serialize() const;
};

}  // namespace tavix::remote_control::protocol
