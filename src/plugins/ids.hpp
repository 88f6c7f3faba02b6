#pragma once
// The naming rules every plug-in part shares: plug-in identifiers, bus
// sub-topics and release versions, plus the quoted form in which a refused
// value appears inside an error text.

#include <string>
#include <string_view>

namespace tavix::plugins {

// Dot-separated labels, at least two, 1..64 bytes in all; the first label
// a-z0-9, the later ones a-z0-9 and '-' anywhere.
bool is_valid_plugin_id(std::string_view text);

// 1..32 bytes: first a-z0-9, then a-z0-9 and '-'.
bool is_valid_sub_topic(std::string_view text);

// Exactly three dot-separated runs of digits, none with a leading zero
// unless it is "0" itself; no upper bound.
bool is_release_version(std::string_view text);

// The text in double quotes with backslash escapes for quotes, backslashes
// and control characters, so an untrusted value cannot break the line it is
// written into.
std::string quote_debug(std::string_view text);

}  // namespace tavix::plugins
