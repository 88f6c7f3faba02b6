/*
 * Bounds nesting before the JSON parser sees the text, then offers the same bound for parsed
 * values and a reader for variant names.
 */
#include "overlays/registry/wire.hpp"

namespace tavix::overlays::registry {

// With limit 1, [1] passes and [[1]] is refused at its second bracket. Brackets are not matched up
// by kind; malformed text is left to the parser.
bool nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') --depth;
  }
  return false;
}

namespace {
// depth counts the containers around v; stopping at the limit also bounds this recursion.
bool deeper(const json::Json& v, int depth, int limit) {
  if (!v.is_array() && !v.is_object()) return false;
  if (depth + 1 > limit) return true;
  for (const auto& item : v)
    if (deeper(item, depth + 1, limit)) return true;
  return false;
}
}  // namespace

bool value_nesting_exceeds(const json::Json& value, int limit) { return deeper(value, 0, limit); }

Result<json::Json> parse_payload(std::string_view text) {
  if (nesting_exceeds(text)) return fail("recursion limit exceeded");
  return json::parse_strict(text);
}

Result<std::string> enum_name(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // {"Show": null} gives "Show".
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
  return fail(json::invalid_type(value, "a variant name"));
}

}  // namespace tavix::overlays::registry
