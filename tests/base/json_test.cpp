/*
 * JSON text goes through a strict parser first, and the typed decoders then work on the parsed
 * value, so syntax errors and type errors come from separate stages. The tests check both stages,
 * then the argument reader that wraps decoder errors with the command and key, and finally the
 * writer. Many expectations compare the entire error text, so rewording a message breaks them.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tavix::json {
namespace {

struct Refusal {
  const char* input;
  // Matched as a substring, so the parser may add details such as a position around it.
  const char* error_contains;
};

TEST(StrictJson, RefusesWhatALenientParserWouldGuess) {
  // The cases cover repeated keys at several depths, text after a complete value, and input that
  // is not JSON at all, including a string with a byte that is invalid in UTF-8.
  const Refusal cases[] = {
      {R"({"a":1,"a":2})", "duplicate key `a`"},
      {R"({"outer":{"k":1,"k":1}})", "duplicate key `k`"},
      {R"([{"x":true},{"y":1,"y":2}])", "duplicate key `y`"},
      {R"({"a":1} x)", "trailing characters"},
      {R"({"a":1}{})", "trailing characters"},
      {"[1,2,]", "parse error"},
      {"{'a':1}", "parse error"},
      {"\"\xff\"", "parse error"},
      {"", "parse error"},
      {"NaN", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_NE(r.error().find(c.error_contains), std::string::npos) << c.input << " -> " << r.error();
  }
}

// Keys must be unique within one object, not across the document: both objects here have a `k`,
// and each keeps its own value.
TEST(StrictJson, AcceptsSameKeyInSiblingObjectsAndSurroundingWhitespace) {
  auto r = parse_strict(" \n{\"a\":{\"k\":1},\"b\":{\"k\":2}}\t\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["b"]["k"], 2);
}

TEST(StrictJson, KeepsIntegerAndFloatApart) {
  // The last number is 2^64 - 1, which fits an unsigned 64-bit integer but no signed one; 5.0 must
  // stay a float although its value is whole.
  auto r = parse_strict(R"({"i":5,"f":5.0,"n":-1,"big":18446744073709551615})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)["i"].is_number_integer());
  EXPECT_TRUE((*r)["f"].is_number_float());
  EXPECT_TRUE((*r)["big"].is_number_unsigned());
}

struct DecodeCase {
  const char* value;
  const char* expected_error;  // empty: accepted
};

TEST(StrictJson, U32TakesOnlyIntegersInRange) {
  // 4294967295 is 2^32 - 1, the largest u32, and the next integer is refused. A number of the
  // wrong size or sign is an "invalid value", while another kind of JSON value, 5.0 included, is
  // an "invalid type".
  const DecodeCase cases[] = {
      {"0", ""},
      {"4294967295", ""},
      {"5.0", "invalid type: floating point `5.0`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"\"7\"", "invalid type: string \"7\", expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"[1]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.value);
    // Parsing has to succeed for every row, so that a refusal can only come from decode.
    ASSERT_TRUE(v.has_value()) << c.value;
    auto d = decode<std::uint32_t>(*v);
    if (std::string(c.expected_error).empty()) {
      EXPECT_TRUE(d.has_value()) << c.value << ": " << d.error();
    } else {
      ASSERT_FALSE(d.has_value()) << c.value;
      EXPECT_EQ(d.error(), c.expected_error);
    }
  }
}

TEST(StrictJson, NoConversionBetweenTypes) {
  EXPECT_EQ(decode<bool>(Json(1)).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(decode<std::string>(Json(false)).error(), "invalid type: boolean `false`, expected a string");
  // 2147483648 is 2^31, one more than an i32 can hold.
  EXPECT_EQ(decode<std::int32_t>(Json(2147483648LL)).error(), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(decode<double>(Json(3)).value(), 3.0);  // integers are valid floats
  EXPECT_EQ(decode<std::optional<std::string>>(Json(nullptr)).value(), std::nullopt);
  // One bad element fails the whole vector, and the error is that of the element, without its
  // index.
  EXPECT_EQ(decode<std::vector<std::uint8_t>>(Json::parse("[1,256]")).error(),
            "invalid value: integer `256`, expected u8");
}

TEST(CommandArgs, ErrorTextsOfThePageBoundary) {
  Json args = Json::parse(R"({"windowId":5.0,"name":"x","flag":null})");
  CommandArgs a("share_window", &args);
  EXPECT_EQ(a.required<std::uint32_t>("windowId").error(),
            "invalid args `windowId` for command `share_window`: invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(a.required<std::string>("missing").error(),
            "invalid args `missing` for command `share_window`: command share_window missing required key missing");
  // An explicit null and an absent key both give an empty optional, but a present value of the
  // wrong type is still an error.
  EXPECT_EQ(a.optional<bool>("flag").value(), std::nullopt);
  EXPECT_EQ(a.optional<bool>("absent").value(), std::nullopt);
  EXPECT_EQ(a.optional<bool>("name").error(),
            "invalid args `name` for command `share_window`: invalid type: string \"x\", expected a boolean");

  // A null pointer stands for a call whose payload was bytes, which has its own message instead of
  // the one for a missing key.
  CommandArgs bytes("share_window", nullptr);
  EXPECT_EQ(bytes.required<std::string>("name").error(),
            "invalid args `name` for command `share_window`: command share_window expected a value for key name but "
            "the IPC call used a bytes payload");
}

// Keys come out in insertion order, where a sorted object would put `alpha` first. Whole floats
// keep their ".0", so they read back as floats under the strict type rules.
TEST(JsonWriting, KeepsKeyOrderAndFloatForms) {
  OrderedJson o;
  o["zeta"] = 1;
  o["alpha"] = 0.0;
  o["mid"] = 1.5;
  o["whole"] = 2.0;
  EXPECT_EQ(dump(o), R"({"zeta":1,"alpha":0.0,"mid":1.5,"whole":2.0})");
  auto back = parse_strict_ordered(dump(o));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->begin().key(), "zeta");
}

}  // namespace
}  // namespace tavix::json
