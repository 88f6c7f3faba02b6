/*
 * Turns a window's key and share details into the strings other parts use: window labels, log
 * text, page addresses and the border colour. Names, titles and identities are free text, so each
 * is escaped for the place it goes to: label_owner for labels, percent_encode for query values,
 * neutralize for logs. The surface address also draws on owner_border_color, so the page gets the
 * colour worked out here.
 */
#include "view/compositor/labels.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "logging/redact.hpp"
#include "services/browser_url/browser_url.hpp"

namespace tavix::compositor {
namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string label(const char* prefix, const WindowKey& key) {
  return fmt::format("{}-{}-{}", prefix, label_owner(key.owner_identity), key.window_id);
}

// Decodes leniently: a byte that starts no valid sequence counts as one
// U+FFFD, which is neither white space nor lost.
template <class F>
void each_code_point(std::string_view s, F f) {
  std::size_t i = 0;
  while (i < s.size()) {
    // On success decode_utf8 itself moves i past the sequence; only the failing branch steps by
    // hand, one byte, so the loop still ends on malformed input.
    if (auto c = decode_utf8(s, i)) f(*c);
    else {
      f(U'\uFFFD');
      ++i;
    }
  }
}

}  // namespace

std::size_t WindowKeyHash::operator()(const WindowKey& k) const noexcept {
  return std::hash<std::string>{}(k.owner_identity) * 31 + k.window_id;
}

std::string format_key(const WindowKey& key) {
  // The identity comes from another participant: neutralised, it can
  // neither end its quotes nor start a log line of its own.
  return fmt::format("(\"{}\", {})", logging::neutralize(key.owner_identity), key.window_id);
}

const char* source_kind_json(publisher::ShareKind kind) {
  switch (kind) {
    case publisher::ShareKind::display: return "display";
    case publisher::ShareKind::display_region: return "displayregion";
    case publisher::ShareKind::window: break;
  }
  return "window";
}

std::string label_owner(std::string_view owner_identity) {
  std::string out;
  out.reserve(owner_identity.size());
  for (char ch : owner_identity) {
    const auto c = static_cast<unsigned char>(ch);
    // The underscore is escaped too, which keeps the mapping reversible: "a.b" becomes "a_2eb" and
    // "a_b" becomes "a_5fb", so two identities cannot end up with the same text.
    if (ascii_alnum(c) || c == '-' || c == '/' || c == ':') out += ch;
    else out += fmt::format("_{:02x}", c);
  }
  return out;
}

std::string remote_window_label(const WindowKey& key) { return label("tavix-remote", key); }
std::string control_overlay_label(const WindowKey& key) { return label("tavix-control", key); }
std::string pointer_overlay_label(const WindowKey& key) { return label("tavix-pointer", key); }

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Works byte by byte and escapes everything but ASCII letters and digits, so a space becomes
    // %20 and a two-byte UTF-8 character becomes two escapes. No value can therefore end its
    // parameter or start another.
    if (ascii_alnum(c)) out += ch;
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string owner_border_color(std::string_view display_name, std::string_view identity,
                               std::optional<std::uint8_t> palette_index) {
  // An index of 6 or more is not an error: it falls through to the hashed colour, as a missing one
  // does.
  if (palette_index && *palette_index < 6) return kParticipantPalette[*palette_index];
  // Stays true for an empty name as well, so an empty or all-white-space name is hashed by
  // identity instead.
  bool blank = true;
  each_code_point(display_name, [&](char32_t c) { blank = blank && is_unicode_white_space(c); });
  const std::string_view s = blank ? identity : display_name;
  std::uint32_t h = 0;
  each_code_point(s, [&](char32_t c) {
    // Code points past U+FFFF are hashed as their two UTF-16 surrogates: U+1F600 goes in as D83D,
    // then DE00. The hash thus runs over UTF-16 code units, as a script walking a string by code
    // unit would see them.
    if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      h = h * 31 + static_cast<std::uint32_t>(0xD800 + (v >> 10));
      h = h * 31 + static_cast<std::uint32_t>(0xDC00 + (v & 0x3FF));
    } else h = h * 31 + static_cast<std::uint32_t>(c);
  });
  // The sum wraps at 32 bits. For "AB" it is 65 * 31 + 66 = 2081, and 2081 % 6 picks entry 5.
  return kParticipantPalette[h % 6];
}

std::string surface_page_address(const SurfacePageParams& p) {
  const char* kind = p.source_kind == publisher::ShareKind::display          ? "display"
                     : p.source_kind == publisher::ShareKind::display_region ? "display_region"
                                                                             : "window";
  const std::string color = owner_border_color(p.owner_display_name, p.owner_identity, p.palette_index);
  // The colour's leading # is cut off and written as %23, since a bare # would start the fragment
  // and cut off the parameters after it.
  std::string out = fmt::format(
      "compositor/surface.html?windowId={}&owner={}&title={}&ownerIdentity={}&borderColor=%23{}&borderStroke={}"
      "&borderRadius={}&remoteControl={}&targetKind={}&shareInstanceId={}&controlMode={}",
      p.window_id, percent_encode(p.owner_display_name), percent_encode(p.title), percent_encode(p.owner_identity),
      color.substr(1), 4, 10, p.remote_control ? 1 : 0, kind, percent_encode(p.share_instance_id.value_or("")),
      p.control_mode == platform::input::ControlMode::full_control ? "fullControl" : "cursorPreserving");
  // Sent under the same range test that owner_border_color uses, so the page never gets an index
  // that the colour was not taken from.
  if (p.palette_index && *p.palette_index < 6) out += fmt::format("&ownerPaletteIndex={}", *p.palette_index);
  if (p.source_url)
    if (auto stripped = browser_url::strip_query_and_fragment(*p.source_url))
      out += "&url=" + percent_encode(*stripped);
  return out;
}

std::string control_overlay_address(const WindowKey& key) {
  return fmt::format("compositor/control.html?windowId={}&owner={}&sourceWidth=0&sourceHeight=0", key.window_id,
                     percent_encode(key.owner_identity));
}

std::string pointer_overlay_address(const WindowKey& key) {
  return fmt::format("compositor/pointer?windowId={}&ownerIdentity={}", key.window_id,
                     percent_encode(key.owner_identity));
}

}  // namespace tavix::compositor
