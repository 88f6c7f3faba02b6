#pragma once
// The one way every remote-control record is read from packet bytes: the
// object form (members in any order, unknown keys skipped with their values,
// a known key twice fails before its value is read, required keys checked in
// declaration order after the closing brace) and the array form (the field
// values by position; a missing required position fails naming it, an element
// past the last field fails). Internal to this library.
//
// A `Layout` (the record's fields) gives: `Record`, `kName`, `kFieldCount`,
// `field_id(key)` (-1 to skip), `key_of(field)`, `required(field)` and
// `read(reader, record, field)`.

#include <array>
#include <bitset>
#include <limits>
#include <string>
#include <string_view>

#include "remote_control/protocol/json_reader.hpp"

namespace tavix::remote_control::protocol::detail {

// The position of `key` in a layout's key list, or -1 (a key to skip).
template <std::size_t N>
int field_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i] == key) return static_cast<int>(i);
  return -1;
}

template <class Layout>
Result<typename Layout::Record> read_record(JsonReader& reader) {
  using Record = typename Layout::Record;
  Record record{};
  std::bitset<Layout::kFieldCount> seen;
  switch (reader.peek()) {
    case JsonToken::end: return reader.error("EOF while parsing a value");
    case JsonToken::object: {
      if (auto o = reader.open_object(); !o) return fail(o.error());
      std::string key;
      while (true) {
        auto more = reader.next_key(key);
        if (!more) return fail(more.error());
        if (!*more) break;
        int field = Layout::field_id(key);
        if (field < 0) {
          if (auto s = reader.skip_value(); !s) return fail(s.error());
          continue;
        }
        if (seen.test(static_cast<std::size_t>(field))) return reader.error("duplicate field `" + key + "`");
        seen.set(static_cast<std::size_t>(field));
        if (auto r = Layout::read(reader, record, field); !r) return fail(r.error());
      }
      for (int field = 0; field < Layout::kFieldCount; ++field)
        if (Layout::required(field) && !seen.test(static_cast<std::size_t>(field)))
          return reader.error("missing field `" + std::string(Layout::key_of(field)) + "`");
      return record;
    }
    case JsonToken::array: {
      if (auto o = reader.open_array(); !o) return fail(o.error());
      int count = 0;
      while (true) {
        auto more = reader.next_element();
        if (!more) return fail(more.error());
        if (!*more) break;
        if (count >= Layout::kFieldCount)
          return reader.error("invalid length " + std::to_string(count + 1) + ", expected " +
                              std::string(Layout::kName) + " with " + std::to_string(Layout::kFieldCount) +
                              " elements");
        if (auto r = Layout::read(reader, record, count); !r) return fail(r.error());
        ++count;
      }
      for (int field = count; field < Layout::kFieldCount; ++field)
        if (Layout::required(field))
          return reader.error("invalid length " + std::to_string(count) + ", missing required field at position " +
                              std::to_string(field) + " of " + std::string(Layout::kName) + " with " +
                              std::to_string(Layout::kFieldCount) + " elements");
      return record;
    }
    default: return reader.type_error(std::string(Layout::kName) + " (an object or an array)");
  }
}

// Value readers with the reader's position in their errors.
template <class T>
Result<T> read_unsigned(JsonReader& reader, std::string_view name) {
  if (reader.peek() != JsonToken::number) return reader.type_error(name);
  auto n = reader.read_number();
  if (!n) return fail(n.error());
  auto v = number_to_u64(*n, static_cast<std::uint64_t>(std::numeric_limits<T>::max()), name);
  if (!v) return reader.error(v.error());
  return static_cast<T>(*v);
}

template <class T>
Result<T> read_signed(JsonReader& reader, std::string_view name) {
  if (reader.peek() != JsonToken::number) return reader.type_error(name);
  auto n = reader.read_number();
  if (!n) return fail(n.error());
  auto v = number_to_i64(*n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
  if (!v) return reader.error(v.error());
  return static_cast<T>(*v);
}

inline Result<double> read_double(JsonReader& reader) {
  if (reader.peek() != JsonToken::number) return reader.type_error("f64");
  auto n = reader.read_number();
  if (!n) return fail(n.error());
  auto v = number_to_double(*n);
  if (!v) return reader.error(v.error());
  return *v;
}

// Stores a read value into a field, passing errors on.
template <class Field, class Value>
Result<void> store(Field& field, Result<Value> value) {
  if (!value) return fail(value.error());
  field = std::move(*value);
  return {};
}

}  // namespace tavix::remote_control::protocol::detail
