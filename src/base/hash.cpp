/*
 * Writes integers and raw bytes as lower-case hex through one shared digit table.
 */
#include "base/hash.hpp"

namespace tavix {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string hex32(std::uint32_t v) {
  std::string out(8, '0');
  // Fills from the last digit backwards, lowest four bits first, so 0x1F becomes "0000001f" and
  // unused places keep their zero.
  for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
  return out;
}

std::string hex128(u128 v) {
  std::string out(32, '0');
  for (int i = 31; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[static_cast<unsigned>(v & 0xF)];
  return out;
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

}  // namespace tavix
