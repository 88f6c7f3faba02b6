// Bundle detection and the bundle reader: no input crashes them, and a
// bundle read back from its own JSON is the same bundle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote_control/protocol/input_bundle.hpp"

using tavix::remote_control::protocol::InputBundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)InputBundle::detect(bytes);
  auto bundle = InputBundle::deserialize(bytes);
  if (!bundle) return 0;
  auto again = InputBundle::deserialize(bundle->serialize());
  if (!again || !(*again == *bundle)) std::abort();
  return 0;
}
