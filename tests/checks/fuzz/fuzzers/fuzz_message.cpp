// The message reader: no input crashes it, and a message it reads writes
// back to JSON that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote_control/protocol/message.hpp"

using tavix::remote_control::protocol::RemoteControlMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto message = RemoteControlMessage::from_packet(bytes);
  if (!message) return 0;
  auto again = RemoteControlMessage::from_packet(message->serialize());
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
