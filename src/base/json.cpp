/*
 * Reads JSON text into a nlohmann value while refusing repeated keys, and holds the compact
 * writing and the error wording that go with it. The parser reports events to a handler, which
 * adds values to the innermost open container and keeps that container's key set beside it. A
 * refusal returns false, which ends the parse, and its text comes back as the failed result.
 */
#include "base/json.hpp"

#include <set>

namespace tavix::json {
namespace {

// Builds the value like nlohmann's own DOM parser, but keeps the keys seen in
// each open object so a repeated key is refused instead of overwriting.
template <class J>
class StrictSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictSax(J& root) : root_(root) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) {
    J* obj = put_container(J::object());
    if (obj == nullptr) return false;
    stack_.push_back(obj);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    // The set takes a copy, so `k` is still whole for the message and for the move below.
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate key `" + k + "`";
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    J* arr = put_container(J::array());
    if (arr == nullptr) return false;
    stack_.push_back(arr);
    // An array has no keys, but it pushes an empty set so that `keys_` stays level with `stack_`
    // and `end_array` can pop both.
    keys_.emplace_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    (void)last_token;
    std::string what = ex.what();
    // nlohmann's texts start with "[json.exception.parse_error.101] parse error at line 1, column 4: ".
    if (auto colon = what.find("parse error"); colon != std::string::npos) what = what.substr(colon);
    // The position counts bytes read, including the offending one, so one less is its zero-based
    // offset: for "1 x" it is 3 and the text says byte 2. Zero is kept apart because the
    // subtraction would wrap.
    if (what.find("; expected end of input") != std::string::npos) {
      error_ = "trailing characters at byte " + std::to_string(position > 0 ? position - 1 : 0);
    } else {
      error_ = what;
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(J&& v) { return put_container(std::move(v)) != nullptr; }

  // Stores a value where the parse stands and returns its address there, which the start handlers
  // push as the new innermost container.
  J* put_container(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // The key is used up here, as soon as its value starts, so the keys of a nested object can
    // overwrite `pending_key_` without harm.
    auto [it, inserted] = parent.emplace(std::move(pending_key_), std::move(v));
    return &*it;
  }

  J& root_;
  // Open containers, outermost first, as pointers into the tree under `root_`. They stay valid
  // because a parent gains no element while a child of it is still open.
  std::vector<J*> stack_;
  std::vector<std::set<string_t>> keys_;
  string_t pending_key_;
  std::string error_;
};

template <class J>
Result<J> parse_with(std::string_view text) {
  J root;
  StrictSax<J> sax(root);
  // The final `true` makes the parser insist on the end of input after the value.
  bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_with<Json>(text); }
Result<OrderedJson> parse_strict_ordered(std::string_view text) { return parse_with<OrderedJson>(text); }

// Indent -1 keeps the output on one line, and `replace` writes U+FFFD for invalid UTF-8, where the
// default handler would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

template <class J>
std::string describe(const J& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean:
      return std::string("boolean `") + (value.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::detail::value_t::number_integer:
      return "integer `" + std::to_string(value.template get<std::int64_t>()) + "`";
    case nlohmann::detail::value_t::number_unsigned:
      return "integer `" + std::to_string(value.template get<std::uint64_t>()) + "`";
    case nlohmann::detail::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::detail::value_t::string: return "string " + value.dump();
    case nlohmann::detail::value_t::array: return "sequence";
    case nlohmann::detail::value_t::object: return "map";
    default: return "value";
  }
}

// The template's body is in this source file, so other files can link only against the forms
// instantiated here; a further JSON type needs its own line.
template std::string describe<Json>(const Json&);
template std::string describe<OrderedJson>(const OrderedJson&);

std::string CommandArgs::error_text(std::string_view key, std::string_view detail) const {
  std::string out = "invalid args `";
  out.append(key);
  out.append("` for command `");
  out.append(command_);
  out.append("`: ");
  out.append(detail);
  return out;
}

}  // namespace tavix::json
