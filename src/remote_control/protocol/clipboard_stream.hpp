#pragma once
// The header of a clipboard text stream, read and written: the stream's
// topic and MIME type, its announced length, and exactly four attributes
// (`operationId`, `direction`, `windowId`, `grantToken`). Pure, so that the
// check a sender's header must pass can be fuzzed apart from the room.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::remote_control::protocol {

inline constexpr std::string_view kClipboardTopic = "tavix.remote-control.clipboard-text";
inline constexpr std::string_view kClipboardMimeType = "text/plain; charset=utf-8";
inline constexpr std::size_t kClipboardTextLimit = 1024 * 1024;

using ClipboardStreamAttributeMap = std::map<std::string, std::string>;

struct ClipboardStreamAttributes {
  std::string operation_id;
  std::string grant_token;
  std::uint64_t total_length = 0;
  std::uint32_t window_id = 0;
  bool paste = false;  // false: a copy response
  bool operator==(const ClipboardStreamAttributes&) const = default;
};

// Exactly 32 characters of 0-9 and a-f.
bool is_operation_id(std::string_view text);

// The header's fields, or none: the topic and MIME type exact, exactly the
// four attributes, an operation id of 32 lower-case hex digits, a known
// direction, a decimal 32-bit window id, a grant token, and an announced
// length of 1 byte to 1 MiB.
std::optional<ClipboardStreamAttributes> read_clipboard_stream_header(std::string_view topic,
                                                                      std::string_view mime_type,
                                                                      std::optional<std::uint64_t> total_length,
                                                                      const ClipboardStreamAttributeMap& attributes);

// The four attributes a sender puts on the stream of `header`.
ClipboardStreamAttributeMap clipboard_stream_attribute_map(const ClipboardStreamAttributes& header);

}  // namespace tavix::remote_control::protocol
