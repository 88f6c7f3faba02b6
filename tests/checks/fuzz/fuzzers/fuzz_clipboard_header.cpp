// The clipboard stream's header check: no header crashes it, what it
// accepts holds every rule it states, and a header written from an accepted
// one is accepted as the same. The input is the header as lines: topic,
// MIME type, announced length (decimal, "-" for none), then one
// "key=value" attribute a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_control/protocol/clipboard_stream.hpp"

namespace rc = tavix::remote_control::protocol;

namespace {

std::vector<std::string_view> lines_of(std::string_view bytes) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto nl = bytes.find('\n');
    lines.push_back(bytes.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<std::uint64_t> length_of(std::string_view text) {
  if (text == "-" || text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');  // wraps past 20 digits' worth: any value will do
  }
  return v;
}

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.size() < 3) return 0;
  rc::ClipboardStreamAttributeMap attributes;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const auto eq = lines[i].find('=');
    if (eq == std::string_view::npos) continue;
    attributes[std::string(lines[i].substr(0, eq))] = std::string(lines[i].substr(eq + 1));
  }
  const auto length = length_of(lines[2]);
  const auto header = rc::read_clipboard_stream_header(lines[0], lines[1], length, attributes);
  if (!header) return 0;

  require(lines[0] == rc::kClipboardTopic && lines[1] == rc::kClipboardMimeType);
  require(attributes.size() == 4);
  require(rc::is_operation_id(header->operation_id) && header->operation_id == attributes.at("operationId"));
  require(header->grant_token == attributes.at("grantToken"));
  require(attributes.at("direction") == (header->paste ? "paste" : "copyResponse"));
  require(std::strtoull(attributes.at("windowId").c_str(), nullptr, 10) == header->window_id);
  require(length && *length == header->total_length && header->total_length >= 1 &&
          header->total_length <= rc::kClipboardTextLimit);

  const auto again = rc::read_clipboard_stream_header(rc::kClipboardTopic, rc::kClipboardMimeType, header->total_length,
                                                      rc::clipboard_stream_attribute_map(*header));
  require(again && *again == *header);
  return 0;
}
