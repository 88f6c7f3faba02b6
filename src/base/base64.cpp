/*
 * Turns bytes into Base64 text and back, with the standard alphabet and padding or the URL
 * alphabet without. Each direction has one routine, told the alphabet (or a reverse table built
 * from it) and whether padding applies. The decoder gives a reason for each refusal, which the
 * wrappers returning an optional drop.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace tavix {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  // Without padding the text may end up shorter.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
  // neighbours in `v`.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    // Eight bits need two characters, the second filled up with four zero bits: "M" (0x4D) gives
    // 19 and 16, so "TQ==".
    std::uint32_t v = byte(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::array<int, 256> table_for(const char* alphabet) {
  std::array<int, 256> t{};
  // Zero cannot mark a foreign byte, since it is the value of 'A'.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

// Decodes or says why not, in the decoder's own terms.
Result<std::string> decode(std::string_view in, const std::array<int, 256>& table, bool padded) {
  std::size_t data_len = in.size();
  if (padded) {
    if (in.size() % 4 != 0) return fail("Invalid input length.");
    // At most two '=' come off here; a third stays in the data and is refused in the loop.
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
  }
  std::string out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) {
      if (in[i] == '=') return fail("Invalid padding");
      return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(in[i])) + ", offset " +
                  std::to_string(i) + ".");
    }
    // Used bits are never cleared: they drift off the top of the unsigned value, and at most the
    // lowest 12 still matter.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // A lone character after whole groups holds six bits, too few for a byte.
  if (data_len % 4 == 1) return fail("Invalid input length.");
  if (padded && in.size() != data_len && data_len % 4 == 0) return fail("Invalid padding");
  // The leftover low bits of the last character must be zero, else two texts
  // would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" ends here: 'R' is 17, whose low four bits are 0001, so the refusal names symbol 82 at
    // offset 1.
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(in[data_len - 1])) + ", offset " +
                std::to_string(data_len - 1) + ".");
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

Result<std::string> base64_decode_checked(std::string_view text) {
  static const auto table = table_for(kStd);
  return decode(text, table, true);
}
std::optional<std::string> base64_decode(std::string_view text) {
  auto r = base64_decode_checked(text);
  return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
}
std::optional<std::string> base64url_decode(std::string_view text) {
  static const auto table = table_for(kUrl);
  auto r = decode(text, table, false);
  return r ? std::optional<std::string>(std::move(*r)) : std::nullopt;
}

}  // namespace tavix
