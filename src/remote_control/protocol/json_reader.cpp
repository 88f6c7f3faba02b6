#include "remote_control/protocol/json_reader.hpp"

#include <charconv>

#include "base/unicode.hpp"

namespace tavix::remote_control::protocol {

namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonReader::skip_white_space() {
  while (pos_ < bytes_.size() && is_white_space(bytes_[pos_])) ++pos_;
}

bool JsonReader::at_end() {
  skip_white_space();
  return pos_ >= bytes_.size();
}

JsonToken JsonReader::peek() {
  skip_white_space();
  if (pos_ >= bytes_.size()) return JsonToken::end;
  switch (bytes_[pos_]) {
    case '{': return JsonToken::object;
    case '[': return JsonToken::array;
    case '"': return JsonToken::string;
    case 't':
    case 'f': return JsonToken::boolean;
    case 'n': return JsonToken::null;
    default: break;
  }
  char c = bytes_[pos_];
  if (c == '-' || is_digit(c)) return JsonToken::number;
  return JsonToken::invalid;
}

std::string JsonReader::where() const {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < pos_ && i < bytes_.size(); ++i) {
    if (bytes_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

tl::unexpected<std::string> JsonReader::error(std::string_view what) const {
  return fail(std::string(what) + " " + where());
}

tl::unexpected<std::string> JsonReader::type_error(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case JsonToken::end: return error("EOF while parsing a value");
    case JsonToken::object: found = "map"; break;
    case JsonToken::array: found = "sequence"; break;
    case JsonToken::string: found = "string"; break;
    case JsonToken::number: found = "number"; break;
    case JsonToken::boolean: found = "boolean"; break;
    case JsonToken::null: found = "null"; break;
    case JsonToken::invalid: return error("expected value");
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

Result<void> JsonReader::open(char c) {
  skip_white_space();
  if (pos_ >= bytes_.size() || bytes_[pos_] != c) return error(c == '{' ? "expected `{`" : "expected `[`");
  if (budget_ - 1 <= 0 || depth_ >= kNestingBudget) return error("recursion limit exceeded");
  --budget_;
  ++pos_;
  ++depth_;
  first_[depth_] = true;
  return {};
}

Result<void> JsonReader::open_object() { return open('{'); }
Result<void> JsonReader::open_array() { return open('['); }

Result<bool> JsonReader::after_item(bool& first, char close) {
  skip_white_space();
  if (pos_ >= bytes_.size()) return error(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  if (bytes_[pos_] == close) {
    ++pos_;
    ++budget_;
    --depth_;
    return false;
  }
  if (!first) {
    if (bytes_[pos_] != ',') return error(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    ++pos_;
    skip_white_space();
    if (pos_ < bytes_.size() && bytes_[pos_] == close) return error("trailing comma");
  }
  first = false;
  return true;
}

Result<bool> JsonReader::next_key(std::string& key) {
  auto more = after_item(first_[depth_], '}');
  if (!more || !*more) return more;
  skip_white_space();
  if (pos_ >= bytes_.size() || bytes_[pos_] != '"') return error("key must be a string");
  key.clear();
  if (auto s = string_body(&key); !s) return fail(s.error());
  skip_white_space();
  if (pos_ >= bytes_.size() || bytes_[pos_] != ':') return error("expected `:`");
  ++pos_;
  return true;
}

Result<bool> JsonReader::next_element() { return after_item(first_[depth_], ']'); }

Result<void> JsonReader::string_body(std::string* out) {
  // At the opening quote.
  ++pos_;
  std::size_t run_start = pos_;
  auto flush_run = [&](std::size_t end) -> bool {
    std::string_view run = bytes_.substr(run_start, end - run_start);
    if (!is_valid_utf8(run)) return false;
    if (out != nullptr) out->append(run);
    return true;
  };
  while (true) {
    if (pos_ >= bytes_.size()) return error("EOF while parsing a string");
    auto c = static_cast<unsigned char>(bytes_[pos_]);
    if (c == '"') {
      if (!flush_run(pos_)) return error("invalid unicode code point");
      ++pos_;
      return {};
    }
    if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (!flush_run(pos_)) return error("invalid unicode code point");
    ++pos_;
    if (pos_ >= bytes_.size()) return error("EOF while parsing a string");
    char e = bytes_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return error("invalid escape");
    }
    if (simple != 0) {
      if (out != nullptr) out->push_back(simple);
    } else {
      auto read4 = [&](std::uint32_t& v) -> bool {
        if (bytes_.size() - pos_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
          int h = hex_value(bytes_[pos_ + i]);
          if (h < 0) return false;
          v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        pos_ += 4;
        return true;
      };
      std::uint32_t unit = 0;
      if (!read4(unit)) return error("invalid escape");
      char32_t scalar = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low = 0;
        if (bytes_.size() - pos_ < 2 || bytes_[pos_] != '\\' || bytes_[pos_ + 1] != 'u')
          return error("lone leading surrogate in hex escape");
        pos_ += 2;
        if (!read4(low)) return error("invalid escape");
        if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
        scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return error("lone trailing surrogate in hex escape");
      }
      if (out != nullptr) append_utf8(*out, scalar);
    }
    run_start = pos_;
  }
}

Result<std::string> JsonReader::read_string() {
  if (peek() != JsonToken::string) return type_error("a string");
  std::string out;
  if (auto s = string_body(&out); !s) return fail(s.error());
  return out;
}

Result<JsonNumber> JsonReader::read_number() {
  if (peek() != JsonToken::number) return type_error("a number");
  std::size_t start = pos_;
  bool integer = true;
  if (bytes_[pos_] == '-') ++pos_;
  if (pos_ >= bytes_.size() || !is_digit(bytes_[pos_])) return error("invalid number");
  if (bytes_[pos_] == '0') {
    ++pos_;
    if (pos_ < bytes_.size() && is_digit(bytes_[pos_])) return error("invalid number");
  } else {
    while (pos_ < bytes_.size() && is_digit(bytes_[pos_])) ++pos_;
  }
  if (pos_ < bytes_.size() && bytes_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (pos_ >= bytes_.size() || !is_digit(bytes_[pos_])) return error("invalid number");
    while (pos_ < bytes_.size() && is_digit(bytes_[pos_])) ++pos_;
  }
  if (pos_ < bytes_.size() && (bytes_[pos_] == 'e' || bytes_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < bytes_.size() && (bytes_[pos_] == '+' || bytes_[pos_] == '-')) ++pos_;
    if (pos_ >= bytes_.size() || !is_digit(bytes_[pos_])) return error("invalid number");
    while (pos_ < bytes_.size() && is_digit(bytes_[pos_])) ++pos_;
  }
  return JsonNumber{bytes_.substr(start, pos_ - start), integer};
}

Result<bool> JsonReader::read_bool() {
  if (peek() != JsonToken::boolean) return type_error("a boolean");
  if (bytes_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (bytes_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return error("expected ident");
}

bool JsonReader::take_null() {
  if (peek() != JsonToken::null || bytes_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

Result<void> JsonReader::skip_value() {
  switch (peek()) {
    case JsonToken::end: return error("EOF while parsing a value");
    case JsonToken::invalid: return error("expected value");
    case JsonToken::null:
      if (!take_null()) return error("expected ident");
      return {};
    case JsonToken::boolean: {
      auto b = read_bool();
      if (!b) return fail(b.error());
      return {};
    }
    case JsonToken::number: {
      auto n = read_number();
      if (!n) return fail(n.error());
      return {};
    }
    case JsonToken::string: return string_body(nullptr);
    case JsonToken::object: {
      if (auto o = open_object(); !o) return o;
      std::string key;
      while (true) {
        auto more = next_key(key);
        if (!more) return fail(more.error());
        if (!*more) return {};
        if (auto v = skip_value(); !v) return v;
      }
    }
    case JsonToken::array: {
      if (auto o = open_array(); !o) return o;
      while (true) {
        auto more = next_element();
        if (!more) return fail(more.error());
        if (!*more) return {};
        if (auto v = skip_value(); !v) return v;
      }
    }
  }
  return error("expected value");
}

Result<void> JsonReader::expect_end() {
  if (!at_end()) return error("trailing characters");
  return {};
}

Result<std::uint64_t> number_to_u64(const JsonNumber& n, std::uint64_t max, std::string_view expected) {
  if (!n.integer)
    return fail("invalid type: floating point `" + std::string(n.text) + "`, expected " + std::string(expected));
  if (!n.text.empty() && n.text[0] == '-') {
    if (n.text == "-0") return std::uint64_t{0};
    return fail("invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(expected));
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || end != n.text.data() + n.text.size() || v > max)
    return fail("invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(expected));
  return v;
}

Result<std::int64_t> number_to_i64(const JsonNumber& n, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (!n.integer)
    return fail("invalid type: floating point `" + std::string(n.text) + "`, expected " + std::string(expected));
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec != std::errc() || end != n.text.data() + n.text.size() || v < min || v > max)
    return fail("invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(expected));
  return v;
}

Result<double> number_to_double(const JsonNumber& n) {
  double v = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is refused, since no
    // writer could put it back as a JSON number.
    auto e = n.text.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < n.text.size() && n.text[e + 1] == '-';
    if (tiny) return (!n.text.empty() && n.text[0] == '-') ? -0.0 : 0.0;
    return fail("number out of range `" + std::string(n.text) + "`");
  }
  if (ec != std::errc() || end != n.text.data() + n.text.size())
    return fail("invalid number `" + std::string(n.text) + "`");
  return v;
}

}  // namespace tavix::remote_control::protocol
