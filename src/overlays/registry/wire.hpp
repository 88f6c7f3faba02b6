#pragma once
// Reading the annotation layer's JSON records (pointer and draw messages,
// the drawing pages' drafts): the strict reader with a nesting limit, and
// the enumeration forms the records share.

#include <string_view>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace tavix::overlays::registry {

inline constexpr int kMaxNesting = 128;

// True when arrays and objects nest deeper than `limit` levels (strings
// skipped). Checked before parsing, so a deep payload costs one scan.
bool nesting_exceeds(std::string_view text, int limit = kMaxNesting);
// Like nesting_exceeds, for a value already parsed.
bool value_nesting_exceeds(const json::Json& value, int limit = kMaxNesting);

// The strict reader (duplicate keys, trailing bytes and invalid UTF-8
// refused) with the nesting limit.
Result<json::Json> parse_payload(std::string_view text);

// An enumeration value as a string, or as an object with exactly one key
// whose value is null; the name in either case.
Result<std::string> enum_name(const json::Json& value);

}  // namespace tavix::overlays::registry
