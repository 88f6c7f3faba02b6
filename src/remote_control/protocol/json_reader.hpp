#pragma once
// A one-pass JSON reader over packet bytes: the remote-control records are
// read straight into their typed fields, with no document in between, and a
// skipped value is walked without being stored.
//
// Every array or object opened (skipped ones included) takes one from the
// nesting budget; the one that would take it to zero fails, so a budget of
// 128 reads at most 127 levels and a hostile packet cannot exhaust the stack.
// Errors name the line and column of the byte where reading stopped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavix::remote_control::protocol {

inline constexpr int kNestingBudget = 128;

// A JSON number as written. `integer` is true when it has neither fraction
// nor exponent.
struct JsonNumber {
  std::string_view text;
  bool integer = false;
};

enum class JsonToken : std::uint8_t { end, object, array, string, number, boolean, null, invalid };

class JsonReader {
 public:
  explicit JsonReader(std::string_view bytes, int budget = kNestingBudget)
      : bytes_(bytes), budget_(budget < kNestingBudget ? budget : kNestingBudget) {}

  // Skips white space and tells what the next value starts with.
  JsonToken peek();
  bool at_end();

  // Opens an object or array at the next value; takes one from the budget.
  Result<void> open_object();
  Result<void> open_array();
  // In an open object: reads the next key and its colon into `key`; false
  // after the closing brace (which it consumes).
  Result<bool> next_key(std::string& key);
  // In an open array: true when another element follows, false after the
  // closing bracket (which it consumes).
  Result<bool> next_element();

  Result<std::string> read_string();
  Result<JsonNumber> read_number();
  Result<bool> read_bool();
  // Consumes a null when one is next.
  bool take_null();
  // Walks one well-formed value of any type without keeping it.
  Result<void> skip_value();

  // Fails unless only white space follows.
  Result<void> expect_end();

  // "at line L column C" for the current position.
  std::string where() const;
  tl::unexpected<std::string> error(std::string_view what) const;
  // A type error: what was found at the next value, and what was expected.
  tl::unexpected<std::string> type_error(std::string_view expected);

 private:
  void skip_white_space();
  Result<void> open(char c);
  Result<void> string_body(std::string* out);
  Result<bool> after_item(bool& first, char close);

  std::string_view bytes_;
  std::size_t pos_ = 0;
  int budget_;
  // Per open container: whether the next item is its first.
  // Depth is bounded by the budget, so a small fixed stack suffices.
  bool first_[kNestingBudget + 1] = {};
  int depth_ = 0;
};

// Integer conversions of a read number. Each fails with a range or type text
// naming `expected` (u8, u16, u32, u64, i16).
Result<std::uint64_t> number_to_u64(const JsonNumber& n, std::uint64_t max, std::string_view expected);
Result<std::int64_t> number_to_i64(const JsonNumber& n, std::int64_t min, std::int64_t max, std::string_view expected);
Result<double> number_to_double(const JsonNumber& n);

}  // namespace tavix::remote_control::protocol
