#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/hash.hpp"

namespace tavix {
namespace {

TEST(Fnv1a, ThirtyTwoBitVectors) {
  EXPECT_EQ(hex32(fnv1a_32("")), "811c9dc5");
  EXPECT_EQ(hex32(fnv1a_32("a")), "e40c292c");
  EXPECT_EQ(hex32(fnv1a_32("foobar")), "bf9cf968");
  static_assert(fnv1a_32("a") == 0xe40c292cu);
}

TEST(Fnv1a, OneHundredTwentyEightBitVectors) {
  // The empty input is the offset basis itself.
  EXPECT_EQ(hex128(fnv1a_128("")), "6c62272e07bb014262b821756295c58d");
  // "a" by hand: h = basis ^ 0x61 = 6c62272e07bb014262b821756295c5ec;
  // h * prime = h * 2^88 + h * 0x13B (mod 2^128)
  //   = 756295c5ec0000000000000000000000 + 5cc635a3831a8caf78912b704e4a8964
  //   = d228cb696f1a8caf78912b704e4a8964.
  EXPECT_EQ(hex128(fnv1a_128("a")), "d228cb696f1a8caf78912b704e4a8964");
  EXPECT_EQ(hex128(fnv1a_128("foobar")), "343e1662793c64bf6f0d3597ba446f18");
  // A normalised access code, hyphens included, as room credentials hash it.
  EXPECT_EQ(hex128(fnv1a_128("abc-defg-hjk")), "8535e993a1b76ed8a9ee59b265f53dfc");
}

TEST(Fnv1a, HexIsZeroFilled) {
  EXPECT_EQ(hex32(0x1u), "00000001");
  EXPECT_EQ(hex128(0x1u), "00000000000000000000000000000001");
}

TEST(Base64, RoundTripsEveryTailLength) {
  const char* samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    EXPECT_EQ(base64_encode(samples[i]), encoded[i]);
    EXPECT_EQ(base64_decode(encoded[i]).value_or("<refused>"), samples[i]);
  }
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)).value(), all);
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* refused[] = {
      "Zh==",      // low bits of the last character not zero
      "Zm9=",      // same, one pad
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // too much padding
      "====",      // padding only
      "Zm9v\n",    // whitespace
      "Zm-v",      // URL alphabet in the standard form
      "Z",         // impossible length
      "Zg==Zg==",  // padding in the middle
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text).has_value()) << text;
  EXPECT_FALSE(base64url_decode("Zh").has_value());
  EXPECT_FALSE(base64url_decode("Zg==").has_value());
}

}  // namespace
}  // namespace tavix
