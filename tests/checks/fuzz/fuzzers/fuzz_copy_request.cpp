// The clipboard copy-request reader: no input crashes it, and a request
// reads back equal from its own JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote_control/protocol/clipboard_request.hpp"

using tavix::remote_control::protocol::RemoteClipboardCopyRequest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = RemoteClipboardCopyRequest::parse(bytes);
  if (!request) return 0;
  auto again = RemoteClipboardCopyRequest::parse(request->serialize());
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
