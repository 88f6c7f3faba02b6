/*
 * Replaces personal values in log text with short hash tokens and escapes characters that would
 * break a line or a quoted value. The full pass runs one finder after another, each reading the
 * previous one's output: links, ids and web tokens first, then home folders, quoted names and
 * e-mail addresses. Most finders share one scheme: copy the text up to a value, append the token,
 * go on behind the value. Order matters, because a later pass may meet tokens left by an earlier
 * one and hash them again as part of a larger value.
 */
#include "logging/redact.hpp"

#include <array>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/unicode.hpp"

namespace tavix::logging {
namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Finds `needle` in `text` from `from`; `case_blind` folds only A-Z.
std::size_t find_marker(std::string_view text, std::string_view needle, std::size_t from, bool case_blind) {
  if (!case_blind) return text.find(needle, from);
  if (needle.size() > text.size()) return std::string_view::npos;
  // The sum on the left avoids an unsigned subtraction that could wrap, and a `from` past the end
  // simply finds nothing.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < needle.size(); ++k) {
      if (fold(static_cast<unsigned char>(text[i + k])) != fold(static_cast<unsigned char>(needle[k]))) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// An ampersand ends a value only when the caller asks for it, as for a query parameter. A dot or a
// colon does not end one, so "/Users/jane.doe/x" gives the value "jane.doe".
bool is_terminator_ascii(unsigned char c, bool ampersand) {
  switch (c) {
    case ' ':
    case '#':
    case '/':
    case '?':
    case '"':
    case '\'':
    case ')':
    case ',':
    case ';':
    case ']':
    case '`':
    case '}':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r': return true;
    case '&': return ampersand;
    default: return false;
  }
}

// End of the value that starts at `pos`: the first terminator (ASCII ones
// above or any Unicode white space) or the end of the text.
std::size_t value_end(std::string_view text, std::size_t pos, bool ampersand = false) {
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (is_terminator_ascii(c, ampersand)) return pos;
      ++pos;
      continue;
    }
    // Decoding works on a copy of the position, so a white space character can be reported at its
    // first byte.
    std::size_t next = pos;
    auto scalar = decode_utf8(text, next);
    // A byte that does not decode counts as part of the value; stopping here would leave the rest
    // of the value in the text.
    if (!scalar) {
      ++pos;
      continue;
    }
    if (is_unicode_white_space(*scalar)) return pos;
    pos = next;
  }
  return pos;
}

// Keeps the marker and replaces the value behind it: "/meeting/abc?x=2" becomes
// "/meeting/<redacted:…>?x=2". The marker is copied from the text, so a case-blind match keeps its
// spelling.
std::string after_marker(std::string_view text, std::string_view marker, bool case_blind, bool ampersand) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    // An empty marker would match at each position without moving on, so it is treated as not
    // found.
    std::size_t at = marker.empty() ? std::string_view::npos : find_marker(text, marker, pos, case_blind);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    std::size_t start = at + marker.size();
    out.append(text.substr(pos, start - pos));
    std::size_t end = value_end(text, start, ampersand);
    // An empty value gets no token; the marker is copied alone.
    if (end > start) out.append(redaction_token(text.substr(start, end - start)));
    pos = end;
  }
}

// The parenthesised identity after a redaction token: "<redacted:…>" with an
// optional quote, a blank and "(value)".
std::string parenthesis_pass(std::string_view text) {
  static constexpr std::string_view kToken = "<redacted:";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(kToken, pos);
    if (at == std::string_view::npos) break;
    std::size_t close = text.find('>', at + kToken.size());
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, close + 1 - pos));
    pos = close + 1;
    // redact_quoted leaves the closing quote behind its token, so the quote is stepped over to
    // reach the bracket.
    if (pos < text.size() && (text[pos] == '\'' || text[pos] == '"')) {
      out.push_back(text[pos]);
      ++pos;
    }
    // In "joined '<redacted:…>' (ana)" the text "ana" is replaced and the brackets stay.
    if (pos + 1 < text.size() && text[pos] == ' ' && text[pos + 1] == '(') {
      std::size_t rparen = text.find(')', pos + 2);
      if (rparen != std::string_view::npos) {
        out.append(" (");
        out.append(redaction_token(text.substr(pos + 2, rparen - (pos + 2))));
        out.push_back(')');
        pos = rparen + 1;
      }
    }
  }
  out.append(text.substr(pos));
  return out;
}

