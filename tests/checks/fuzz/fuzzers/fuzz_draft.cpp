// The controller's draft reader over any JSON value the page could send:
// no input crashes it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "remote_control/protocol/draft.hpp"

using tavix::remote_control::protocol::RemoteControlDraft;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = tavix::json::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)RemoteControlDraft::deserialize(value);
  (void)RemoteControlDraft::from_array(value);
  (void)RemoteControlDraft::parse("remote_control_send", value);
  return 0;
}
