// The trailer's bytes: what the writer produces and what the reader accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/native/packet_trailer.hpp"

namespace lf = livekit_ffi;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes payload_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A trailer built by hand from clear (uncomplemented) element bytes; the
// length byte is computed unless `length` overrides it.
Bytes trailer_of(const Bytes& clear_elements, int length = -1) {
  Bytes out;
  // Element bytes are stored complemented, so tag 1 becomes 0xFE.
  for (uint8_t b : clear_elements) out.push_back(static_cast<uint8_t>(~b));
  // The total counts the elements plus five bytes: the length byte itself and the four of the
  // magic. A ten-byte timestamp element gives 15, stored as 0xF0.
  const int total = length >= 0 ? length : static_cast<int>(clear_elements.size()) + 5;
  out.push_back(static_cast<uint8_t>(~total));
  // The magic is the one part written without complementing.
  for (char c : std::string("LKTS")) out.push_back(static_cast<uint8_t>(c));
  return out;
}

}  // namespace

TEST(TrailerFormat, WriterProducesTheDocumentedBytes) {
  const Bytes payload = payload_of("frame");
  // Id 0 writes no id element: tag, length and eight timestamp bytes, most significant first, plus
  // the five closing bytes make 15.
  const auto without_id = lf::append_trailer(payload, {0x0102030405060708ull, 0});
  EXPECT_EQ(Bytes(without_id.end() - 15, without_id.end()),
            (Bytes{0xFE, 0xF7, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xF0, 0x4C, 0x4B, 0x54, 0x53}));
  EXPECT_EQ(without_id.size(), payload.size() + lf::kTrailerSize);
  EXPECT_EQ(Bytes(without_id.begin(), without_id.begin() + 5), payload);

  // The id element adds six bytes, so the length byte holds the complement of 21, 0xEA.
  const auto with_id = lf::append_trailer(payload, {0x0102030405060708ull, 1});
  EXPECT_EQ(Bytes(with_id.end() - 21, with_id.end()),
            (Bytes{0xFE, 0xF7, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8, 0xF7, 0xFD,
                   0xFB, 0xFF, 0xFF, 0xFF, 0xFE, 0xEA, 0x4C, 0x4B, 0x54, 0x53}));
  // Capacity must match the final size exactly, so the writer has to reserve the room up front and
  // not let the vector grow.
  EXPECT_EQ(with_id.capacity(), payload.size() + lf::kTrailerSizeWithFrameId);
}

TEST(TrailerFormat, RoundTripsEveryValueShape) {
  // The all-zero pair must still be read as a present trailer, and the all-ones pair turns into
  // zero bytes once complemented.
  const lf::TrailerValues cases[] = {{0, 0}, {0, 7}, {~0ull, ~0u}, {1'700'000'000'123'456ull, 42}};
  for (const auto& values : cases) {
    // With an empty payload the trailer is the whole buffer, and the parsed payload size must be
    // 0.
    for (const Bytes& payload : {Bytes{}, payload_of("x"), Bytes(1000, 0xAB)}) {
      const auto framed = lf::append_trailer(payload, values);
      const auto parsed = lf::parse_trailer(framed);
      ASSERT_TRUE(parsed.values.has_value());
      EXPECT_EQ(*parsed.values, values);
      EXPECT_EQ(parsed.payload_size, payload.size());
    }
  }
}

TEST(TrailerFormat, ReaderTable) {
  const Bytes body = payload_of("0123456789abcdefghij");
  // Elements are tag, value length, then the value with its most significant byte first: this one
  // is timestamp 0x1234, the next is id 9.
  const Bytes ts_element = {1, 8, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  const Bytes id_element = {2, 4, 0, 0, 0, 9};
  struct Case {
    const char* name;
    Bytes payload;
    bool stripped;
    lf::TrailerValues values;
  };
  // A trailer counts only if at least one known element is read; otherwise nothing is stripped,
  // even when magic and length are valid. In the overrun row, tag 2 claims nine bytes where two
  // remain, so the walk stops and keeps the timestamp.
  const Case cases[] = {
      {"magic alone is too short", payload_of("LKTS"), false, {}},
      {"no magic", concat(body, payload_of("LKTX")), false, {}},
      {"length byte 4", concat(body, trailer_of(ts_element, 4)), false, {}},
      {"length beyond the payload", trailer_of(ts_element, 200), false, {}},
      {"no elements (length 5)", concat(body, trailer_of({})), false, {}},
      {"only an unknown tag", concat(body, trailer_of({3, 2, 0xAA, 0xBB})), false, {}},
      {"tag 1 with length 4 is no timestamp", concat(body, trailer_of({1, 4, 0, 0, 0, 1})), false, {}},
      {"frame id first, then timestamp", concat(body, trailer_of(concat(id_element, ts_element))), true, {0x1234, 9}},
      {"unknown tag is stepped over",
       concat(body, trailer_of(concat(Bytes{7, 1, 0xEE}, ts_element))),
       true,
       {0x1234, 0}},
      {"an element running past the area ends the walk; earlier values count",
       concat(body, trailer_of(concat(ts_element, Bytes{2, 9, 0, 0}))),
       true,
       {0x1234, 0}},
      {"a later element of a kind wins",
       concat(body, trailer_of(concat(id_element, Bytes{2, 4, 0, 0, 0, 3}))),
       true,
       {0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = lf::parse_trailer(c.payload);
    EXPECT_EQ(parsed.values.has_value(), c.stripped);
    // A rejected trailer stays part of the payload, so the size is that of the whole input, and
    // there are no values to dereference.
    if (!c.stripped) {
      EXPECT_EQ(parsed.payload_size, c.payload.size());
      continue;
    }
    EXPECT_EQ(*parsed.values, c.values);
    // This holds because each stripped row starts with body; a new one must do the same.
    EXPECT_EQ(parsed.payload_size, body.size());
  }
}