bool is_local_char(unsigned char c) {
  return is_ascii_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
}
bool is_domain_char(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }

// Looks for "@" and widens to both sides from there. The scan starts at index 1, as an "@" at
// index 0 has no local part.
std::string redact_emails(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 1;
  while (i < text.size()) {
    if (text[i] != '@' || !is_local_char(static_cast<unsigned char>(text[i - 1]))) {
      ++i;
      continue;
    }
    // Stops at `copied`, so text already written out is not taken a second time.
    std::size_t start = i;
    while (start > copied && is_local_char(static_cast<unsigned char>(text[start - 1]))) --start;
    std::size_t end = i + 1;
    while (end < text.size() && is_domain_char(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view domain = text.substr(i + 1, end - (i + 1));
    // The domain needs a dot inside it, so "user@localhost" is copied unchanged.
    if (domain.empty() || domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') {
      ++i;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out.append(redaction_token(text.substr(start, end - start)));
    copied = end;
    i = end;
  }
  out.append(text.substr(copied));
  return out;
}

bool is_base64url(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// The last character of each entry must be its opening quote, because redact_quoted takes it as
// the closing quote to search for.
constexpr std::array<std::string_view, 7> kQuotedPrefixes = {"identity '",  "identity \"", "room '", "room \"",
                                                             "join_room('", "owner='",     "name='"};
// Kept apart from the list above because these names may be followed by an identity in brackets,
// which parenthesis_pass handles. The leading blank of " in '" prevents a match inside "within '".
constexpr std::array<std::string_view, 7> kNamePrefixes = {
    "presence: '", "ParticipantConnected for '", "ParticipantDisconnected for '",
    "joined '",    "disconnected from '",        "roster for '",
    " in '"};

}  // namespace

// Equal input gives an equal token, so lines about one value can be matched without showing it; as
// the hash has 32 bits, different values can collide. parenthesis_pass searches for the same
// opening text and the ">", so change both together.
std::string redaction_token(std::string_view value) {
  std::string out = "<redacted:";
  out.append(hex32(fnv1a_32(value)));
  out.push_back('>');
  return out;
}

// Turns both quote kinds into U+2019. Without this, the name in "joined 'O'Brien'" would end at
// its own quote for redact_quoted, leaving "Brien" readable.
std::string neutralize_quotes(std::string_view text) {
  if (text.find_first_of("\"'") == std::string_view::npos) return std::string(text);
  std::string out;
  // Each replaced quote grows from one byte to three, so the spare 8 bytes cover four quotes
  // without a new allocation.
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '"' || c == '\'') {
      out.append("\xE2\x80\x99");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the `< 0x20`
  // test and be escaped as controls. Here they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Makes the text valid UTF-8 first, then puts it on one line. A backslash is not escaped, so the
// result cannot be turned back into the input exactly.
std::string neutralize(std::string_view text) {
  std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : valid) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\'') {
      out.append("\xE2\x80\x99");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x");
      // High digit first: the byte 0x1b gives kHex[1] and kHex[11], written as "\x1b".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string redact_after_marker(std::string_view text, std::string_view marker, bool case_blind) {
  return after_marker(text, marker, case_blind, false);
}

std::string redact_quoted(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return std::string(text);  // nothing marks a value
  char quote = prefix.back();
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(prefix, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    std::size_t start = at + prefix.size();
    out.append(text.substr(pos, start - pos));
    std::size_t close = text.find(quote, start);
    // Without a closing quote the end of the value is unknown, so all the remaining text is
    // dropped for a plain marker without a hash: "room 'abc" becomes "room '<redacted>".
    if (close == std::string_view::npos) {
      out.append("<redacted>");
      return out;
    }
    out.append(redaction_token(text.substr(start, close - start)));
    // Resumes at the closing quote, which the next round copies out.
    pos = close;
  }
}

// Finds a hyphen after a letter or digit, followed by exactly 32 hex digits. The part before the
// hyphen stays: "bob-" and 32 digits become "bob-<redacted:…>". The hyphen at i and its digits
// take 33 characters, hence the bound i + 33.
std::string redact_identifiers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 1;
  while (i < text.size()) {
    if (text[i] == '-' && is_ascii_alnum(static_cast<unsigned char>(text[i - 1])) && i + 33 <= text.size()) {
      bool hex = true;
      for (std::size_t k = i + 1; k < i + 33; ++k) {
        if (!is_hex(static_cast<unsigned char>(text[k]))) {
          hex = false;
          break;
        }
      }
      // A letter or digit right behind the 32nd digit means a longer word, which is left alone.
      if (hex && (i + 33 == text.size() || !is_ascii_alnum(static_cast<unsigned char>(text[i + 33])))) {
        out.append(text.substr(copied, i + 1 - copied));
        out.append(redaction_token(text.substr(i + 1, 32)));
        copied = i + 33;
        i = copied;
        continue;
      }
    }
    ++i;
  }
  out.append(text.substr(copied));
  return out;
}

// A JSON web token: "eyJ" at a word boundary, then three base64url segments
// joined by "." (the signature may be empty). Replaced as a whole.
std::string redact_jwts(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find("eyJ", pos);
    if (at == std::string_view::npos) break;
    // Moves on before the checks, so each `continue` resumes behind this match and the loop ends.
    pos = at + 1;
    if (at > 0 && is_base64url(static_cast<unsigned char>(text[at - 1]))) continue;
    std::size_t end = at;
    int dots = 0;
    std::size_t segment_start = at;
    bool ok = true;
    while (end < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[end]);
      if (is_base64url(c)) {
        ++end;
      } else if (c == '.' && dots < 2) {
        // An empty first or second segment, as in "eyJh..x", rejects the candidate. The third may
        // be empty, since nothing is checked after the second dot.
        if (end == segment_start) {
          ok = false;
          break;
        }
        ++dots;
        ++end;
        segment_start = end;
      } else {
        break;
      }
    }
    if (!ok || dots < 2) continue;
    out.append(text.substr(copied, at - copied));
    out.append(redaction_token(text.substr(at, end - at)));
    copied = end;
    pos = end;
  }
  // A replacement ends behind index 0, so zero means that none was made.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string redact_links(std::string_view text) {
  std::string s = redact_after_marker(text, "tavix://join/", true);
  s = redact_after_marker(s, "/meeting/", false);
  s = redact_identifiers(s);
  s = redact_jwts(s);
  // Runs after redact_jwts, so a web token in this parameter is already "<redacted:…>" and is
  // hashed once more as the parameter's value.
  return after_marker(s, "access_token=", true, true);
}

std::string redact(std::string_view text) {
  std::string s = redact_links(text);
  // Hides the folder name directly below and keeps the rest: "/Users/ana/Library" becomes
  // "/Users/<redacted:…>/Library".
  s = redact_after_marker(s, "/Users/", false);
  s = redact_after_marker(s, "/home/", false);
  for (std::string_view prefix : kQuotedPrefixes) s = redact_quoted(s, prefix);
  for (std::string_view prefix : kNamePrefixes) {
    s = redact_quoted(s, prefix);
    // Needs the token that the line above has just put in place of the quoted name.
    s = parenthesis_pass(s);
  }
  // Comes last, so an address inside a quoted name has already gone with the whole name, and this
  // pass handles those left in free text.
  return redact_emails(s);
}

}  // namespace tavix::logging
