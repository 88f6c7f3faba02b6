#pragma once
// Strict JSON reading and ordered JSON writing.
//
// Reading refuses what a lenient parser would guess about: duplicate keys at
// any depth, bytes after the value, invalid UTF-8. Numbers keep their kind
// (integer or floating point), and typed decoding never converts: a u32 takes
// only integers 0..4294967295, a string only a string, a boolean only true or
// false. Error texts are those a page sees ("invalid type: floating point
// `5.0`, expected u32").
//
// Writing: `OrderedJson` keeps keys in insertion order, which is the order a
// record lists them; floating-point numbers keep a fraction ("0.0").

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/expected.hpp"

namespace tavix::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);

// Serialises compactly (no spaces), as every wire format here expects.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

// How a value is named in a type mismatch: "floating point `5.0`",
// "integer `-1`", "string \"abc\"", "boolean `true`", "null", "map",
// "sequence".
template <class J>
std::string describe(const J& value);

template <class J>
std::string invalid_type(const J& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// Typed decoding without conversion. Supported: bool, std::string, the fixed
// integer types, double, float, std::optional<T> (null or the value),
// std::vector<T>, and the JSON value itself.
template <class T, class J>
Result<T> decode(const J& value);

namespace detail {

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

}  // namespace detail

template <class T, class J>
Result<T> decode(const J& value) {
  if constexpr (std::is_same_v<T, J>) {
    return value;
  } else if constexpr (detail::is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = decode<typename T::value_type>(value);
    if (!inner) return fail(inner.error());
    return T(std::move(*inner));
  } else if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    T out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto v = decode<typename T::value_type>(item);
      if (!v) return fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.template get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.template get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr auto name = detail::integer_name<T>();
    if (value.is_number_unsigned()) {
      auto u = value.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name));
      return static_cast<T>(u);
    }
    if (value.is_number_integer()) {
      auto i = value.template get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
      }
      return static_cast<T>(i);
    }
    return fail(invalid_type(value, name));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return fail(invalid_type(value, std::is_same_v<T, float> ? "f32" : "f64"));
    return static_cast<T>(value.template get<double>());
  } else {
    static_assert(sizeof(T) == 0, "no strict JSON decoding for this type");
  }
}

// Reads a key of an object. A missing key is an error for required fields
// and "no value" for optional ones (as is JSON null).
template <class T, class J>
Result<T> field(const J& object, std::string_view key) {
  if (!object.is_object()) return fail(invalid_type(object, "a map"));
  auto it = object.find(key);
  if (it == object.end()) {
    if constexpr (detail::is_optional<T>::value) return T{};
    return fail("missing field `" + std::string(key) + "`");
  }
  return decode<T>(*it);
}

// The texts of the page boundary. `args` is null when the call carried a raw
// byte payload instead of a JSON object.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json* args) : command_(command), args_(args) {}

  template <class T>
  Result<T> required(std::string_view key) const {
    if (args_ == nullptr) return bytes_payload(key);
    if (args_->is_object()) {
      auto it = args_->find(key);
      if (it != args_->end()) {
        auto v = decode<T>(*it);
        if (!v) return fail(error_text(key, v.error()));
        return v;
      }
    }
    return fail(error_text(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
  }

  // Absent or null: no value. Present: must decode like a required key.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    if (args_ == nullptr) return bytes_payload(key);
    if (!args_->is_object()) return std::optional<T>{};
    auto it = args_->find(key);
    if (it == args_->end() || it->is_null()) return std::optional<T>{};
    auto v = decode<T>(*it);
    if (!v) return fail(error_text(key, v.error()));
    return std::optional<T>(std::move(*v));
  }

  std::string error_text(std::string_view key, std::string_view detail) const;

 private:
  tl::unexpected<std::string> bytes_payload(std::string_view key) const {
    return fail(error_text(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                                    " but the IPC call used a bytes payload"));
  }
  std::string_view command_;
  const Json* args_;
};

}  // namespace tavix::json
