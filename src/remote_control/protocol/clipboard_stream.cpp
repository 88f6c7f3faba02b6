#include "remote_control/protocol/clipboard_stream.hpp"

#include <algorithm>
#include <charconv>

namespace tavix::remote_control::protocol {

namespace {

const std::string* attribute(const ClipboardStreamAttributeMap& attributes, const char* key) {
  auto it = attributes.find(key);
  return it == attributes.end() ? nullptr : &it->second;
}

// Digits only (no sign, no space), at most ten, within 32 bits.
std::optional<std::uint32_t> parse_u32(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

bool is_operation_id(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<ClipboardStreamAttributes> read_clipboard_stream_header(std::string_view topic,
                                                                      std::string_view mime_type,
                                                                      std::optional<std::uint64_t> total_length,
                                                                      const ClipboardStreamAttributeMap& attributes) {
  if (topic != kClipboardTopic || mime_type != kClipboardMimeType) return std::nullopt;
  if (attributes.size() != 4) return std::nullopt;
  const auto* operation = attribute(attributes, "operationId");
  const auto* direction = attribute(attributes, "direction");
  const auto* window = attribute(attributes, "windowId");
  const auto* token = attribute(attributes, "grantToken");
  if (!operation || !direction || !window || !token) return std::nullopt;
  if (!is_operation_id(*operation)) return std::nullopt;
  if (*direction != "paste" && *direction != "copyResponse") return std::nullopt;
  const auto window_id = parse_u32(*window);
  if (!window_id) return std::nullopt;
  if (!total_length || *total_length < 1 || *total_length > kClipboardTextLimit) return std::nullopt;
  return ClipboardStreamAttributes{*operation, *token, *total_length, *window_id, *direction == "paste"};
}

ClipboardStreamAttributeMap clipboard_stream_attribute_map(const ClipboardStreamAttributes& header) {
  return {{"operationId", header.operation_id},
          {"direction", header.paste ? "paste" : "copyResponse"},
          {"windowId", std::to_string(header.window_id)},
          {"grantToken", header.grant_token}};
}

}  // namespace tavix::remote_control::protocol
