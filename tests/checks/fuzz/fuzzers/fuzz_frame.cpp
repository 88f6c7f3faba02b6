// The binary pointer frame: no input crashes the decoder, and a decoded
// frame encodes to a frame that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote_control/protocol/packet.hpp"

namespace rc = tavix::remote_control::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Every sender holds a grant, so that frames get as far as the fingerprint.
  const rc::GrantTokenLookup lookup = [](std::uint32_t, std::string_view) {
    return std::optional<std::string>("0123456789abcdef0123456789abcdef");
  };
  auto message = rc::binary_frame_to_message(bytes, "host", "controller", lookup);
  if (!message) return 0;
  if (!rc::fits_binary_frame(*message)) return 0;
  const auto frame = rc::encode_binary_frame(*message);
  auto again = rc::binary_frame_to_message(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()),
                                           "host", "controller", lookup);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
