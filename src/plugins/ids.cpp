/*
 * Checks plug-in ids, sub-topics and versions byte by byte against plain ASCII ranges, independent
 * of the locale, and quotes text for messages. The functions keep no state, so they can be called
 * from several threads at once.
 */
#include "plugins/ids.hpp"

#include <cstdio>

namespace tavix::plugins {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_plugin_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot as well as a missing label.
    if (label.empty()) return false;
    for (char c : label) {
      if (lower_or_digit(c)) continue;
      // The count is still 0 during the first label, so "acme.my-tool" passes and "my-tool.acme"
      // does not.
      if (labels > 0 && c == '-') continue;
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool is_valid_sub_topic(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  if (!lower_or_digit(text[0])) return false;
  for (char c : text.substr(1))
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

bool is_release_version(std::string_view text) {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!digit(c)) return false;
    // "1.10.0" and "0.0.1" pass, while "1.02.0" fails here. The parts are never converted to
    // numbers, so long ones cannot overflow.
    if (part.size() > 1 && part[0] == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would fall below 0x20
  // and be escaped, whereas here they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tavix::plugins
