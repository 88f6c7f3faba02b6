/*
 * Decodes, encodes, measures, cuts and cleans UTF-8 text that may be malformed. Most functions
 * walk the text with decode_utf8, which moves the position only on success; on failure the caller
 * decides how to go on, usually by stepping one byte and treating it as a character of its own.
 * The trimming and truncating functions return views into the caller's text, so that text must
 * outlive them.
 */
#include "base/unicode.hpp"

namespace tavix {

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  std::size_t len;
  char32_t cp;
  // The smallest value that needs this many bytes. The bytes C0 80, for example, decode to 0,
  // which is below 0x80, and are refused as overlong.
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text fails before its missing bytes are read.
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (ci & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

// Expects a Unicode scalar value and does not check for one. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A failed decode leaves pos where it was, so the loop must end here or it would never
    // advance.
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

// Zero-width characters such as U+200B are not in this set, so trimming keeps them.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    auto c = decode_utf8(text, next);
    if (!c || !is_unicode_white_space(*c)) break;
    start = next;
  }
  // The text is decoded forwards only, so the tail is found by moving end past each character that
  // is not white space. For " a b " start is 1 and end finishes at 4, giving "a b".
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto c = decode_utf8(text, next);
    if (!c) {
      // A malformed byte counts as content, so it is never trimmed.
      next = pos + 1;
      end = next;
    } else if (!is_unicode_white_space(*c)) {
      end = next;
    }
    pos = next;
  }
  return text.substr(start, end - start);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Each undecodable byte counts as one, the same rule as in truncate_scalars and to_valid_utf8,
    // so counts and cuts agree.
    if (!decode_utf8(text, pos)) ++pos;
    ++n;
  }
  return n;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, and it exists because the text is longer than max_bytes.
  // With 61 E2 82 AC and a limit of 3, cut goes from 3 back to 1 and only the 61 stays.
  std::size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < text.size(); ++n) {
    if (!decode_utf8(text, pos)) ++pos;
  }
  return text.substr(0, pos);
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // Only a starting size: each malformed byte grows into the three bytes of U+FFFD.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    if (auto c = decode_utf8(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, 0xFFFD);
      pos = start + 1;
    }
  }
  return out;
}

namespace {

constexpr bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Characters that steer text direction or draw nothing: the default
// ignorable code points and the format characters, less the joiners and
// variation selectors that choose how their neighbours are drawn.
bool draws_nothing(char32_t c) {
  // Tested first because some of these lie inside the wider ranges below, such as U+200D in U+200B
  // to U+200F.
  if (c == 0x200C || c == 0x200D || in(c, 0xFE00, 0xFE0F) || in(c, 0xE0100, 0xE01EF)) return false;
  return c == 0x00AD || c == 0x034F || in(c, 0x0600, 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F ||
         c == 0x08E2 || in(c, 0x115F, 0x1160) || in(c, 0x17B4, 0x17B5) || in(c, 0x180B, 0x180F) ||
         in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x206F) || c == 0x3164 || c == 0xFEFF ||
         c == 0xFFA0 || in(c, 0xFFF0, 0xFFFB) || c == 0x110BD || c == 0x110CD || in(c, 0x13430, 0x1343F) ||
         in(c, 0x1BCA0, 0x1BCA3) || in(c, 0x1D173, 0x1D17A) || in(c, 0xE0000, 0xE0FFF);
}

}  // namespace

// Builds a one-line form of a name: invisible characters vanish, and each run of white space, line
// breaks and control characters becomes one space, with none at either end.
std::string drawn_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool space = false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Stays U+FFFD when decoding fails, so a malformed byte shows as a replacement character.
    char32_t c = 0xFFFD;
    if (auto d = decode_utf8(name, pos)) c = *d;
    else ++pos;
    // Skipped before the white space test and without touching space, so an invisible character
    // between two blanks does not split them into two spaces.
    if (draws_nothing(c)) continue;
    if (c < 0x20 || in(c, 0x7F, 0x9F) || c == 0x2028 || c == 0x2029 || is_unicode_white_space(c)) {
      // The space is only noted here and written before the next visible character. Leading blanks
      // find out empty, and trailing ones have no character after them, so neither is written.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    append_utf8(out, c);
  }
  return out;
}

}  // namespace tavix
